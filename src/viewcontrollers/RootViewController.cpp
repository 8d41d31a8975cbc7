/*
 * Runs the table screens that show a folder, a search result, the Trash or recent changes. The
 * rows drawn are the children of Root: getUpdate asks for a listing through requestListing, and
 * its result arrives as a reply in takeReply, as a notification in listingFinished, or both, after
 * which the table is reloaded from Root. Other notifications either redraw the rows or clear
 * Root's last-updated time, which makes viewWillAppear ask again. Actions that wait for a reply
 * put up an overlay; overlays_ holds those still up, and the list stays frozen and the device
 * awake until the last is released. Blocks hold the screen weakly, so a late reply to a screen
 * that went does nothing.
 */
#include "viewcontrollers/RootViewController.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "client/Dialogs.h"
#include "client/KAccountSettings.h"
#include "client/KAnalytics.h"
#include "client/KFileSharer.h"
#include "client/KavloUtil.h"
#include "client/KftpState.h"
#include "client/Whitelabel.h"
#include "files/FileText.h"
#include "files/KFS.h"
#include "files/KFileDownloader.h"
#include "files/UploadRows.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/store/Fold.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Window.h"
#include "upload/Uploader.h"
#include "viewcontrollers/HeaderButton.h"

namespace kavlo {

namespace {

// Every list screen made, for the question whether one on display waits for a listing.
std::vector<std::weak_ptr<RootViewController>>& allListScreens() {
    // The entries are weak, so this list keeps no screen alive. Entries of screens that went stay
    // here until listingAwaitedOnDisplay sweeps them out.
    static std::vector<std::weak_ptr<RootViewController>> screens;
    return screens;
}

const ui::Color kLightGray = platform::Color::rgb(170, 170, 170);
// The age above which viewWillAppear asks for a new listing. The comparison is strict: a listing
// exactly 3600 seconds old still counts as fresh, one second more does not.
constexpr auto kStaleAfter = std::chrono::seconds(3600);

// Whether the folder shows a row other than this device's uploads waiting there: those
// rows are made before any listing, so they tell nothing of what the service holds.
bool holdsListedRows(File& folder) {
    const auto rows = folder.count();
    const auto engine = Uploader::engine();
    if (rows == 0) return false;
    // Settles most cases without looking at a row: more rows than the engine has uploads cannot
    // all be uploads. With 5 rows and 3 uploads the answer is true here; with 2 rows and 3 uploads
    // the loop below has to decide.
    if (!engine || rows > engine->Uploads.size()) return true;
    // One row is enough for a yes: either it is not an upload row of this device, or KftpState
    // calls its path idle, so no upload is waiting behind it.
    for (const auto& row : folder.visibleChildren())
        if (!isOwnUploadRow(*row, row->remotePath()) || KftpState::sharedManager().isIdle(row->remotePath()))
            return true;
    return false;
}

std::string fill(const std::string& format, const std::string& value) {
    return fillSlots(format, {value});
}

std::size_t components(const std::string& path) {
    // Counts slashes, not names: "/kfs/u/A" gives 3 and "/kfs/u/A/B" gives 4. The number is useful
    // for comparing the depth of two paths of the same form, as sharedFolderPathChanged does.
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

std::string trashPath() {
    // Built anew at each call, so it follows a change of account. Without a user name that segment
    // is empty, which is why loadTrash checks the name before it uses the path.
    return fmt::format("{}/kfs/{}/Kavlo/Trash", platform::Config::value("FileSystemBaseUrl"),
                       KAccountSettings::Username().value_or(""));
}

}  // namespace

std::shared_ptr<RootViewController> RootViewController::self() {
    // Needs a shared_ptr that already owns the screen, so it cannot be used in a constructor. The
    // factories therefore call make_shared first and do the rest of the setup in commonSetup.
    return std::static_pointer_cast<RootViewController>(shared_from_this());
}

// ---- construction ----

void RootViewController::commonSetup(bool isSearch) {
    // The factories set managedObjectContext before they call this, because the search bar takes
    // the context as it stands here. A context set later would not reach the search bar through
    // this code.
    allListScreens().push_back(self());
    positionIsDirty = false;
    isSearchResult = isSearch;
    isSyncFolder_ = isChildOfKavlocloudFolder_ = false;
    FFSSCROLL = true;
    auto table = std::make_shared<KTableView>();
    if (KavloUtil::isIpad()) table->separatorStyle = ui::SeparatorStyle::None;
    setTableView(table);
    table->separatorInset = ui::EdgeInsets{};
    auto hairline = std::make_shared<ui::View>(ui::Rect(0, 0, 0.5, table->frame().height));
    hairline->backgroundColor = kLightGray;
    table->addSubview(hairline);
    std::weak_ptr<RootViewController> weak = self();
    // One recognizer serves all progress overlays; showProgressHUDWithProgress moves it from the
    // earlier overlay to the new one. The weak capture matters because the screen owns the
    // recognizer, and a strong one would keep both alive.
    HUDTapGesture = ui::GestureRecognizer::tap([weak](ui::GestureRecognizer&) {
        if (auto s = weak.lock()) s->downloadCancelled();
    });
    if (!isSearch) {
        searchBar = SearchBar::make(ui::Rect(0, 0, view()->frame().width, 48), weak, weak, managedObjectContext);
        searchBar->openings = openings();
        table->setTableHeaderView(searchBar);
    }
    // Screens of all types subscribe to these. The first two handlers decide for themselves, by
    // view type and path, whether the news concerns the folder shown.
    observe(kListingFinishedNotification, &RootViewController::listingFinished);
    observe(kFolderRowsChangedNotification, &RootViewController::folderRowsChanged);
    observe(ui::kPhotoLoadingDidEndNotification, &RootViewController::imagesUpdated);
}

void RootViewController::setLeftButton(const std::string& image, std::function<void()> action) {
    auto header = HeaderButton::make(image, std::move(action), image == "header-back" ? "back" : "menu");
    leftHeaderButton = header.button;
    navigationItem().setLeftBarButtonItem(header.item);
}

void RootViewController::observe(const char* name, void (RootViewController::*handler)(const platform::Notification&)) {
    std::weak_ptr<RootViewController> weak = self();
    // The registration's token is kept in observers_. The block locks the screen before it calls
    // the handler, so the registration does not keep the screen alive.
    observers_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        name, [weak, handler](const platform::Notification& n) {
            if (auto s = weak.lock()) ((*s).*handler)(n);
        }));
}

