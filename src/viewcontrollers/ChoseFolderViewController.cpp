/*
 * Walks a person through a remote folder tree to pick where a local file goes. The chooser's rows
 * push either the shared-folder list or a folder picker, and each picker pushes another for a
 * tapped subfolder, handing down the same file address, delegate and store context. Pickers show
 * what the store already knows, then redraw when a listing arrives, directly as receiver or
 * through the listing-finished notice. New folders get their row before the server answers, and
 * the reply then enters the folder or takes the row back. A choice or Cancel reports to the
 * delegate and dismisses the shared navigation controller.
 */
#include "viewcontrollers/ChoseFolderViewController.h"

#include <fmt/format.h>

#include "client/Dialogs.h"
#include "client/KAccountSettings.h"
#include "client/KftpState.h"
#include "client/Whitelabel.h"
#include "files/FileText.h"
#include "files/KFS.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/store/Fold.h"
#include "platform/ui/Modals.h"
#include "platform/ui/Window.h"
#include "viewcontrollers/FolderName.h"
#include "viewcontrollers/HeaderButton.h"
#include "viewcontrollers/KSharedFoldersViewController.h"
#include "viewcontrollers/Opening.h"

namespace kavlo {

namespace {

// Node addresses start with this root, so the paths built from it below must match the remotePath
// values in the store.
std::string baseUrl() {
    return platform::Config::value("FileSystemBaseUrl");
}

// The pickers' toolbar and bar colours: the edition's header colour, white items.
void styleToolbar(ui::NavigationController& nav) {
    nav.toolbar.barTintColor = Whitelabel::WhitelabelHeaderColor();
    nav.toolbar.tintColor = ui::Color::white();
}

ui::BarButtonItemPtr backButton(std::function<void()> action) {
    return HeaderButton::make("header-back", std::move(action), "back").item;
}

// Asks the client for a listing, noting a request the client drops as a duplicate, so
// that the end of the other request is taken as the answer.
std::optional<std::string> requestNode(const std::string& path, const std::shared_ptr<KFTPRequestReceiver>& receiver) {
    // isListing has to be asked before GETPath, because afterwards the request made here could
    // itself count as the running one. A returned path means the receiver will not be called for
    // this request, and the caller must wait for the notice about that path instead. No value
    // means the reply comes to the receiver.
    auto& client = KFTP::instance();
    const bool duplicate = client.isListing(path);
    client.GETPath(path, receiver);
    return duplicate ? std::optional<std::string>(path) : std::nullopt;
}

// The node of a finished listing of `awaited` (the request this screen's was dropped
// for), or an error when it failed; none when the notice is about another path.
std::optional<std::pair<File::Ptr, platform::OptError>> awaitedAnswer(const platform::Notification& n,
                                                                      const std::optional<std::string>& awaited) {
    // Without an awaited path the screen's own request was accepted and its reply comes through
    // receiveFile, so every notice is ignored here and the listing is not handled twice.
    if (!awaited) return std::nullopt;
    auto it = n.userInfo.find("path");
    if (it == n.userInfo.end() || !it->second || it->second->textValue() != *awaited) return std::nullopt;
    auto saved = n.userInfo.find("saved");
    // A missing or empty "saved" entry counts as failure, so a node is handed on only when the
    // notice says that the listing was stored.
    const bool ok = saved != n.userInfo.end() && saved->second && saved->second->boolValue();
    auto node = std::const_pointer_cast<File>(std::static_pointer_cast<const File>(n.object));
    if (ok && node) return std::make_pair(node, platform::OptError{});
    // The failure is still an answer: the pair holds a null node and an error, which lets the
    // caller stop waiting. An empty optional would leave it waiting.
    return std::make_pair(File::Ptr{},
                          platform::OptError{platform::Error{"Kavlo", 1344, "The listing could not be loaded", {}}});
}

// Dismisses the navigation controller the choice lives in.
void dismissChoice(ui::ViewController& screen) {
    // Dismissing the navigation controller closes every level of the choice at once, however many
    // pickers were pushed. A controller that nobody presented is left alone and only logged.
    auto nav = screen.navigationController();
    ui::ViewControllerPtr presented = nav ? std::static_pointer_cast<ui::ViewController>(nav) : nullptr;
    if (presented && presented->presentingViewController())
        presented->dismissViewController(true);
    else
        KLOG("No presented choice to dismiss");
}

}  // namespace

// ---- ChoseCell ----

ChoseCell::ChoseCell() : ui::TableViewCell(ui::CellStyle::Default, kIdentifier) {}

// The label and icon do not exist until build has run, and the setters use them unchecked. Cells
// should therefore come from here or from dequeue, not from the bare constructor.
std::shared_ptr<ChoseCell> ChoseCell::make() {
    auto cell = std::make_shared<ChoseCell>();
    cell->build();
    return cell;
}

std::shared_ptr<ChoseCell> ChoseCell::dequeue(const std::shared_ptr<ui::TableView>& table) {
    // The cast gives null both when the table has no cell to reuse and when the reused cell is of
    // another type; either way a new one is built.
    auto cell = std::dynamic_pointer_cast<ChoseCell>(table->dequeueReusableCell(kIdentifier));
    return cell ? cell : make();
}

void ChoseCell::build() {
    label_ = std::make_shared<ui::Label>();
    label_->font = ui::Font::named("Helvetica", 17);
    label_->textAlignment = ui::TextAlignment::Left;
    label_->highlightedTextColor = ui::Color::white();
    label_->backgroundColor = ui::Color::clear();
    icon_ = std::make_shared<ui::ImageView>();
    icon_->backgroundColor = ui::Color::clear();
    contentView()->addSubview(label_);
    contentView()->addSubview(icon_);
    backgroundColor = ui::Color::white();
}

std::string ChoseCell::title() const {
    return label_->text();
}
void ChoseCell::setTitle(const std::string& t) {
    label_->setText(t);
}
void ChoseCell::setIcon(const std::string& imageName) {
    icon_->image = platform::Image::named(imageName);
}

void ChoseCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    // The offsets fit the 60-point rows: the icon takes 6 to 54 vertically, leaving 6 on both
    // sides. Horizontally it ends at x + 56, and the name starts 8 points later at x + 64.
    const double x = contentView()->bounds().x;
    icon_->setFrame(ui::Rect(x + 8, 6, 48, 48));
    label_->setFrame(ui::Rect(x + 64, 18, 240, 20));
}

