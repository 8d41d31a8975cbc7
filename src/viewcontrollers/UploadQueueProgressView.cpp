/*
 * Shows the state of camera upload as one line of text with a thin progress bar. Each queue
 * notification goes through UploadQueueChanged to the main thread and into update, which tests the
 * conditions in a fixed order and shows the text of the first that holds. Only when nothing blocks
 * the uploads does setRemainingTextValue write the count and size. The flags that update leaves
 * behind (accessFail_, accountCapacity_, accountLocked_) decide what a tap does in clicked, and
 * showingUploading_ and remaining_ tell shouldUpdate whether the upload text needs writing again.
 */
#include "viewcontrollers/UploadQueueProgressView.h"

#include <fmt/format.h>

#include "client/KavloFormat.h"
#include "client/KavloUtil.h"
#include "client/Whitelabel.h"
#include "files/FileText.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/PhotoLibrary.h"
#include "platform/ui/Alerts.h"
#include "upload/StoreWrites.h"

namespace kavlo {

namespace {

// The model holds its subscribers for good; this one only stands for the strip.
class StripSubscriber : public AutoUploadStateSubscriber {
public:
    // Empty because the strip takes its state from the queue notification instead.
    void AutoUploadStateChanged(bool) override {}
};

// Picks the singular for exactly 1 and the plural otherwise, zero included, and puts the number in
// place of the first "%d". With 3, "%d files waiting for wifi" becomes "3 files waiting for wifi".
// A translation without "%d" is returned unchanged, and other placeholders stay for the caller to
// fill.
std::string countText(const char* one, const char* many, std::int64_t n) {
    if (n == 1) return platform::localized(one);
    std::string f = platform::localized(many);
    auto at = f.find("%d");
    return at == std::string::npos ? f : f.substr(0, at) + std::to_string(n) + f.substr(at + 2);
}

}  // namespace

std::shared_ptr<UploadQueueProgressView> UploadQueueProgressView::initWithFrame(ui::Rect frame, bool) {
    auto v = std::make_shared<UploadQueueProgressView>(frame);
    double w = frame.width, h = frame.height;
    // The margin centres the 35-point icon vertically and serves as its left margin too: a height
    // of 45 gives 5.
    double m = (h - 35) / 2;
    v->backgroundColor = KavloColor::AUStatusBackgroundColor();

    v->iconView_ = std::make_shared<ui::ImageView>(platform::Image::named("cameraicon.png"), ui::Rect(m, m, 35, 35));
    v->remainingText_ = std::make_shared<ui::Label>(ui::Rect(55, m, w - 55, 35));
    v->remainingText_->textAlignment = ui::TextAlignment::Left;
    v->remainingText_->font = ui::Font::system(15);
    v->remainingText_->textColor = KavloColor::AUStatusTextColor();
    v->remainingText_->setText(platform::localized("Loading information..."));

    v->progressBar_ = std::make_shared<ui::ProgressView>(ui::ProgressView::Style::Bar, ui::Rect(0, 0, w, 3));
    v->progressBar_->progressTintColor = KavloColor::whiteLabelColor();
    v->progressBar_->trackTintColor = KavloColor::AUProgressBackgroundColor();
    v->progressBar_->setProgress(0);
    v->progressBar_->scaleY = 3;
    v->progressBar_->setHidden(true);
    v->progressBar_->autoresizingMask = ui::Autoresizing::FlexibleWidth;

    v->addSubview(v->iconView_);
    v->addSubview(v->remainingText_);
    v->addSubview(v->progressBar_);

    std::weak_ptr<UploadQueueProgressView> weak = v;
    v->tapRecognizer_ = ui::GestureRecognizer::tap([weak](ui::GestureRecognizer&) {
        if (auto s = weak.lock()) s->clicked();
    });
    v->addGestureRecognizer(v->tapRecognizer_);
    v->lastUpdate_ = platform::clock().now();

    v->observer_ = platform::NotificationCenter::defaultCenter().addObserver(kAutoUploadQueueChanged,
                                                                             [weak](const platform::Notification& n) {
                                                                                 if (auto s = weak.lock())
                                                                                     s->UploadQueueChanged(n);
                                                                             });
    // The model gets a separate object with no link to the view, so its lasting hold on
    // subscribers does not keep the strip alive.
    v->subscriber_ = std::make_shared<StripSubscriber>();
    UploadQueueStats::sharedStats().AddAutoUploadStateSubscriber(v->subscriber_);
    return v;
}

void UploadQueueProgressView::UploadQueueChanged(const platform::Notification& n) {
    // The status is read out of the notification here and copied into the closure, which may run
    // after the notification has gone.
    auto s = AutoUploadStatusInfo::fromUserInfo(n.userInfo);
    // lock() on the weak pointer gives null if the view is already being destroyed, where
    // shared_from_this() would throw.
    std::weak_ptr<UploadQueueProgressView> weak =
        std::static_pointer_cast<UploadQueueProgressView>(weak_from_this().lock());
    auto show = [weak, s] {
        auto v = weak.lock();
        // The refused count goes in before update, which compares it with the number of files
        // remaining.
        if (v) v->setRefusedCount(static_cast<std::int64_t>(UploadQueueStats::sharedStats().refusedFiles().size()));
        if (v)
            v->update(s.remaining, s.remainingbytes, s.total, s.totalbytes, 0, 0, s.checking, s.accountfull,
                      s.accountlocked, s.enabled, s.starting, s.nowifi, s.freespaceproblem, s.nonetworkconnection,
                      s.batterylow);
    };
    // Posts come on the model's reporting threads; views change only on the main thread.
    platform::onMain(show);
}

// Takes the untranslated key and localizes it. Clearing showingUploading_ makes the next upload
// text appear at once, whatever the count or the time since the last one.
void UploadQueueProgressView::setText(const std::string& t) {
    remainingText_->setText(platform::localized(t));
    showingUploading_ = false;
}

void UploadQueueProgressView::showAccountAlert(const std::string& title) {
    std::weak_ptr<UploadQueueProgressView> weak =
        std::static_pointer_cast<UploadQueueProgressView>(weak_from_this().lock());
    ui::AlertView::show(platform::localized(title),
                        platform::localized("Your need to upgrade your account for camera upload to continue"),
                        platform::localized("Ok"), {}, [weak](int, bool) {
                            auto v = weak.lock();
                            if (v && v->showUploadQueueViewBlock_) {
                                // The block is copied before the call, so it stays valid even if
                                // it replaces the member while it runs.
                                auto b = v->showUploadQueueViewBlock_;
                                b();
                            }
                        });
}

// Chooses one text from a status report. The order of the tests is the order of priority, so
// moving one changes what is shown when several conditions hold: with files left and both no
// network and wifi only, the network text wins. The unnamed parameters are ignored.
void UploadQueueProgressView::update(std::int64_t remaining, std::int64_t remainingBytes, std::int64_t,
                                     std::int64_t totalBytes, std::int64_t, std::int64_t, bool checking, bool full,
                                     bool locked, bool enabled, bool starting, bool cellonly, bool freespace,
                                     bool nonetworkconnection, bool batterylow) {
    // The old values are taken before they are overwritten, so the alerts below appear when a
    // condition begins and not with every report that repeats it.
    bool wasFull = accountCapacity_;
    bool wasLocked = accountLocked_;
    accountCapacity_ = full;
    accountLocked_ = locked;
    cellonly_ = cellonly;
    freespaceproblem_ = freespace;

    auto access = platform::PhotoLibrary::authorizationStatus();
    // Only a refusal met while starting opens the prompt by itself. In the checking case below,
    // the text alone is shown, and accessFail_ lets a tap open the prompt.
    if (starting && access == platform::AuthorizationStatus::Denied) {
        KavloUtil::presentAccessToPhotosDeniedPrompt();
        setText("Waiting for access...");
        accessFail_ = true;
        return;
    }
    if (checking && access != platform::AuthorizationStatus::Authorized) {
        setText("Waiting for access...");
        accessFail_ = true;
        return;
    }
    accessFail_ = false;
    if (starting) return setText("Enabling...");
    if (!enabled) return setText("Disabling...");
    // Nothing goes while a camera-upload store cannot be written: said as it is, not as
    // an upload in progress or a roll up to date.
    if (UploadQueueStats::sharedStats().storeUnwritable()) {
        progressBar_->setHidden(true);
        return setText(kStoreUnwritableText);
    }
    if (remaining >= 1 && nonetworkconnection) {
        // countText returns finished, localized text, so it goes straight to the label and not
        // through setText, which would localize it again. The flag that setText clears must
        // therefore be cleared by hand, here and in the similar branches.
        remainingText_->setText(countText("1 file waiting for network", "%d files waiting for network", remaining));
        showingUploading_ = false;
        return;
    }
    if (remaining >= 1 && cellonly) {
        remainingText_->setText(countText("1 file waiting for wifi", "%d files waiting for wifi", remaining));
        showingUploading_ = false;
        return;
    }
    // The battery rule holds camera upload back until the phone is charging or charged.
    if (remaining >= 1 && batterylow) {
        remainingText_->setText(countText("1 file waiting for charging", "%d files waiting for charging", remaining));
        showingUploading_ = false;
        return;
    }
    if (full) {
        if (!wasFull) showAccountAlert("Your account is full");
        return setText("Account is full ( click to retry )");
    }
    if (locked) {
        if (!wasLocked) showAccountAlert("Your account has been locked");
        return setText("Account is locked ( click to retry )");
    }
    // With 4 files left and 4 refused, nothing can move and the retry text is shown. With only 3
    // refused, at least one file is still on its way and the normal path continues.
    if (remaining >= 1 && refused_ >= remaining) {
        // Nothing is on its way: every file left waits for a retry after a refusal (the
        // camera-upload screen names them and the reason).
        progressBar_->setHidden(true);
        remainingText_->setText(countText("1 file waiting to retry", "%d files waiting to retry", remaining));
        showingUploading_ = false;
        remaining_ = remaining;
        return;
    }
    // Progress over the bytes of this run; hidden unless strictly between 0 and 1.
    double p = totalBytes > 0 ? double(totalBytes - remainingBytes) / double(totalBytes) : 0;
    // With 200 bytes in total and 50 remaining, p is 0.75 and the bar shows. A total of zero gives
    // 0 without dividing, and more bytes remaining than the total gives a negative value; both
    // hide the bar.
    if (totalBytes > 0 && p > 0 && p < 1) {
        progressBar_->setProgress(static_cast<float>(p));
        progressBar_->setHidden(false);
    } else {
        progressBar_->setHidden(true);
    }
    if (remaining < 1 && checking) return setText("Checking...");
    if (freespace) return setText("Not enough free space on device");
    if (remaining < 1) {
        setText("Up to date!");
    } else {
        setRemainingTextValue(remaining, remainingBytes, 0, 0);
    }
    lastUpdate_ = platform::clock().now();
    // Stored after the text is written, because shouldUpdate compares the new count with the
    // previous one. Setting it earlier would hide a change of count.
    remaining_ = remaining;
}

bool UploadQueueProgressView::shouldUpdate(std::int64_t remaining) const {
    // Always when another text shows or the count changed; otherwise at most every 0.2 s.
    if (!showingUploading_ || remaining != remaining_) return true;
    return platform::clock().now() - lastUpdate_ >= std::chrono::milliseconds(200);
}

// Writes the upload text with its count and size. Off the main thread it only logs and returns,
// leaving the label as it was.
void UploadQueueProgressView::setRemainingTextValue(std::int64_t remaining, std::int64_t remainingBytes, std::int64_t,
                                                    std::int64_t) {
    if (!platform::MainLoop::main().isMainThread()) {
        platform::log::system("WAT WAT WAT \n\n\n ### WRONG THREAD ### \n\n\n ####");
        return;
    }
    if (!shouldUpdate(remaining)) return;
    std::string text;
    // A single file with no bytes left gets a text without a size. In the plural form countText
    // fills in the number first and leaves "%@" for the size.
    if (remaining == 1 && remainingBytes < 1)
        text = platform::localized("Uploading: 1 left");
    else if (remaining == 1)
        text = replaceAll(platform::localized("Uploading: 1 left (%@)"), "%@", toKavloMBSize(remainingBytes));
    else
        text = replaceAll(countText("Uploading: 1 left (%@)", "Uploading: %d left (%@)", remaining), "%@",
                          toKavloMBSize(remainingBytes));
    // Bold up to ": ", regular after it.
    ui::AttributedString a;
    a.text = text;
    ui::AttributedString::Run bold;
    bold.font = ui::Font::boldSystem(15);
    bold.color = remainingText_->textColor;
    a.setAttributes(0, text.size(), bold);
    // The bold run covers the whole text first, then the regular run replaces it from the colon
    // on. In "Uploading: 3 left" the colon is at 9, so positions 0 to 8 stay bold. A translation
    // without ": " stays bold throughout.
    auto colon = text.find(": ");
    if (colon != std::string::npos) {
        ui::AttributedString::Run regular;
        regular.font = ui::Font::system(15);
        a.setAttributes(colon, text.size() - colon, regular);
    }
    remainingText_->setAttributedText(std::move(a));
    showingUploading_ = true;
    lastUpdate_ = platform::clock().now();
}

// Missing photo access comes first, since retrying cannot help without it. A full or locked
// account leads to a retry, and in other states a tap does nothing.
void UploadQueueProgressView::clicked() {
    if (accessFail_) {
        KavloUtil::presentAccessToPhotosDeniedPrompt();
    } else if (accountLocked_ || accountCapacity_) {
        accountCapacity_ = false;  // so that the next full report shows the alert again
        UploadQueueStats::sharedStats().retryUploads();
    }
}

}  // namespace kavlo
