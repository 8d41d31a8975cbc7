/*
 * Draws one row of a file list and keeps it in step with the path it shows. addToTableView takes a
 * used or new row and configure fills it: setFile registers for the path's upload and state
 * changes and draws icon, name and second line, then the action drawer is built anew. State
 * changes are passed to the main loop and run through fileStateChangedInternal, layoutSubviews and
 * showState, which read the state afresh. Registrations for earlier paths can still call a reused
 * row, so state changes and completions are compared with file_.
 */
#include "viewcontrollers/FileCell.h"

#include <fmt/format.h>

#include <cmath>

#include "client/KftpState.h"
#include "client/Whitelabel.h"
#include "files/KFS.h"
#include "files/SharedFolder.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "upload/Uploader.h"

namespace kavlo {

namespace {

const ui::Color kLightGray = platform::Color::rgb(170, 170, 170);
const ui::Color kGray = platform::Color::rgb(128, 128, 128);
const ui::Color kBlue = platform::Color::rgb(0, 0, 255);

// Posted by nobody the rows know of; a row still follows it for the File it names.
constexpr const char* kFileStateNotification = "sldkfhjskdjfhlskdfjhsldkfjhsdlf";

// The icon of a row showing its photo: named by what a person sees, the picture's size.
std::string thumbnailIconName(const ThumbnailImage& image) {
    return "thumbnail " + std::to_string(image.width()) + "x" + std::to_string(image.height());
}

}  // namespace

FileCell::FileCell() : ui::DrawerCell(ui::CellStyle::Default, kIdentifier) {}

std::shared_ptr<FileCell> FileCell::make() {
    auto cell = std::make_shared<FileCell>();
    // A separate step because build calls shared_from_this, which works only once a shared_ptr
    // owns the row, so not yet in the constructor.
    cell->build();
    return cell;
}

void FileCell::build() {
    auto content = contentView();
    deviceName_ = std::make_shared<ui::Label>();
    deviceName_->font = ui::Font::named("Helvetica", 17);
    deviceName_->textAlignment = ui::TextAlignment::Left;
    deviceName_->textColor = ui::Color::black();
    deviceName_->highlightedTextColor = ui::Color::black();

    deviceDescription_ = std::make_shared<ui::Label>();
    deviceDescription_->font = ui::Font::named("Helvetica", 13);
    deviceDescription_->textAlignment = ui::TextAlignment::Left;
    deviceDescription_->textColor = kGray;
    deviceDescription_->highlightedTextColor = ui::Color::white();

    ActionLabel_ = std::make_shared<ui::Label>();
    ActionLabel_->font = ui::Font::named("Helvetica", 13);
    ActionLabel_->textColor = kGray;
    ActionLabel_->highlightedTextColor = ui::Color::white();
    ActionLabel_->backgroundColor = ui::Color::clear();

    deviceIcon_ = std::make_shared<ui::Button>(ui::Button::Type::Custom);
    deviceIcon_->adjustsImageWhenHighlighted = false;
    deviceIcon_->accessibilityLabel = "icon";
    // The row owns the button, so a strong pointer in the handler would form a cycle and the row
    // would never be freed.
    std::weak_ptr<FileCell> weak = std::static_pointer_cast<FileCell>(shared_from_this());
    deviceIcon_->addTarget(ui::ControlEvent::TouchUpInside, [weak] {
        if (auto self = weak.lock()) self->iconClicked();
    });

    uploadProgress_ = std::make_shared<ui::ProgressView>(ui::ProgressView::Style::Default);
    uploadProgress_->progressTintColor = kBlue;
    uploadProgress_->setProgress(0);
    uploadProgress_->setHidden(true);

    spinner_ = std::make_shared<ui::ActivityIndicator>(ui::ActivityIndicator::Style::Gray);
    spinner_->setHidden(true);
    // The spinner and the accessory view are one object: prepareForReuse hides the busy mark
    // through accessoryView.
    accessoryView = spinner_;

    leftLine_ = std::make_shared<ui::View>(ui::Rect(0, 0, 0.5, 60));
    leftLine_->backgroundColor = kLightGray;

    for (const ui::ViewPtr& v : std::initializer_list<ui::ViewPtr>{deviceName_, deviceDescription_, ActionLabel_,
                                                                   deviceIcon_, uploadProgress_, leftLine_})
        content->addSubview(v);

    // The token lives as long as the row: dropping it with the row stops delivery.
    stateObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        kFileStateNotification, [weak](const platform::Notification& n) {
            // The cast is unchecked, so whoever posts this notification must pass a File or
            // nothing as its object.
            auto file = std::static_pointer_cast<const File>(n.object);
            if (!file) return;
            // Only a copy of the path travels to the main loop; the row may be gone, or show
            // another file, by the time the block runs.
            auto path = file->remotePath();
            platform::onMain([weak, path] {
                if (auto self = weak.lock()) self->fileStateChangedInternal(path);
            });
        });
}