// ---- destination-folder picker ----

std::shared_ptr<ChoseFolderViewController> ChoseFolderViewController::self() {
    return std::static_pointer_cast<ChoseFolderViewController>(shared_from_this());
}

std::shared_ptr<ChoseFolderViewController> ChoseFolderViewController::initWithUrl(
    const std::string& fileUrl, std::weak_ptr<ChoseFolderDelegate> delegate, const File::Ptr& file, Context context) {
    auto picker = std::make_shared<ChoseFolderViewController>();
    picker->fileUrl = fileUrl;
    picker->folderDelegate = std::move(delegate);
    picker->file = file;
    picker->managedObjectContext = std::move(context);
    auto table = picker->tableView();
    // This judges by the children known so far, so an unlisted folder starts without lines.
    // receiveFile and showNoFolders set the style again once the listing is in.
    table->separatorStyle = file && file->folderCount() > 0 ? ui::SeparatorStyle::SingleLine : ui::SeparatorStyle::None;
    table->separatorInset = ui::EdgeInsets{};
    // The notification centre keeps the callback, so a strong pointer in it would keep the picker
    // alive after it was popped. The weak one turns a late notice into a no-op.
    std::weak_ptr<ChoseFolderViewController> weak = picker;
    picker->listingObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        kListingFinishedNotification, [weak](const platform::Notification& n) {
            if (auto s = weak.lock()) s->listingFinished(n);
        });
    // The request comes last because it reads the file set above and registers the picker through
    // self(), which works only on an object already owned by a shared_ptr.
    picker->requestListing();
    return picker;
}

void ChoseFolderViewController::requestListing() {
    if (!file) return;
    // This is set only when the client dropped the request as a duplicate. Otherwise it becomes
    // empty, and the reply arrives at receiveFile directly.
    awaitedListing_ = requestNode(file->remotePath(), self());
}

void ChoseFolderViewController::listingFinished(const platform::Notification& n) {
    auto answer = awaitedAnswer(n, awaitedListing_);
    if (!answer) return;
    // Clearing the awaited path first means one notice is used once. Later listings of the same
    // folder, started by other screens, no longer redraw this picker.
    awaitedListing_.reset();
    receiveFile(answer->first, answer->second);
}

void ChoseFolderViewController::viewDidLoad() {
    setNeedsStatusBarAppearanceUpdate();
}

ui::StatusBarStyle ChoseFolderViewController::preferredStatusBarStyle() {
    KLOG("preferredStatusBarStyle");
    return ui::StatusBarStyle::LightContent;
}

