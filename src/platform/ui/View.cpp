/*
 * Keeps a tree of views and gives its elements their behaviour without drawing anything. A view
 * owns its subviews by strong pointers and knows its superview by a weak one, so window lookup,
 * coordinate conversion and visibility climb that chain, while layout and resizing go down it.
 * Setters called by the program mostly just store state; the methods that stand for a finger or a
 * key (toggle, selectSegment, insertText) also ask delegates and run control actions. Keyboard
 * focus is kept in the window as one first responder, which text fields hand to each other.
 * Animations take effect at once, and just their completions wait on the main loop, counted in one
 * shared number.
 */
#include "platform/ui/View.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/Dispatch.h"
#include "platform/ui/MainThread.h"
#include "platform/ui/Window.h"

namespace ui {

namespace {
// Completions and transitions handed to the main loop that have not started yet. It is atomic
// because pendingAnimations() reads it without a main-thread check.
std::atomic<int> gPendingAnimations{0};
// When false, animate() drops its duration but keeps its delay, and afterTransition() posts
// without waiting.
std::atomic<bool> gAnimationsEnabled{true};
}  // namespace

// Gives the range exactly the attributes of attrs, whose own start and length are overwritten. A
// run over 0 to 10, with 3 to 7 set anew, becomes 0 to 3, 7 to 10 and then 3 to 7: the new run
// goes last, so the list is not sorted by start.
void AttributedString::setAttributes(std::size_t start, std::size_t length, Run attrs) {
    attrs.start = start;
    attrs.length = length;
    // Runs covering the range lose that part, so the new run holds exactly these.
    std::vector<Run> out;
    std::size_t end = start + length;
    for (auto& r : runs) {
        std::size_t rEnd = r.start + r.length;
        // Ranges are half open, so a run that just touches the new one is kept whole.
        if (rEnd <= start || r.start >= end) {
            out.push_back(r);
            continue;
        }
        // Both this test and the next can hold for one run, which is then split into two pieces
        // with the same attributes.
        if (r.start < start) {
            Run left = r;
            left.length = start - r.start;
            out.push_back(left);
        }
        if (rEnd > end) {
            Run right = r;
            right.start = end;
            right.length = rEnd - end;
            out.push_back(right);
        }
    }
    out.push_back(attrs);
    runs = std::move(out);
}

// The last matching run wins where runs overlap; an offset outside the runs gives a default Run.
AttributedString::Run AttributedString::attributesAt(std::size_t offset) const {
    Run found;
    for (const auto& r : runs)
        if (offset >= r.start && offset < r.start + r.length) found = r;
    return found;
}

// --- gesture recognizers

std::shared_ptr<GestureRecognizer> GestureRecognizer::tap(Action a) {
    auto g = std::make_shared<GestureRecognizer>();
    g->kind_ = Kind::Tap;
    g->action_ = std::move(a);
    return g;
}

std::shared_ptr<GestureRecognizer> GestureRecognizer::pan(Action a) {
    // Built as a tap first to store the action, then given its real kind.
    auto g = tap(std::move(a));
    g->kind_ = Kind::Pan;
    return g;
}

std::shared_ptr<GestureRecognizer> GestureRecognizer::swipe(SwipeDirection d, Action a) {
    auto g = tap(std::move(a));
    g->kind_ = Kind::Swipe;
    g->direction_ = d;
    return g;
}

// Delivers one step of a gesture to the action and tells whether it was accepted. A recognizer
// that is disabled, has no living view, or sits on a view without user interaction refuses. The
// strong pointer v keeps the view alive while the action runs.
bool GestureRecognizer::fire(GestureState s, Point translation, Point velocity) {
    checkMain("GestureRecognizer::fire");
    auto v = view_.lock();
    if (!enabled || !v || !v->userInteractionEnabled) return false;
    // The question is put once per gesture: a pan is asked at Began and not again at Ended, while
    // a tap or swipe may arrive as a lone Ended and so is asked there too.
    if ((s == GestureState::Began || (kind_ != Kind::Pan && s == GestureState::Ended)) && shouldBegin &&
        !shouldBegin(*this)) {
        state_ = GestureState::Failed;
        return false;
    }
    state_ = s;
    translation_ = translation;
    velocity_ = velocity;
    // No touch point is passed in, so the view's centre stands for it.
    location_ = v->center();
    if (action_) action_(*this);
    // Reset after the action, which thus still sees Ended or Cancelled; the next gesture starts
    // from Possible.
    if (s == GestureState::Ended || s == GestureState::Cancelled) state_ = GestureState::Possible;
    return true;
}

// --- views

void View::setFrame(Rect f) {
    // A pure move neither resizes subviews nor asks for layout; a change of size does both. The
    // old size must be read before frame_ is replaced, since resizeSubviews() needs the
    // difference.
    checkMain("View::setFrame");
    Size old = frame_.size();
    frame_ = f;
    if (old != f.size()) {
        resizeSubviews(old);
        needsLayout_ = true;
    }
}

void View::setBounds(Rect b) {
    checkMain("View::setBounds");
    // The bounds origin shifts the subviews in convertRectTo() without touching their frames, so a
    // change of origin alone asks for no layout.
    boundsOrigin_ = b.origin();
    Size old = frame_.size();
    // The size change keeps the centre, as on the platform.
    Point c = center();
    // A frame at x 10 and 100 wide has its centre at 60; with bounds 200 wide it moves to x -40.
    frame_ = Rect(c.x - b.width / 2, c.y - b.height / 2, b.width, b.height);
    if (old != b.size()) {
        resizeSubviews(old);
        needsLayout_ = true;
    }
}

void View::setCenter(Point c) {
    checkMain("View::setCenter");
    frame_.x = c.x - frame_.width / 2;
    frame_.y = c.y - frame_.height / 2;
}

// Passes a size change on to the subviews by their masks. frame_ must already hold the new size,
// and old the one before it. An axis without flexible parts leaves the subview at the same
// distance from the left or top edge.
void View::resizeSubviews(Size old) {
    if (!autoresizesSubviews) return;
    double dw = frame_.width - old.width;
    double dh = frame_.height - old.height;
    for (auto& s : subviews_) {
        unsigned m = s->autoresizingMask;
        if (m == Autoresizing::None) continue;
        Rect f = s->frame_;
        // Say a superview grows from 100 to 200 and a subview has x 20, width 60 and so a right
        // margin of 20. With all three parts flexible they gain 20, 60 and 20, giving x 40 and
        // width 120; with only the width flexible it gains the full 100.
        auto share = [](double delta, bool a, bool b, bool c, double va, double vb, double vc, double& outA,
                        double& outB, double& outC) {
            // Distributes delta over the flexible parts in proportion to their sizes
            // (evenly when they are all zero).
            double total = (a ? va : 0) + (b ? vb : 0) + (c ? vc : 0);
            int n = int(a) + int(b) + int(c);
            outA = outB = outC = 0;
            if (n == 0) return;
            // Also taken when a margin is negative enough to outweigh the rest, where proportions
            // would have no meaning.
            if (total <= 0) {
                if (a) outA = delta / n;
                if (b) outB = delta / n;
                if (c) outC = delta / n;
                return;
            }
            if (a) outA = delta * va / total;
            if (b) outB = delta * vb / total;
            if (c) outC = delta * vc / total;
        };
        double l, w, r;
        share(dw, m & Autoresizing::FlexibleLeftMargin, m & Autoresizing::FlexibleWidth,
              m & Autoresizing::FlexibleRightMargin, f.x, f.width, old.width - f.maxX(), l, w, r);
        // The share of the right margin is not applied: it follows from the other two, but had to
        // be worked out so that they get no more than their part.
        f.x += l;
        f.width += w;
        double t, h, b;
        share(dh, m & Autoresizing::FlexibleTopMargin, m & Autoresizing::FlexibleHeight,
              m & Autoresizing::FlexibleBottomMargin, f.y, f.height, old.height - f.maxY(), t, h, b);
        f.y += t;
        f.height += h;
        // Through setFrame(), so that the change goes on to the subview's own subviews and marks
        // it for layout.
        s->setFrame(f);
    }
}

void View::setHidden(bool h) {
    checkMain("View::setHidden");
    hidden_ = h;
}

void View::setAlpha(double a) {
    checkMain("View::setAlpha");
    alpha_ = std::clamp(a, 0.0, 1.0);
}

// Puts the view last in the list, which is the front. A view has one superview at a time, so it
// leaves its former one first; adding it again to the same superview therefore brings it to the
// front. Null and the view itself are ignored.
void View::addSubview(const ViewPtr& v) {
    checkMain("View::addSubview");
    if (!v || v.get() == this) return;
    auto win = window();
    if (auto old = v->superview()) {
        auto& sv = old->subviews_;
        sv.erase(std::remove(sv.begin(), sv.end(), v), sv.end());
    }
    v->superview_ = weak_from_this();
    subviews_.push_back(v);
    // Told after the tree is linked, so didMoveToWindow() can already find the window. It also
    // runs when the view merely moves within one window.
    if (win) v->notifyMovedToWindow();
}

// The index counts the list without v, and one past the end means the front: A inserted at 2 into
// A, B, C gives B, C, A.
void View::insertSubview(const ViewPtr& v, std::size_t index) {
    addSubview(v);
    auto it = std::find(subviews_.begin(), subviews_.end(), v);
    // Not found when addSubview() refused the view.
    if (it == subviews_.end()) return;
    subviews_.erase(it);
    subviews_.insert(subviews_.begin() + std::min(index, subviews_.size()), v);
}

void View::removeFromSuperview() {
    checkMain("View::removeFromSuperview");
    auto sup = superview();
    if (!sup) return;
    // Keep this view alive while it leaves its superview's list.
    auto self = weak_from_this().lock();
    if (!self) return;
    auto& sv = sup->subviews_;
    sv.erase(std::remove(sv.begin(), sv.end(), self), sv.end());
    superview_.reset();
    endEditing(true);
}

// The end of the list is the front. A view that is not a direct subview is ignored, here and in
// sendSubviewToBack().
void View::bringSubviewToFront(const ViewPtr& v) {
    auto it = std::find(subviews_.begin(), subviews_.end(), v);
    if (it == subviews_.end()) return;
    subviews_.erase(it);
    subviews_.push_back(v);
}

void View::sendSubviewToBack(const ViewPtr& v) {
    auto it = std::find(subviews_.begin(), subviews_.end(), v);
    if (it == subviews_.end()) return;
    subviews_.erase(it);
    subviews_.insert(subviews_.begin(), v);
}

// A view counts as its own descendant, which endEditing() relies on when called on the field
// itself.
bool View::isDescendantOf(const View& other) const {
    for (const View* v = this; v;) {
        if (v == &other) return true;
        auto s = v->superview_.lock();
        v = s.get();
    }
    return false;
}

// Searches depth first, this view before its subviews, and returns the first match. The view must
// be owned by a shared_ptr, or shared_from_this() throws.
ViewPtr View::viewWithTag(int t) {
    if (tag == t) return shared_from_this();
    for (auto& s : subviews_)
        if (auto f = s->viewWithTag(t)) return f;
    return nullptr;
}

// Climbs one superview at a time; a tree that does not hang in a window gives null.
std::shared_ptr<Window> View::window() const {
    auto s = superview();
    return s ? s->window() : nullptr;
}

void View::notifyMovedToWindow() {
    didMoveToWindow();
    for (auto& s : subviews_) s->notifyMovedToWindow();
}

// Takes a rectangle in this view's own coordinates to those of other, or of the window when other
// is null. Both are brought to the top of the tree and subtracted, so they must share that top.
// The size never changes.
Rect View::convertRectTo(Rect r, const View* other) const {
    // Up to the top: add each frame's origin less the bounds origin.
    auto toTop = [](const View* v, Rect rr) {
        while (v) {
            // A view at y 20, inside one at y 100 whose bounds origin is at y 50, starts at 20 +
            // 100 - 50 = 70.
            rr.x += v->frame_.x - v->boundsOrigin_.x;
            rr.y += v->frame_.y - v->boundsOrigin_.y;
            auto s = v->superview_.lock();
            if (!s) break;
            v = s.get();
        }
        return rr;
    };
    Rect top = toTop(this, r);
    if (!other) {
        // Window coordinates: the window's own origin does not count.
        auto w = window();
        if (w) {
            top.x -= w->frame_.x - w->boundsOrigin_.x;
            top.y -= w->frame_.y - w->boundsOrigin_.y;
        }
        return top;
    }
    Rect o = toTop(other, Rect(0, 0, 0, 0));
    top.x -= o.x;
    top.y -= o.y;
    return top;
}

void View::layoutIfNeeded() {
    checkMain("View::layoutIfNeeded");
    if (needsLayout_) {
        // Cleared before the call, so a request for layout made during layoutSubviews() is kept
        // for the next pass.
        needsLayout_ = false;
        layoutSubviews();
    }
    // Subviews come after their superview, so those it has just resized are laid out in the same
    // pass. The list is copied because a layout may add or remove views.
    for (auto& s : std::vector<ViewPtr>(subviews_)) s->layoutIfNeeded();
}

void View::sizeToFit() {
    // The present width is the limit offered: a label with several lines wraps within it, and one
    // of zero width is measured as a single line.
    Size s = sizeThatFits(frame_.size());
    setFrame(Rect(frame_.x, frame_.y, s.width, s.height));
}

// Ends editing only if the window's first responder is a text field at or below this view. The
// argument has no effect.
bool View::endEditing(bool) {
    auto w = window();
    if (!w) return false;
    auto fr = w->firstResponder();
    if (!fr || !fr->isDescendantOf(*this)) return false;
    if (auto tf = std::dynamic_pointer_cast<TextField>(fr)) return tf->resignFirstResponder();
    return false;
}

void View::addGestureRecognizer(const GestureRecognizerPtr& g) {
    checkMain("View::addGestureRecognizer");
    if (!g) return;
    // A recognizer serves one view at a time. This must come before view_ is set, because the
    // removal resets it.
    if (auto old = g->view_.lock()) old->removeGestureRecognizer(g);
    g->view_ = weak_from_this();
    gestures_.push_back(g);
}

void View::removeGestureRecognizer(const GestureRecognizerPtr& g) {
    auto it = std::find(gestures_.begin(), gestures_.end(), g);
    if (it == gestures_.end()) return;
    gestures_.erase(it);
    g->view_.reset();
}

// A view is hidden by any ancestor that is hidden or nearly transparent. Alphas are tested one by
// one, not multiplied: 0.05 inside 0.05 still counts as visible. Being in a window is not
// required.
bool View::isVisible() const {
    for (const View* v = this; v;) {
        if (v->hidden_ || v->alpha_ <= 0.01) return false;
        auto s = v->superview_.lock();
        v = s.get();
    }
    return true;
}

void View::animate(double duration, const std::function<void()>& animations, std::function<void(bool)> completion) {
    animate(duration, 0, animations, std::move(completion));
}

// Applies the changes at once, even with a delay; only the completion waits, for duration plus
// delay. When both come to zero it runs before this method returns, so callers must be ready for
// either order.
void View::animate(double duration, double delay, const std::function<void()>& animations,
                   std::function<void(bool)> completion) {
    checkMain("View::animate");
    if (animations) animations();
    if (!completion) return;
    // The delay remains: 0.3 seconds after a delay of 0.1 becomes 0.1 in all.
    if (!gAnimationsEnabled.load()) duration = 0;
    double total = std::max(0.0, duration) + std::max(0.0, delay);
    if (total <= 0) {
        completion(true);
        return;
    }
    ++gPendingAnimations;
    platform::MainLoop::main().after(
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(total)),
        [completion = std::move(completion)] {
            // Counted down first, so a completion that looks at pendingAnimations() does not find
            // itself there.
            --gPendingAnimations;
            completion(true);
        });
}

