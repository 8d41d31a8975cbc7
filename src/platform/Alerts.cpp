/*
 * Records alerts and answers them oldest first, under one lock. A handler runs on the thread that
 * calls answer(), after its alert has left the queue.
 */
#include "platform/Alerts.h"

#include "platform/Log.h"

namespace platform {

AlertPresenter& AlertPresenter::shared() {
    static auto* p = new AlertPresenter();
    return *p;
}

void AlertPresenter::show(Alert a) {
    std::lock_guard lk(mu_);
    shown_.push_back(a);
    pending_.push_back(std::move(a));
}

std::vector<Alert> AlertPresenter::shown() const {
    std::lock_guard lk(mu_);
    return shown_;
}

// Answers a copy; the alert stays queued until it is answered or cleared.
std::optional<Alert> AlertPresenter::pending() const {
    std::lock_guard lk(mu_);
    if (pending_.empty()) return std::nullopt;
    return pending_.front();
}

bool AlertPresenter::answer(int buttonIndex) {
    return answerWith(buttonIndex, std::nullopt);
}

bool AlertPresenter::answer(int buttonIndex, const std::string& typed) {
    return answerWith(buttonIndex, typed);
}

// Without typed text, a text handler hears the field's initial text, or an empty string if there
// is none. The button index is passed on unchecked, and an alert without handlers still counts as
// answered.
bool AlertPresenter::answerWith(int buttonIndex, const std::optional<std::string>& typed) {
    Alert a;
    {
        std::lock_guard lk(mu_);
        if (pending_.empty()) return false;
        a = std::move(pending_.front());
        pending_.pop_front();
    }
    // Outside the lock: the handler may show another alert.
    if (a.textHandler)
        a.textHandler(buttonIndex, typed ? *typed : a.textField.value_or(std::string()));
    else if (a.handler)
        a.handler(buttonIndex);
    return true;
}

void AlertPresenter::clear() {
    std::lock_guard lk(mu_);
    shown_.clear();
    pending_.clear();
}

}  // namespace platform
