#pragma once
// Views and controls: headless objects with the state a screen sets on them. There is
// no drawing; the text renderer reads this state, and the test driver acts on it
// through the same paths a finger would (control events, gesture recognizers).
//
// Views are shared objects: a view holds its subviews strongly and its superview
// weakly. Actions are blocks; a screen that installs one captures itself weakly, since
// its views live inside it.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Image.h"
#include "platform/ui/Geometry.h"

namespace ui {

class Window;
class View;
class ViewController;
using ViewPtr = std::shared_ptr<View>;

struct Font {
    std::string name = "System";
    double size = 17;
    bool bold = false;
    static Font system(double size) { return Font{"System", size, false}; }
    static Font boldSystem(double size) { return Font{"System", size, true}; }
    static Font named(std::string name, double size) { return Font{std::move(name), size, false}; }
    // The platform's standard text size (what screens scale their own fonts from).
    static constexpr double kSystemFontSize = 14;
    bool operator==(const Font&) const = default;
};

// Text with attributes over ranges (character offsets in UTF-8 bytes of `text`).
struct AttributedString {
    struct Run {
        std::size_t start = 0, length = 0;
        std::optional<Font> font;
        std::optional<Color> color;
        bool underline = false;
    };
    std::string text;
    std::vector<Run> runs;
    // Replaces the attributes of [start, start+length): the run gets exactly these.
    void setAttributes(std::size_t start, std::size_t length, Run attrs);
    // The attributes in effect at one offset (the latest run covering it).
    Run attributesAt(std::size_t offset) const;
};

enum class TextAlignment { Left, Center, Right, Justified, Natural };

namespace Autoresizing {
constexpr unsigned None = 0;
constexpr unsigned FlexibleLeftMargin = 1u << 0;
constexpr unsigned FlexibleWidth = 1u << 1;
constexpr unsigned FlexibleRightMargin = 1u << 2;
constexpr unsigned FlexibleTopMargin = 1u << 3;
constexpr unsigned FlexibleHeight = 1u << 4;
constexpr unsigned FlexibleBottomMargin = 1u << 5;
}  // namespace Autoresizing

enum class SwipeDirection { Right = 1, Left = 2, Up = 4, Down = 8 };
enum class GestureState { Possible, Began, Changed, Ended, Cancelled, Failed };

// Tap, pan and swipe recognizers. The driver fires them; a pan is fired as Began,
// Changed with the translation, then Ended.
class GestureRecognizer {
public:
    enum class Kind { Tap, Pan, Swipe };
    using Action = std::function<void(GestureRecognizer&)>;

    static std::shared_ptr<GestureRecognizer> tap(Action a);
    static std::shared_ptr<GestureRecognizer> pan(Action a);
    static std::shared_ptr<GestureRecognizer> swipe(SwipeDirection d, Action a);

    Kind kind() const { return kind_; }
    SwipeDirection direction() const { return direction_; }
    void setDirection(SwipeDirection d) { direction_ = d; }
    bool enabled = true;
    bool cancelsTouchesInView = true;
    int numberOfTapsRequired = 1;
    // Asked before the recognizer begins; answering NO stops it.
    std::function<bool(GestureRecognizer&)> shouldBegin;

    GestureState state() const { return state_; }
    Point translation() const { return translation_; }
    void setTranslation(Point p) { translation_ = p; }
    Point velocity() const { return velocity_; }
    Point location() const { return location_; }
    std::shared_ptr<View> view() const { return view_.lock(); }

    // Delivers one state to the action (what the finger does). Answers NO when the
    // recognizer is disabled, detached or refused to begin.
    bool fire(GestureState s, Point translation = {}, Point velocity = {});

private:
    friend class View;
    Kind kind_ = Kind::Tap;
    SwipeDirection direction_ = SwipeDirection::Right;
    Action action_;
    GestureState state_ = GestureState::Possible;
    Point translation_, velocity_, location_;
    std::weak_ptr<View> view_;
};
using GestureRecognizerPtr = std::shared_ptr<GestureRecognizer>;

// The shadow a view's layer casts under it (not the text shadow of a label). With the
// platform's defaults: black, offset (0, -3), radius 3, opacity 0 (no shadow); no path
// means the shape of the layer's content.
struct LayerShadow {
    Color color = Color::black();
    Size offset{0, -3};
    double opacity = 0;
    double radius = 3;
    std::optional<Rect> path;
    bool operator==(const LayerShadow&) const = default;
};

class View : public std::enable_shared_from_this<View> {
public:
    View() = default;
    explicit View(Rect frame) : frame_(frame) {}
    virtual ~View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    template <class T = View, class... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        return std::make_shared<T>(std::forward<Args>(args)...);
    }