int View::pendingAnimations() {
    return gPendingAnimations.load();
}

void View::setAnimationsEnabled(bool enabled) {
    gAnimationsEnabled.store(enabled);
}

bool View::areAnimationsEnabled() {
    return gAnimationsEnabled.load();
}

// Queues t on the main loop in both cases, and counts it until it starts. Without animation it is
// posted rather than called here, so the caller finishes its own work first. Unlike the completion
// of animate(), t must not be empty.
void afterTransition(bool animated, std::function<void()> t) {
    ++gPendingAnimations;
    auto run = [t = std::move(t)] {
        --gPendingAnimations;
        t();
    };
    if (animated && gAnimationsEnabled.load())
        platform::MainLoop::main().after(
            std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(kTransitionDuration)),
            std::move(run));
    else
        platform::MainLoop::main().post(std::move(run));
}

// --- labels

std::string Label::text() const {
    return attributed_ ? attributed_->text : text_;
}

void Label::setText(std::string t) {
    checkMain("Label::setText");
    text_ = std::move(t);
    // A left-over attributed text would win in text().
    attributed_.reset();
}

void Label::setAttributedText(AttributedString a) {
    checkMain("Label::setAttributedText");
    // Copied before the move below empties a.
    text_ = a.text;
    attributed_ = std::move(a);
}

