#pragma once
// Alerts asked from a background thread: the alert is shown on the main loop and the
// calling thread blocks until the user answers. Never call these on the main thread:
// the answer could never arrive.
#include <string>

#include "platform/ui/Alerts.h"

namespace kavlo {

struct AlertAnswer {
    int button = -1;      // the pressed button's index
    bool cancel = false;  // the pressed button is the alert's cancel button
    std::string text;     // what was typed, for an alert with a text field
};

// Shows the alert on the main loop and waits for the answer. On the main thread it
// shows nothing and answers the cancel button at once.
AlertAnswer showAlertAndWait(ui::AlertRequest alert);
// Shows the alert on the main loop and returns without waiting.
void showAlert(ui::AlertRequest alert);

}  // namespace kavlo
