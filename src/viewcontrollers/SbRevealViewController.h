/*
 * Declares a container controller for a sidebar and a content screen, with one slot, one layer and
 * one setter for each. Instances should come from create(), because only it makes the tap
 * recognizer that the reveal and search paths attach to the content layer.
 */
#pragma once
// The window's root: the sidebar menu on the lower layer, the chosen content screen on
// the upper one. Revealing slides the content 262 points right on phones and narrows
// it by 262 points on tablets.
#include <functional>
#include <memory>

#include "platform/ui/ViewController.h"

namespace kavlo {

class SbRevealViewController : public ui::ViewController {
public:
    // Used as the reveal distance, the amount taken from the content's width on tablets and the
    // limit of a drag, so these stay in step.
    static constexpr double kSidebarWidth = 262;
    using Completion = std::function<void(bool finished)>;

    static std::shared_ptr<SbRevealViewController> create();

    void loadView() override;
    ui::StatusBarStyle preferredStatusBarStyle() override { return ui::StatusBarStyle::LightContent; }

    const ui::ViewControllerPtr& sidebarViewController() const { return sidebar_; }
    const ui::ViewControllerPtr& contentViewController() const { return content_; }
    void setSidebarViewController(const ui::ViewControllerPtr& vc);
    void setContentViewController(const ui::ViewControllerPtr& vc);

    void toggleSidebar(bool show, double duration, Completion completion = nullptr);
    void hideSidebar() { toggleSidebar(false, 0.25); }
    void dragContentView(ui::GestureRecognizer& pan);
    void toggleSearch(bool show, const ui::ViewPtr& searchView, double duration, Completion completion = nullptr);

    bool isSidebarShowing() const { return sidebarShowing_; }
    bool isSearching() const { return searching_; }
    bool isDeflated() const { return deflated_; }
    const ui::ViewPtr& searchView() const { return searchView_; }
    // The comma operator runs view() first, which loads the layers if needed, and then yields the
    // member, so the caller does not get the null pointer from before loading.
    const ui::ViewPtr& contentLayer() { return view(), contentView_; }
    const ui::ViewPtr& sidebarLayer() { return view(), sidebarView_; }
    const ui::GestureRecognizerPtr& tapRecognizer() const { return tapRecog_; }

private:
    static bool isTablet();
    void install(ui::ViewControllerPtr& slot, const ui::ViewPtr& layer, const ui::ViewControllerPtr& vc);
    void layout(bool show);
    void detachTap();
    ui::ViewControllerPtr sidebar_, content_;
    ui::ViewPtr sidebarView_, contentView_, searchView_;
    ui::GestureRecognizerPtr tapRecog_;
    // deflated_ records that the content's width currently has 262 points taken off. It must
    // change together with that width, or the next reveal or hide would use the wrong size.
    bool sidebarShowing_ = false, searching_ = false, deflated_ = false;
};

}  // namespace kavlo