// With a font of 10, 30 characters take 150 points. In a width of 100, without insets or a line
// limit, that makes 2 lines of 12, so the size is 100 by 24.
Size Label::sizeThatFits(Size s) const {
    // A text metric good enough for frames: half the font size per character and 1.2
    // times the size per line.
    double charW = font.size * 0.5;
    double lineH = std::ceil(font.size * 1.2);
    std::string t = text();
    std::size_t chars = 0;
    // Counts characters, not bytes, by skipping the continuation bytes of UTF-8.
    for (unsigned char c : t)
        if ((c & 0xC0) != 0x80) ++chars;
    double oneLine = chars * charW + textInsets.left + textInsets.right;
    if (numberOfLines == 1 || s.width <= 0) return {std::ceil(oneLine), lineH + textInsets.top + textInsets.bottom};
    // At least one character wide, so insets that use up the whole width cannot lead to a division
    // by zero or a negative count.
    double avail = std::max(charW, s.width - textInsets.left - textInsets.right);
    // Empty text still takes the height of one line.
    double lines = std::max(1.0, std::ceil(chars * charW / avail));
    if (numberOfLines > 0) lines = std::min(lines, double(numberOfLines));
    return {std::min(s.width, std::ceil(oneLine)), lines * lineH + textInsets.top + textInsets.bottom};
}