void ChoseFolderViewController::viewWillAppear(bool animated) {
    ui::TableViewController::viewWillAppear(animated);
    view()->autoresizingMask = ui::Autoresizing::FlexibleWidth | ui::Autoresizing::FlexibleHeight;
    auto nav = navigationController();
    if (nav) styleToolbar(*nav);
    // Titled as the menu and the list screen title the folder (the row keeps its own name).
    if (file)
        setTitle(file->isSyncFolder() ? platform::localized("Sync folder")
                 : file->isArchive()  ? platform::localized("Archive")
                                      : file->fileName());
    std::weak_ptr<ChoseFolderViewController> weak = self();
    // Flexible spaces on both sides centre a lone "Create folder". When "Upload here" joins, the
    // five items become space, create, space, upload, space, which spreads the two buttons evenly.
    std::vector<ui::BarButtonItemPtr> items{
        ui::BarButtonItem::flexibleSpace(),
        ui::BarButtonItem::withTitle(platform::localized("Create folder"), ui::BarButtonItem::Style::Plain,
                                     [weak] {
                                         if (auto s = weak.lock()) s->addClicked();
                                     }),
        ui::BarButtonItem::flexibleSpace()};
    // A device node offers no upload into itself; the person has to go down into one of its
    // folders first.
    if (file && !file->isDevice()) {
        items.push_back(
            ui::BarButtonItem::withTitle(platform::localized("Upload here"), ui::BarButtonItem::Style::Plain, [weak] {
                if (auto s = weak.lock()) s->choseClicked();
            }));
        items.push_back(ui::BarButtonItem::flexibleSpace());
    }
    setToolbarItems(std::move(items));
    if (nav) nav->setToolbarHidden(false, false);
    navigationItem().setRightBarButtonItem(ui::BarButtonItem::withSystem(ui::BarButtonItem::System::Cancel, [weak] {
        if (auto s = weak.lock()) s->cancelClicked();
    }));
    navigationItem().setLeftBarButtonItem(backButton([weak] {
        if (auto s = weak.lock()) s->pop();
    }));
}

int ChoseFolderViewController::numberOfRows(ui::TableView&, int) {
    // Rows count folders only, in the numbering of getFromFolderIndex. Plain files in the node
    // take no row, so a row number must not be used as an index into all its children.
    return file ? static_cast<int>(file->folderCount()) : 0;
}

ui::TableViewCellPtr ChoseFolderViewController::cellForRow(ui::TableView&, ui::IndexPath p) {
    auto cell = ChoseCell::dequeue(tableView());
    auto folder = file ? file->getFromFolderIndex(p.row) : nullptr;
    // Title and icon are written on every call, since a reused cell still shows the row it served
    // before.
    cell->setTitle(folder ? folder->fileName() : std::string());
    cell->setIcon("list-folder.png");
    return cell;
}

void ChoseFolderViewController::didSelectRow(ui::TableView& table, ui::IndexPath p) {
    table.deselectRow(p, true);
    GoToFolder(p);
}

void ChoseFolderViewController::GoToFolder(ui::IndexPath p) {
    // The row is checked against the current node because a listing may have replaced the children
    // since the table was drawn. The receiver of a create reply also calls this with a row it has
    // just looked up.
    if (!file || p.row < 0 || p.row >= static_cast<int>(file->folderCount())) return;
    auto folder = file->getFromFolderIndex(p.row);
    if (!folder) return;
    auto next = initWithUrl(fileUrl, folderDelegate, folder, managedObjectContext);
    // This title lasts only while the next level covers this picker; viewWillAppear puts the
    // folder's own title back on return.
    setTitle(platform::localized("Back"));
    if (auto nav = navigationController()) nav->pushViewController(next, true);
}

void ChoseFolderViewController::receiveFile(const File::Ptr& node, const platform::OptError& error) {
    // On failure the picker keeps its node and rows, so folders known from earlier remain usable
    // although the refresh did not succeed.
    if (error || !node) {
        KLOG("Error receiving file {}", error ? error->description : std::string("(no node)"));
        return;
    }
    file = node;
    auto table = tableView();
    if (file->folderCount() > 0) {
        table->separatorStyle = ui::SeparatorStyle::SingleLine;
        table->reloadData();
    } else {
        // The rows are reloaded even when there are none, so that rows of folders deleted on the
        // server disappear before the overlay is laid over the table.
        table->reloadData();
        showNoFolders();
    }
}

void ChoseFolderViewController::showNoFolders() {
    // An overlay from an earlier empty listing is taken off first; otherwise each further empty
    // answer would stack another one on the table.
    if (loadingListView) loadingListView->removeFromSuperview();
    auto table = tableView();
    // A reply may come before the picker has its place on screen: the overlay then
    // takes the screen's size.
    auto frame = table->frame();
    if (frame.width <= 0 || frame.height <= 0) frame = ui::Screen::bounds();
    loadingListView = LoadingListView::make(ui::Rect(0, 0, frame.width, frame.height));
    table->addSubview(loadingListView);
    loadingListView->noItemsText = platform::localized("No folders");
    loadingListView->setEmpty(true);
    table->separatorStyle = ui::SeparatorStyle::None;
}

const std::shared_ptr<Openings>& ChoseFolderViewController::openings() {
    // The set is made on first use because shared_from_this is not available while the object is
    // being constructed.
    if (!openings_) openings_ = Openings::forScreen(shared_from_this());
    return openings_;
}