namespace {

// A folder screen's title: its name, or the menu's for Archive and Sync.
std::string titleOf(const File::Ptr& file) {
    // No file gives an empty title, as on a screen made before any sign-in; resetWithFile has
    // dressFor set the real one later. The menu names come before the file's own name, so an
    // archive is titled "Archive" whatever its folder is called.
    if (!file) return {};
    if (file->isArchive()) return platform::localized("Archive");
    if (file->isSyncFolder()) return platform::localized("Sync folder");
    return file->fileName();
}

}  // namespace

std::shared_ptr<RootViewController> RootViewController::initWithFile(const File::Ptr& file, Context withObjectContext,
                                                                     bool isSearch) {
    auto screen = std::make_shared<RootViewController>();
    screen->Root = file;
    // A folder that is not deleted at this point counts as drawn live, so a later listing that
    // finds it deleted leads to folderTrashed. One opened from the Trash leaves liveDrawn_ empty
    // and raises no such notice.
    if (file && !file->deleted()) screen->liveDrawn_ = file->remotePath();
    screen->managedObjectContext = std::move(withObjectContext);
    screen->commonSetup(isSearch);
    screen->dressFor(file, isSearch);
    screen->observe(kSingleSharedFolderChangedNotification, &RootViewController::sharedFolderPathChanged);
    screen->observe(kTrashPoppedNotification, &RootViewController::TrashPopped);
    return screen;
}

void RootViewController::dressFor(const File::Ptr& file, bool isSearch) {
    setTitle(titleOf(file));
    std::weak_ptr<RootViewController> weak = self();
    auto pop = [weak] {
        if (auto s = weak.lock()) s->pop();
    };
    auto reveal = [weak] {
        if (auto s = weak.lock()) s->revealSidebar();
    };
    // With no file this is false, so a screen made before sign-in gets a back button and a plus
    // button at first. When resetWithFile later dresses it for the account root, it gets the menu
    // button, and the last branch below takes the plus away.
    const bool accountRoot = file && file->kindOfFile() == kKindAccountRoot;
    if (isSearch)
        setLeftButton("header-back", pop);
    else if (file && (accountRoot || file->isSyncFolder() || file->isArchive()))
        setLeftButton("header-menu", reveal);
    else
        setLeftButton("header-back", pop);
    if (!isSearch && !accountRoot) {
        auto plus = HeaderButton::make(
            "header-add",
            [weak] {
                if (auto s = weak.lock()) s->addFileOrFolder();
            },
            "add");
        plussButtonView = plus.holder;
        rightHeaderButton = plus.button;
        navigationItem().setRightBarButtonItem(plus.item);
    } else if (rightHeaderButton) {
        // Cleared along with the bar item, because confirmPlussView and searchIsActive put
        // plussButtonView back into the bar for as long as it is set.
        plussButtonView = nullptr;
        rightHeaderButton = nullptr;
        navigationItem().setRightBarButtonItem(nullptr);
    }
}

std::shared_ptr<RootViewController> RootViewController::initWithViewType(RootViewType type, Context withObjectContext) {
    auto screen = std::make_shared<RootViewController>();
    screen->setTitle(platform::localized(type == RootViewTypeRecentChanges ? "Recent changes" : "Trash"));
    screen->managedObjectContext = std::move(withObjectContext);
    screen->commonSetup(false);
    screen->CanHaveMore = type == RootViewTypeRecentChanges || type == RootViewTypeTrash;
    // There is no row until takeReply puts the listed node here. Meanwhile numberOfRows answers 0,
    // and viewWillAppear takes its last branch, which asks for the first listing.
    screen->Root = nullptr;
    screen->viewType = type;
    std::weak_ptr<RootViewController> weak = screen;
    screen->setLeftButton("header-menu", [weak] {
        if (auto s = weak.lock()) s->revealSidebar();
    });
    if (type == RootViewTypeTrash) {
        screen->observe(kTrashPoppedNotification, &RootViewController::TrashPopped);
        screen->observe(kDeletedFileNotification, &RootViewController::fileDeleted);
    }
    return screen;
}

void RootViewController::resetWithFile(const File::Ptr& file, std::int32_t kind) {
    // What the screen waited for belongs to the folder it showed.
    if (openings_) openings_->cancelAll("the screen is set to another folder");
    // This and the cancelling above also happen when `file` is null. In that case the stack goes
    // back to its root but the screen keeps the Root it had.
    if (auto nav = navigationController()) nav->popToRootViewController(false);
    if (!file) return;
    file->setKindOfFile(kind);
    // A screen made before any sign-in had no row: its title and buttons come with it.
    const bool dressed = Root != nullptr;
    // `dressed` is read before this line, since afterwards Root is set in either case and the
    // screen would not get its title and buttons.
    Root = file;
    if (!dressed) dressFor(file, isSearchResult);
    tableView()->reloadData();
}

void RootViewController::loadTrash() {
    auto user = KAccountSettings::Username().value_or("");
    if (user.empty()) return;
    const auto path = trashPath();
    if (!managedObjectContext) {
        // No main store (it could not be opened): nothing to list into.
        loadingListView()->setUnableToLoad();
        return;
    }
    auto node = KFS::getOrCreateFile(path, *managedObjectContext);
    if (!node) return;
    // A name already stored on the node is kept; the localized one is filled in for a node that
    // has none, such as one just created.
    if (node->fileName().empty()) node->setFileName(platform::localized("Trash"));
    setTitle(platform::localized("Trash"));
    ChildChecksum = node->ChildChecksum();
    // Asks for the first page, 25 rows by ascending name. didSelectRow asks for the later pages
    // with the same path, size and order plus "first", so a change here has to be made there too,
    // or the pages would overlap or leave gaps. The reply, not the node above, becomes Root.
    requestListing(path, KftpParams{{"web", "true"}, {"max", "25"}, {"sort", "name"}, {"asc", "true"}});
}

void RootViewController::clear() {
    // With no Root, numberOfRows answers 0 and the reload empties the table. The next
    // resetWithFile then finds the screen undressed and gives it title and buttons again.
    Root = nullptr;
    tableView()->reloadData();
}

bool RootViewController::CanLoadMore() const {
    if (!CanHaveMore) return false;
    // Answers yes as long as no total is stored. That alone adds no row to the table, because
    // numberOfRows compares with the total once more.
    if (!Root || Root->metaMax() == 0) return true;
    return Root->metaMax() > static_cast<std::int64_t>(Root->count());
}

