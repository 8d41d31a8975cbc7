// The camera uploader's decisions on finished requests, retries, device re-creation and
// the clean-up once every file is done.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "client/KDeviceSettings.h"
#include "client/KavloChallenge.h"
#include "client/KavloUtil.h"
#include "client/Whitelabel.h"
#include "files/File.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/Xml.h"
#include "upload/AUSimplePreparer.h"
#include "upload/AUSimpleReplyRules.h"
#include "upload/AUSimpleUploader.h"
#include "upload/ChecksumQueue.h"
#include "upload/LocalNotificationManager.h"
#include "upload/UploadQueueStats.h"
#include "upload/Uploader.h"

namespace kavlo {

namespace fs = std::filesystem;
using platform::store::Fetch;

namespace {
constexpr long kNotConnected = -1009;
constexpr long kFileDoesNotExist = -1100;
}  // namespace

// ---- reply bodies (delegate queue) ----

void AUSimpleUploader::taskData(const std::shared_ptr<platform::HttpTask>& task, const platform::Bytes& data) {
    std::lock_guard lock(repliesMu_);
    auto& body = replies_[task->taskIdentifier()];
    if (!body) body = std::string();
    const std::size_t room = body->size() < kReplyLimit ? kReplyLimit - body->size() : 0;
    body->append(reinterpret_cast<const char*>(data.data()), std::min(room, data.size()));
}

void AUSimpleUploader::taskDownloaded(const std::shared_ptr<platform::HttpTask>& task, const std::string& location) {
    std::optional<std::string> body;
    std::ifstream in(location, std::ios::binary);
    if (in) {
        // Replies are a few hundred bytes: read them in small pieces up to the cap rather
        // than filling a buffer of the cap's size for each one.
        std::string text;
        char piece[16 * 1024];
        while (text.size() < kReplyLimit) {
            in.read(piece, static_cast<std::streamsize>(std::min(sizeof piece, kReplyLimit - text.size())));
            text.append(piece, static_cast<std::size_t>(in.gcount()));
            if (!in) break;
        }
        if (!in.bad()) body = std::move(text);
    }
    std::lock_guard lock(repliesMu_);
    replies_[task->taskIdentifier()] = std::move(body);
}

// ---- completion (delegate queue) ----

void AUSimpleUploader::taskCompleted(const std::shared_ptr<platform::HttpTask>& task, const platform::OptError& error) {
    const auto response = task->response();
    const long status = response ? response->statusCode : 0;
    Decision d;
    onStoreQueue([&] { d = decide(task, status, error); });
    {
        std::lock_guard lock(repliesMu_);
        replies_.erase(task->taskIdentifier());
    }
    // The bytes an upload sent count only while it is on its way: ended in any way
    // (stored, refused, cut, cancelled), the bytes left are the rows' again. Kept, a body
    // sent whole whose reply was lost, and that a pre-check then confirmed, was taken off
    // the bytes left twice. The next upload, started by the decision, reports its own.
    if (task->kind() == platform::HttpTask::Kind::Upload) UploadQueueStats::sharedStats().SetSingleFileState(0, 0);
    if (!d.queueFull) {
        auto delegate = ReadyForMoreDelegate();
        if (!delegate) {
            setReadyForMoreDelegate(checksumQueueAsDelegate(ChecksumQueue::sharedQueue()));
            delegate = ReadyForMoreDelegate();
        }
        delegate->ReadyForMore(d.queueSize);
    }
    pushCounters();
    // Whether the engine went idle matters only when paused or out of background time:
    // only then is the store queue asked once more.
    bool end = d.done;
    if (!end && (paused() || NoMoreBackgroundTime())) onStoreQueue([&] { end = activeRequests() == 0; });
    if (end) endBackgroundUpdateTask();
}

std::shared_ptr<AUSimpleRequest> AUSimpleUploader::RequestFromTask(const std::shared_ptr<platform::HttpTask>& task,
                                                                   bool* isUpload) {
    for (const auto& r : posts_)
        if (r->task == task) {
            *isUpload = false;
            return r;
        }
    for (const auto& r : uploads_)
        if (r->task == task) {
            *isUpload = true;
            return r;
        }
    return nullptr;
}

void AUSimpleUploader::removeRequest(const std::shared_ptr<AUSimpleRequest>& r) {
    auto& list = r->isUpload ? uploads_ : posts_;
    list.erase(std::remove(list.begin(), list.end(), r), list.end());
}

void AUSimpleUploader::requeue(const AutoFile::Ptr& row, bool upload) {
    (upload ? queued_uploads_ : queued_posts_).push_back(row);
}

void AUSimpleUploader::retryLater(const AutoFile::Ptr& row, bool upload) {
    const int n = ++failures_[row->remotePath()];
    if (n % kRetryCap == 0) {
        KLOG("Holding {} after {} failed tries until the network comes back or a few minutes pass", row->remotePath(),
             n);
        held_.push_back({row, upload, 0, taken_});
        armParkedRelease();
        armProbe();
        return;
    }
    // A file released from parking goes on with its back-off (the longest delay).
    const double delay = std::min(kFirstRetryDelay * static_cast<double>(1 << std::min(n - 1, 10)), kLongestRetryDelay);
    const std::uint64_t id = nextDelayId_++;
    delayed_.push_back({row, upload, id, taken_});
    KSYSLOG("{} Deferred retry due to error {}", __func__, row->remotePath());
    std::weak_ptr<AUSimpleUploader> weak = std::static_pointer_cast<AUSimpleUploader>(shared_from_this());
    platform::after(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(delay)), [weak, id] {
        auto self = weak.lock();
        if (!self) return;
        KSYSLOG("{} Timer triggered", "retryLater_block_invoke");
        self->store([self, id] {
            auto it = std::find_if(self->delayed_.begin(), self->delayed_.end(),
                                   [id](const Delayed& d) { return d.id == id; });
            if (it == self->delayed_.end()) return;  // dropped by a hard reset
            auto entry = *it;
            self->delayed_.erase(it);
            if (!entry.row->isDeleted()) self->requeue(entry.row, entry.upload);
            self->processQueues();
        });
    });
}