    // Geometry. Changing the size lays out subviews by their autoresizing masks.
    Rect frame() const { return frame_; }
    void setFrame(Rect f);
    Rect bounds() const { return Rect(boundsOrigin_.x, boundsOrigin_.y, frame_.width, frame_.height); }
    void setBounds(Rect b);
    Point center() const { return {frame_.midX(), frame_.midY()}; }
    void setCenter(Point c);
    unsigned autoresizingMask = Autoresizing::None;
    bool autoresizesSubviews = true;
    // A scale transform (only scales are used by the screens).
    double scaleX = 1, scaleY = 1;

    // Appearance.
    bool hidden() const { return hidden_; }
    void setHidden(bool h);
    double alpha() const { return alpha_; }
    void setAlpha(double a);
    std::optional<Color> backgroundColor;
    std::optional<Color> tintColor;
    double cornerRadius = 0;
    bool masksToBounds = false;
    LayerShadow layerShadow;
    double zPosition = 0;
    bool userInteractionEnabled = true;
    int tag = 0;
    // A name the renderer and the driver can use when the view has no text of its own.
    std::string accessibilityLabel;

    // Hierarchy.
    void addSubview(const ViewPtr& v);
    void insertSubview(const ViewPtr& v, std::size_t index);
    void removeFromSuperview();
    void bringSubviewToFront(const ViewPtr& v);
    void sendSubviewToBack(const ViewPtr& v);
    const std::vector<ViewPtr>& subviews() const { return subviews_; }
    ViewPtr superview() const { return superview_.lock(); }
    bool isDescendantOf(const View& other) const;
    ViewPtr viewWithTag(int tag);
    virtual std::shared_ptr<Window> window() const;
    // The screen whose root view this is, if any.
    std::shared_ptr<ViewController> owningViewController() const { return controller_.lock(); }

    // A rectangle of this view in the coordinates of `other` (the window when none).
    Rect convertRectTo(Rect r, const View* other) const;
    Rect frameInWindow() const { return convertRectTo(bounds(), nullptr); }

    // Layout.
    virtual void layoutSubviews() {}
    void setNeedsLayout() { needsLayout_ = true; }
    void layoutIfNeeded();
    virtual Size sizeThatFits(Size s) const { return s; }
    void sizeToFit();

    // Ends editing of the first responder when it lies in this view.
    bool endEditing(bool force);

    void addGestureRecognizer(const GestureRecognizerPtr& g);
    void removeGestureRecognizer(const GestureRecognizerPtr& g);
    const std::vector<GestureRecognizerPtr>& gestureRecognizers() const { return gestures_; }

    // Seen by a person: not hidden, alpha above 0.01, and the same for every superview.
    bool isVisible() const;

    // Animations complete on the platform clock: the changes are applied at once, the
    // completion runs with finished = YES after delay + duration (at once for 0).
    static void animate(double duration, const std::function<void()>& animations,
                        std::function<void(bool finished)> completion = nullptr);
    static void animate(double duration, double delay, const std::function<void()>& animations,
                        std::function<void(bool finished)> completion = nullptr);
    // Animations (and transitions) still waiting for their end.
    static int pendingAnimations();
    // With animations off (on by default), an animation's duration counts as zero (its
    // delay stays) and an animated transition ends at the next main-loop turn, as an
    // unanimated one does. The terminal program, which has no motion to show, turns
    // them off.
    static void setAnimationsEnabled(bool enabled);
    static bool areAnimationsEnabled();

protected:
    virtual void didMoveToWindow() {}

private:
    friend class ViewController;
    friend class Window;
    void resizeSubviews(Size old);
    void notifyMovedToWindow();
    Rect frame_;
    Point boundsOrigin_;
    bool hidden_ = false;
    double alpha_ = 1;
    bool needsLayout_ = true;
    std::vector<ViewPtr> subviews_;
    std::weak_ptr<View> superview_;
    std::weak_ptr<ViewController> controller_;
    std::vector<GestureRecognizerPtr> gestures_;
};

class Label : public View {
public:
    using View::View;
    std::string text() const;
    void setText(std::string t);
    const std::optional<AttributedString>& attributedText() const { return attributed_; }
    void setAttributedText(AttributedString a);
    Font font = Font::system(17);
    std::optional<Color> textColor = Color::black();
    std::optional<Color> highlightedTextColor;
    std::optional<Color> shadowColor;
    Size shadowOffset{0, -1};
    TextAlignment textAlignment = TextAlignment::Natural;
    int numberOfLines = 1;
    bool highlighted = false;
    // A padded label draws its text inside these insets.
    EdgeInsets textInsets;
    Size sizeThatFits(Size s) const override;

private:
    std::string text_;
    std::optional<AttributedString> attributed_;
};

