#pragma once
// The fixture of the tests that put an upload at one stage (its naming listing, checksum
// pass, pre-check, body or reply, a removal's listing) and let something happen there: the
// person's Remove, a forced logout, a quit, a user change. It reads the upload's phase,
// lets a body go whole unheard, logs out and signs in as the app does.
#include "platform/Dispatch.h"
#include "viewcontrollers/UploadTriesFixture.h"

namespace addingtest {

class EachStageTest : public UploadTriesTest {
protected:
    void TearDown() override {
        platform::ConcurrentPool::global().resume();
        fake->release();
        UploadTriesTest::TearDown();
    }
    // The phase of the upload at `kfsPath`; ended when the engine no longer has it.
    UploadPhase phase(const std::string& kfsPath) const {
        const auto* r = Uploader::engine()->record(remote(kfsPath));
        return r ? r->phase : UploadPhase::Ended;
    }
    // Hands `name` over into `folder` (on display); the service stores its body (`stored`,
    // else holds it unread) and holds the reply until the client gives the try up: its
    // reply is never heard.
    void bodyUnheard(RootViewController& screen, const std::string& folder, const std::string& name,
                     const std::string& content, bool stored = true) {
        fake->addFault(
            {.host = Host::Upload, .kind = "upload", .times = 1, .hold = !stored, .holdAfterServing = stored});
        screen.StartUploading(handedOver(lastPathComponent(folder) + "/" + name, content));
        ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
        ASSERT_NO_FATAL_FAILURE(giveUp(folder));
        ASSERT_EQ(phase(folder + "/" + name), UploadPhase::BackingOff);
    }
    // Hands `name` over into `folder` (on display) with its body held by the service (after
    // storing it, or before acting on it) and waits until its last byte went: the upload
    // awaits the reply.
    void replyAwaited(RootViewController& screen, const std::string& folder, const std::string& name,
                      const std::string& content, bool stored) {
        fake->addFault(
            {.host = Host::Upload, .kind = "upload", .times = 1, .hold = !stored, .holdAfterServing = stored});
        screen.StartUploading(handedOver(lastPathComponent(folder) + "/" + name, content));
        ASSERT_TRUE(
            until([&] { return fake->heldCount() == 1 && phase(folder + "/" + name) == UploadPhase::ReplyAwaited; }));
    }
    // The person taps the row and answers the question with `button`.
    bool tapAndAnswer(const std::string& name, const std::string& button) {
        dismissAlerts();
        if (!driver.tap(name)) return false;
        driver.settle();
        return driver.answerAlert(button);
    }
    // Moves the clock on in steps of the back-off until no upload is left (or ten steps).
    bool uploadsEnd() {
        for (int i = 0; i < 10 && !Uploader::engine()->Uploads.empty(); ++i) {
            clock->advance(Uploader::kRetryDelay + 1s);
            waitFor([] { return Uploader::engine()->Uploads.empty(); }, 300ms);
        }
        return until([] { return Uploader::engine()->Uploads.empty(); });
    }
    // The app's logout, its work done.
    void logOut(bool forced) {
        UploadTriesTest::logOut(forced);
        driver.settle();
    }
    // The same person's sign-in, once the login's delay has passed.
    void signIn() {
        UploadTriesTest::signIn();
        clock->advance(2s);
        driver.settle();
    }
    static std::string uploadedBeforeRemoved(const std::string& name) {
        return name + " was uploaded before it could be removed.";
    }
};

}  // namespace addingtest