// --- controls

bool Control::hasActions(ControlEvent e) const {
    // A list may be present but empty, which counts as no actions.
    auto it = actions_.find(e);
    return it != actions_.end() && !it->second.empty();
}

void Control::sendActions(ControlEvent e) {
    checkMain("Control::sendActions");
    auto it = actions_.find(e);
    if (it == actions_.end()) return;
    // A copy: an action may add or remove actions, or release this control.
    auto self = weak_from_this().lock();
    auto list = it->second;
    for (auto& a : list)
        if (a) a();
}

// No value removes the state's own title, so the Normal one shows again; an empty string is a
// title of its own and hides it.
void Button::setTitle(std::optional<std::string> t, ControlState s) {
    checkMain("Button::setTitle");
    if (t)
        titles_[s] = *t;
    else
        titles_.erase(s);
}

// Falls back to the title for Normal, then to nothing. Attributed titles, images and title colours
// are looked up the same way.
std::optional<std::string> Button::titleForState(ControlState s) const {
    auto it = titles_.find(s);
    if (it == titles_.end()) it = titles_.find(ControlState::Normal);
    if (it == titles_.end()) return std::nullopt;
    return it->second;
}

void Button::setAttributedTitle(std::optional<AttributedString> t, ControlState s) {
    if (t)
        attributedTitles_[s] = *t;
    else
        attributedTitles_.erase(s);
}

