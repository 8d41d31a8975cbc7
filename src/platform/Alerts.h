#pragma once
// Colours as plain values and the headless alert presenter: every alert shown is
// recorded (title, message, buttons, tint, text field) and stays pending until a test
// or the terminal front end answers it with a button index (and, for an alert with a
// text field, the text typed into it).
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Color.h"

namespace platform {

struct Alert {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;  // in order; cancelIndex names the cancel one
    int cancelIndex = 0;
    std::optional<Color> tint;
    std::function<void(int)> handler;  // called with the chosen button, on the main thread
    // An alert with one plain-text input field: textField holds the field's initial
    // text, and textHandler (called instead of handler) hears the button and the text.
    std::optional<std::string> textField;
    std::function<void(int, const std::string&)> textHandler;
};

class AlertPresenter {
public:
    static AlertPresenter& shared();
    // Records and queues the alert. Call on the main thread.
    void show(Alert a);
    std::vector<Alert> shown() const;      // every alert ever shown, in order
    std::optional<Alert> pending() const;  // the oldest unanswered alert
    bool answer(int buttonIndex);          // answers the oldest pending alert
    // Answers the oldest pending alert with the text typed into its field.
    bool answer(int buttonIndex, const std::string& typed);
    void clear();

private:
    bool answerWith(int buttonIndex, const std::optional<std::string>& typed);
    mutable std::mutex mu_;
    std::vector<Alert> shown_;
    std::deque<Alert> pending_;
};

}  // namespace platform