void AUSimpleUploader::armParkedRelease() {
    if (parkTimerArmed_) return;
    parkTimerArmed_ = true;
    std::weak_ptr<AUSimpleUploader> weak = std::static_pointer_cast<AUSimpleUploader>(shared_from_this());
    platform::after(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(kParkedRelease)),
                    [weak] {
                        auto self = weak.lock();
                        if (!self) return;
                        self->store([self] {
                            self->parkTimerArmed_ = false;
                            if (self->held_.empty()) return;
                            // While the service cannot be reached the probe tries it;
                            // the parked files go at its first reply.
                            if (self->serviceUnreachable_) return self->armParkedRelease();
                            KLOG("Releasing {} parked files", self->held_.size());
                            self->releaseHeld();
                            self->processQueues();
                        });
                    });
}

void AUSimpleUploader::armProbe() {
    if (probeArmed_) return;
    probeArmed_ = true;
    std::weak_ptr<AUSimpleUploader> weak = std::static_pointer_cast<AUSimpleUploader>(shared_from_this());
    platform::after(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(kLongestRetryDelay)),
                    [weak] {
                        auto self = weak.lock();
                        if (!self) return;
                        self->store([self] {
                            self->probeArmed_ = false;
                            if (self->held_.empty()) return;
                            const bool otherOnItsWay = self->activeRequests() > 0 || !self->delayed_.empty() ||
                                                       !self->queued_posts_.empty() || !self->queued_uploads_.empty();
                            if (self->serviceUnreachable_ && !otherOnItsWay) {
                                // A pre-check asks the service without sending content.
                                auto probe = self->held_.front();
                                self->held_.erase(self->held_.begin());
                                if (!probe.row->isDeleted()) {
                                    KLOG("Probing the service with the pre-check of {}", probe.row->remotePath());
                                    probe.row->setState(AutoFileState::checksummed);
                                    self->requeue(probe.row, false);
                                    self->processQueues();
                                }
                            }
                            self->armProbe();
                        });
                    });
}