std::optional<std::string> RootViewController::Path() const {
    if (!Root) return std::nullopt;
    return Root->remotePath();
}

std::shared_ptr<LoadingListView> RootViewController::loadingListView() {
    // Made at the first call, at the size the table has then, and reused afterwards.
    // showLoadingMessage puts it back into the table if it was taken out.
    if (!loadingListView_) {
        auto table = tableView();
        loadingListView_ = LoadingListView::make(ui::Rect(0, 0, table->frame().width, table->frame().height));
        table->addSubview(loadingListView_);
    }
    return loadingListView_;
}

// ---- search hosting ----

void RootViewController::searchIsActive(bool active) {
    auto table = std::static_pointer_cast<KTableView>(tableView());
    if (active) {
        // shadowView doubles as the mark that a search is active. Without this test a second start
        // would save "Search ..." as the title to return to; the matching test in the other branch
        // lets HideSearch be called when no search is going on.
        if (shadowView) return;
        auto f = view()->frame();
        // The 48 is the height commonSetup gives the search bar: the shade begins right under it
        // and covers the rest, so in a view 568 high it is 520 high. The two numbers have to
        // change together.
        shadowView = std::make_shared<AlphaView>(ui::Rect(0, 48, f.width, f.height - 48));
        table->addSubview(shadowView);
        table->bringSubviewToFront(shadowView);
        table->active = true;
        navigationItem().rightBarButtonItems.clear();
        savedTitle = title();
        setTitle(fill(platform::localized("Search %@"), Whitelabel::ShortName()));
        table->showsVerticalScrollIndicator = false;
    } else {
        if (!shadowView) return;
        shadowView->removeFromSuperview();
        shadowView.reset();
        table->active = false;
        if (plussButtonView)
            navigationItem().setRightBarButtonItem(ui::BarButtonItem::withCustomView(plussButtonView));
        else
            navigationItem().rightBarButtonItems.clear();
        setTitle(savedTitle);
        table->showsVerticalScrollIndicator = true;
    }
}

void RootViewController::HideSearch() {
    searchIsActive(false);
    if (searchBar) {
        searchBar->searchBar->showsCancelButton = false;
        searchBar->searchBar->resignFirstResponder();
    }
}

void RootViewController::searchCompleted(const std::string& query, const File::Ptr& withResult) {
    HideSearch();
    if (withResult && withResult->count() > 0) {
        // Set before the results screen is made, because that screen takes its title from the
        // file's name in titleOf.
        withResult->setFileName(fill(platform::localized("Search result: %@"), query));
        if (managedObjectContext) SaveShit(*managedObjectContext);
        auto results = initWithFile(withResult, managedObjectContext, true);
        if (auto nav = navigationController()) nav->pushViewController(results, true);
    } else {
        ui::AlertView::show(platform::localized("Search Complete"), platform::localized("No files found"),
                            std::string("Ok"), {}, nullptr);
        if (managedObjectContext) SaveShit(*managedObjectContext);
    }
}

// ---- table ----

int RootViewController::numberOfRows(ui::TableView&, int) {
    if (!Root) return 0;
    const auto n = static_cast<std::int64_t>(Root->count());
    // Adds the "Load more..." row when the total is above what is here: 25 rows of 60 give 26
    // table rows, 60 of 60 give 60. With a total of 0 CanLoadMore says yes, but 25 < 0 fails, so
    // no row is added.
    const bool loadMore = CanLoadMore() && n < static_cast<std::int32_t>(Root->metaMax());
    return static_cast<int>(n + (loadMore ? 1 : 0));
}

File::Ptr RootViewController::fileAtRow(int row) {
    if (!Root || row < 0) return nullptr;
    // Recent changes are ordered by update time, other types by the folder's own order.
    // create_index makes the same choice for the way back; if the two differed, a file's index
    // would point at another file's row.
    return viewType == RootViewTypeRecentChanges ? Root->getFromIndexLastUpdated(static_cast<std::uint64_t>(row))
                                                 : Root->getFromIndex(static_cast<std::uint64_t>(row));
}

std::optional<ui::IndexPath> RootViewController::create_index(const File& file) {
    if (!Root) return std::nullopt;
    auto i = viewType == RootViewTypeRecentChanges ? Root->indexOfLastUpdated(file) : Root->indexOf(file);
    // A file that is not among Root's children has no row, so callers have to be ready for no
    // index.
    if (i == File::kNotFound || i < 0) return std::nullopt;
    return ui::IndexPath{0, static_cast<int>(i)};
}

ui::TableViewCellPtr RootViewController::cellForRow(ui::TableView&, ui::IndexPath p) {
    auto table = tableView();
    // The load-more row comes right after the last child: with 25 children, rows 0 to 24 are files
    // and row 25 is the extra one. didSelectRow uses the same test, and the two must agree, or a
    // tap on that row would be taken for a file.
    if (Root && p.row == static_cast<int>(Root->count()) && CanLoadMore())
        return LoadMoreCell::addToTableView(table, self());
    auto cell = FileCell::addToTableView(table, fileAtRow(p.row), self(), isChildOfKavlocloudFolder_);
    cell->actionDelegate = self();
    return cell;
}

ui::ViewPtr RootViewController::viewForFooter(ui::TableView& table, int) {
    auto line = std::make_shared<ui::View>(ui::Rect(0, -0.5, table.frame().width, 0.5));
    line->backgroundColor = KavloColor::drawerBackgroundColor();
    return line;
}

std::optional<ui::IndexPath> RootViewController::willSelectRow(ui::TableView& table, ui::IndexPath p) {
    auto cell = table.cellForRow(p);
    if (auto more = std::dynamic_pointer_cast<LoadMoreCell>(cell)) {
        // A page is already on its way. Refusing the selection keeps didSelectRow from asking for
        // the same page twice.
        if (more->Active()) {
            KSYSLOG("Already loading more..");
            return std::nullopt;
        }
        return p;
    }
    if (auto row = std::dynamic_pointer_cast<FileCell>(cell); row && row->revealed()) return std::nullopt;
    return p;
}