std::optional<AttributedString> Button::attributedTitleForState(ControlState s) const {
    auto it = attributedTitles_.find(s);
    if (it == attributedTitles_.end()) it = attributedTitles_.find(ControlState::Normal);
    if (it == attributedTitles_.end()) return std::nullopt;
    return it->second;
}

void Button::setImage(std::optional<platform::Image> i, ControlState s) {
    if (i)
        images_[s] = *i;
    else
        images_.erase(s);
}

std::optional<platform::Image> Button::imageForState(ControlState s) const {
    auto it = images_.find(s);
    if (it == images_.end()) it = images_.find(ControlState::Normal);
    if (it == images_.end()) return std::nullopt;
    return it->second;
}

std::optional<Color> Button::titleColorForState(ControlState s) const {
    auto it = titleColors_.find(s);
    if (it == titleColors_.end()) it = titleColors_.find(ControlState::Normal);
    if (it == titleColors_.end()) return std::nullopt;
    return it->second;
}

// Disabled takes precedence over selected. An attributed title wins over a plain one even when it
// comes from the fallback: with an attributed Normal title and a plain Selected one, a selected
// button still gives the attributed text.
std::string Button::currentTitle() const {
    ControlState s = !enabled ? ControlState::Disabled : selected ? ControlState::Selected : ControlState::Normal;
    if (auto a = attributedTitleForState(s)) return a->text;
    return titleForState(s).value_or("");
}