std::shared_ptr<FileCell> FileCell::addToTableView(const std::shared_ptr<ui::TableView>& table,
                                                   const File::Ptr& withFile,
                                                   std::weak_ptr<CellOrientationHelper> orienter,
                                                   bool isChildOfSyncFoldeR) {
    // A missing cell, or one of another class, gives null here and a new row is built instead.
    auto cell = std::dynamic_pointer_cast<FileCell>(table->dequeueReusableCell(kIdentifier));
    if (!cell) cell = make();
    cell->configure(withFile, std::move(orienter), isChildOfSyncFoldeR);
    return cell;
}

void FileCell::configure(const File::Ptr& file, std::weak_ptr<CellOrientationHelper> orienter, bool inSync) {
    backgroundColor = ui::Color::clear();
    directionMask = static_cast<unsigned>(ui::SwipeDirection::Right);
    setFile(file);
    orientationDelegate = orienter;
    accessoryType = ui::CellAccessory::None;
    auto drawerHost = drawerView();
    // Walks a copy, since removing a view changes the host's own list during the loop.
    for (auto& v : std::vector<ui::ViewPtr>(drawerHost->subviews())) v->removeFromSuperview();
    drawer_.reset();
    if (file && file->supportsSwipeToReveal()) {
        auto f = frame();
        // The height is set before the drawer is made, because the drawer is created from the
        // row's frame.
        setFrame(ui::Rect(f.x, f.y, f.width, kRowHeight));
        std::int64_t mask = 0;
        if (inSync) {
            mask = file->getActionsForFileWithRealShare();
            // The constant is widened to 64 bits before it is inverted, so the upper half of the
            // inverted mask is all ones and only the share action is cleared.
            if (SharedFolderList::MatchesSharedFolder(file->remotePath())) mask &= ~std::int64_t{kActionShareFolder};
        } else {
            mask = file->getActionsForFile();
        }
        drawer_ = FileCellDrawer::make(frame(), mask);
        // shared_from_this yields a base pointer, so it goes down to FileCell first and from there
        // up to the delegate interface.
        drawer_->delegate =
            std::static_pointer_cast<FileCellDrawerDelegate>(std::static_pointer_cast<FileCell>(shared_from_this()));
        drawer_->setFrame(drawerHost->bounds());
        drawerHost->addSubview(drawer_);
        drawer_->orientationDelegate = orienter;
        // Also puts back the pan recognizer that an earlier use of the row without a drawer
        // removed.
        setPanning(true);
    } else {
        // No drawer: the row does not pan at all.
        for (auto& g : std::vector<ui::GestureRecognizerPtr>(gestureRecognizers())) removeGestureRecognizer(g);
    }
    // Must follow setPanning(true), which would otherwise allow panning again on a row that is in
    // use or busy.
    if (file && (file->usage() != 0 || isBusy(*file))) panAllowed = false;
}