void RootViewController::didSelectRow(ui::TableView& table, ui::IndexPath p) {
    table.deselectRow(p, false);
    if (Root && p.row == static_cast<int>(Root->count()) && CanLoadMore()) {
        // Marked before the request goes out, so that willSelectRow turns away further taps.
        // takeReply clears the mark again when the page fails.
        if (auto more = std::dynamic_pointer_cast<LoadMoreCell>(table.cellForRow(p))) more->setActive(true);
        // "first" is the number of rows already here, so with 25 loaded the next page starts at
        // offset 25.
        requestListing(trashPath(), KftpParams{{"first", std::to_string(Root->count())},
                                               {"web", "true"},
                                               {"max", "25"},
                                               {"sort", "name"},
                                               {"asc", "true"}});
        return;
    }
    openRow(fileAtRow(p.row));
}

bool RootViewController::isPortrait() {
    auto o = interfaceOrientation();
    // Any orientation other than the two landscape ones counts as portrait, an unknown one
    // included.
    return o != ui::Orientation::LandscapeLeft && o != ui::Orientation::LandscapeRight;
}

// ---- listing ----

void RootViewController::requestListing(const std::string& path, const std::optional<KftpParams>& params) {
    auto& client = KFTP::instance();
    // A listing of the folder already on its way was asked before this one was wanted: what
    // it brings may lack what another device put there since. The screen draws it when it
    // ends and then asks its own.
    if (client.isListing(path)) {
        // One wait is remembered per screen: a later call that also has to wait replaces the path
        // and parameters of the earlier. listingFinished picks them up when a listing of that path
        // ends.
        awaitedListing_ = path;
        awaitedParams_ = params;
        return;
    }
    client.GETPath(path, params, self());
}

void RootViewController::listingFinished(const platform::Notification& n) {
    auto it = n.userInfo.find("path");
    if (it == n.userInfo.end() || !it->second) return;
    const std::string path = it->second->textValue();
    auto saved = n.userInfo.find("saved");
    // A notification without "saved" counts as a failed listing: the rows are not redrawn from it,
    // though a wait for its path still ends.
    const bool ok = saved != n.userInfo.end() && saved->second && saved->second->boolValue();
    auto node = std::const_pointer_cast<File>(std::static_pointer_cast<const File>(n.object));
    // Worked out before Root may be replaced below. Trash, recent-changes and search screens are
    // left out, since their rows are not a plain folder's listing.
    const bool shown = viewType == RootViewTypeFolder && !isSearchResult && Root && Root->remotePath() == path;
    auto status = n.userInfo.find("status");
    if (shown && status != n.userInfo.end() && status->second && status->second->intValue() == 404) folderGone();
    if (shown && ok && !Root->deleted()) {
        // The folder was found in place, so an earlier notice is forgotten: if it disappears
        // again, the person is told again.
        goneSaid_.reset();
        liveDrawn_ = path;
    }
    // The listing the screen waited for: drawn below like any other, and its own asked now.
    if (awaitedListing_ && path == *awaitedListing_) {
        // Emptied before the new request, because requestListing may store a fresh wait in the
        // same fields when yet another listing of the path is under way; emptying them afterwards
        // would lose it. `path` is a copy, so the reset does not touch it. This runs after a
        // failed listing too.
        awaitedListing_.reset();
        requestListing(path, std::exchange(awaitedParams_, std::nullopt));
    }
    // A listing of the folder this screen shows, asked by anyone (another screen, a new
    // upload's naming, the chooser): its rows are what the screen draws, so it draws them
    // again now, on display or not, rather than keep what it drew before.
    if (!ok || viewType != RootViewTypeFolder || isSearchResult || !Root || Root->remotePath() != path ||
        !isViewLoaded())
        return;
    // The node that came with the notification takes Root's place when it has the same path, so
    // that the counts and rows read below are those of this listing.
    if (node && node->remotePath() == path) Root = node;
    // Called as a pair to settle the overlay at once: the first puts it back into the table if it
    // had been taken out, the second hides it when there are rows or shows the empty state when
    // there are none.
    showLoadingMessage();
    hideLoadingMessage();
    showListedRows();
    confirmPlussView();
    // The folder drawn live lies in the Trash now (deleted on another device): its rows stay
    // in sight, the uploads waiting in it among them, and the person is told once.
    if (Root->deleted() && liveDrawn_ == path) folderTrashed();
}

void RootViewController::folderTrashed() {
    // Reset first, so that neither a second listing nor the reply to the same request comes back
    // here. A screen that is not on display at this moment stays silent, and this path opens again
    // after a listing finds the folder in place.
    liveDrawn_.reset();
    KLOG("{} lies in the Trash now: its rows stay in sight", Root->remotePath());
    // goneSaid_ is shared with folderGone, so a folder first found in the Trash and then missing
    // altogether brings one alert, not two.
    if (goneSaid_ == Root->remotePath() || !isDisplayed()) return;
    goneSaid_ = Root->remotePath();
    Dialogs::alert(Root->fileName(), platform::localized("The folder has been deleted"), platform::localized("Ok"),
                   self());
}

void RootViewController::showListedRows() {
    auto table = tableView();
    // The reload comes first because the content height used below has to be that of the new rows.
    table->reloadData();
    // A listing may hold fewer rows than were shown (a fresh first page of the Trash after
    // its later pages were loaded): a list scrolled past its new end would show no row,
    // no "Load more..." and no empty state, and stay so, so it comes back to its end.
    const double end = std::max(0.0, table->contentHeight() - table->frame().height);
    // With content 1100 high in a frame of 600, the last valid offset is 500; a list left at 2000
    // comes back to 500. Content shorter than the frame gives an end of 0, so the list returns to
    // its top.
    if (table->contentOffset().y > end) table->setContentOffset(ui::Point{table->contentOffset().x, end});
}

void RootViewController::folderRowsChanged(const platform::Notification& n) {
    // An upload's row went into or out of the folder this screen shows (or was renamed):
    // the table's row count is the folder's children's again, on display or not.
    auto it = n.userInfo.find("path");
    // The path is compared in any letter case here, while listingFinished wants an exact match.
    // Nothing is asked of the service: the row change is already in Root's children, and the table
    // just has to follow.
    if (it == n.userInfo.end() || !it->second || !Root || !isViewLoaded() || isSearchResult ||
        viewType != RootViewTypeFolder ||
        !platform::store::equalsIgnoringCase(Root->remotePath(), it->second->textValue()))
        return;
    // The empty folder's message goes with its first row, and comes back with none left
    // (unless a listing is still on its way).
    if (Root->count() > 0) {
        loadingListView()->Hide();
    } else if (!KFTP::instance().isListing(Root->remotePath())) {
        showLoadingMessage();
        hideLoadingMessage();
    }
    showListedRows();
    confirmPlussView();
}