std::optional<int> ChoseFolderViewController::folderIndexOf(const File::Ptr& node) {
    if (!file || !node) return std::nullopt;
    // Nodes are compared by pointer, not by path, so the argument must come from the same store
    // context as the shown file. With folders A, B and C, the node of B gives 1; a null node or
    // one that is not a child gives no value.
    const auto n = static_cast<int>(file->folderCount());
    for (int i = 0; i < n; ++i)
        if (file->getFromFolderIndex(i) == node) return i;
    return std::nullopt;
}

void ChoseFolderViewController::addClicked() {
    std::weak_ptr<ChoseFolderViewController> weak = self();
    Dialogs::prompt(platform::localized("Chose folder name"), "", platform::localized("Cancel"),
                    platform::localized("Create"), self(), [weak](std::optional<std::string> name) {
                        // No name, or a picker that is gone by the time the prompt closes, ends
                        // the matter with nothing created.
                        auto s = weak.lock();
                        if (s && name) s->createFolder(*name);
                    });
}

void ChoseFolderViewController::createFolder(const std::string& name) {
    if (!file || !managedObjectContext) return;
    // The list screen's checks, before any change of the store or the table.
    if (refuseFolderName(*file, name, *managedObjectContext, self())) return;
    auto table = tableView();
    // The address is the parent's plus the name: "New" created in a node at R/Docs becomes
    // R/Docs/New. The same string later ties the server's reply to its opening, its state entry
    // and its node, so it must reach the request unchanged.
    const auto path = file->remotePath() + "/" + name;
    auto node = KFS::getOrCreateFile(path, *managedObjectContext);
    if (!node) return;
    // The create is an opening of this picker that supersedes none: its reply changes
    // the rows whatever else began, and its overlay goes with it alone.
    auto opening = openings()->begin(path, false);
    auto hud = ui::ProgressHUD::showHUDAddedTo(table, true);
    hud->detailsLabelText = "Creating folder";
    // Several creates can be under way at once, so each is kept with its path until its reply
    // looks it up.
    createOpenings_.emplace_back(path, opening);
    std::weak_ptr<ChoseFolderViewController> weak = self();
    // The overlay is captured strongly, so it is hidden even if the picker has gone. The entry is
    // erased by the opening's address rather than by path, which keeps another create of the same
    // path in the list.
    opening->whenEnded([weak, hud](const Opening& o) {
        hud->hide(true);
        if (auto s = weak.lock())
            std::erase_if(s->createOpenings_, [&](const auto& p) { return p.second.get() == &o; });
    });
    // Kind and name are set before addChild, so that the node joins the parent as a complete
    // folder and can be counted and found among the folder rows.
    node->setKindOfFile(kKindFolder);
    node->setFileName(name);
    // The creating state is cleared in receiverPostRequestCompleted, for success and failure alike
    // and ahead of its early returns.
    KftpState::sharedManager().setState(kStateCreating, path);
    file->addChild(node);
    // The new node is saved before the request goes out, so the reply can find it in the store by
    // its path.
    SaveShit(*managedObjectContext);
    KFTP::instance().POSTPath(path, KFTPCreateFolder, {{"mkDir", platform::Value::text("true")}}, self());
    // The overlay stands for an empty list, so the new folder is then the only one and takes row
    // 0. Without an overlay the folder's place among its siblings is looked up.
    int row = 0;
    if (loadingListView && loadingListView->superview()) {
        loadingListView->removeFromSuperview();
        loadingListView.reset();
        table->separatorStyle = ui::SeparatorStyle::SingleLine;
    } else {
        row = folderIndexOf(node).value_or(0);
    }
    // A later create overwrites this. If A and then B are created, the reply for A no longer
    // matches and does not navigate, while the reply for B does.
    createdFolder = path;
    // The insert has to follow addChild: the table asks numberOfRows, which reads the node's
    // folder count, and that count must already include the new row.
    table->insertRows({ui::IndexPath{0, row}}, ui::RowAnimation::Left);
}

