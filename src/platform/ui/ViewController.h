#pragma once
// Screens: view controllers with the platform's life-cycle order, child screens,
// modal presentation, and navigation controllers.
//
// Order of the life-cycle calls:
// - `view()` loads the view once: loadView(), then viewDidLoad().
// - A screen that comes on screen gets viewWillAppear when its transition starts and
//   viewDidAppear when it ends; one that leaves gets viewWillDisappear, then
//   viewDidDisappear. A push or pop sends the leaving screen's "will" before the
//   arriving one's, and the "did" calls in the same order. Containers forward the
//   calls to their children (a navigation controller to its top screen only).
// - Transitions end on the main loop: at the next turn without animation, after
//   kTransitionDuration on the platform clock with animation. Completions run then.
//
// Presentation rules (as on the platform): a screen presents from its outermost
// parent; a presenter that already presents, or whose presentation or dismissal is
// still under way, or that is not in a window, refuses with a logged warning and
// never calls the completion; presenting a screen that is already presented or
// has a parent is a fault. Dismissing a presenter dismisses everything above it;
// dismissing a presented screen with nothing above it asks its presenter.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/View.h"

namespace ui {

class NavigationController;
class ViewController;
using ViewControllerPtr = std::shared_ptr<ViewController>;

constexpr double kTransitionDuration = 0.35;

class BarButtonItem {
public:
    enum class Style { Plain, Bordered, Done };
    enum class System {
        None,
        Done,
        Cancel,
        Edit,
        Save,
        Add,
        FlexibleSpace,
        FixedSpace,
        Compose,
        Reply,
        Action,
        Organize,
        Bookmarks,
        Search,
        Refresh,
        Stop,
        Camera,
        Trash,
        Play,
        Pause
    };
    using Action = std::function<void()>;

    static std::shared_ptr<BarButtonItem> withTitle(std::string title, Style s, Action a);
    static std::shared_ptr<BarButtonItem> withImage(platform::Image image, Style s, Action a);
    static std::shared_ptr<BarButtonItem> withSystem(System sys, Action a = nullptr);
    static std::shared_ptr<BarButtonItem> withCustomView(ViewPtr v);
    static std::shared_ptr<BarButtonItem> flexibleSpace() { return withSystem(System::FlexibleSpace); }
    static std::shared_ptr<BarButtonItem> fixedSpace(double width);

    std::string title;
    std::optional<platform::Image> image;
    Style style = Style::Plain;
    System system = System::None;
    ViewPtr customView;
    Action action;
    bool enabled = true;
    double width = 0;
    std::optional<Color> tintColor;
    std::optional<Color> titleColor;
    int tag = 0;

    // What the item shows: the title, the system item's name, or the custom view's text.
    std::string displayText() const;
    bool isSpace() const { return system == System::FlexibleSpace || system == System::FixedSpace; }
    // The finger: runs the action, or taps the custom view's button.
    bool tap();
};
using BarButtonItemPtr = std::shared_ptr<BarButtonItem>;

struct NavigationItem {
    std::string title;
    ViewPtr titleView;
    std::vector<BarButtonItemPtr> leftBarButtonItems;
    std::vector<BarButtonItemPtr> rightBarButtonItems;
    BarButtonItemPtr backBarButtonItem;
    bool hidesBackButton = false;

    BarButtonItemPtr leftBarButtonItem() const { return leftBarButtonItems.empty() ? nullptr : leftBarButtonItems[0]; }
    BarButtonItemPtr rightBarButtonItem() const {
        return rightBarButtonItems.empty() ? nullptr : rightBarButtonItems[0];
    }
    void setLeftBarButtonItem(BarButtonItemPtr i);
    void setRightBarButtonItem(BarButtonItemPtr i);
};

enum class ModalPresentationStyle { FullScreen, PageSheet, FormSheet, CurrentContext, OverFullScreen, Popover, Custom };
enum class ModalTransitionStyle { CoverVertical = 0, FlipHorizontal = 1, CrossDissolve = 2, PartialCurl = 3 };
enum class StatusBarStyle { Default = 0, LightContent = 1 };

class ViewController : public std::enable_shared_from_this<ViewController> {
public:
    ViewController() = default;
    virtual ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // The root view, loaded on first use.
    ViewPtr view();
    bool isViewLoaded() const { return view_ != nullptr; }
    void setView(ViewPtr v);

    std::string title() const { return title_; }
    void setTitle(std::string t);
    NavigationItem& navigationItem() { return navigationItem_; }
    std::vector<BarButtonItemPtr> toolbarItems;
    void setToolbarItems(std::vector<BarButtonItemPtr> items, bool animated = false);
    // The text renderer starts the labels of this screen's elements with it and numbers
    // them apart from the rest of the window (the sidebar menu: "m"), so that neither its
    // labels nor those of the screen beside it move when it shows or hides. Empty: none.
    std::string labelPrefix;

    // Life cycle (the base versions do nothing).
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool) {}
    virtual void viewDidAppear(bool) {}
    virtual void viewWillDisappear(bool) {}
    virtual void viewDidDisappear(bool) {}
    virtual void viewWillLayoutSubviews() {}
    virtual void viewDidLayoutSubviews() {}
    enum class Appearance { Disappeared, Appearing, Appeared, Disappearing };
    Appearance appearance() const { return appearance_; }
    bool isOnScreen() const { return appearance_ == Appearance::Appeared || appearance_ == Appearance::Appearing; }