enum class ControlEvent {
    TouchUpInside,
    ValueChanged,
    EditingDidBegin,
    EditingChanged,
    EditingDidEnd,
    EditingDidEndOnExit
};

enum class ControlState { Normal = 0, Highlighted = 1, Disabled = 2, Selected = 4 };

class Control : public View {
public:
    using View::View;
    using Action = std::function<void()>;
    void addTarget(ControlEvent e, Action a) { actions_[e].push_back(std::move(a)); }
    void removeTargets(ControlEvent e) { actions_.erase(e); }
    bool hasActions(ControlEvent e) const;
    // Runs the actions of the event (in the order they were added).
    void sendActions(ControlEvent e);
    bool enabled = true;
    bool selected = false;
    bool highlighted = false;

private:
    std::map<ControlEvent, std::vector<Action>> actions_;
};

class Button : public Control {
public:
    enum class Type { Custom, System, InfoLight, ContactAdd };
    explicit Button(Type t = Type::Custom, Rect frame = {}) : Control(frame), type(t) {}
    Type type;
    void setTitle(std::optional<std::string> t, ControlState s = ControlState::Normal);
    // The title for the state, falling back to the normal one.
    std::optional<std::string> titleForState(ControlState s = ControlState::Normal) const;
    void setAttributedTitle(std::optional<AttributedString> t, ControlState s = ControlState::Normal);
    std::optional<AttributedString> attributedTitleForState(ControlState s = ControlState::Normal) const;
    void setImage(std::optional<platform::Image> i, ControlState s = ControlState::Normal);
    std::optional<platform::Image> imageForState(ControlState s = ControlState::Normal) const;
    void setTitleColor(Color c, ControlState s = ControlState::Normal) { titleColors_[s] = c; }
    std::optional<Color> titleColorForState(ControlState s = ControlState::Normal) const;
    std::optional<platform::Image> backgroundImage;
    bool adjustsImageWhenHighlighted = true;
    Font titleFont = Font::system(15);
    // The title shown now: the attributed or plain title of the current state.
    std::string currentTitle() const;

private:
    std::map<ControlState, std::string> titles_;
    std::map<ControlState, AttributedString> attributedTitles_;
    std::map<ControlState, platform::Image> images_;
    std::map<ControlState, Color> titleColors_;
};

// A range of text in UTF-16 code units, as text-field delegates receive it.
struct TextRange {
    std::size_t location = 0, length = 0;
};
std::size_t utf16Length(const std::string& utf8);
// Replaces a UTF-16 range of a UTF-8 text (clamped to the text).
std::string replaceUtf16Range(const std::string& utf8, TextRange r, const std::string& with);

class TextField;
// Every method has the platform's default answer.
class TextFieldDelegate {
public:
    virtual ~TextFieldDelegate() = default;
    virtual bool textFieldShouldBeginEditing(TextField&) { return true; }
    virtual void textFieldDidBeginEditing(TextField&) {}
    virtual bool textFieldShouldChangeCharacters(TextField&, TextRange, const std::string&) { return true; }
    virtual bool textFieldShouldReturn(TextField&) { return true; }
    virtual void textFieldDidEndEditing(TextField&) {}
};

enum class KeyboardType { Default = 0, EmailAddress = 7, NumberPad = 4, PhonePad = 5, URL = 3 };
enum class ReturnKeyType { Default = 0, Go = 1, Next = 4, Done = 9, Search = 6 };
enum class Autocapitalization { None = 0, Words = 1, Sentences = 2, AllCharacters = 3 };
enum class Autocorrection { Default = 0, No = 1, Yes = 2 };

class TextField : public Control {
public:
    using Control::Control;
    std::string text;
    std::string placeholder;
    std::optional<AttributedString> attributedPlaceholder;
    Font font = Font::system(17);
    std::optional<Color> textColor;
    bool secureTextEntry = false;
    KeyboardType keyboardType = KeyboardType::Default;
    ReturnKeyType returnKeyType = ReturnKeyType::Default;
    Autocapitalization autocapitalizationType = Autocapitalization::Sentences;
    Autocorrection autocorrectionType = Autocorrection::Default;
    TextAlignment textAlignment = TextAlignment::Natural;
    std::weak_ptr<TextFieldDelegate> delegate;
    // Padding of the text inside the field (a subclass's text rectangle).
    EdgeInsets textInsets;

    bool becomeFirstResponder();
    bool resignFirstResponder();
    bool isFirstResponder() const;

    // What a keyboard does: one character (or a paste) at the end of the text, asked of
    // the delegate first; then "editing changed". Answers NO when the delegate refused.
    bool insertText(const std::string& s);
    bool deleteBackward();
    // The return key: asks the delegate, then sends "did end on exit".
    bool pressReturn();
};