void ChoseFolderViewController::receiverPostRequestCompleted(const std::shared_ptr<KPostRequest>& request,
                                                             const platform::OptError& error) {
    auto table = tableView();
    const std::string path = request ? request->Path : std::string();
    // Its opening ends here (and its overlay with it): the reply shows something only
    // while the picker is on display and the create was not called off.
    std::shared_ptr<Opening> opening;
    // The shared pointer is copied out because ending the opening erases its entry from
    // createOpenings_, which would invalidate the iterator and could free the opening while it is
    // in use.
    if (auto it = std::find_if(createOpenings_.begin(), createOpenings_.end(),
                               [&](const auto& p) { return p.first == path; });
        it != createOpenings_.end())
        opening = it->second;
    // The result says whether this reply may still show something. A create without a recorded
    // opening counts as called off, so it neither navigates nor alerts.
    const bool tell = opening && opening->finish();
    KftpState::sharedManager().setState(kStateClear, path);
    KLOG("Folder created");
    const bool latest = createdFolder && platform::store::equalsIgnoringCase(*createdFolder, path);
    // Only the latest create clears the marker. The reply of an earlier one leaves it set, so the
    // create still under way can move into its folder.
    if (latest) createdFolder.reset();
    if (!error) {
        // Into the folder this reply made, found where it is now; an earlier create's
        // reply, or one that comes once the person has gone on, moves nowhere.
        auto at = managedObjectContext ? folderIndexOf(KFS::getFile(path, *managedObjectContext)) : std::nullopt;
        if (!latest || !tell || !at) {
            KLOG("Post complete but no row to move into");
            return;
        }
        GoToFolder(ui::IndexPath{0, *at});
        return;
    }
    // Its sign-in ended (-999): nothing is said, and after a user change the rows are
    // the next account's.
    const bool cancelled = isCancelledEnd(error);
    // A create cancelled within the current account goes on, and its row and node are removed
    // below, but without an alert. For another account the store and table are left untouched. A
    // missing request is judged as session 0.
    if (cancelled && !ofCurrentAccount(request ? request->accountSession : 0)) return;
    // The folder was not made: its row and its node go, and the user stays here.
    if (managedObjectContext && file) {
        auto node = KFS::getFile(path, *managedObjectContext);
        // The row has to be looked up before removeChild, because afterwards the node is no longer
        // among the folders and its index could not be found.
        auto at = folderIndexOf(node);
        if (node) {
            // The node leaves its parent first and the store second, and both changes go into one
            // save. The table is updated after that, when the folder count has already dropped by
            // one.
            file->removeChild(node);
            managedObjectContext->deleteObject(node);
            SaveShit(*managedObjectContext);
        }
        if (at) {
            table->beginUpdates();
            table->deleteRows({ui::IndexPath{0, *at}}, ui::RowAnimation::Left);
            table->endUpdates();
        } else {
            // With no known row there is nothing to animate away, so the whole table is read again
            // to match the node.
            table->reloadData();
        }
        // If the failed folder was the only one, the list is empty again and gets back the overlay
        // that createFolder had removed.
        if (file->folderCount() == 0) showNoFolders();
    }
    if (cancelled || !tell) return;
    Dialogs::alert(platform::localized("Error"),
                   replaceAll(platform::localized("An error occurred: %@"), "%@", error->description),
                   platform::localized("Ok"), self());
}

void ChoseFolderViewController::choseClicked() {
    // Everything the report needs is copied out first, since the dismissal comes before the
    // delegate call here. The delegate thus runs with the choice already closing, and can put up
    // something of its own.
    auto delegate = folderDelegate.lock();
    const auto chosen = file ? std::optional<std::string>(file->remotePath()) : std::nullopt;
    const auto url = fileUrl;
    dismissChoice(*this);
    if (delegate) delegate->HandleFolderChoiceForUrl(url, chosen, false, std::nullopt);
}

void ChoseFolderViewController::cancelClicked() {
    // Cancel reports no folder and sets the cancel flag, then dismisses. A delegate that no longer
    // exists does not stop the dismissal.
    if (auto delegate = folderDelegate.lock())
        delegate->HandleFolderChoiceForUrl(fileUrl, std::nullopt, true, std::nullopt);
    dismissChoice(*this);
}

void ChoseFolderViewController::pop() {
    if (auto nav = navigationController()) nav->popViewController(true);
}

// ---- shared-folder picker ----

std::shared_ptr<ChoseSharedFolderViewController> ChoseSharedFolderViewController::self() {
    return std::static_pointer_cast<ChoseSharedFolderViewController>(shared_from_this());
}

std::shared_ptr<ChoseSharedFolderViewController> ChoseSharedFolderViewController::initWithUrl(
    const std::string& fileUrl, std::weak_ptr<ChoseFolderDelegate> delegate, Context context) {
    auto picker = std::make_shared<ChoseSharedFolderViewController>();
    picker->Context_ = std::move(context);
    picker->fileUrl = fileUrl;
    picker->folderDelegate = std::move(delegate);
    // The list is read from the store once, when the screen is built, and row numbers index this
    // copy. Without a context it stays empty.
    if (picker->Context_) picker->Folders = KFS::getSharedFolderList(*picker->Context_);
    std::weak_ptr<ChoseSharedFolderViewController> weak = picker;
    picker->navigationItem().setRightBarButtonItem(
        ui::BarButtonItem::withSystem(ui::BarButtonItem::System::Cancel, [weak] {
            if (auto s = weak.lock()) s->cancelClicked();
        }));
    picker->tableView()->separatorInset = ui::EdgeInsets{};
    picker->listingObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        kListingFinishedNotification, [weak](const platform::Notification& n) {
            if (auto s = weak.lock()) s->listingFinished(n);
        });
    return picker;
}