void AUSimpleUploader::noteServiceReply(long status, const platform::OptError& error) {
    if (status >= 200 && status < 500) ++taken_;
    auto& stats = UploadQueueStats::sharedStats();
    if (status == 0) {
        const long code = error ? error->code : 0;
        // Cancels are the client's own. Any other failure without a reply means the
        // service cannot be reached, whatever the reachability monitor says: the files
        // wait for the network, and the status says so rather than "uploading".
        if (error && code != platform::Error::kCancelled) {
            if (!stats.NoNetworkConnection()) stats.setNoNetworkConnection(true);
            // A lost network has its own handlers.
            if (code != kNotConnected) serviceUnreachable_ = true;
        }
        return;
    }
    // Any reply of the service: the network works.
    if (stats.NoNetworkConnection()) stats.setNoNetworkConnection(false);
    if (!std::exchange(serviceUnreachable_, false) || held_.empty()) return;
    KLOG("The service answers again: releasing {} parked files", held_.size());
    releaseHeld();
}

void AUSimpleUploader::noteRefusal(const AutoFile::Ptr& row, bool refused, long status,
                                   const std::optional<std::string>& reply) {
    const std::string path = row->remotePath();
    if (!refused) {
        // Any other outcome ends the refusal, except a failure without a reply: that
        // says nothing of what the service thinks of the file.
        if (status != 0 && refused_.erase(path)) publishRefused();
        return;
    }
    // The service's own words where its reply has them, else the status.
    RefusedFile f{row->name(), refusalReason(status, reply)};
    auto it = refused_.find(path);
    if (it != refused_.end() && it->second == f) return;
    refused_[path] = std::move(f);
    publishRefused();
}

void AUSimpleUploader::publishRefused() {
    std::vector<RefusedFile> files;
    files.reserve(refused_.size());
    for (const auto& [path, f] : refused_) files.push_back(f);
    UploadQueueStats::sharedStats().setRefusedFiles(std::move(files));
}

void AUSimpleUploader::retryWhenOnline() {
    if (offlineTimerArmed_) return;
    offlineTimerArmed_ = true;
    const int n = ++offlineRetries_;
    const double delay = std::min(kFirstRetryDelay * static_cast<double>(1 << std::min(n - 1, 10)), kLongestRetryDelay);
    std::weak_ptr<AUSimpleUploader> weak = std::static_pointer_cast<AUSimpleUploader>(shared_from_this());
    platform::after(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(delay)), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->store([self] {
            self->offlineTimerArmed_ = false;
            self->offline_ = false;
            self->processQueues();
        });
    });
}