// --- text

std::size_t utf16Length(const std::string& s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        n += len == 4 ? 2 : 1;
        i += len;
    }
    return n;
}

// Positions past the end are clamped, so a range beyond the text appends. A position inside a
// surrogate pair moves to the end of that character, so no character is cut in two.
std::string replaceUtf16Range(const std::string& s, TextRange r, const std::string& with) {
    // Byte offset of a UTF-16 position (clamped to the text).
    auto byteAt = [&s](std::size_t units) {
        std::size_t n = 0, i = 0;
        while (i < s.size() && n < units) {
            unsigned char c = s[i];
            std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
            n += len == 4 ? 2 : 1;
            // A character cut short at the end of the text must not carry the offset past it,
            // where substr() would throw.
            i = std::min(s.size(), i + len);
        }
        return i;
    };
    std::size_t a = byteAt(r.location), b = byteAt(r.location + r.length);
    return s.substr(0, a) + with + s.substr(b);
}

namespace {
// The keyboard: the system's 216-point keyboard along the bottom of the screen.
constexpr double kKeyboardHeight = 216;
Rect keyboardFrameOnScreen() {
    const Rect screen = Screen::bounds();
    return Rect(0, screen.height - kKeyboardHeight, screen.width, kKeyboardHeight);
}
// Set while a field gives the keyboard over to another: the keyboard stays up.
bool handingKeyboardOver = false;
}  // namespace

// Takes the keyboard in a fixed order: the delegate agrees, the former field resigns, the window
// records this one, then the keyboard, the delegate and the actions are told. A refusal by the
// delegate comes before any change, so the former field keeps its focus.
bool TextField::becomeFirstResponder() {
    checkMain("TextField::becomeFirstResponder");
    auto w = window();
    if (!w) return false;
    if (isFirstResponder()) return true;
    auto d = delegate.lock();
    if (d && !d->textFieldShouldBeginEditing(*this)) return false;
    if (auto cur = w->firstResponder())
        if (auto tf = std::dynamic_pointer_cast<TextField>(cur)) {
            // A field that has left the window (its screen was covered or went away)
            // lost the keyboard with it.
            if (tf->window() != w) {
                // Cleared by hand because resignFirstResponder() looks in the field's own window
                // and would return false, which would stop the new field below. The actions hear
                // of the end here; the delegate does not.
                w->firstResponder_.reset();
                tf->sendActions(ControlEvent::EditingDidEnd);
            }
        }
    // Looked up again, since the step above may have cleared it.
    if (auto cur = w->firstResponder())
        if (auto tf = std::dynamic_pointer_cast<TextField>(cur)) {
            // Keeps resignFirstResponder() from announcing that the keyboard hides, just before it
            // is announced as shown. It is reset before the result is tested, so it cannot stay
            // set on the early return.
            handingKeyboardOver = true;
            const bool resigned = tf->resignFirstResponder();
            handingKeyboardOver = false;
            if (!resigned) return false;
        }
    // Set before the callbacks below, which thus find isFirstResponder() true.
    w->firstResponder_ = weak_from_this();
    // As the system does, also when the keyboard is already up for another field.
    postKeyboardWillShow(keyboardFrameOnScreen());
    if (d) d->textFieldDidBeginEditing(*this);
    sendActions(ControlEvent::EditingDidBegin);
    return true;
}