// Two sources are asked and either is enough: a state other than idle, or an entry for the path
// among the engine's uploads. Without an engine only the state counts.
bool FileCell::isBusy(const File& file) {
    const auto& path = file.remotePath();
    if (!KftpState::sharedManager().isIdle(path)) return true;
    auto engine = Uploader::engine();
    return engine && engine->Uploads.count(path) > 0;
}

// Adds the recognizer only if it is not attached yet, so configuring a row repeatedly does not
// attach it twice. Passing false leaves it attached and just clears panAllowed.
void FileCell::setPanning(bool enabled) {
    auto pan = panRecognizer();
    const auto& gs = gestureRecognizers();
    if (pan && std::find(gs.begin(), gs.end(), pan) == gs.end()) addGestureRecognizer(pan);
    panAllowed = enabled;
}

std::int32_t FileCell::state() const {
    return file_ ? KftpState::sharedManager().stateforkey(file_->remotePath()) : 0;
}

// The path is the key for both registrations and for the state lookup, so a null file or an empty
// path is recorded and changes nothing in the row.
void FileCell::setFile(const File::Ptr& file) {
    if (!file || file->remotePath().empty()) {
        platform::Reporting::shared().record({"nonfatal",
                                              "FileCell",
                                              {{"FileCell.setFile", file ? "had nil file.remotePath" : "had nil file"},
                                               {"whitelabel", Whitelabel::ShortName()}}});
        return;
    }
    const auto path = file->remotePath();
    std::weak_ptr<FileCell> weak = std::static_pointer_cast<FileCell>(shared_from_this());
    Uploader::RegisterForUpdates(path, std::weak_ptr<UploadProgessDelegate>(weak.lock()));
    // The registry calls watchers on the thread that set the state; views change on the
    // main loop only.
    KftpState::sharedManager().RegisterForChanges(path, weak, [weak](const std::string& p, std::uint64_t) {
        // The state passed along is dropped; fileStateChangedInternal looks it up on the main
        // loop, so after several quick changes the row shows the latest one.
        platform::onMain([weak, p] {
            if (auto self = weak.lock()) self->fileStateChangedInternal(p);
        });
    });
    // Set before the calls below: showIcon dereferences file_ unchecked, and showState does
    // nothing without it.
    file_ = file;
    showIcon();
    deviceName_->setText(file->fileName().empty() ? platform::localized("Loading error") : file->fileName());
    // An earlier use of the row may have hidden the second line (an old folder watcher
    // going idle): the node shown now always has it, or a reused file row would lose
    // its size and date.
    deviceDescription_->setHidden(false);
    if (KftpState::sharedManager().isIdle(path)) {
        deviceDescription_->setText(file->isFile() ? file->getFormattedLastModified() : std::string());
    } else {
        KSYSLOG("Not idle... {} {}", state(), path);
        deviceDescription_->setText(KftpState::sharedManager().textForPath(path));
    }
    // A row reused or shown again (a listing, a pull, a reload) shows the state of its
    // path at once, not only at its next change: an upload keeps its bar and busy mark.
    showState();
}

void FileCell::setIcon(const std::string& name) {
    deviceIcon_->setImage(platform::Image::named(name));
}

void FileCell::showIcon() {
    thumbnail_.reset();
    const auto& file = *file_;
    // The checksum is required because receivedImage uses it to tell whether an image belongs to
    // this row.
    if (file.isFile() && !file.md5().empty() && KThumbUtil::supportsThumbForPath(file.remotePath())) {
        auto key = ThumbKey::Create(file);
        auto loader = KThumbnailLoader::instance();
        std::shared_ptr<KThumbnailLoaded> self = std::static_pointer_cast<FileCell>(shared_from_this());
        // Decoded once and kept by the loader: showing the row again costs no decoding.
        if (auto image = loader->image(key, 32)) {
            thumbnail_ = image;
            setIcon(thumbnailIconName(*image));
            return;
        }
        // A cached thumbnail is decoded away from the main thread, a missing one fetched.
        loader->loadImage(key, 32, self);
        // The type icon stands in until receivedImage replaces it with the picture.
        setIcon(KFS::iconNameFromFile(&file));
        return;
    }
    if (!file.isFile() && file.isSharedFolder())
        setIcon("list-folder-share.png");
    else
        setIcon(KFS::iconNameFromFile(&file));
}