void RootViewController::folderGone() {
    KLOG("{} is not on the service any more: its rows go", Root->remotePath());
    // A child that KftpState does not call idle keeps its row, so work still under way for it
    // stays in sight although the folder is gone.
    for (const auto& child : Root->get(File::kChildren))
        if (KftpState::sharedManager().isIdle(child->remotePath())) Root->remove(File::kChildren, child);
    if (managedObjectContext) SaveShit(*managedObjectContext);
    if (isViewLoaded()) showListedRows();
    // goneSaid_ is set below once the alert is due. A screen that is not on display leaves it
    // unset, so another 404 while it is on display can still tell the person.
    if (goneSaid_ == Root->remotePath() || !isDisplayed()) return;
    goneSaid_ = Root->remotePath();
    Dialogs::alert(Root->fileName(), platform::localized("The folder has been deleted"), platform::localized("Ok"),
                   self());
}

bool RootViewController::listingAwaitedOnDisplay() {
    auto& screens = allListScreens();
    // Sweeps out screens that went, so the list does not grow with each folder opened. The loop
    // then stops at the first screen in reach whose path is being listed; screens with no Root or
    // an empty path, such as a Trash screen before its first reply, are passed over.
    std::erase_if(screens, [](const auto& w) { return w.expired(); });
    for (const auto& weak : screens) {
        auto s = weak.lock();
        if (!s || !s->Root || s->Root->remotePath().empty() ||
            !ui::isInReach(static_cast<const ui::ViewController*>(s.get())))
            continue;
        if (KFTP::instance().isListing(s->Root->remotePath())) return true;
    }
    return false;
}

void RootViewController::getUpdate() {
    KLOG("{} Getting update : {}", "getUpdate", Path().value_or(""));
    // Such a screen may have no Root yet and so no path to ask for; loadTrash works the path out
    // by itself.
    if (viewType != RootViewTypeFolder) {
        loadTrash();
        return;
    }
    if (!Root) return;
    // The loading message is for an empty list. Rows already there stay visible while the new
    // listing is on its way.
    if (Root->count() == 0) showLoadingMessage();
    requestListing(Root->remotePath(), std::nullopt);
}

void RootViewController::receiveFile(const File::Ptr& file, const platform::OptError& error) {
    // A reply to the screen's own request, which is why a refused login is reported from here.
    takeReply(file, error, true);
}

void RootViewController::takeReply(const File::Ptr& file, const platform::OptError& error, bool ownRequest) {
    // Only a listing of what the screen shows now: a reply for the path it showed before
    // (another account's, say, still under way when the screen was pointed elsewhere)
    // is not taken.
    if (file && !error) {
        // A folder screen without a Root has no path to compare, so it takes any node. The other
        // types compare with the Trash path of the account signed in now, which turns away a late
        // reply for an earlier account.
        const auto shown = viewType == RootViewTypeFolder ? Path() : std::optional<std::string>(trashPath());
        if (shown && file->remotePath() != *shown) {
            KLOG("{} reply for {} dropped; the screen shows {}", "receiveFile", file->remotePath(), *shown);
            return;
        }
    }
    auto control = refreshControl();
    if (file && !error) {
        // Replaced before anything else, since the refresh label, the choice between hidden and
        // empty overlay, and the row count are all read from Root below.
        Root = file;
        if (control && control->isRefreshing()) endRefresh();
        showLoadingMessage();
        hideLoadingMessage();
        if (managedObjectContext) SaveShit(*managedObjectContext);
        showListedRows();
        confirmPlussView();
        // The same test as at the end of listingFinished. Whichever runs first empties liveDrawn_,
        // so the other finds no match and stays quiet.
        if (viewType == RootViewTypeFolder && !isSearchResult && Root->deleted() && liveDrawn_ == Root->remotePath())
            folderTrashed();
        return;
    }
    KLOG("{} {} -- {}", "receiveFile", Path().value_or(""), error ? error->description : std::string("no node"));
    if (control && control->isRefreshing()) endRefresh();
    // The failure message covers an empty list. When rows from an earlier listing are there, they
    // stay in use and the failure is just logged.
    if (!Root || Root->count(File::kChildren) == 0) loadingListView()->setUnableToLoad();
    // A page that failed leaves the load-more row ready for another tap.
    for (auto& cell : tableView()->visibleCells())
        if (auto more = std::dynamic_pointer_cast<LoadMoreCell>(cell)) more->setActive(false);
    // The receiver of the failed request reports the refused login; a screen that only
    // waited for it does not post it a second time.
    if (ownRequest && error && error->domain == platform::Error::kURLDomain && error->code == 401)
        platform::NotificationCenter::defaultCenter().post(kLogOutUserNotification);
}

// ---- pull to refresh ----

void RootViewController::addRefreshControl() {
    // Called at each appearance of a screen that is no search result, but the control is made
    // once. confirmPlussView below runs each time and clears a spinner still standing in the
    // navigation bar.
    if (!refreshControl()) {
        std::weak_ptr<RootViewController> weak = self();
        TableViewUtil::SetupRefreshControlForTableView(
            *this,
            [weak] {
                if (auto s = weak.lock()) s->doRefresh();
            },
            Root ? std::optional<std::string>(Root->getLastUpdatedString()) : std::nullopt);
    }
    confirmPlussView();
}

void RootViewController::doRefresh() {
    // Begun before the request, so the listing has time to finish if the app goes to the
    // background. takeReply calls endRefresh, which gives the task back, while the control is
    // refreshing; hence beginRefreshing below even if no pull started this.
    beginBackgroundUpdateTask();
    NavigationBarUtil::addSpinnerToNavigationItem(navigationItem());
    getUpdate();
    if (auto control = refreshControl()) control->beginRefreshing();
}

void RootViewController::beginBackgroundUpdateTask() {
    // One task at a time: beginning a second would overwrite the identifier of the first, which
    // could then not be ended.
    if (backgroundUpdateTask != platform::Application::kInvalidBackgroundTask) return;
    std::weak_ptr<RootViewController> weak = self();
    backgroundUpdateTask = platform::Application::shared().beginBackgroundTask([weak] {
        if (auto s = weak.lock()) s->endBackgroundUpdateTask();
    });
}

void RootViewController::endBackgroundUpdateTask() {
    // The task may be ended by endRefresh or by the block given to beginBackgroundTask. The
    // identifier is made invalid after the first of them, so the second does nothing.
    if (backgroundUpdateTask == platform::Application::kInvalidBackgroundTask) return;
    platform::Application::shared().endBackgroundTask(backgroundUpdateTask);
    backgroundUpdateTask = platform::Application::kInvalidBackgroundTask;
}