AUSimpleUploader::Decision AUSimpleUploader::decide(const std::shared_ptr<platform::HttpTask>& task, long status,
                                                    const platform::OptError& error) {
    Decision result;
    bool upload = false;
    auto r = RequestFromTask(task, &upload);
    if (!r) {
        KSYSLOG("WAT... NO request for task : {}", task->taskDescription());
        platform::Reporting::shared().record({"nonfatal",
                                              "AUSimpleUploader",
                                              {{"tags", "AUSimpleUploader " + Whitelabel::ShortName()},
                                               {"no request when finished", task->taskDescription()},
                                               {"whitelabel", Whitelabel::ShortName()}}});
        return result;
    }
    {
        std::lock_guard lock(repliesMu_);
        auto it = replies_.find(task->taskIdentifier());
        if (it != replies_.end()) r->Data = it->second;
    }
    auto row = r->File;
    const bool deleted = !row || row->isDeleted();
    const long code = error ? error->code : 0;
    if (error && !(!upload && code == kFileDoesNotExist))
        KSYSLOG("UPL       GOT [{}] {} --- {} [{}]", status, r->taskDescription, error->description, code);

    // Any reply of the service shows the network works.
    if (status != 0) offlineRetries_ = 0;
    noteServiceReply(status, error);
    ReplyFacts facts;
    facts.upload = upload;
    facts.status = status;
    facts.error = code;
    facts.rowGone = deleted;
    std::string state;
    if (!deleted) {
        state = r->StateFromData();
        facts.state = state;
        facts.bodySent = r->BodySent();
        facts.replyBody = r->Data && !r->Data->empty();
        facts.confirms = r->ConfirmsContent();
        facts.otherContent = r->NamesOtherContent();
        // Asked only when it decides: the test deletes a copy of another size.
        facts.copyValid = !(upload && state == UploadRevisionState::CORRUPT) || row->exists();
        facts.mayHoldBody = mayHoldBody_.count(row->remotePath()) > 0;
        auto failed = failures_.find(row->remotePath());
        facts.checkedEnough = failed != failures_.end() && failed->second >= kRetryCap;
    }
    // Only a plain logout leaves a file waiting for the next sign-in: when the account
    // itself ended (a user change, a forced logout), its files go with the hard reset.
    facts.signInEnded = r->signIn != platform::AccountSession::kNone &&
                        platform::AccountSession::isCurrent(platform::AccountSession::accountOf(r->signIn)) &&
                        !signInGoesOn(r->signIn);
    switch (decideReply(facts).then) {
        case ReplyAction::LogOut:
            platform::NotificationCenter::defaultCenter().post(kLogOutUserNotification);
            return result;
        case ReplyAction::WaitForSignIn:
            // Nothing was stored for a refused request; the file goes again, from where it
            // stood, once the engine runs (paused until a user signs in).
            KLOG("{} was refused after its sign-in ended: it waits for the next sign-in", row->remotePath());
            removeRequest(r);
            if (upload && facts.bodySent && status != 401) {
                mayHoldBody_.insert(row->remotePath());
                row->setState(AutoFileState::checksummed);
                requeue(row, false);
            } else {
                row->setState(upload ? AutoFileState::posted : AutoFileState::checksummed);
                requeue(row, upload);
            }
            break;
        case ReplyAction::Forget:
            // The row went while its request ran (a cancel of a vanished asset).
            removeRequest(r);
            break;
        case ReplyAction::UploadFirst:
            row->addAttempt();
            removeRequest(r);
            row->setState(AutoFileState::posted);
            queued_uploads_.insert(queued_uploads_.begin(), row);
            UploadQueueStats::sharedStats().setAccountIsFull(true);
            break;
        case ReplyAction::CheckFirst:
            row->addAttempt();
            removeRequest(r);
            row->setState(AutoFileState::checksummed);
            queued_posts_.insert(queued_posts_.begin(), row);
            UploadQueueStats::sharedStats().setAccountIsFull(true);
            break;
        case ReplyAction::Upload:
            if (status == 404)
                KSYSLOG("Post       File needs upload: {}", r->taskDescription);
            else if (state == UploadRevisionState::CORRUPT)
                KSYSLOG("Corrupt file found in POST - UPLOAD!! {}", row->remotePath());
            else
                KSYSLOG("Post       File needs upload: {} (the service answered {} about {})", r->taskDescription,
                        state, r->RevisionPath());
            removeRequest(r);
            mayHoldBody_.erase(row->remotePath());
            row->setState(AutoFileState::posted);
            queued_uploads_.push_back(row);
            break;
        case ReplyAction::Done:
            if (!upload) KSYSLOG("Post       File is already on server: {}", r->taskDescription);
            removeRequest(r);
            row->setState(AutoFileState::completed);
            failures_.erase(row->remotePath());
            mayHoldBody_.erase(row->remotePath());
            checkedAt_.erase(row->remotePath());
            if (!row->checksum().empty()) confirmedAt_[row->checksum()] = ++confirmations_;
            completed_ += 1;
            completeBytes_ += row->size();
            if (!upload) {
                recountCompleted();
                recountTotal();
            }
            CleanupChecksum(row->checksum(), row->filePath());
            break;
        case ReplyAction::RecreateDevice:
            row->setState(AutoFileState::posted);
            row->addAttempt();
            removeRequest(r);
            retryLater(row, true);
            recreateDevice();
            break;
        case ReplyAction::Offline:
            removeRequest(r);
            offline_ = true;
            if (upload && facts.bodySent) {
                mayHoldBody_.insert(row->remotePath());
                row->setState(AutoFileState::checksummed);
                requeue(row, false);
            } else {
                requeue(row, upload);
            }
            if (!wifiAndCellular_ && isWAN()) {
                cellularOnly_ = true;
                UploadQueueStats::sharedStats().setCellularOnly(true);
            }
            break;
        case ReplyAction::CopyAgain:
            removeRequest(r);
            row->setState(AutoFileState::existsError);
            KSYSLOG("Corrupt. handle exist fail {}", row->remotePath());
            handleExistsFail(row->name(), row->size(), row->checksum(), row->remotePath());
            break;
        case ReplyAction::CheckAgain:
            removeRequest(r);
            if (upload) {
                // The whole body went out and no confirmation came back (an error, a lost
                // reply, a revision of another file): the service may hold the content,
                // so the pre-check comes first instead of the whole body again.
                KSYSLOG("Error uploading  {} {} {}", status, row->remotePath(), state);
                KSYSLOG("Reply lost after the whole body of {}: checking first", row->remotePath());
                mayHoldBody_.insert(row->remotePath());
            } else if (state != UploadRevisionState::INCOMPLETE) {
                KSYSLOG("Error posting {} {} {}", row->remotePath(), r->response(), error ? error->description : "");
            }
            row->setState(AutoFileState::checksummed);
            row->addAttempt();
            retryLater(row, false);
            break;
        case ReplyAction::SendAgain: {
            removeRequest(r);
            KSYSLOG("Error uploading  {} {} {}", status, row->remotePath(), state);
            const std::string path = row->filePath();
            std::error_code ec;
            const bool present = !row->checksum().empty() && fs::exists(fs::symlink_status(path, ec));
            const auto size = present ? fs::file_size(path, ec) : 0;
            if (present && !ec && static_cast<std::int64_t>(size) == row->size()) {
                row->setState(AutoFileState::posted);
                row->addAttempt();
                retryLater(row, true);
            } else if (present && ec) {
                KSYSLOG("Error from filesystem: {} ... resetting : {}", ec.message(), row->remotePath());
                row->setState(AutoFileState::initial);
                handleExistsFail(row->name(), row->size(), row->checksum(), row->remotePath());
            } else if (present) {
                KSYSLOG("Error from filesystem: Filsize changed : {} != {} ... resetting : {}", size, row->size(),
                        row->remotePath());
                row->setState(AutoFileState::initial);
                handleExistsFail(row->name(), row->size(), row->checksum(), row->remotePath());
            } else {
                handleExistsFail(row->name(), row->size(), row->checksum(), row->remotePath());
                row->setState(AutoFileState::initial);
            }
            break;
        }
    }

    // A file the service answered with an error waits for its retry: named, with the
    // service's reason, until it is stored or gone.
    if (!deleted) {
        const auto then = decideReply(facts).then;
        noteRefusal(row, (then == ReplyAction::CheckAgain || then == ReplyAction::SendAgain) && status >= 400, status,
                    r->Data);
    }

    if (needsNewSession_ && activeRequests() == 0) {
        letSessionGo(false);
        needsNewSession_ = false;
    }
    // A lost network is left to the reachability handlers; when the network looks
    // reachable already, the requests go again after a growing delay.
    if (code == kNotConnected) {
        if (reachability_ && reachability_->isReachable()) retryWhenOnline();
    } else {
        processQueues();
    }
    result.queueSize = queueSize();
    result.queueFull = queueFull();
    if (queuedRequests() == 0 && activeRequests() == 0) {
        if (CleanHouse()) {
            result.done = true;
        } else if (ChecksumQueue::sharedQueue().running()) {
            // The checksum queue is still handing files over and refuses a reset while
            // it runs; the unfinished rows are not fetched and named for nothing, a cost
            // that grows with the roll at every pause between two hand-overs.
        } else {
            auto unfinished = GetFilesNot(AutoFileState::completed);
            if (unfinished.empty()) {
                result.done = true;
            } else {
                KLOG("UPL        Requesting reset for {}", unfinished.size());
                std::set<std::string> names;
                std::vector<platform::store::ObjectId> ids;
                for (const auto& f : unfinished) {
                    ids.push_back(f->objectID());
                    if (f->name().empty()) {
                        KLOG("Discovered broken file: {}", f->remotePath());
                        continue;
                    }
                    names.insert(f->name());
                }
                std::weak_ptr<AUSimpleUploader> weak = std::static_pointer_cast<AUSimpleUploader>(shared_from_this());
                ChecksumQueue::sharedQueue().reset(names, [weak, ids](const std::set<std::string>& invalid) {
                    auto self = weak.lock();
                    if (!self) return;
                    self->store([self, ids, invalid] {
                        for (const auto& id : ids) {
                            auto f = self->context_->object<AutoFile>(id);
                            if (f && !f->isDeleted() && invalid.count(f->name())) self->context_->deleteObject(f);
                        }
                    });
                });
            }
        }
    }
    save();
    return result;
}

