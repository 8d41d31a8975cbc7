#pragma once
// The top-level content screens whose own screens are still to come, kept to the
// operations the application shell calls: the shared folders. Each
// shows its title and a short line.
#include <functional>
#include <memory>
#include <string>

#include "platform/store/Context.h"
#include "platform/ui/ViewController.h"
#include "viewcontrollers/UploadQueueViewController.h"

namespace kavlo {

// A titled screen with one line of text.
class PlaceholderScreen : public ui::ViewController {
public:
    PlaceholderScreen(std::string title, std::string line);
    void loadView() override;

private:
    std::string line_;
};

class KSharedFoldersViewController : public PlaceholderScreen {
public:
    explicit KSharedFoldersViewController(std::shared_ptr<platform::store::Context> context);
    void reset() {}

private:
    std::shared_ptr<platform::store::Context> context_;
};

}  // namespace kavlo