void RootViewController::endRefresh() {
    // Done whether or not there is a refresh control, so the background task is not kept past the
    // refresh. The label and endRefreshing concern a control that is still refreshing.
    endBackgroundUpdateTask();
    auto control = refreshControl();
    if (control && Root && control->isRefreshing())
        control->attributedTitle = ui::AttributedString{Root->getFormattedLastUpdated(), {}};
    if (control && control->isRefreshing()) control->endRefreshing();
    confirmPlussView();
}

void RootViewController::confirmPlussView() {
    // The spinner goes first and the plus button is set afterwards, so removing the one cannot
    // take the other along. Screens without plussButtonView, such as search results and the Trash,
    // just lose the spinner.
    NavigationBarUtil::removeSpinnerFromNavigationItem(navigationItem());
    if (plussButtonView) navigationItem().setRightBarButtonItem(ui::BarButtonItem::withCustomView(plussButtonView));
}

void RootViewController::showLoadingMessage() {
    auto overlay = loadingListView();
    // An overlay that Hide took out of the table goes back in, so its states are seen.
    if (!overlay->superview()) tableView()->addSubview(overlay);
    overlay->startReloading();
    NavigationBarUtil::addSpinnerToNavigationItem(navigationItem());
}

void RootViewController::hideLoadingMessage() {
    NavigationBarUtil::removeSpinnerFromNavigationItem(navigationItem());
    // Reads the count as it is now, so Root must hold its new children before this is called;
    // otherwise a folder that has just got rows would show the empty state.
    if (Root && Root->count() > 0)
        loadingListView()->Hide();
    else
        loadingListView()->setEmpty(true);
}

// ---- appearance ----

void RootViewController::viewWillAppear(bool animated) {
    ui::TableViewController::viewWillAppear(animated);
    if (auto control = refreshControl(); control && control->isRefreshing()) {
        KSYSLOG("{} refreshing", Path().value_or(""));
        endRefresh();
    }
    // While imagepicking is set, the rest is skipped: the screen asks for no listing and reports
    // no screen name.
    if (imagepicking) return;
    if (auto nav = kavloNavController()) {
        std::weak_ptr<RootViewController> weak = self();
        nav->setSnapBlock([weak] {
            auto s = weak.lock();
            if (s && s->Root && s->Root->count() > 0)
                s->tableView()->scrollToRow(ui::IndexPath{0, 0}, ui::ScrollPosition::None, true);
        });
    }
    if (!isSearchResult) {
        addRefreshControl();
        if (Root && Root->lastupdated()) {
            auto control = refreshControl();
            control->attributedTitle = ui::AttributedString{Root->getFormattedLastUpdated(), {}};
            control->endRefreshing();
        }
    }
    view()->autoresizingMask = ui::Autoresizing::FlexibleWidth | ui::Autoresizing::FlexibleHeight;
    setNeedsStatusBarAppearanceUpdate();
    if (Root && !Root->remotePath().empty()) {
        if (!isSearchResult) {
            // This device's waiting uploads never stand in for the folder's listing (while
            // signed in: a listing asked signed out is refused, and its 401 would end the
            // next sign-in as it begins).
            auto updated = Root->lastupdated();
            // Any one of these is enough: no time stored (TrashPopped and fileDeleted clear it for
            // that purpose), a listing over an hour old, no rows, or, while signed in, nothing but
            // waiting uploads. A folder listed 50 minutes ago with one listed row is left alone;
            // after 61 minutes it is asked again.
            const bool stale = !updated || platform::clock().now() - *updated > kStaleAfter || Root->count() == 0 ||
                               (!KAccountSettings::loggedOut() && !holdsListedRows(*Root));
            if (stale) getUpdate();
            if (auto pending = RefreshSharedStateOnAppear.lock()) {
                // Emptied before the call, so the refresh happens at one appearance and not at
                // those that follow.
                RefreshSharedStateOnAppear.reset();
                refreshFile(pending);
            }
        }
        // The tests run from general to specific and a later match replaces an earlier one: a
        // Trash screen is reported as Trash even if its path contains "archive".
        std::string name = ScreenName::Backups;
        if (platform::store::containsIgnoringCase(Root->remotePath(), "archive")) name = ScreenName::Archive;
        if (isSyncFolder_ || isChildOfKavlocloudFolder_) name = ScreenName::SyncedFiles;
        if (viewType == RootViewTypeTrash) name = ScreenName::Trash;
        if (viewType == RootViewTypeRecentChanges) name = ScreenName::RecentChanges;
        KAnalytics::registerScreenWithName(name);
    } else if (viewType == RootViewTypeRecentChanges || viewType == RootViewTypeTrash) {
        getUpdate();
    }
}

void RootViewController::viewDidAppear(bool animated) {
    ui::TableViewController::viewDidAppear(animated);
    if (auto control = refreshControl(); control && control->isRefreshing()) {
        KSYSLOG("{} refreshing", Path().value_or(""));
        endRefresh();
    }
    if (scrollToHere) {
        auto table = tableView();
        auto p = *scrollToHere;
        // scrollToRow needs an existing row. If the listing has not brought it yet, scrollToHere
        // is kept and tried again at the next appearance.
        if (p.section < table->numberOfSections() && p.row < table->numberOfRows(p.section)) {
            table->scrollToRow(p, ui::ScrollPosition::Middle, true);
            scrollToHere.reset();
        }
    }
}

// ---- shared state and notifications ----