    // Orientation and status bar.
    virtual bool shouldAutorotate() { return true; }
    virtual unsigned supportedInterfaceOrientations() { return OrientationMask::AllButUpsideDown; }
    virtual Orientation preferredInterfaceOrientationForPresentation() { return Orientation::Portrait; }
    virtual StatusBarStyle preferredStatusBarStyle() { return StatusBarStyle::Default; }
    virtual bool prefersStatusBarHidden() { return false; }
    void setNeedsStatusBarAppearanceUpdate();
    Orientation interfaceOrientation() const;

    // Containment.
    ViewControllerPtr parentViewController() const { return parent_.lock(); }
    const std::vector<ViewControllerPtr>& childViewControllers() const { return children_; }
    void addChildViewController(const ViewControllerPtr& child);
    void removeFromParentViewController();
    std::shared_ptr<NavigationController> navigationController() const;

    // Presentation.
    ModalPresentationStyle modalPresentationStyle = ModalPresentationStyle::FullScreen;
    ModalTransitionStyle modalTransitionStyle = ModalTransitionStyle::CoverVertical;
    bool definesPresentationContext = false;
    void presentViewController(const ViewControllerPtr& vc, bool animated, std::function<void()> completion = nullptr);
    void dismissViewController(bool animated, std::function<void()> completion = nullptr);
    ViewControllerPtr presentedViewController() const { return presented_; }
    ViewControllerPtr presentingViewController() const { return presenting_.lock(); }
    bool isBeingPresented() const { return beingPresented_; }
    bool isBeingDismissed() const { return beingDismissed_; }

    // The screen drawn over everything this one shows: the end of the presented chain.
    ViewControllerPtr topPresentedViewController();

    // Containers answer the children that are on screen with them.
    virtual std::vector<ViewControllerPtr> appearanceChildren() const { return children_; }

    // The next step of an appearance change of this screen and the children on screen
    // with it. Containers call them when they move children; the layer calls them in
    // the order above.
    void beginAppearanceTransition(bool appearing, bool animated);
    void endAppearanceTransition();

    // A short name for logs and warnings ("<Type>: title").
    std::string describe() const;
    // This screen as platform::ScreenWork holds it: its own code (loading its view, the
    // appearance calls) runs for it, so the requests it starts are ones it waits for.
    std::weak_ptr<const void> screenWork() const;

private:
    friend class NavigationController;
    friend class Window;
    void finishPresentation(const ViewControllerPtr& presented, const ViewControllerPtr& covered,
                            std::function<void()> completion);
    ViewPtr view_;
    bool loading_ = false;
    std::string title_;
    NavigationItem navigationItem_;
    Appearance appearance_ = Appearance::Disappeared;
    bool lastAnimated_ = false;
    std::weak_ptr<ViewController> parent_;
    std::vector<ViewControllerPtr> children_;
    ViewControllerPtr presented_;
    std::weak_ptr<ViewController> presenting_;
    bool beingPresented_ = false;
    bool beingDismissed_ = false;
};

// The screen whose view holds the view (the nearest up its superviews), if any.
ViewControllerPtr screenOf(const ViewPtr& view);
// Whether the screen at this address (as platform::ScreenWork holds it) is one a person
// sees and can use now: a screen of the key window that is on screen, its view and every
// view above it shown, taking touches and not hidden under an opaque sibling (neither a
// content screen pushed aside by the sidebar menu, which takes no touches then, nor the
// menu under the content is). Main thread.
bool isInReach(const void* screen);

// Runs `t` when a transition ends: next main-loop turn, or after kTransitionDuration
// on the platform clock when animated. Counted in View::pendingAnimations().
void afterTransition(bool animated, std::function<void()> t);

struct NavigationBar {
    bool hidden = false;
    bool translucent = true;
    std::optional<Color> barTintColor;
    std::optional<Color> tintColor;
    std::optional<Color> titleColor;
    std::optional<Font> titleFont;
};

struct Toolbar {
    bool hidden = true;
    std::optional<Color> barTintColor;
    std::optional<Color> tintColor;
};

class NavigationController : public ViewController {
public:
    NavigationController() = default;
    // The screens of the stack; the first is the root.
    const std::vector<ViewControllerPtr>& viewControllers() const { return stack_; }
    void setViewControllers(std::vector<ViewControllerPtr> vcs, bool animated = false);
    ViewControllerPtr topViewController() const { return stack_.empty() ? nullptr : stack_.back(); }
    // The top screen, or what it presents.
    ViewControllerPtr visibleViewController() const;

    void pushViewController(const ViewControllerPtr& vc, bool animated);
    ViewControllerPtr popViewController(bool animated);
    std::vector<ViewControllerPtr> popToRootViewController(bool animated);
    std::vector<ViewControllerPtr> popToViewController(const ViewControllerPtr& vc, bool animated);

    NavigationBar navigationBar;
    Toolbar toolbar;
    void setNavigationBarHidden(bool h, bool animated = false);
    void setToolbarHidden(bool h, bool animated = false);

    std::vector<ViewControllerPtr> appearanceChildren() const override;

    static std::shared_ptr<NavigationController> withRoot(const ViewControllerPtr& root);

protected:
    void loadView() override;

private:
    void replaceStack(std::vector<ViewControllerPtr> stack, bool animated);
    std::vector<ViewControllerPtr> stack_;
};

class TableView;
// A screen whose view is a table; it is the table's data source and delegate.
class TableViewController;

// Scenes of a storyboard, built in code: a factory per identifier.
class Storyboard {
public:
    using Factory = std::function<ViewControllerPtr()>;
    static void registerScene(const std::string& storyboard, const std::string& identifier, Factory f);
    // None (logged) for an unknown storyboard or scene.
    static ViewControllerPtr instantiate(const std::string& storyboard, const std::string& identifier);
};

}  // namespace ui