// Returns false only when this field does not hold the focus; the delegate is told but not asked.
// The window's record is cleared first, so the callbacks no longer see the field as first
// responder.
bool TextField::resignFirstResponder() {
    checkMain("TextField::resignFirstResponder");
    auto w = window();
    if (!w || w->firstResponder().get() != this) return false;
    w->firstResponder_.reset();
    if (!handingKeyboardOver) postKeyboardWillHide(keyboardFrameOnScreen());
    if (auto d = delegate.lock()) d->textFieldDidEndEditing(*this);
    sendActions(ControlEvent::EditingDidEnd);
    return true;
}

bool TextField::isFirstResponder() const {
    auto w = window();
    return w && w->firstResponder().get() == this;
}

// Types at the end of the text: the delegate is shown an empty range there, {5, 0} for five
// characters of one unit each. If it refuses, the text stays and no EditingChanged is sent.
bool TextField::insertText(const std::string& s) {
    checkMain("TextField::insertText");
    if (auto d = delegate.lock())
        if (!d->textFieldShouldChangeCharacters(*this, TextRange{utf16Length(text), 0}, s)) return false;
    text += s;
    sendActions(ControlEvent::EditingChanged);
    return true;
}

bool TextField::deleteBackward() {
    checkMain("TextField::deleteBackward");
    std::size_t n = utf16Length(text);
    if (n == 0) return false;
    // The last character (a surrogate pair counts as one).
    std::size_t i = text.size();
    // Steps back over continuation bytes to the first byte of the last character.
    do --i;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80);
    std::size_t units = utf16Length(text.substr(i));
    // For "a" and an emoji, n is 3 and units is 2, so the delegate is asked about the range {1,
    // 2}.
    TextRange r{n - units, units};
    if (auto d = delegate.lock())
        if (!d->textFieldShouldChangeCharacters(*this, r, "")) return false;
    text.erase(i);
    sendActions(ControlEvent::EditingChanged);
    return true;
}

// Sends EditingDidEndOnExit if the delegate agrees or there is none. It does not give up the focus
// itself; that is left to the delegate or the actions.
bool TextField::pressReturn() {
    checkMain("TextField::pressReturn");
    // Holds the field while the delegate runs, which may close the field's screen.
    auto self = weak_from_this().lock();
    if (auto d = delegate.lock())
        if (!d->textFieldShouldReturn(*this)) return false;
    sendActions(ControlEvent::EditingDidEndOnExit);
    return true;
}

// A change by the program sends no ValueChanged; toggle() is the one that does. The second
// argument is ignored.
void Switch::setOn(bool on, bool) {
    checkMain("Switch::setOn");
    on_ = on;
}

void Switch::toggle() {
    checkMain("Switch::toggle");
    on_ = !on_;
    sendActions(ControlEvent::ValueChanged);
}

SegmentedControl::SegmentedControl(std::vector<std::string> items, Rect frame)
    : Control(frame), items_(std::move(items)) {}

// One instance shared by all segmented controls, read whenever a control has no value of its own.
SegmentedControlAppearance& SegmentedControl::appearance() {
    static SegmentedControlAppearance a;
    return a;
}

void SegmentedControl::insertSegment(std::string title, std::size_t at) {
    items_.insert(items_.begin() + std::min(at, items_.size()), std::move(title));
}

void SegmentedControl::removeAllSegments() {
    items_.clear();
    // -1 stands for no selection.
    selected_ = -1;
}

std::string SegmentedControl::titleForSegment(std::size_t i) const {
    return i < items_.size() ? items_[i] : "";
}

