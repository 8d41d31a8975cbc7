/*
 * Lists the shared folders in a table with a search bar and a drawer of actions under each row.
 * The list starts from the store and is replaced by service replies and change notifications, each
 * compared by checksum with what is shown so that an equal list causes no reload. Folders and
 * shownChecksum_ must therefore change together, through setFolders. Tapping a row opens the
 * folder in a RootViewController; a drawer button travels from the cell to the screen, which
 * deletes the folder or opens its options page. Each such request is tracked as an opening, which
 * decides whether its reply may still show anything.
 */
#include "viewcontrollers/KSharedFoldersViewController.h"

#include <fmt/format.h>

#include <algorithm>

#include "client/Dialogs.h"
#include "client/KAccountSettings.h"
#include "client/KAnalytics.h"
#include "client/KavloUtil.h"
#include "client/Whitelabel.h"
#include "files/FileText.h"
#include "files/KFS.h"
#include "platform/Crypto.h"
#include "platform/Environment.h"
#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/store/Fold.h"
#include "platform/ui/Content.h"
#include "platform/ui/Modals.h"
#include "viewcontrollers/CellAction.h"
#include "viewcontrollers/HeaderButton.h"
#include "viewcontrollers/ListWidgets.h"
#include "viewcontrollers/RootViewController.h"