void ChoseSharedFolderViewController::viewDidLoad() {
    setNeedsStatusBarAppearanceUpdate();
}

void ChoseSharedFolderViewController::viewWillAppear(bool animated) {
    ui::TableViewController::viewWillAppear(animated);
    view()->autoresizingMask = ui::Autoresizing::FlexibleWidth | ui::Autoresizing::FlexibleHeight;
    navigationItem().backBarButtonItem =
        ui::BarButtonItem::withTitle(platform::localized("Back"), ui::BarButtonItem::Style::Plain, nullptr);
    auto nav = navigationController();
    if (nav) styleToolbar(*nav);
    auto label = std::make_shared<ui::Label>(ui::Rect(0, 11, view()->frame().width, 21));
    label->backgroundColor = ui::Color::clear();
    label->textColor = ui::Color::white();
    label->textAlignment = ui::TextAlignment::Center;
    label->setText("Choose destination folder");
    setToolbarItems({ui::BarButtonItem::flexibleSpace(), ui::BarButtonItem::withCustomView(label),
                     ui::BarButtonItem::flexibleSpace()});
    if (nav) nav->setToolbarHidden(false, false);
    std::weak_ptr<ChoseSharedFolderViewController> weak = self();
    navigationItem().setLeftBarButtonItem(backButton([weak] {
        if (auto s = weak.lock()) s->pop();
    }));
}

ui::TableViewCellPtr ChoseSharedFolderViewController::cellForRow(ui::TableView&, ui::IndexPath p) {
    auto table = tableView();
    auto cell = std::dynamic_pointer_cast<SharedFolderCellController>(table->dequeueReusableCell(kRowIdentifier));
    if (!cell) {
        // The loop runs over a copy of the recognizers because each removal changes the cell's own
        // collection. It is needed only for new cells; reused ones under this identifier have been
        // through it.
        cell = SharedFolderCellController::make(kRowIdentifier);
        // These rows offer no actions: nothing pans them open.
        for (auto& g : std::vector<ui::GestureRecognizerPtr>(cell->gestureRecognizers()))
            cell->removeGestureRecognizer(g);
        cell->panAllowed = false;
    }
    // A row outside the list clears the cell by setting a null folder, so that a reused cell does
    // not go on showing its former one.
    cell->setFolder(p.row >= 0 && p.row < static_cast<int>(Folders.size()) ? Folders[p.row] : nullptr);
    if (!cell->highlighted) cell->accessoryView.reset();
    return cell;
}

void ChoseSharedFolderViewController::didSelectRow(ui::TableView& table, ui::IndexPath p) {
    table.deselectRow(p, true);
    if (p.row < 0 || p.row >= static_cast<int>(Folders.size()) || !Folders[p.row] || !Context_) return;
    const auto path = KSharedFoldersViewController::nodePath(*Folders[p.row]);
    // A folder already in the store opens at once, and its picker requests a fresh listing itself.
    // Only an unknown folder has to be listed before there is a node to push.
    if (auto node = KFS::getFile(path, *Context_)) {
        pushPicker(node);
        return;
    }
    // The listing shows the folder's picker: an opening of this screen, whose overlay
    // goes with it, and whose late reply pushes nothing once the person has gone on.
    if (listingOpening_) listingOpening_->cancel("another folder was chosen");
    auto opening = openings()->begin(path);
    auto hud = ui::ProgressHUD::showHUDAddedTo(tableView(), true);
    opening->whenEnded([hud](const Opening&) { hud->hide(true); });
    // The opening must be stored before the request is sent, since receiveFile drops every answer
    // that finds none.
    listingOpening_ = opening;
    awaitedListing_ = requestNode(path, self());
}

void ChoseSharedFolderViewController::listingFinished(const platform::Notification& n) {
    auto answer = awaitedAnswer(n, awaitedListing_);
    if (!answer) return;
    awaitedListing_.reset();
    receiveFile(answer->first, answer->second);
}

void ChoseSharedFolderViewController::receiveFile(const File::Ptr& node, const platform::OptError& error) {
    // The answer of the folder chosen last only.
    if (!listingOpening_ || (node && !platform::store::equalsIgnoringCase(node->remotePath(), listingOpening_->row())))
        return;
    // Taking the opening out of the member first makes a second answer for the same folder stop at
    // the check above, so the picker is pushed once.
    auto opening = std::exchange(listingOpening_, nullptr);
    // finish ends the opening, which also hides its overlay, and tells whether the person is still
    // waiting. The error branch comes after it, so a failed listing does not leave the overlay
    // standing.
    if (!opening->finish()) return;
    if (error || !node) {
        KLOG("Error receiving file {}", error ? error->description : std::string("(no node)"));
        return;
    }
    pushPicker(node);
}

