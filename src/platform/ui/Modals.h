#pragma once
// Overlays shown above a screen: the progress HUD and popovers.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/ViewController.h"

namespace ui {

// The progress overlay of a view: a spinner, a ring or a bar, or a custom view, with
// a label and a detail text. It stays at least `minShowTime` seconds on screen (on the
// platform clock) once shown.
class ProgressHUD : public View {
public:
    enum class Mode { Indeterminate, Determinate, AnnularDeterminate, DeterminateHorizontalBar, CustomView, Text };
    static std::shared_ptr<ProgressHUD> showHUDAddedTo(const ViewPtr& view, bool animated);
    // Hides every HUD of the view; answers how many.
    static int hideAllHUDsForView(const ViewPtr& view, bool animated);
    static std::vector<std::shared_ptr<ProgressHUD>> allHUDsForView(const ViewPtr& view);
    static std::shared_ptr<ProgressHUD> HUDForView(const ViewPtr& view);

    explicit ProgressHUD(Rect frame = {}) : View(frame) {}
    Mode mode = Mode::Indeterminate;
    std::string labelText;
    std::string detailsLabelText;
    float progress = 0;
    Size minSize;
    double minShowTime = 0;
    bool removeFromSuperViewOnHide = true;
    ViewPtr customView;
    std::function<void()> completionBlock;  // after it is hidden

    void show(bool animated);
    void hide(bool animated);
    void hide(bool animated, double afterDelay);
    bool isShown() const { return shown_; }
    // Overlays told to hide that are still on screen, waiting for their delay or their
    // minimum time: a front end that returns once the screen is drawn waits for them.
    static int hidesPending();

private:
    void finishHide();
    bool shown_ = false;
    platform::MonoTime shownAt_{};
};

class Popover;
class PopoverDelegate {
public:
    virtual ~PopoverDelegate() = default;
    virtual bool popoverShouldDismiss(Popover&) { return true; }
    virtual void popoverDidDismiss(Popover&) {}
};

enum class ArrowDirection : unsigned { Up = 1, Down = 2, Left = 4, Right = 8, Any = 15 };

// A popover holding a screen, presented from a rectangle of a view or from a bar item.
// One popover shows at a time; presenting another closes the first (without telling
// its delegate, as on the platform).
class Popover : public std::enable_shared_from_this<Popover> {
public:
    explicit Popover(ViewControllerPtr content);
    static std::shared_ptr<Popover> visible();
    ViewControllerPtr contentViewController() const { return content_; }
    std::weak_ptr<PopoverDelegate> delegate;
    std::optional<Size> popoverContentSize;
    void presentFromRect(Rect r, const ViewPtr& inView, ArrowDirection arrows, bool animated);
    void presentFromBarButtonItem(const BarButtonItemPtr& item, ArrowDirection arrows, bool animated);
    // Closes it from code (the delegate is not told).
    void dismiss(bool animated);
    // The finger: a tap outside, which asks and tells the delegate.
    bool tapOutside();
    bool isPopoverVisible() const;
    std::optional<Rect> fromRect() const { return rect_; }
    std::weak_ptr<View> fromView() const { return view_; }
    BarButtonItemPtr fromBarButtonItem() const { return item_; }
    std::string describe() const;

private:
    void present(bool animated);
    ViewControllerPtr content_;
    std::optional<Rect> rect_;
    std::weak_ptr<View> view_;
    BarButtonItemPtr item_;
};

}  // namespace ui
