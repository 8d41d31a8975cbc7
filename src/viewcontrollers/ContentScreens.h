#pragma once
// The top-level content screens whose own screens are still to come, kept to the
// operations the application shell calls: the camera-upload screen, the shared
// folders and the settings. Each shows its title and a short line.
#include <functional>
#include <memory>
#include <string>

#include "platform/store/Context.h"
#include "platform/ui/ViewController.h"

namespace kavlo {

class UploadQueueViewControllerNothanksDeletegate {
public:
    virtual ~UploadQueueViewControllerNothanksDeletegate() = default;
    virtual void nothanks() = 0;
};

// A titled screen with one line of text.
class PlaceholderScreen : public ui::ViewController {
public:
    PlaceholderScreen(std::string title, std::string line);
    void loadView() override;

private:
    std::string line_;
};

class UploadQueueViewController : public PlaceholderScreen {
public:
    UploadQueueViewController();
    void loadView() override;
    void setNothanksDelegate(std::weak_ptr<UploadQueueViewControllerNothanksDeletegate> d) { nothanks_ = std::move(d); }
    void setShowUploadQueueViewBlock(std::function<void()> b) { showUploadQueue_ = std::move(b); }
    const std::function<void()>& showUploadQueueViewBlock() const { return showUploadQueue_; }
    // Hides the no-thanks button and remembers that the screen was shown.
    void reset();

private:
    std::weak_ptr<UploadQueueViewControllerNothanksDeletegate> nothanks_;
    std::function<void()> showUploadQueue_;
    std::shared_ptr<ui::View> nothanksButton_;
};

class KSharedFoldersViewController : public PlaceholderScreen {
public:
    explicit KSharedFoldersViewController(std::shared_ptr<platform::store::Context> context);
    void reset() {}

private:
    std::shared_ptr<platform::store::Context> context_;
};

class KSettingsViewController : public PlaceholderScreen {
public:
    KSettingsViewController();
    void reset() {}
};

}  // namespace kavlo