void FileCell::receivedImage(const std::shared_ptr<const ThumbnailImage>& image, const std::string& checksum, int) {
    // The row may have been given another file while the image was loading; a late image whose
    // checksum differs is dropped. Files with equal content share a checksum, and the image fits
    // them all.
    if (!file_ || !image || checksum != file_->md5()) return;
    thumbnail_ = image;
    setIcon(thumbnailIconName(*image));
}

void FileCell::fileStateChangedInternal(const std::string& path) {
    if (!file_) return;
    // This is the state of the row's own file, even when path names another one; path only selects
    // the branch below.
    const auto s = state();
    if (path == file_->remotePath()) {
        // The drawer opens only on a row whose path is at rest.
        if (revealed() && isBusy(*file_)) setRevealed(false, true);
        // Worked out again at each change of the row's own path, so a row locked by a transfer can
        // pan again once it is idle, provided it has a drawer.
        panAllowed = drawer_ && !isBusy(*file_);
        if (s != kStateIdle)
            deviceDescription_->setText(KftpState::sharedManager().textForPath(path));
        else
            deviceDescription_->setText(file_->getFormattedLastModified());
        // The bar is only brought up here; showState, reached through layoutSubviews, hides it
        // when the upload state ends.
        if (s == kStateUploading && uploadProgress_->hidden()) uploadProgress_->setHidden(false);
    } else if (file_->isFolder()) {
        // A watcher left from an earlier use of the row: only a folder row follows it.
        if (s != kStateIdle) {
            if (!spinner_->isAnimating()) spinner_->startAnimating();
            if (spinner_->hidden()) spinner_->setHidden(false);
            deviceDescription_->setText(KftpState::stateToString(s));
            deviceDescription_->setHidden(false);
        } else {
            if (spinner_->isAnimating()) spinner_->stopAnimating();
            if (!spinner_->hidden()) spinner_->setHidden(true);
            deviceDescription_->setHidden(true);
        }
    } else {
        return;
    }
    // Ends in showState, which settles bar, busy mark and second line once more from the current
    // state, except in an editing table, where layout stops early.
    layoutSubviews();
}

void FileCell::UploadProgressUpdateForFileProgress(double progress) {
    uploadProgress_->setProgress(static_cast<float>(progress));
}

void FileCell::UploadCompletedForFile(const UploadCompletedInfo& info, const platform::OptError& error) {
    if (error || !file_ || info.remotePath != file_->remotePath()) return;
    // Runs the whole of setFile again so that icon, date and registrations match the uploaded
    // node; the present file is used when the upload hands over none.
    setFile(info.file ? info.file : file_);
    // Panning returns only when the row has a drawer, usage() is zero and neither the state nor
    // the upload list still holds the path.
    panAllowed = drawer_ && file_->usage() == 0 && !isBusy(*file_);
    layoutSubviews();
}

void FileCell::buttonClicked(std::int64_t action) {
    if (auto d = actionDelegate.lock())
        d->buttonClicked(action, *this);
    else
        KSYSLOG("Invalid delegate for action");
}

void FileCell::iconClicked() {
    // On an open row the tap only closes the drawer, and the delegate is not told of it.
    if (revealed()) {
        setRevealed(false, true);
        return;
    }
    if (auto d = actionDelegate.lock()) d->iconPressedForCell(*this);
}

// Clears what is visible but keeps file_, the drawer and the registrations; configure replaces the
// file and the drawer when the row is used again.
void FileCell::prepareForReuse() {
    ui::DrawerCell::prepareForReuse();
    deviceDescription_->setText("");
    deviceName_->setText("");
    ActionLabel_->setText("");
    imageView()->image.reset();
    uploadProgress_->setHidden(true);
    if (accessoryView) accessoryView->setHidden(true);
    if (revealed()) setRevealed(false, false);
}

