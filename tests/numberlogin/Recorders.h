/*
 * Turns calls on the login delegate, the upload engine and the checksum queue into plain strings
 * such as "setPaused:YES". A test makes one CallLog, passes the same shared_ptr to each recorder,
 * runs the login and then compares calls(). The delegate also keeps the last file it got and runs
 * an optional hook.
 */
#pragma once
// Recording stand-ins for the login's neighbours: the application delegate and the
// two camera-upload stages. Each call is appended to one shared log, so a test sees
// the order across them.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "numberlogin/CameraUploadControls.h"
#include "viewcontrollers/LoginDelegate.h"

namespace testsupport {

class CallLog {
public:
    void add(std::string call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy, so a list taken earlier stays as it was while later calls are added.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    // Mutable so that the const calls() can lock it too.
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
};

class RecordingLoginDelegate : public kavlo::LoginDelegate {
public:
    explicit RecordingLoginDelegate(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void receiveFile(const kavlo::File::Ptr& file, const platform::OptError& error) override {
        // A null file with an error gives "receiveFile:none:error".
        log_->add("receiveFile:" + (file ? file->fileName() : std::string("none")) + (error ? ":error" : ""));
        // Stored before the hook runs, so the hook can already read it.
        received = file;
        if (onReceive) onReceive();
    }
    void DELETEALLTHETHINGS() override { log_->add("DELETEALLTHETHINGS"); }
    void HANDLE_NEW_USER(const std::string& username, std::function<void(bool)> with) override {
        log_->add("HANDLE_NEW_USER:" + username);
        // Says yes at once, inside the call.
        with(true);
    }
    void SETUPVIEWS(const std::string& username) override { log_->add("SETUPVIEWS:" + username); }

    kavlo::File::Ptr received;
    std::function<void()> onReceive;

private:
    std::shared_ptr<CallLog> log_;
};

class RecordingEngine : public kavlo::CameraUploadEngineControl {
public:
    explicit RecordingEngine(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void setPaused(bool paused) override { log_->add(paused ? "setPaused:YES" : "setPaused:NO"); }

private:
    std::shared_ptr<CallLog> log_;
};

class RecordingChecksumQueue : public kavlo::ChecksumQueueControl {
public:
    explicit RecordingChecksumQueue(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void setStopped(bool stopped) override { log_->add(stopped ? "setStopped:YES" : "setStopped:NO"); }
    void Continue() override { log_->add("Continue"); }

private:
    std::shared_ptr<CallLog> log_;
};

}  // namespace testsupport