const std::shared_ptr<Openings>& ChoseSharedFolderViewController::openings() {
    if (!openings_) openings_ = Openings::forScreen(shared_from_this());
    return openings_;
}

void ChoseSharedFolderViewController::pushPicker(const File::Ptr& node) {
    // The new picker reports to this screen's own delegate directly, not through this screen.
    auto picker = ChoseFolderViewController::initWithUrl(fileUrl, folderDelegate, node, Context_);
    if (auto nav = navigationController()) nav->pushViewController(picker, true);
}

void ChoseSharedFolderViewController::cancelClicked() {
    if (auto delegate = folderDelegate.lock())
        delegate->HandleFolderChoiceForUrl(fileUrl, std::nullopt, true, std::nullopt);
    dismissChoice(*this);
}

void ChoseSharedFolderViewController::pop() {
    if (auto nav = navigationController()) nav->popViewController(true);
}

void ChoseSharedFolderViewController::HandleFolderChoiceForUrl(const std::string& url,
                                                               const std::optional<std::string>& folderPath,
                                                               bool didCancel,
                                                               const std::optional<platform::Value::Dict>& options) {
    if (auto delegate = folderDelegate.lock()) delegate->HandleFolderChoiceForUrl(url, folderPath, didCancel, options);
}

// ---- upload-location chooser ----

std::shared_ptr<ChoseFolderViewControllerWrapper> ChoseFolderViewControllerWrapper::initWithUrl(
    const std::string& fileUrl, std::weak_ptr<ChoseFolderDelegate> delegate, Context context) {
    auto chooser = std::make_shared<ChoseFolderViewControllerWrapper>();
    chooser->fileUrl = fileUrl;
    chooser->commonInitWithDelegate(std::move(delegate), std::move(context));
    return chooser;
}

std::shared_ptr<ChoseFolderViewControllerWrapper> ChoseFolderViewControllerWrapper::initWithData(
    platform::Bytes data, const std::string& checksum, platform::Date modified, Context context,
    std::weak_ptr<ChoseFolderDelegate> delegate) {
    auto chooser = std::make_shared<ChoseFolderViewControllerWrapper>();
    chooser->commonInitWithDelegate(std::move(delegate), std::move(context));
    // The bytes are moved into the dictionary, which avoids copying a large file. These options
    // stay with the chooser and are handed on by its HandleFolderChoiceForUrl.
    chooser->options = platform::Value::Dict{{kOpenInChecksum, platform::Value::text(checksum)},
                                             {kOpenInData, platform::Value::data(std::move(data))},
                                             {kOpenInModified, platform::Value::date(modified)}};
    return chooser;
}

void ChoseFolderViewControllerWrapper::commonInitWithDelegate(std::weak_ptr<ChoseFolderDelegate> delegate,
                                                              Context context) {
    managedObjectContext = std::move(context);
    folderDelegate = std::move(delegate);
    setTitle(platform::localized("Choose upload location"));
    tableView()->separatorInset = ui::EdgeInsets{};
    std::weak_ptr<ChoseFolderViewControllerWrapper> weak =
        std::static_pointer_cast<ChoseFolderViewControllerWrapper>(shared_from_this());
    navigationItem().setRightBarButtonItem(ui::BarButtonItem::withSystem(ui::BarButtonItem::System::Cancel, [weak] {
        if (auto s = weak.lock()) s->cancelClicked();
    }));
    // Each entry is a node of the store, so a tapped computer needs no lookup by path. Without a
    // context the section stays empty.
    if (managedObjectContext) children = KFS::getDeviceList(*managedObjectContext);
    const auto user = KAccountSettings::Username().value_or("");
    const auto account = baseUrl() + "/kfs/" + user;
    // The order matters, because didSelectRow decides by position: row 0 opens the shared-folder
    // list and so needs no path, row 1 is the sync folder and row 2 the archive. Moving or
    // inserting an entry means changing the row tests there.
    specials = {{platform::localized("Shared folders"), "list-share.png", ""},
                {platform::localized("Sync folder"), "list-sync.png", account + "/Kavlo/Sync"},
                {platform::localized("Archive"), "list-files.png", account + "/Kavlo/Archive"}};
}

void ChoseFolderViewControllerWrapper::viewWillAppear(bool animated) {
    ui::TableViewController::viewWillAppear(animated);
    // The chooser has no toolbar of its own, so it hides the one that the pickers switch on when
    // the person comes back from them.
    if (auto nav = navigationController()) nav->setToolbarHidden(true, false);
    view()->autoresizingMask = ui::Autoresizing::FlexibleWidth | ui::Autoresizing::FlexibleHeight;
    setNeedsStatusBarAppearanceUpdate();
}