// An index out of range clears the selection. No ValueChanged is sent, unlike in selectSegment().
void SegmentedControl::setSelectedSegmentIndex(int i) {
    checkMain("SegmentedControl::setSelectedSegmentIndex");
    selected_ = (i >= 0 && i < int(items_.size())) ? i : -1;
}

// The control's own colour comes first, then the shared one for the same state; unlike in Button,
// there is no fallback to Normal.
std::optional<Color> SegmentedControl::titleColorForState(ControlState s) const {
    if (auto it = titleColors_.find(s); it != titleColors_.end()) return it->second;
    auto& a = appearance().titleColors;
    if (auto it = a.find(s); it != a.end()) return it->second;
    return std::nullopt;
}

std::optional<Color> SegmentedControl::effectiveTintColor() const {
    return tintColor ? tintColor : appearance().tintColor;
}

// The choice as a user makes it: choosing the selected segment again succeeds but sends no event,
// and an index out of range fails and leaves the selection alone.
bool SegmentedControl::selectSegment(int i) {
    checkMain("SegmentedControl::selectSegment");
    if (i < 0 || i >= int(items_.size())) return false;
    if (i == selected_) return true;
    selected_ = i;
    sendActions(ControlEvent::ValueChanged);
    return true;
}

void ProgressView::setProgress(float p, bool) {
    checkMain("ProgressView::setProgress");
    // NaN is caught first because clamp would let it through.
    progress_ = std::isnan(p) ? 0.0f : std::clamp(p, 0.0f, 1.0f);
}

void ActivityIndicator::startAnimating() {
    checkMain("ActivityIndicator::startAnimating");
    animating_ = true;
    if (hidesWhenStopped) setHidden(false);
}

void ActivityIndicator::stopAnimating() {
    checkMain("ActivityIndicator::stopAnimating");
    animating_ = false;
    // Without hidesWhenStopped, the hidden state is left as it is.
    if (hidesWhenStopped) setHidden(true);
}

void ScrollView::setContentOffset(Point p, bool) {
    checkMain("ScrollView::setContentOffset");
    // Stored as given, without limiting it to the content.
    offset_ = p;
}

void SearchBar::setText(std::string t, bool byUser) {
    checkMain("SearchBar::setText");
    text_ = std::move(t);
    // The delegate hears only of the user's typing, so it may set the text itself without being
    // called back.
    if (byUser)
        if (auto d = delegate.lock()) d->searchBarTextDidChange(*this, text_);
}

// A search bar tracks editing in its own flag and does not become the window's first responder
// here, so a text field keeps its focus and no keyboard notice is posted. The delegate may refuse
// before anything changes.
bool SearchBar::becomeFirstResponder() {
    checkMain("SearchBar::becomeFirstResponder");
    if (editing_) return true;
    auto d = delegate.lock();
    if (d && !d->searchBarShouldBeginEditing(*this)) return false;
    editing_ = true;
    if (d) d->searchBarTextDidBeginEditing(*this);
    return true;
}

// Unlike a text field, it succeeds when it was not editing. The flag is cleared before the
// delegate is told, so a nested call returns at once.
bool SearchBar::resignFirstResponder() {
    checkMain("SearchBar::resignFirstResponder");
    if (!editing_) return true;
    editing_ = false;
    if (auto d = delegate.lock()) d->searchBarTextDidEndEditing(*this);
    return true;
}

// Editing goes on unless the delegate ends it.
void SearchBar::pressSearch() {
    checkMain("SearchBar::pressSearch");
    if (auto d = delegate.lock()) d->searchBarSearchButtonClicked(*this);
}

// False means the button could not be tapped, being absent or disabled; without a delegate the tap
// still counts. Clearing the text or ending the editing is the delegate's part.
bool SearchBar::tapCancel() {
    checkMain("SearchBar::tapCancel");
    if (!showsCancelButton || !cancelButtonEnabled) return false;
    if (auto d = delegate.lock()) d->searchBarCancelButtonClicked(*this);
    return true;
}

}  // namespace ui
