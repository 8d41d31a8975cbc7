#pragma once
// A titled screen with one line of text, for content the shell shows before a screen
// of its own exists.
#include <functional>
#include <memory>
#include <string>

#include "platform/store/Context.h"
#include "platform/ui/ViewController.h"
#include "viewcontrollers/KSharedFoldersViewController.h"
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

}  // namespace kavlo