ui::StatusBarStyle ChoseFolderViewControllerWrapper::preferredStatusBarStyle() {
    KLOG("preferredStatusBarStyle");
    return ui::StatusBarStyle::LightContent;
}

int ChoseFolderViewControllerWrapper::numberOfRows(ui::TableView&, int section) {
    // Section 0 holds the special folders and the other one the computers, matching the headers
    // and the row lookups below.
    return section == 0 ? static_cast<int>(specials.size()) : static_cast<int>(children.size());
}

ui::ViewPtr ChoseFolderViewControllerWrapper::viewForHeader(ui::TableView&, int section) {
    const double width = view()->frame().width;
    auto header = std::make_shared<ui::View>(ui::Rect(0, 0, width, 34));
    header->backgroundColor = KavloColor::drawerBackgroundColor();
    auto label = std::make_shared<ui::Label>(ui::Rect(10, 0, width, 34));
    label->backgroundColor = ui::Color::clear();
    label->setText(platform::localized(section == 0 ? "Special folders" : "Your computers"));
    header->addSubview(label);
    return header;
}

ui::TableViewCellPtr ChoseFolderViewControllerWrapper::cellForRow(ui::TableView&, ui::IndexPath p) {
    auto cell = ChoseCell::dequeue(tableView());
    if (p.section == 0 && p.row >= 0 && p.row < static_cast<int>(specials.size())) {
        cell->setIcon(specials[p.row].icon);
        cell->setTitle(specials[p.row].title);
    } else if (p.section == 1 && p.row >= 0 && p.row < static_cast<int>(children.size())) {
        cell->setIcon(KFS::iconNameFromFile(children[p.row].get()));
        cell->setTitle(children[p.row]->fileName());
    }
    return cell;
}

void ChoseFolderViewControllerWrapper::didSelectRow(ui::TableView& table, ui::IndexPath p) {
    table.deselectRow(p, true);
    auto nav = navigationController();
    if (!nav) return;
    // The shared folders are a list from the store rather than one node, so this row is handled
    // before any node is looked up.
    if (p.section == 0 && p.row == 0) {
        nav->pushViewController(
            ChoseSharedFolderViewController::initWithUrl(fileUrl, folderDelegate, managedObjectContext), true);
        return;
    }
    File::Ptr node;
    if (p.section == 0 && p.row < static_cast<int>(specials.size()) && managedObjectContext) {
        const auto& special = specials[p.row];
        node = KFS::getFile(special.path, *managedObjectContext);
        if (!node) {
            // Not listed yet on this device: the root is made as the sign-in makes it,
            // and the picker lists it.
            node = KFS::getOrCreateFile(special.path, *managedObjectContext);
            // Row 0 has returned by now, so this separates row 1, the sync folder, which becomes a
            // mount point, from row 2, the archive, which becomes a device.
            if (node) node->setKindOfFile(p.row == 1 ? kKindMountPoint : kKindDevice);
        }
    } else if (p.section == 1 && p.row < static_cast<int>(children.size())) {
        node = children[p.row];
    }
    // Nothing is pushed without a node, for instance when a special folder is tapped and there is
    // no store context.
    if (!node) return;
    nav->pushViewController(ChoseFolderViewController::initWithUrl(fileUrl, folderDelegate, node, managedObjectContext),
                            true);
}

void ChoseFolderViewControllerWrapper::cancelClicked() {
    if (auto delegate = folderDelegate.lock())
        delegate->HandleFolderChoiceForUrl(fileUrl, std::nullopt, true, std::nullopt);
    dismissChoice(*this);
}

void ChoseFolderViewControllerWrapper::HandleFolderChoiceForUrl(const std::string& url,
                                                                const std::optional<std::string>& folderPath,
                                                                bool didCancel,
                                                                const std::optional<platform::Value::Dict>&) {
    // The options passed in are ignored and the chooser's own are sent instead. They are present
    // only in a chooser built by initWithData.
    if (auto delegate = folderDelegate.lock()) delegate->HandleFolderChoiceForUrl(url, folderPath, didCancel, options);
    dismissChoice(*this);
}

void ChoseFolderViewControllerWrapper::fastForwardToLocation(const std::string& path) {
    if (!managedObjectContext) return;
    auto node = KFS::getFile(path, *managedObjectContext);
    if (!node) {
        KLOG("Cannot fast forward to {}... no such folder", path);
        return;
    }
    const auto prefix = baseUrl() + "/kfs/" + KAccountSettings::Username().value_or("");
    auto relative = node->remotePath();
    // An address below the account loses its prefix: with the prefix R/kfs/u, the node
    // R/kfs/u/Docs becomes /Docs. An address that does not begin with the prefix is logged whole.
    if (relative.compare(0, prefix.size(), prefix) == 0) relative = relative.substr(prefix.size());
    KLOG("Got relative path for \n\t{}\n\t{}", path, relative);
}

}  // namespace kavlo
