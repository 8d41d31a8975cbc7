#pragma once
// The fixture of the tests of how an upload's tries end: counts of what the fake received
// for a folder, whether the uploader is idle there, the alerts told since a moment, and the
// question in its one form.
#include "platform/AccountSession.h"
#include "platform/Reachability.h"
#include "viewcontrollers/AddingFixture.h"
#include "viewcontrollers/MenuViewController.h"

namespace addingtest {

inline const std::string kDeleted = "Not uploaded: the folder has been deleted";

class UploadTriesTest : public AddingTest {
protected:
    void TearDown() override {
        platform::Network::setPath(platform::NetworkPath::WiFi);
        AddingTest::TearDown();
    }

    // The menu's Log Out, as the app carries it out: the sign-in ends (a forced one, a 401,
    // ends the account's session first), the uploader pauses, the password goes.
    void logOut(bool forced) {
        if (forced) platform::AccountSession::end();
        platform::AccountSession::endSignIn();
        Uploader::pause();
        KAccountSettings::setLoggedOut(true);
        KAccountSettings::SetPassword(std::nullopt);
    }
    // The same person signs in again: the uploader goes on after the login's delay.
    void signIn() {
        KAccountSettings::setLoggedOut(false);
        KAccountSettings::SetPassword(std::string(testsupport::kPassword));
        Uploader::resumeAfter(2.0);
    }

    // What the menu's "Log out?" says, answered Cancel; "(not asked)" when it logs out at once.
    std::string logOutSays(MenuViewController& menu) {
        menu.confirmLogout();
        driver.settle();
        auto alert = ui::AlertCenter::shared().visible();
        if (!alert || alert->alertTitle() != "Log out?") return "(not asked)";
        const auto message = alert->alertMessage();
        EXPECT_TRUE(driver.answerAlert("Cancel")) << driver.lastError();
        driver.settle();
        return message;
    }

    // Requests the fake got for the folder: its listings, and the pre-checks and bodies
    // of files in it.
    struct Counts {
        std::size_t listings = 0, checks = 0, bodies = 0;
    };
    Counts counts(const std::string& folder) const {
        Counts c;
        const std::string listed = "/kfs" + folder;
        for (const auto& r : fake->requests()) {
            if (r.host == Host::FileSystem && r.method == "GET" && r.path == listed) ++c.listings;
            if (r.host == Host::Upload && r.path.rfind(listed + "/", 0) == 0) {
                c.checks += r.kind == "cphash";
                c.bodies += r.kind == "upload";
            }
        }
        return c;
    }
    // No step of the uploader under way, and no listing of the folder on its way.
    bool idle(const std::string& folder) const {
        auto e = Uploader::engine();
        return !e->ChecksummingFile && e->QueuedForChecksum.empty() && e->QueuedForPost.empty() &&
               e->RunningPosts.empty() && e->QueuedForUpload.empty() && e->RunningUploads.empty() &&
               !KFTP::instance().isListing(remote(folder));
    }
    // The client gives the try on its way up (its reply does not come in time); the service
    // still holds what it holds.
    void giveUp(const std::string& folder) {
        for (int i = 0; i < 60 && !idle(folder); ++i) {
            clock->advance(5s);
            waitFor([] { return false; }, 1ms);
        }
        ASSERT_TRUE(until([&] { return idle(folder); }));
    }
    // Moves the client's clock on by `span` in 5 s steps, each step's work done before the
    // next. A request the service holds is let go once the client no longer waits for it
    // (it timed out).
    void pass(std::chrono::seconds span, const std::string& folder) {
        for (auto t = 0s; t < span; t += 5s) {
            clock->advance(5s);
            waitFor([] { return false; }, 1ms);
            ASSERT_TRUE(waitFor([&] { return idle(folder) || fake->heldCount() > 0; }));
            if (fake->heldCount() > 0 && idle(folder)) fake->release();
        }
        fake->release();
        ASSERT_TRUE(waitFor([&] { return idle(folder) && fake->heldCount() == 0; }));
    }
    // The alerts shown since the history held `since` of them that `match`.
    static std::size_t alertsSince(std::size_t since, const std::function<bool(const ui::Alert&)>& match) {
        std::size_t n = 0;
        const auto history = ui::AlertCenter::shared().history();
        for (auto i = since; i < history.size(); ++i) n += match(*history[i]);
        return n;
    }
    // How many times the person was told that the file stopped to wait for them for `reason`.
    static std::size_t told(const std::string& name, const std::string& reason, std::size_t since) {
        return alertsSince(since, [&](const ui::Alert& a) {
            return a.alertTitle() == "Not uploaded" && a.alertMessage() == name + ": " + reason;
        });
    }
    static std::size_t alertsSaying(const std::string& message, std::size_t since) {
        return alertsSince(since, [&](const ui::Alert& a) { return a.alertMessage() == message; });
    }
    static std::size_t alertsTitled(const std::string& title, std::size_t since) {
        return alertsSince(since, [&](const ui::Alert& a) { return a.alertTitle() == title; });
    }
    // Answers, with `button`, the alert that told of the file's stop, once the alerts
    // before it are answered.
    bool answerTold(const std::string& name, const std::string& button) {
        auto& alerts = ui::AlertCenter::shared();
        while (auto a = alerts.visible()) {
            if (a->alertTitle() == "Not uploaded" && a->alertMessage().rfind(name + ": ", 0) == 0)
                return driver.answerAlert(button);
            if (!driver.answerAlert("Ok") && !driver.answerAlert("Later")) return false;
            driver.settle();
        }
        return false;
    }
    // A tap on the file's row: whether it offered Retry and Remove, in the one form the
    // question has wherever it is asked (answered Later).
    bool tapOffers(const std::string& name) {
        dismissAlerts();
        if (!driver.tap(name)) return false;
        driver.settle();
        auto alert = ui::AlertCenter::shared().visible();
        if (!alert) return false;
        const bool offers = isQuestion(*alert);
        EXPECT_TRUE(driver.answerAlert("Later"));
        return offers;
    }
    // The question about a stopped upload, in its one form.
    static bool isQuestion(const ui::Alert& a) {
        return a.alertTitle() == "Not uploaded" &&
               a.buttonTitles() == std::vector<std::string>{"Later", "Retry", "Remove"};
    }
    // The questions about `name` shown and not answered yet (visible or queued).
    static std::size_t questionsUp(const std::string& name) {
        std::size_t n = 0;
        for (const auto& a : ui::AlertCenter::shared().queued())
            n += a->alertTitle() == "Not uploaded" && a->alertMessage().find(name) != std::string::npos;
        return n;
    }
    static std::string errorBody(int code, const std::string& message) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><error><code>" + std::to_string(code) + "</code>" +
               (message.empty() ? "" : "<message>" + message + "</message>") + "</error>";
    }
};

}  // namespace addingtest