// ---- device re-creation ----

void AUSimpleUploader::recreateDevice() {
    {
        std::lock_guard lock(CameraUploadMutex());
        if (creatingDevice_) return;
        creatingDevice_ = true;
    }
    std::weak_ptr<AUSimpleUploader> weak = std::static_pointer_cast<AUSimpleUploader>(shared_from_this());
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        const std::string name = KDeviceSettings::AutoUploadDeviceName().value_or("");
        bool failed = false;
        if (AUSimplePreparer::checkDevice(name) == DeviceCheck::Gone) {
            auto prepared = AUSimplePreparer::prepare();
            if (!prepared || prepared->HasError) {
                failed = true;
            } else {
                prepared->deviceName = name;
                if (prepared->AccountNeedsUpgrade()) {
                    failed = true;
                    platform::onMain([] {
                        KavloUtil::warningWithTitle(
                            platform::localized("Camera upload error"),
                            platform::localized("The device has been deleted and your account needs to be upgrade in "
                                                "order to recreate it"));
                    });
                } else if (!prepared->commit(true)) {
                    KSYSLOG("Failed to create device");
                    failed = true;
                }
            }
        }
        {
            std::lock_guard lock(CameraUploadMutex());
            self->creatingDevice_ = false;
            // Without a device every upload would fail again: wait for the user.
            if (failed) self->deviceBlocked_ = true;
        }
        self->store([self] { self->processQueues(); });
    });
}

