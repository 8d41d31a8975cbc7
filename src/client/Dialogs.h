#pragma once
// The product's dialogs: a one-button alert, a confirmation, a one-field prompt and an
// option sheet. From system version 8.0 on each is an alert controller, tinted with the
// edition's dialog colour and presented by the given screen; before it an alert view
// or an action sheet. Answers come on the main thread; a handler may be empty.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"
#include "platform/ui/Alerts.h"

namespace kavlo {

// Where an option sheet points from: on a tablet it is a popover at this place.
struct SheetAnchor {
    ui::ViewPtr view;              // a view, or the view the rectangle lies in
    std::optional<ui::Rect> rect;  // in `view`; the view's bounds when none
    ui::BarButtonItemPtr item;     // a bar item
    ui::ViewPtr phoneView;         // before 8.0 on a phone the sheet shows in it (else `view`)
};

class Dialogs {
public:
    // System version 8.0 or later (compared numerically): alert controllers.
    static bool usesAlertControllers();

    // One button, whose tap calls `then`. Never lost: from 8.0, without a screen that
    // can present it (none, or one already presenting), it shows as a tinted alert view.
    static void alert(const std::string& title, const std::string& message, const std::string& button,
                      const std::shared_ptr<ui::ViewController>& presenter, std::function<void()> then = nullptr);
    // One button, always as an alert view (the screens whose messages have always been
    // alert views, and code with no screen at hand).
    static void alertView(const std::string& title, const std::string& message, const std::string& button,
                          std::function<void()> then = nullptr, std::optional<platform::Color> tint = std::nullopt);
    // Cancel and a confirming button: `answer(true)` for the latter.
    static void confirm(const std::string& title, const std::string& message, const std::string& cancel,
                        const std::string& ok, const std::shared_ptr<ui::ViewController>& presenter,
                        std::function<void(bool)> answer);
    // Cancel, a confirming button and one plain-text field holding `text` at first:
    // the typed text, or nothing when cancelled.
    static void prompt(const std::string& title, const std::string& message, const std::string& cancel,
                       const std::string& ok, const std::shared_ptr<ui::ViewController>& presenter,
                       std::function<void(std::optional<std::string>)> answer, const std::string& text = "");
    // The options in order, then `cancel`: the chosen option's index, or -1 for cancel.
    // Before 8.0 the action sheet shows from the anchor's bar item or rectangle on a
    // tablet and in the anchor's phone view on a phone.
    static void options(const std::string& title, const std::vector<std::string>& options, const std::string& cancel,
                        const SheetAnchor& anchor, const std::shared_ptr<ui::ViewController>& presenter,
                        std::function<void(int)> chosen);
};

}  // namespace kavlo