bool FileCell::portrait() const {
    auto o = orientationDelegate.lock();
    // Without a living orientation helper the row counts as portrait.
    return o ? o->isPortrait() : true;
}

void FileCell::layoutSubviews() {
    ui::DrawerCell::layoutSubviews();
    if (editing) return;  // an editing table keeps the frames as they are
    auto b = contentView()->bounds();
    const double x0 = b.x;
    // The text starts at 64, after the icon (8 + 48) and a gap of 8. With a width of 320, L is
    // 227, so the text ends at 291 and leaves 29 for the accessory view. Truncating keeps the
    // label width whole.
    const double L = std::trunc(b.width - 93);
    deviceIcon_->setFrame(ui::Rect(x0 + 8, 6, 48, 48));
    if (!file_) return;
    const auto kind = file_->kindOfFile();
    const bool nodeRow = kind == kKindDevice || kind == kKindFolder || kind == kKindMountPoint;
    // A file's name runs from 11 to 31 to make room for the second line at 32; device, folder and
    // mount point rows place the name lower, from 20 to 40.
    deviceName_->setFrame(ui::Rect(x0 + 64, nodeRow ? 20 : 11, L, 20));
    deviceName_->backgroundColor = ui::Color::clear();
    if (file_->isFile()) {
        if (state() == kStateUploading)
            uploadProgress_->setFrame(ui::Rect(x0 + 64, 34, L, 20));
        else
            deviceDescription_->setFrame(ui::Rect(x0 + 64, 32, L, 20));
    } else if (file_->isFolder()) {
        // The state line of a busy folder sits under its name.
        deviceDescription_->setFrame(ui::Rect(x0 + 64, 38, L, 20));
    }
    showState();
}

// Derives everything from the current state and not from the event that led here, so it can be
// called at any time and repeatedly with the same result.
void FileCell::showState() {
    if (!file_) return;
    const auto s = state();
    const bool busy = s != kStateIdle;
    if (file_->isFile()) {
        // A file whose upload runs shows its bar, at the upload's progress so far; every
        // state but rest shows the busy mark.
        if (s == kStateUploading) {
            // The progress is fetched only when the bar is about to appear, for instance on a
            // reused row; while it is visible, UploadProgressUpdateForFileProgress moves it.
            if (uploadProgress_->hidden())
                if (auto engine = Uploader::engine())
                    if (auto upload = engine->getUploadForKey(file_->remotePath()))
                        uploadProgress_->setProgress(static_cast<float>(upload->progress));
            uploadProgress_->setHidden(false);
        } else {
            uploadProgress_->setHidden(true);
            deviceDescription_->setHidden(false);
        }
    } else if (file_->isFolder()) {
        uploadProgress_->setHidden(true);
        // An idle folder has no second line, so this undoes the unhiding that setFile does for
        // every node.
        deviceDescription_->setHidden(!busy);
    } else {
        return;
    }
    spinner_->setHidden(!busy);
    if (busy)
        spinner_->startAnimating();
    else
        spinner_->stopAnimating();
}

// Puts into words what the row shows and leaves out hidden parts: a file "a.txt" with the second
// line "Uploading", progress 0.426 and a running spinner gives "a.txt  Uploading  [43%]  (busy)".
std::string FileCell::displayText() const {
    std::string text = deviceName_->text();
    if (!deviceDescription_->hidden() && !deviceDescription_->text().empty()) text += "  " + deviceDescription_->text();
    // Rounded before formatting so that halves go up: 0.125 becomes 12.5 and then 13, where the
    // format alone would round to the even 12.
    if (!uploadProgress_->hidden()) text += fmt::format("  [{:.0f}%]", std::round(uploadProgress_->progress() * 100));
    if (spinner_->isAnimating() && !spinner_->hidden()) text += "  (busy)";
    return text;
}

}  // namespace kavlo
