#pragma once
// The status strip of the camera-upload screen: a camera icon, one line of status text
// and a thin progress bar over the bytes of the current run. It shows every
// "au_queue_changed" of the status model as one of a fixed set of texts; a tap retries
// after the account was full or locked, or repeats the photo-access prompt.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Notifications.h"
#include "platform/ui/View.h"
#include "upload/UploadQueueStats.h"

namespace kavlo {

class UploadQueueProgressView : public ui::View {
public:
    // Builds the strip in the frame (the flag is not used), observes "au_queue_changed"
    // and subscribes to the status model. Main thread.
    static std::shared_ptr<UploadQueueProgressView> initWithFrame(ui::Rect frame, bool enabled);

    // The display operation (main thread): remaining files, remaining bytes, total
    // files, total bytes, two per-file byte values (not shown), then the flags.
    void update(std::int64_t remaining, std::int64_t remainingBytes, std::int64_t total, std::int64_t totalBytes,
                std::int64_t singleCompleted, std::int64_t singleTotal, bool checking, bool full, bool locked,
                bool enabled, bool starting, bool cellonly, bool freespace, bool nonetworkconnection,
                bool batterylow = false);
    // Writes the uploading text; only on the main thread (elsewhere it logs and leaves
    // the text).
    void setRemainingTextValue(std::int64_t remaining, std::int64_t remainingBytes, std::int64_t singlecompleted,
                               std::int64_t singletotal);
    // The tap.
    void clicked();

    void setShowUploadQueueViewBlock(std::function<void()> b) { showUploadQueueViewBlock_ = std::move(b); }
    const std::function<void()>& showUploadQueueViewBlock() const { return showUploadQueueViewBlock_; }

    std::shared_ptr<ui::Label> remainingText() const { return remainingText_; }
    std::shared_ptr<ui::ProgressView> progressBar() const { return progressBar_; }
    std::shared_ptr<ui::ImageView> iconView() const { return iconView_; }
    bool accountCapacity() const { return accountCapacity_; }
    bool accountLocked() const { return accountLocked_; }
    bool accessFail() const { return accessFail_; }
    std::int64_t remaining() const { return remaining_; }
    // Files of the remaining ones that only wait for a retry after the service refused
    // them (the model's refused files); update() then does not call them uploading.
    void setRefusedCount(std::int64_t n) { refused_ = n; }

    explicit UploadQueueProgressView(ui::Rect frame) : ui::View(frame) {}

private:
    void UploadQueueChanged(const platform::Notification& n);
    void showAccountAlert(const std::string& title);
    // The refresh rule of the uploading text.
    bool shouldUpdate(std::int64_t remaining) const;
    void setText(const std::string& t);

    std::int64_t remaining_ = 0;
    std::int64_t refused_ = 0;
    platform::Date lastUpdate_{};
    bool accountCapacity_ = false;
    bool accountLocked_ = false;
    bool cellonly_ = false;
    bool freespaceproblem_ = false;
    bool accessFail_ = false;
    bool showingUploading_ = false;
    std::shared_ptr<ui::Label> remainingText_;
    std::shared_ptr<ui::ProgressView> progressBar_;
    std::shared_ptr<ui::ImageView> iconView_;
    ui::GestureRecognizerPtr tapRecognizer_;
    std::function<void()> showUploadQueueViewBlock_;
    platform::NotificationCenter::Token observer_;
    std::shared_ptr<AutoUploadStateSubscriber> subscriber_;
};

}  // namespace kavlo