void RootViewController::refreshFile(const File::Ptr& file) {
    if (!file) return;
    // Taken before the request, so the reply can be compared with the state at the time of asking.
    // An attribute that is not set stays distinct from an empty text.
    std::optional<std::string> old;
    if (file->has(File::kSharedState)) old = file->sharedState();
    std::weak_ptr<RootViewController> weak = self();
    KFTP::instance().GETSharedFolderListwithBlock(
        [weak, file, old](const std::optional<SharedFolderRows>& list, const platform::OptError& error) {
            auto s = weak.lock();
            if (!s) return;
            if (!list || error) {
                KSYSLOG("Error {} ", error ? error->description : std::string("none"));
                KSYSLOG("Folders {}", list ? list->size() : 0);
                return;
            }
            bool matched = false;
            for (const auto& folder : *list) {
                if (!folder || folder->path().empty()) continue;
                // The folder's path is looked for within the file's, in any letter case, so what
                // lies inside a shared folder gets its id too: ".../Docs/a.txt" contains
                // ".../Docs".
                if (!platform::store::containsIgnoringCase(file->remotePath(), folder->path())) continue;
                if (old != folder->uuid()) {
                    file->setSharedState(folder->uuid());
                    s->tableView()->reloadData();
                }
                matched = true;
            }
            if (!matched) {
                // Not shared before and not shared now: nothing changed, so nothing is saved and
                // no notification goes out.
                if (!old) return;
                auto table = s->tableView();
                table->beginUpdates();
                file->setSharedState(std::nullopt);
                // The file may not be a row of this list, and the table may know fewer rows than
                // Root has by now; in either case reloading that index is left out.
                if (auto p = s->create_index(*file); p && p->row < table->numberOfRows(0))
                    table->reloadRows({*p}, ui::RowAnimation::None);
                table->endUpdates();
            }
            // Saved before the two notifications below, so that receivers reading the rows find
            // the new state. Both go out whenever a shared folder matched, even if its id is the
            // one already stored.
            SaveShit(*s->managedObjectContext);
            platform::Value::List paths;
            for (const auto& folder : *list)
                if (folder) paths.push_back(platform::Value::text(folder->path()));
            // The rows themselves travel as the object; the user info names their paths.
            platform::NotificationCenter::defaultCenter().post(
                kSharedFoldersChangedNotification, std::make_shared<const SharedFolderRows>(*list),
                {{kSharedFolderListKey, platform::Value::list(std::move(paths))}});
            platform::NotificationCenter::defaultCenter().post(
                kSingleSharedFolderChangedNotification, nullptr,
                {{kSharedFolderPathKey, platform::Value::text(file->remotePath())}});
        });
}

namespace {
std::optional<std::string> infoText(const platform::Notification& n, const char* key) {
    auto it = n.userInfo.find(key);
    // A missing key, an empty entry and a value that is not text all give no answer, so the
    // handlers have one case to test.
    if (it == n.userInfo.end() || !it->second || !it->second->asText()) return std::nullopt;
    return *it->second->asText();
}
}  // namespace

void RootViewController::TrashPopped(const platform::Notification& n) {
    if (Root && Root->isTrash()) return;
    auto path = infoText(n, kTrashPoppedItemKey);
    if (matches(path) || viewType == RootViewTypeTrash || (Root && Root->deleted())) {
        showLoadingMessage();
        // No listing is asked for here. Without a last-updated time viewWillAppear finds the
        // folder stale and asks for one at the next appearance; fileDeleted works the same way.
        if (Root) Root->setLastupdated(std::nullopt);
        if (viewType == RootViewTypeTrash) confirmPlussView();
    }
}

void RootViewController::fileDeleted(const platform::Notification&) {
    if (viewType != RootViewTypeTrash) return;
    showLoadingMessage();
    if (Root) Root->setLastupdated(std::nullopt);
}

void RootViewController::sharedFolderPathChanged(const platform::Notification& n) {
    auto path = infoText(n, kSharedFolderPathKey);
    if (!Root || Root->fileName().empty() || !path) return;
    const auto& mine = Root->remotePath();
    // The change has to lie at or below this folder. With mine "/kfs/u/A" (3 slashes), a change of
    // "/kfs/u/A/B" (4) is a direct child and is skipped below, while "/kfs/u/A/B/C" (5) or the
    // folder itself reloads the table.
    if (!platform::store::containsIgnoringCase(*path, mine)) return;
    // A direct child's own screen has redrawn that row already.
    if (components(*path) == components(mine) + 1) return;
    tableView()->reloadData();
}

bool RootViewController::matches(const std::optional<std::string>& path) const {
    if (!Root || Root->remotePath().empty() || !path) return false;
    const auto& mine = Root->remotePath();
    // A path shorter than the folder's cannot begin with it. Testing that first means the
    // substring compared below has the full length of `mine`.
    if (path->size() < mine.size()) return false;
    return platform::store::equalsIgnoringCase(std::string_view(*path).substr(0, mine.size()), mine);
}

bool RootViewController::matchesPath(const std::optional<std::string>& path) const {
    if (!Root || Root->remotePath().empty() || !path) return false;
    // Looser than `matches`: the folder's path may stand anywhere in the given one, not just at
    // its start.
    return platform::store::containsIgnoringCase(*path, Root->remotePath());
}

// ---- navigation ----

std::shared_ptr<KavloNavController> RootViewController::kavloNavController() const {
    return std::dynamic_pointer_cast<KavloNavController>(navigationController());
}

void RootViewController::revealSidebar() {
    if (auto nav = kavloNavController()) nav->reveal();
}

void RootViewController::pop() {
    if (auto nav = navigationController()) nav->popViewController(true);
}

void RootViewController::snapToTop() {
    // Row 0 exists only when there is a child, so an empty list is not scrolled.
    if (Root && Root->count() > 0) tableView()->scrollToRow(ui::IndexPath{0, 0}, ui::ScrollPosition::Top, true);
}

// ---- progress overlays ----

std::shared_ptr<ui::ProgressHUD> RootViewController::holdOverlay(std::shared_ptr<ui::ProgressHUD> hud) {
    // overlays_ works as the count of reasons to keep the list still and the device awake. With
    // two overlays up, releasing one changes nothing; releasing the second undoes both settings.
    // Each overlay held here therefore needs its releaseOverlay.
    overlays_.push_back(hud);
    ui::AppUI::shared().idleTimerDisabled = true;
    tableView()->scrollEnabled = false;
    return hud;
}

void RootViewController::releaseOverlay(const std::shared_ptr<ui::ProgressHUD>& hud) {
    // An overlay not found was released before, for instance by hideOverlay ahead of a completion
    // block. Ignoring it means a second release cannot unfreeze the list under another overlay.
    auto it = std::find(overlays_.begin(), overlays_.end(), hud);
    if (it == overlays_.end()) return;
    overlays_.erase(it);
    if (!overlays_.empty()) return;
    // The last overlay that kept the device awake and the list still is gone.
    tableView()->scrollEnabled = true;
    ui::AppUI::shared().idleTimerDisabled = false;
}

std::shared_ptr<ui::ProgressHUD> RootViewController::startDownloadHud(const File::Ptr& file) {
    // Set before the overlay is made, because showProgressHUDWithProgress shows "Tap to cancel"
    // when CurrentDownload is set.
    CurrentDownload = file;
    return showProgressHUDWithProgress();
}