// ---- clean-up ----

void AUSimpleUploader::CleanupChecksum(const std::string& checksum, const std::string& path) {
    auto rows = context_->count(Fetch<AutoFile>().where(AutoFile::kChecksum == checksum &&
                                                        AutoFile::kState != std::string(AutoFileState::completed)));
    if (!rows) return;
    std::error_code ec;
    if (*rows == 0) {
        if (checksum.empty() || !fs::exists(fs::symlink_status(path, ec))) return;
        // A photo of the same content may be copied and not yet handed over.
        bool held = false;
        if (ChecksumQueue::sharedQueue().deleteCopyUnlessHeld(path, &held))
            KLOG("Deleted file : {}", path);
        else if (held)
            KLOG("Defering delete file : the checksum queue holds {}", path);
        else
            KLOG("Unable to delete file : {}", path);
    } else {
        KLOG("Defering delete file : {} left for {}", *rows, path);
    }
}

bool AUSimpleUploader::CleanHouse() {
    // Any unfinished row keeps the store: the counters can drift from the rows.
    if (GetIncompleteCount() > 0) return false;
    delete_all_the_things();
    mayHoldBody_.clear();
    confirmedAt_.clear();
    checkedAt_.clear();
    completeBytes_ = 0;
    completed_ = 0;
    totalBytes_ = 0;
    total_ = 0;
    save();
    if (!KDeviceSettings::AutoUploadCompletedOnce()) {
        KDeviceSettings::SetAutoUploadCompletedOnce(true);
        LocalNotificationManager::sharedNotificationManager().PushMessageType(CameraUploadMessageType::UploadComplete);
    }
    auto failed = KavloUtil::enumerateFilesystemCache([&](const std::string& path, std::uint64_t) {
        if (ContainsUpload(fs::path(path).filename().string())) return;
        // The checksum queue may be making, or about to hand over, a copy of the next file.
        bool held = false;
        if (!ChecksumQueue::sharedQueue().deleteCopyUnlessHeld(path, &held) && !held)
            KSYSLOG("Unable to delete path {}", path);
    });
    if (failed) KSYSLOG("Error enumerating {}", failed->description);
    return true;
}

void AUSimpleUploader::handleExistsFail(const std::string& name, std::int64_t size,
                                        const std::optional<std::string>& checksum, const std::string& remotePath) {
    auto delegate = ReadyForMoreDelegate();
    if (!delegate) {
        setReadyForMoreDelegate(checksumQueueAsDelegate(ChecksumQueue::sharedQueue()));
        delegate = ReadyForMoreDelegate();
    }
    delegate->FileExistanceFailedForFile(name, size, checksum, remotePath);
}

}  // namespace kavlo
