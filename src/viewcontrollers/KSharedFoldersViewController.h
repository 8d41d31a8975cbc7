#pragma once
// The "Shared folders" content screen: every shared folder of the account, owned or
// shared with the user, as rows with a drawer (options page, delete or leave). The list
// comes from the store, sorted by path, and is refreshed on appearance, by a pull and
// when a list screen announces a new list; the table reloads only when the list really
// changed. A tapped folder opens in a list screen. Main thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/KFTP.h"
#include "client/KWebRequests.h"
#include "files/SharedFolder.h"
#include "platform/Clock.h"
#include "platform/Notifications.h"
#include "platform/ui/Modals.h"
#include "platform/ui/TableView.h"
#include "viewcontrollers/FileCellDrawer.h"
#include "viewcontrollers/KavloNavController.h"
#include "viewcontrollers/Opening.h"
#include "viewcontrollers/SearchBar.h"

namespace kavlo {

class SharedFolderCellController;

// The action target of a shared-folder row.
class SharedCellDelegate {
public:
    virtual ~SharedCellDelegate() = default;
    virtual void buttonClicked(std::int64_t action, SharedFolderCellController& forCell) = 0;
    virtual void iconPressedForCell(SharedFolderCellController&) {}
};

// The row of a shared folder: the share icon, the title and the membership text; on the
// shared-folders screen a drawer with the options page and delete (mask 20).
class SharedFolderCellController : public ui::DrawerCell, public FileCellDrawerDelegate {
public:
    static constexpr const char* kIdentifier = "SharedFolderCellIdentifier";

    SharedFolderCellController(std::string reuseIdentifier = kIdentifier);
    static std::shared_ptr<SharedFolderCellController> make(const std::string& reuseIdentifier = kIdentifier);
    // A row with the drawer, reused from the table or new.
    static std::shared_ptr<SharedFolderCellController> AddToTableview(const std::shared_ptr<ui::TableView>& table,
                                                                      const SharedFolder::Ptr& folder,
                                                                      std::weak_ptr<CellOrientationHelper> orienter);
    static double rowHeight() { return 44; }
    // "Your shared folder. ..." or "<owner>'s shared folder. ..." by the member count.
    static std::string membershipText(const SharedFolder& folder);

    void setFolder(const SharedFolder::Ptr& folder);
    const SharedFolder::Ptr& Folder() const { return folder_; }
    void buttonClicked(std::int64_t action) override;
    void prepareForReuse() override;
    void layoutSubviews() override;
    std::string displayText() const override;

    const std::shared_ptr<ui::ImageView>& deviceIcon() const { return deviceIcon_; }
    const std::shared_ptr<ui::Label>& deviceName() const { return deviceName_; }
    const std::shared_ptr<ui::Label>& deviceDescription() const { return deviceDescription_; }
    const std::shared_ptr<FileCellDrawer>& drawer() const { return drawer_; }

    std::weak_ptr<CellOrientationHelper> orientationDelegate;
    std::weak_ptr<SharedCellDelegate> actionDelegate;

private:
    void build();
    SharedFolder::Ptr folder_;
    std::shared_ptr<ui::ImageView> deviceIcon_;
    std::shared_ptr<ui::Label> deviceName_;
    std::shared_ptr<ui::Label> deviceDescription_;
    std::shared_ptr<FileCellDrawer> drawer_;
};

class KSharedFoldersViewController : public ui::TableViewController,
                                     public kavlo::SearchBarDelegate,
                                     public CellOrientationHelper,
                                     public SharedCellDelegate,
                                     public KFTPPostReceivingDelegate,
                                     public KSharedFolderListRequestReceiver {
public:
    using Context = std::shared_ptr<platform::store::Context>;

    static std::shared_ptr<KSharedFoldersViewController> initWithNibName(Context context);

    // Empties the list, returns to the root of the navigation controller and reloads
    // (another user signed in).
    void reset();

    // The list checksum: equal lists (same folders in the same order with the same
    // members) give equal texts. Each field is length-prefixed and member names are
    // sorted, so that neither a shifted boundary nor the member order counts.
    static std::string folderChecksum(const std::vector<SharedFolder::Ptr>& list);
    static void Sort(std::vector<SharedFolder::Ptr>& list);
    // The folder's node address: FileSystemBaseUrl, "/kfs", then its path.
    static std::string nodePath(const SharedFolder& folder);

    void receiveSharedFolderList(const std::optional<SharedFolderRows>& list, bool success) override;
    void receiverPostRequestCompleted(const std::shared_ptr<KPostRequest>& request,
                                      const platform::OptError& error) override;
    void sharedFoldersChanged(const platform::Notification& n);
    void buttonClicked(std::int64_t action, SharedFolderCellController& forCell) override;
    bool isPortrait() override;
    void revealSidebar();
    std::shared_ptr<KavloNavController> kavloNavController() const;
    void presentError(const std::string& message, const std::string& title);
    bool removeFolder(const SharedFolder::Ptr& folder);
    std::optional<ui::IndexPath> getIndexForFolder(const SharedFolder::Ptr& folder) const;
    // An overlay of one request; it goes with that request's opening.
    std::shared_ptr<ui::ProgressHUD> startRequestHud(const std::string& text);
    // Every action of the screen (a delete or leave, the options page, a search) is an
    // opening (Opening.h): it ends once, its overlay with it, and shows something only
    // while it is the latest and the screen is on display.
    const std::shared_ptr<Openings>& openings();
    void addRefreshControl();
    void endRefresh();
    void doRefresh();
    void HideSearch();

    // Search hosting.
    void searchIsActive(bool active) override;
    void searchInitiated(const std::string&) override {}
    void searchHasPreviousQueries(const std::vector<Search::Ptr>&, std::function<void(const Search::Ptr&)>) override {}
    void searchCompleted(const std::string& query, const File::Ptr& withResult) override;
    void update() override {}

    // Table.
    int numberOfSections(ui::TableView&) override { return 1; }
    int numberOfRows(ui::TableView&, int) override { return static_cast<int>(Folders.size()); }
    ui::TableViewCellPtr cellForRow(ui::TableView&, ui::IndexPath p) override;
    double heightForRow(ui::TableView&, ui::IndexPath) override { return 60; }
    std::optional<ui::IndexPath> willSelectRow(ui::TableView&, ui::IndexPath p) override;
    void didSelectRow(ui::TableView&, ui::IndexPath p) override;

    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    ui::StatusBarStyle preferredStatusBarStyle() override { return ui::StatusBarStyle::LightContent; }

    // ---- fields ----
    std::vector<SharedFolder::Ptr> Folders;
    File::Ptr Root;
    bool refreshOnAppear = false;
    Context managedObjectContext;
    std::optional<platform::Date> date;
    std::shared_ptr<SearchBar> searchBar;
    std::shared_ptr<AlphaView> shadowView;
    // The folders whose delete-or-leave request is under way, by the node path the
    // request names: each reply acts on its own folder.
    std::map<std::string, SharedFolder::Ptr> deletingFolders;

private:
    std::map<std::string, std::shared_ptr<Opening>> deleteOpenings_;  // by the same path
    std::shared_ptr<Openings> openings_;
    std::shared_ptr<KSharedFoldersViewController> self();
    void requestList();
    std::string refreshTitle() const;
    // The rows change only through here: the checksum of what the table shows is kept
    // with them, since the store updates the shown rows in place when a list arrives.
    void setFolders(std::vector<SharedFolder::Ptr> folders);
    std::string shownChecksum_;
    void openOptions(const SharedFolder::Ptr& folder);
    platform::NotificationCenter::Token changedObserver_;
};

}  // namespace kavlo