std::shared_ptr<ui::ProgressHUD> RootViewController::startRequestHud(const File::Ptr& file) {
    CurrentShare = file;
    return showProgressHUDWithProgress();
}

std::shared_ptr<ui::ProgressHUD> RootViewController::showProgressHUDWithProgress() {
    // Taps cancel the latest download or share only.
    if (hud_) hud_->removeGestureRecognizer(HUDTapGesture);
    // An earlier overlay stays up and stays in overlays_; hud_ merely moves on to the new one.
    // Whoever started the earlier one has to hide it through the pointer that was returned.
    hud_ = ui::ProgressHUD::showHUDAddedTo(tableView(), true);
    hud_->mode = ui::ProgressHUD::Mode::AnnularDeterminate;
    hud_->addGestureRecognizer(HUDTapGesture);
    if (CurrentDownload) hud_->labelText = platform::localized("Tap to cancel");
    return holdOverlay(hud_);
}

void RootViewController::stopDownloadHud() {
    // hideOverlay clears CurrentShare and CurrentDownload along with hud_. The other branch does
    // so when no progress overlay is up, so a finished transfer is not left behind as current.
    if (hud_)
        hideOverlay(hud_);
    else {
        CurrentShare.reset();
        CurrentDownload.reset();
    }
}

std::shared_ptr<ui::ProgressHUD> RootViewController::showProgressHUDWithMessage(const std::string& message) {
    // This overlay is not put into hud_ and gets no HUDTapGesture, so a tap on it cancels nothing.
    // The minimum show time keeps a quick reply from making it flash.
    auto hud = std::make_shared<ui::ProgressHUD>(view()->bounds());
    hud->minSize = ui::Size{120, 120};
    hud->minShowTime = 1.0;
    hud->labelText = message;
    hud->mode = ui::ProgressHUD::Mode::Indeterminate;
    hud->zPosition = 99;
    view()->addSubview(hud);
    hud->show(true);
    return holdOverlay(hud);
}

std::shared_ptr<ui::ProgressHUD> RootViewController::raisePostOverlay(const std::string& path,
                                                                      const std::string& message) {
    // A POST is an opening of its row that supersedes none: its reply changes the rows
    // whatever else began.
    auto opening = openings()->begin(path, false);
    auto hud = showProgressHUDWithMessage(message);
    std::weak_ptr<RootViewController> weak = self();
    // If the opening has ended already, whenEnded runs this step at once, so the overlay cannot
    // stay up for an action nobody waits for.
    opening->whenEnded([weak, hud](const Opening&) {
        if (auto s = weak.lock()) s->hideOverlay(hud);
    });
    // Files the opening under its path, where endPostOverlays looks for it when the reply comes.
    postFor(opening, path);
    return hud;
}

void RootViewController::postFor(const std::shared_ptr<Opening>& opening, const std::string& path) {
    // The entry goes in before the step that removes it is given: for an opening that has ended
    // already, the step runs at once, and in the other order the entry would stay. Several
    // openings may stand under one path.
    postOpenings_.emplace_back(path, opening);
    std::weak_ptr<RootViewController> weak = self();
    opening->whenEnded([weak](const Opening& o) {
        if (auto s = weak.lock()) std::erase_if(s->postOpenings_, [&](const auto& p) { return p.second.get() == &o; });
    });
}

std::shared_ptr<Opening> RootViewController::takePostOpening(const std::string& path) {
    auto it = std::find_if(postOpenings_.begin(), postOpenings_.end(), [&](const auto& p) { return p.first == path; });
    if (it == postOpenings_.end()) return nullptr;
    // Copied out before the erase, which would otherwise drop the list's pointer. The opening is
    // handed over still pending; ending it is up to the caller.
    auto opening = it->second;
    postOpenings_.erase(it);
    return opening;
}

bool RootViewController::endPostOverlays(const std::string& path) {
    // A POST of a path the client dropped as a duplicate is answered by the one it kept.
    bool any = false;
    bool tell = false;
    while (auto opening = takePostOpening(path)) {
        any = true;
        // finish() stands on the left so that it runs for each opening; with `tell` first, the
        // first true would skip the rest and leave their overlays up. If two openings answer true
        // and false, both end and the result is true.
        tell = opening->finish() || tell;
    }
    // When no opening was waiting under this path, the answer rests on whether the screen is on
    // display.
    return any ? tell : isDisplayed();
}

void RootViewController::showProgressHUDCompleteMessage(const std::shared_ptr<ui::ProgressHUD>& hud,
                                                        const std::optional<std::string>& message) {
    if (!hud) return;
    if (!message) {
        hideOverlay(hud);
        return;
    }
    // The overlay may have been hidden in the meantime; it is shown again so that the closing
    // message can be seen.
    if (!hud->isShown()) hud->show(true);
    hud->labelText = *message;
    hud->mode = ui::ProgressHUD::Mode::CustomView;
    // The overlay counts until the message is gone.
    std::weak_ptr<RootViewController> weak = self();
    // Weak, because the block is stored in the overlay itself and a strong pointer would make the
    // overlay keep itself alive. overlays_ holds it until the release, so it can still be locked
    // when the block runs.
    std::weak_ptr<ui::ProgressHUD> done = hud;
    hud->completionBlock = [weak, done] {
        if (auto s = weak.lock()) s->releaseOverlay(done.lock());
    };
    hud->hide(true, 1.0);
}

// The pointer is taken by value on purpose: stopDownloadHud passes hud_ itself, and through a
// reference the reset below would empty the argument before releaseOverlay could look it up.
void RootViewController::hideOverlay(std::shared_ptr<ui::ProgressHUD> hud) {
    if (!hud) return;
    hud->hide(true);
    if (hud == hud_) {
        hud->removeGestureRecognizer(HUDTapGesture);
        hud_.reset();
        CurrentShare.reset();
        CurrentDownload.reset();
    }
    releaseOverlay(hud);
}

void RootViewController::downloadCancelled() {
    // Reached by a tap on the overlay that carries HUDTapGesture. It passes the cancel on and
    // leaves the overlay and the current file as they are; with neither file set, a tap does
    // nothing.
    if (CurrentDownload)
        KFileDownloader::instance()->Cancel(*CurrentDownload);
    else if (CurrentShare)
        KFileSharer::instance()->Cancel(CurrentShare);
}

}  // namespace kavlo