class Switch : public Control {
public:
    using Control::Control;
    bool on() const { return on_; }
    void setOn(bool on, bool animated = false);
    std::optional<Color> onTintColor;
    // The finger: flips the switch and sends "value changed".
    void toggle();

private:
    bool on_ = false;
};

// The appearance of every segmented control of the application, for a state, unless
// the control sets its own.
struct SegmentedControlAppearance {
    std::map<ControlState, Color> titleColors;
    std::optional<Color> tintColor;
};

class SegmentedControl : public Control {
public:
    explicit SegmentedControl(std::vector<std::string> items = {}, Rect frame = {});
    static SegmentedControlAppearance& appearance();
    const std::vector<std::string>& items() const { return items_; }
    std::size_t numberOfSegments() const { return items_.size(); }
    void insertSegment(std::string title, std::size_t at);
    void removeAllSegments();
    std::string titleForSegment(std::size_t i) const;
    int selectedSegmentIndex() const { return selected_; }
    void setSelectedSegmentIndex(int i);  // -1 for none; sends no event
    void setTitleColor(Color c, ControlState s) { titleColors_[s] = c; }
    std::optional<Color> titleColorForState(ControlState s) const;  // own, else appearance
    std::optional<Color> effectiveTintColor() const;
    // The finger: selects a segment and sends "value changed" when it changed.
    bool selectSegment(int i);

private:
    std::vector<std::string> items_;
    int selected_ = -1;
    std::map<ControlState, Color> titleColors_;
};

class ProgressView : public View {
public:
    enum class Style { Default, Bar };
    explicit ProgressView(Style s = Style::Default, Rect frame = {}) : View(frame), style(s) {}
    Style style;
    float progress() const { return progress_; }
    void setProgress(float p, bool animated = false);  // clamped to 0...1
    std::optional<Color> progressTintColor;
    std::optional<Color> trackTintColor;

private:
    float progress_ = 0;
};

class ActivityIndicator : public View {
public:
    enum class Style { WhiteLarge, White, Gray };
    explicit ActivityIndicator(Style s = Style::White) : style(s) {}
    Style style;
    bool hidesWhenStopped = true;
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return animating_; }

private:
    bool animating_ = false;
};

enum class ContentMode { ScaleToFill, ScaleAspectFit, ScaleAspectFill, Center, Top, Left };

class ImageView : public View {
public:
    explicit ImageView(std::optional<platform::Image> i = std::nullopt, Rect frame = {})
        : View(frame), image(std::move(i)) {}
    std::optional<platform::Image> image;
    ContentMode contentMode = ContentMode::ScaleToFill;
};

class ScrollView : public View {
public:
    using View::View;
    Size contentSize;
    Point contentOffset() const { return offset_; }
    virtual void setContentOffset(Point p, bool animated = false);
    EdgeInsets contentInset;
    bool scrollEnabled = true;
    bool showsVerticalScrollIndicator = true;
    bool showsHorizontalScrollIndicator = true;
    double minimumZoomScale = 1, maximumZoomScale = 1, zoomScale = 1;
    bool pagingEnabled = false;

private:
    Point offset_;
};

// The search field of a list (`UISearchBar`): text, placeholder and a delegate told of
// every change.
class SearchBar;
class SearchBarDelegate {
public:
    virtual ~SearchBarDelegate() = default;
    virtual bool searchBarShouldBeginEditing(SearchBar&) { return true; }
    virtual void searchBarTextDidBeginEditing(SearchBar&) {}
    virtual void searchBarTextDidEndEditing(SearchBar&) {}
    virtual void searchBarTextDidChange(SearchBar&, const std::string&) {}
    virtual void searchBarSearchButtonClicked(SearchBar&) {}
    virtual void searchBarCancelButtonClicked(SearchBar&) {}
};

class SearchBar : public View {
public:
    using View::View;
    std::string text() const { return text_; }
    // The finger: sets the text and tells the delegate.
    void setText(std::string t, bool byUser = false);
    std::string placeholder;
    bool showsCancelButton = false;
    bool cancelButtonEnabled = true;
    Autocapitalization autocapitalizationType = Autocapitalization::Sentences;
    Autocorrection autocorrectionType = Autocorrection::Default;
    EdgeInsets contentInset;
    std::weak_ptr<SearchBarDelegate> delegate;

    // Editing: the delegate may refuse to begin; it is told when editing begins and ends.
    bool becomeFirstResponder();
    bool resignFirstResponder();
    bool isFirstResponder() const { return editing_; }
    // The finger: the keyboard's search key and the cancel button.
    void pressSearch();
    bool tapCancel();

private:
    std::string text_;
    bool editing_ = false;
};

}  // namespace ui