namespace kavlo {

namespace {

const ui::Color kLightGray = platform::Color::rgb(170, 170, 170);
const ui::Color kGray = platform::Color::rgb(128, 128, 128);
// The two actions the drawer offers. The screen's buttonClicked has a branch for just these, so a
// further action needs one there as well.
constexpr std::int64_t kDrawerMask = kActionSharedFolderOptions | kActionDeleteToTrash;

// Puts a value into the %@ slot of a translated text. Texts that also hold %d have the number put
// in afterwards by the caller.
std::string fill(const std::string& format, const std::string& value) {
    return replaceAll(format, "%@", value);
}

// Feeds the number as eight bytes, lowest first, so the digest does not depend on the machine's
// byte order: 258 goes in as 2, 1 and six zeros.
void addLength(platform::crypto::Md5& md5, std::uint64_t n) {
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>((n >> (8 * i)) & 0xff);
    md5.update(le, sizeof le);
}

// The length goes before the text so that neighbouring fields cannot run together: "ab" then "c"
// hashes differently from "a" then "bc".
void addField(platform::crypto::Md5& md5, const std::string& text) {
    addLength(md5, text.size());
    md5.update(text.data(), text.size());
}

// "/a/b" gives "b", a path without a slash is returned whole, and one that ends in a slash gives
// an empty text.
std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- row ----

SharedFolderCellController::SharedFolderCellController(std::string reuseIdentifier)
    : ui::DrawerCell(ui::CellStyle::Default, std::move(reuseIdentifier)) {}

// Cells are to be made here and not by the constructor alone: the labels and the icon come from
// build, and setFolder writes to them without a test.
std::shared_ptr<SharedFolderCellController> SharedFolderCellController::make(const std::string& reuseIdentifier) {
    auto cell = std::make_shared<SharedFolderCellController>(reuseIdentifier);
    cell->build();
    return cell;
}

// Creates the parts without placing them; layoutSubviews gives the labels and the icon their
// frames.
void SharedFolderCellController::build() {
    auto content = contentView();
    deviceName_ = std::make_shared<ui::Label>();
    deviceName_->font = ui::Font::named("Helvetica", 17);
    deviceName_->textAlignment = ui::TextAlignment::Left;
    deviceName_->highlightedTextColor = ui::Color::white();
    deviceDescription_ = std::make_shared<ui::Label>();
    deviceDescription_->font = ui::Font::named("Helvetica", 13);
    deviceDescription_->textColor = kGray;
    deviceDescription_->textAlignment = ui::TextAlignment::Left;
    deviceDescription_->highlightedTextColor = ui::Color::white();
    deviceIcon_ = std::make_shared<ui::ImageView>();
    // A thin line down the left edge, as tall as the 60-point row set in AddToTableview. It is not
    // touched by layoutSubviews, so a new row height has to be entered here too.
    auto line = std::make_shared<ui::View>(ui::Rect(0, 0, 0.5, 60));
    line->backgroundColor = kLightGray;
    for (const ui::ViewPtr& v : std::initializer_list<ui::ViewPtr>{deviceName_, deviceDescription_, deviceIcon_, line})
        content->addSubview(v);
}

// Gives a cell ready for display, recycled or new. A recycled one still carries the state of its
// last folder, so the folder, delegates, frame and drawer are all set again.
std::shared_ptr<SharedFolderCellController> SharedFolderCellController::AddToTableview(
    const std::shared_ptr<ui::TableView>& table, const SharedFolder::Ptr& folder,
    std::weak_ptr<CellOrientationHelper> orienter) {
    // The cast gives null both when the table has no cell to spare and when the spare one is of
    // another class; a new cell is made in either case.
    auto cell = std::dynamic_pointer_cast<SharedFolderCellController>(table->dequeueReusableCell(kIdentifier));
    if (!cell) cell = make(kIdentifier);
    cell->setFolder(folder);
    cell->backgroundColor = ui::Color::clear();
    cell->directionMask = static_cast<unsigned>(ui::SwipeDirection::Right);
    cell->orientationDelegate = orienter;
    auto f = cell->frame();
    cell->setFrame(ui::Rect(f.x, f.y, f.width, 60));
    auto host = cell->drawerView();
    // Walks a copy of the list, because removing a view changes the list it is removed from.
    for (auto& v : std::vector<ui::ViewPtr>(host->subviews())) v->removeFromSuperview();
    // A new drawer is made at each use, after the old one has been taken out above, so drawers do
    // not pile up in a recycled cell.
    cell->drawer_ = FileCellDrawer::make(cell->frame(), kDrawerMask);
    cell->drawer_->delegate = std::static_pointer_cast<FileCellDrawerDelegate>(cell);
    cell->drawer_->orientationDelegate = orienter;
    cell->drawer_->setFrame(host->bounds());
    host->addSubview(cell->drawer_);
    // A recycled cell may already have its pan recognizer; adding it only when absent keeps it
    // from being registered twice.
    if (auto pan = cell->panRecognizer()) {
        const auto& gs = cell->gestureRecognizers();
        if (std::find(gs.begin(), gs.end(), pan) == gs.end()) cell->addGestureRecognizer(pan);
    }
    cell->panAllowed = true;
    if (!cell->highlighted) cell->accessoryView.reset();
    return cell;
}

// The wording depends on ownership and on the count. An owner with 0, 1 or 3 members reads "no
// members", "1 member" or "3 members"; for someone else's folder there is no wording of its own
// for none, so 0 reads "0 members".
std::string SharedFolderCellController::membershipText(const SharedFolder& folder) {
    const auto n = const_cast<SharedFolder&>(folder).members().size();
    if (folder.isOwner()) {
        if (n == 0) return platform::localized("Your shared folder. no members");
        if (n == 1) return platform::localized("Your shared folder. 1 member");
        return replaceAll(platform::localized("Your shared folder. %d members"), "%d", std::to_string(n));
    }
    if (n == 1) return fill(platform::localized("%@'s shared folder. 1 member"), folder.owner());
    return replaceAll(fill(platform::localized("%@'s shared folder. %d members"), folder.owner()), "%d",
                      std::to_string(n));
}

// A null folder empties both labels, so a recycled cell does not go on showing the folder before
// it.
void SharedFolderCellController::setFolder(const SharedFolder::Ptr& folder) {
    folder_ = folder;
    deviceIcon_->image = platform::Image::named("list-folder-share.png");
    deviceName_->setText(folder ? folder->title() : std::string());
    deviceDescription_->setText(folder ? membershipText(*folder) : std::string());
}

// Passes the press on together with the cell itself, from which the screen learns the folder. With
// no delegate left the press is dropped.
void SharedFolderCellController::buttonClicked(std::int64_t action) {
    if (auto d = actionDelegate.lock()) d->buttonClicked(action, *this);
}

// An open drawer is closed before the cell serves another folder, whose row would otherwise appear
// already open.
void SharedFolderCellController::prepareForReuse() {
    ui::DrawerCell::prepareForReuse();
    if (revealed()) setRevealed(false, false);
}

// While the cell is being edited, the frames are left as the base class has them.
void SharedFolderCellController::layoutSubviews() {
    ui::DrawerCell::layoutSubviews();
    if (editing) return;
    const double x = contentView()->bounds().x;
    // The icon is 48 high with 6 above and below, which fills the 60-point row. The labels start
    // at 64: 8 of margin, 48 of icon and 8 of gap.
    deviceIcon_->setFrame(ui::Rect(x + 8, 6, 48, 48));
    deviceName_->setFrame(ui::Rect(x + 64, 14, 240, 20));
    deviceDescription_->setFrame(ui::Rect(x + 64, 30, 240, 20));
    deviceName_->backgroundColor = ui::Color::clear();
    deviceDescription_->backgroundColor = ui::Color::clear();
}

// Joins name and description with two spaces; without a description the name stands alone.
std::string SharedFolderCellController::displayText() const {
    auto text = deviceName_->text();
    if (!deviceDescription_->text().empty()) text += "  " + deviceDescription_->text();
    return text;
}

// ---- screen ----

std::shared_ptr<KSharedFoldersViewController> KSharedFoldersViewController::self() {
    return std::static_pointer_cast<KSharedFoldersViewController>(shared_from_this());
}

// Wires the screen outside its constructor, because the header button, the observer and the search
// bar need a weak pointer, which exists only once a shared pointer owns the screen.
std::shared_ptr<KSharedFoldersViewController> KSharedFoldersViewController::initWithNibName(Context context) {
    auto screen = std::make_shared<KSharedFoldersViewController>();
    screen->managedObjectContext = std::move(context);
    screen->setTitle(platform::localized("Shared folders"));
    auto table = std::make_shared<KTableView>();
    screen->setTableView(table);
    std::weak_ptr<KSharedFoldersViewController> weak = screen;
    auto header = HeaderButton::make(
        "header-menu",
        [weak] {
            if (auto s = weak.lock()) s->revealSidebar();
        },
        "menu");
    screen->navigationItem().setLeftBarButtonItem(header.item);
    screen->changedObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        kSharedFoldersChangedNotification, [weak](const platform::Notification& n) {
            if (auto s = weak.lock()) s->sharedFoldersChanged(n);
        });
    std::vector<SharedFolder::Ptr> stored;
    // Without a context or stored rows the list starts empty, which makes viewWillAppear ask the
    // service.
    if (screen->managedObjectContext) {
        if (auto rows = SharedFolderList::GetSharedFoldersFromContext(*screen->managedObjectContext)) stored = *rows;
    }
    // Sorted the same way as a reply, since the checksum depends on order: the same folders in
    // another order would count as a change.
    Sort(stored);
    screen->setFolders(std::move(stored));
    table->separatorInset = ui::EdgeInsets{};
    screen->searchBar =
        SearchBar::make(ui::Rect(0, 0, screen->view()->frame().width, 48), weak, weak, screen->managedObjectContext);
    // The search bar shares the screen's openings, so the cancelAll in reset reaches what is begun
    // there too.
    screen->searchBar->openings = screen->openings();
    table->setTableHeaderView(screen->searchBar);
    return screen;
}

// Changes the list and its checksum as one step. Assigning Folders directly would leave an old
// checksum behind, and the next comparison would judge a list that is no longer shown.
void KSharedFoldersViewController::setFolders(std::vector<SharedFolder::Ptr> folders) {
    Folders = std::move(folders);
    shownChecksum_ = folderChecksum(Folders);
}

// What is under way is cancelled first, so that a late reply does not open or show anything for
// the folders being dropped. The field is tested directly because openings() would create it. The
// empty list makes the next appearance ask the service again.
void KSharedFoldersViewController::reset() {
    if (openings_) openings_->cancelAll("the screen is reset");
    setFolders({});
    if (auto nav = navigationController()) nav->popToRootViewController(false);
    tableView()->reloadData();
}

// Orders by path, byte by byte, so "B" comes before "a". A null folder counts as an empty path and
// goes to the front; equal paths keep their order.
void KSharedFoldersViewController::Sort(std::vector<SharedFolder::Ptr>& list) {
    std::stable_sort(list.begin(), list.end(), [](const SharedFolder::Ptr& a, const SharedFolder::Ptr& b) {
        return (a ? a->path() : std::string()) < (b ? b->path() : std::string());
    });
}

// Covers the order of the folders, their paths and their member names. A difference in any other
// field of a folder does not alter the checksum, so on its own it does not cause a reload.
std::string KSharedFoldersViewController::folderChecksum(const std::vector<SharedFolder::Ptr>& list) {
    platform::crypto::Md5 md5;
    for (const auto& folder : list) {
        // A null folder still takes its place in the digest, as an empty path with no members.
        if (!folder) {
            addField(md5, "");
            addLength(md5, 0);
            continue;
        }
        addField(md5, folder->path());
        std::vector<std::string> names;
        for (const auto& m : folder->members())
            if (m) names.push_back(m->username());
        // Sorted so that the same members listed in another order do not count as a change.
        std::sort(names.begin(), names.end());
        // The count marks where the names end; without it a member's name could be taken for the
        // path of the next folder.
        addLength(md5, names.size());
        for (const auto& name : names) addField(md5, name);
    }
    addLength(md5, list.size());
    return md5.finishHex();
}

// This path is more than an address: it is the key of the deletion maps and of the openings, so a
// request's Path must equal it for the reply to find its folder.
std::string KSharedFoldersViewController::nodePath(const SharedFolder& folder) {
    return platform::Config::value("FileSystemBaseUrl") + "/kfs" + folder.path();
}

void KSharedFoldersViewController::requestList() {
    KFTP::instance().GETSharedFolderList(self());
}

// Empty until a list has been received, as only a successful reply sets the date.
std::string KSharedFoldersViewController::refreshTitle() const {
    if (!date) return "";
    platform::DateFormatOptions options;
    options.locale = platform::Locale::identifier();
    return platform::formatDate(*date, "MMM d, h:mm:ss a", options);
}

// ---- appearance and refresh ----

void KSharedFoldersViewController::viewWillAppear(bool animated) {
    ui::TableViewController::viewWillAppear(animated);
    // Asks again when nothing is listed, when no reply has succeeded yet, or on return from the
    // options page. Otherwise the list stands and only a missing refresh control is added; in the
    // asking case the reply adds it.
    if (Folders.empty() || !date || refreshOnAppear) {
        requestList();
        refreshOnAppear = false;
    } else if (!refreshControl()) {
        addRefreshControl();
    }
}

void KSharedFoldersViewController::viewDidAppear(bool animated) {
    ui::TableViewController::viewDidAppear(animated);
    KAnalytics::registerScreenWithName(ScreenName::SharedFiles);
}

// May be called repeatedly, since an existing control is left alone. The time of the last reply is
// passed only if there has been one.
void KSharedFoldersViewController::addRefreshControl() {
    if (refreshControl()) return;
    std::weak_ptr<KSharedFoldersViewController> weak = self();
    TableViewUtil::SetupRefreshControlForTableView(
        *this,
        [weak] {
            if (auto s = weak.lock()) s->doRefresh();
        },
        date ? std::optional<std::string>(refreshTitle()) : std::nullopt);
}

void KSharedFoldersViewController::doRefresh() {
    if (auto control = refreshControl()) control->beginRefreshing();
    requestList();
}

// Replies also arrive without a pull, so the control is stopped only when it is spinning.
void KSharedFoldersViewController::endRefresh() {
    if (auto control = refreshControl(); control && control->isRefreshing()) control->endRefreshing();
}

void KSharedFoldersViewController::receiveSharedFolderList(const std::optional<SharedFolderRows>& list, bool success) {
    if (!success || !list) {
        // A failure says nothing about the folders: the rows stay as they were, and a
        // pull asks again.
        KLOG("Error retreiving shared folder list");
        addRefreshControl();
        endRefresh();
        return;
    }
    // A copy, because sorting rearranges it and the received list is constant.
    auto fresh = *list;
    Sort(fresh);
    // Set on success even if nothing changed, and before refreshTitle reads it below.
    date = platform::clock().now();
    // Worked out before the list is moved into setFolders, and kept because the reload comes only
    // after the control has its new title.
    const bool changed = shownChecksum_ != folderChecksum(fresh);
    if (changed) setFolders(std::move(fresh));
    // The control has to exist before its title can be set; after the first reply this call does
    // nothing.
    addRefreshControl();
    if (auto control = refreshControl())
        control->attributedTitle =
            ui::AttributedString{fill(platform::localized("Last updated on %@"), refreshTitle()), {}};
    if (changed) tableView()->reloadData();
    endRefresh();
}

void KSharedFoldersViewController::sharedFoldersChanged(const platform::Notification& n) {
    // The rows travel as the object; the user info only names their paths.
    auto rows = std::static_pointer_cast<const SharedFolderRows>(n.object);
    // The cast above does not check the type, so whoever posts this notification must send
    // SharedFolderRows as its object.
    if (!rows) return;
    // Nothing is sorted here: the rows are compared and shown in the order the sender gives them.
    if (folderChecksum(*rows) == shownChecksum_) return;
    setFolders(*rows);
    tableView()->reloadData();
}

// ---- rows ----

ui::TableViewCellPtr KSharedFoldersViewController::cellForRow(ui::TableView&, ui::IndexPath p) {
    // A row outside the list gives a null folder, and so a cell with empty labels, instead of a
    // read past the end.
    auto folder = p.row >= 0 && p.row < static_cast<int>(Folders.size()) ? Folders[p.row] : nullptr;
    auto cell = SharedFolderCellController::AddToTableview(tableView(), folder, self());
    cell->actionDelegate = self();
    return cell;
}

// A row whose drawer is open cannot be selected, so a tap on it does not also open the folder.
std::optional<ui::IndexPath> KSharedFoldersViewController::willSelectRow(ui::TableView& table, ui::IndexPath p) {
    if (auto row = std::dynamic_pointer_cast<SharedFolderCellController>(table.cellForRow(p)); row && row->revealed())
        return std::nullopt;
    return p;
}

// Finds or creates the file node for the folder's path and opens it like any other folder. Without
// a store context no node can be had, and the tap only removes the highlight.
void KSharedFoldersViewController::didSelectRow(ui::TableView& table, ui::IndexPath p) {
    table.deselectRow(p, true);
    if (p.row < 0 || p.row >= static_cast<int>(Folders.size()) || !Folders[p.row] || !managedObjectContext) return;
    const auto& folder = Folders[p.row];
    auto path = nodePath(*folder);
    auto node = KFS::getOrCreateFile(path, *managedObjectContext);
    if (!node) return;
    // A node without a name is given the last part of its path, so one ending in "/a/b" is called
    // "b", and is marked as a folder and saved. A node that has a name is left as it is.
    if (node->fileName().empty()) {
        node->setFileName(lastComponent(node->remotePath()));
        node->setKindOfFile(kKindFolder);
        SaveShit(*managedObjectContext);
    }
    auto screen = RootViewController::initWithFile(node, managedObjectContext, false);
    if (auto nav = navigationController()) nav->pushViewController(screen, true);
}

// The folder is taken from the cell now, because the cell may be showing another one by the time
// the question is answered.
void KSharedFoldersViewController::buttonClicked(std::int64_t action, SharedFolderCellController& forCell) {
    auto folder = forCell.Folder();
    if (!folder) return;
    std::weak_ptr<SharedFolderCellController> weakCell =
        std::static_pointer_cast<SharedFolderCellController>(forCell.shared_from_this());
    if (action == kActionDeleteToTrash) {
        // Ownership, compared without regard to case, only chooses the wording. The request sent
        // is the same for deleting and for leaving.
        const bool owner =
            platform::store::equalsIgnoringCase(folder->owner(), KAccountSettings::Username().value_or(""));
        const auto title = platform::localized(owner ? "Really delete shared folder?" : "Really leave shared folder?");
        const auto message = platform::localized(owner ? "Any folder members will loose access to your files"
                                                       : "You will not be able to access the folder anymore");
        std::weak_ptr<KSharedFoldersViewController> weak = self();
        Dialogs::confirm(
            title, message, platform::localized("Cancel"), platform::localized("Delete"), self(),
            [weak, weakCell, folder](bool confirmed) {
                auto s = weak.lock();
                // On a refusal nothing is sent and the drawer stays as it is; it is closed only
                // after the request below.
                if (!s || !confirmed) return;
                const auto path = nodePath(*folder);
                // Its options page, still on its way, is not opened any more.
                s->openings()->cancelRow(path);
                auto opening = s->openings()->begin(path, false);
                auto hud = s->startRequestHud(platform::localized("Deleting..."));
                // Both entries are in place before the request goes out, so that the reply can
                // find them by path.
                s->deletingFolders[path] = folder;
                s->deleteOpenings_[path] = opening;
                // However it ends (its reply, a logout), the folder is no
                // longer being deleted and its overlay goes.
                std::weak_ptr<KSharedFoldersViewController> w = s;
                opening->whenEnded([w, path, hud](const Opening& o) {
                    hud->hide(true);
                    auto me = w.lock();
                    if (!me) return;
                    // The opening is compared as well as the path: if a later deletion of the same
                    // path has replaced the entry, the end of the earlier one must not remove it.
                    if (auto it = me->deleteOpenings_.find(path);
                        it != me->deleteOpenings_.end() && it->second.get() == &o) {
                        me->deleteOpenings_.erase(it);
                        me->deletingFolders.erase(path);
                    }
                });
                KFTP::instance().POSTPath(path, KFTPDeleteSharedFolder, {{"dlDir", platform::Value::text("true")}}, s);
                if (auto cell = weakCell.lock()) cell->setRevealed(false, true);
            });
    } else if (action == kActionSharedFolderOptions) {
        forCell.setRevealed(false, true);
        openOptions(folder);
    }
}

// Ends a deletion, whether it worked or failed. Replies to other kinds of request are ignored.
void KSharedFoldersViewController::receiverPostRequestCompleted(const std::shared_ptr<KPostRequest>& request,
                                                                const platform::OptError& error) {
    if (!request || request->RequestType != KFTPDeleteSharedFolder) return;
    SharedFolder::Ptr folder;
    // Folder and opening are copied out of the maps before finish is called, because the handler
    // that runs when the opening ends erases both entries.
    if (auto it = deletingFolders.find(request->Path); it != deletingFolders.end()) folder = it->second;
    std::shared_ptr<Opening> opening;
    if (auto it = deleteOpenings_.find(request->Path); it != deleteOpenings_.end()) opening = it->second;
    // Each request's overlay goes with its own reply.
    const bool tell = opening ? opening->finish() : isDisplayed(*this);
    // Usually gone already through that handler; this covers a deletion that had no opening.
    deletingFolders.erase(request->Path);
    if (error) {
        if (!tell || isCancelledEnd(error)) return;
        presentError(isNotFoundEnd(error) ? platform::localized("The file has been deleted")
                                          : platform::localized("Try again later"),
                     platform::localized("Error deleting shared folder"));
        // The service no longer has the folder, so the list is asked for again to bring the rows
        // up to date.
        if (isNotFoundEnd(error)) requestList();
        return;
    }
    // Done whether or not the screen is on display; only the error message depends on that.
    if (folder) removeFolder(folder);
}

// Compares pointers, not paths: a folder object that a newer list has replaced is not found, even
// if one with the same path is there.
std::optional<ui::IndexPath> KSharedFoldersViewController::getIndexForFolder(const SharedFolder::Ptr& folder) const {
    auto it = std::find(Folders.begin(), Folders.end(), folder);
    if (!folder || it == Folders.end()) return std::nullopt;
    return ui::IndexPath{0, static_cast<int>(it - Folders.begin())};
}

// Takes the folder out of the list, the shared list, the store and the table, in that order. The
// index is worked out first, since the table needs the row's old position. Returns false and
// changes nothing if the folder is not listed.
bool KSharedFoldersViewController::removeFolder(const SharedFolder::Ptr& folder) {
    auto index = getIndexForFolder(folder);
    if (!index) return false;
    std::vector<SharedFolder::Ptr> rest;
    for (const auto& f : Folders)
        if (f != folder) rest.push_back(f);
    // The checksum changes here as well, so a change notification that carries just these
    // remaining rows is ignored and does not reload the table.
    setFolders(std::move(rest));
    SharedFolderList::removeSharedFolder(folder->path());
    if (managedObjectContext) {
        managedObjectContext->deleteObject(folder);
        SaveShit(*managedObjectContext);
    }
    // The table is told last, when numberOfRows can already answer from the shorter list.
    auto table = tableView();
    table->beginUpdates();
    table->deleteRows({*index}, ui::RowAnimation::Left);
    table->endUpdates();
    return true;
}

// ---- options page ----

void KSharedFoldersViewController::openOptions(const SharedFolder::Ptr& folder) {
    const auto unable = [](const std::shared_ptr<KSharedFoldersViewController>& s) {
        s->presentError(platform::localized("Unable to access shared folder options. \n\n Try again later"),
                        platform::localized("Error"));
    };
    // Begun under the folder's path, which lets a deletion of the same folder cancel it.
    auto opening = openings()->begin(nodePath(*folder));
    auto hud = startRequestHud(platform::localized("Loading..."));
    // Tying the overlay to the end of the opening means that no way out below has to hide it
    // itself.
    opening->whenEnded([hud](const Opening&) { hud->hide(true); });
    if (folder->uuid().empty()) {
        // Without its uuid the page cannot name the folder.
        if (opening->finish()) unable(self());
        return;
    }
    std::weak_ptr<KSharedFoldersViewController> weak = self();
    const auto uuid = folder->uuid();
    KFTP::instance().GETTokenWithBlock(
        [weak, uuid, unable, opening](const std::optional<std::string>& token, const platform::OptError& error) {
            auto s = weak.lock();
            // The order matters: finish comes before the test for a cancelled request, so that the
            // opening ends and its overlay goes in that case too.
            if (!s || !opening->finish() || isCancelledEnd(error)) return;
            // An empty token counts as a failure, just like a missing one.
            if (error || !token || token->empty()) {
                unable(s);
                return;
            }
            auto url = KavloUtil::urlFromPath(
                platform::Config::value("WebBaseUrl") + "/share/edit",
                {{"uuid", platform::Value::text(uuid)}, {"authToken", platform::Value::text(*token)}});
            if (!url) {
                unable(s);
                return;
            }
            ui::URLRequest request;
            request.url = url->absoluteString();
            request.timeoutInterval = 60;
            request.setValue("application/octet-stream", "Content-Type");
            request.setValue(KAccountSettings::UserAgent(), "User-Agent");
            auto page = std::make_shared<ui::ViewController>();
            auto web = std::make_shared<ui::WebView>(s->view()->bounds());
            page->setView(web);
            if (auto nav = s->navigationController()) nav->pushViewController(page, true);
            web->loadRequest(std::move(request));
            // The sharing may be edited on that page, so the next appearance asks for the list
            // again.
            s->refreshOnAppear = true;
        });
}

// ---- small helpers ----

bool KSharedFoldersViewController::isPortrait() {
    // Whatever is not one of the two landscape orientations counts as portrait.
    auto o = interfaceOrientation();
    return o != ui::Orientation::LandscapeLeft && o != ui::Orientation::LandscapeRight;
}

std::shared_ptr<KavloNavController> KSharedFoldersViewController::kavloNavController() const {
    return std::dynamic_pointer_cast<KavloNavController>(navigationController());
}

void KSharedFoldersViewController::revealSidebar() {
    if (auto nav = kavloNavController()) nav->reveal();
}

void KSharedFoldersViewController::presentError(const std::string& message, const std::string& title) {
    Dialogs::alert(title, message, "Ok", self());
}

// The overlay is returned so that each request can hide its own and leave those of others alone.
std::shared_ptr<ui::ProgressHUD> KSharedFoldersViewController::startRequestHud(const std::string& text) {
    auto hud = ui::ProgressHUD::showHUDAddedTo(tableView(), true);
    hud->detailsLabelText = text;
    return hud;
}

// Created at first use, because shared_from_this needs the screen to be owned by a shared pointer
// already.
const std::shared_ptr<Openings>& KSharedFoldersViewController::openings() {
    if (!openings_) openings_ = Openings::forScreen(shared_from_this());
    return openings_;
}

// ---- search hosting ----

void KSharedFoldersViewController::searchIsActive(bool active) {
    // The cast relies on initWithNibName having given the screen a KTableView.
    auto table = std::static_pointer_cast<KTableView>(tableView());
    if (active) {
        // The shade doubles as the mark that a search is on, so a repeated start does not stack a
        // second shade, and a stop without a start changes nothing.
        if (shadowView) return;
        auto f = view()->frame();
        // Begins below the 48-point search bar, which stays clear: a view 568 high gets a shade of
        // 520.
        shadowView = std::make_shared<AlphaView>(ui::Rect(0, 48, f.width, f.height - 48));
        table->addSubview(shadowView);
        table->bringSubviewToFront(shadowView);
        table->active = true;
        setTitle(fill(platform::localized("Search %@"), Whitelabel::ShortName()));
        table->showsVerticalScrollIndicator = false;
    } else {
        if (!shadowView) return;
        shadowView->removeFromSuperview();
        shadowView.reset();
        table->active = false;
        setTitle(platform::localized("Shared folders"));
        table->showsVerticalScrollIndicator = true;
    }
}

// The cancel button and the keyboard are dealt with even if no shade was up, as searchIsActive
// then returns early.
void KSharedFoldersViewController::HideSearch() {
    searchIsActive(false);
    if (searchBar) {
        searchBar->searchBar->showsCancelButton = false;
        searchBar->searchBar->resignFirstResponder();
    }
}

// The search is closed first, whatever the outcome. A null result and an empty one are both
// reported as no files found.
void KSharedFoldersViewController::searchCompleted(const std::string& query, const File::Ptr& withResult) {
    HideSearch();
    if (withResult && withResult->count() > 0) {
        // The result is itself a file node, so it can be opened like a folder; its name is set
        // from the query first, for example "Search result: report".
        withResult->setFileName(fill(platform::localized("Search result: %@"), query));
        if (managedObjectContext) SaveShit(*managedObjectContext);
        auto results = RootViewController::initWithFile(withResult, managedObjectContext, true);
        if (auto nav = navigationController()) nav->pushViewController(results, true);
    } else {
        ui::AlertView::show(platform::localized("Search Complete"), platform::localized("No files found"),
                            std::string("Ok"), {}, nullptr);
        if (managedObjectContext) SaveShit(*managedObjectContext);
    }
}

}  // namespace kavlo
