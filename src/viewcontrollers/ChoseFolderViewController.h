#pragma once
// The choice of a destination folder for a file another application handed over: the
// upload-location chooser (special folders and the user's computers), the shared-folder
// picker and the destination-folder pickers, one per level of the remote tree. They
// live in the navigation controller presented for the choice; the choice ends with
// exactly one call of ChoseFolderDelegate ("Upload here" or Cancel) and the dismissal
// of that navigation controller. Main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/KFTP.h"
#include "files/File.h"
#include "files/SharedFolder.h"
#include "platform/Notifications.h"
#include "platform/Value.h"
#include "platform/ui/TableView.h"
#include "viewcontrollers/ListWidgets.h"
#include "viewcontrollers/Opening.h"

namespace kavlo {

// Keys of the options a chooser for a file held in memory hands on.
inline constexpr const char* kOpenInChecksum = "kOpenInChecksum";
inline constexpr const char* kOpenInData = "kOpenInData";
inline constexpr const char* kOpenInModified = "kOpenInModified";

class ChoseFolderDelegate {
public:
    virtual ~ChoseFolderDelegate() = default;
    // The local file (as given to the picker), the chosen folder's node address (none
    // when cancelled), whether the user cancelled, and the chooser's options.
    virtual void HandleFolderChoiceForUrl(const std::string& fileUrl, const std::optional<std::string>& folderPath,
                                          bool didCancel, const std::optional<platform::Value::Dict>& options) = 0;
};

// A row of the pickers and the chooser: an icon and a name.
class ChoseCell : public ui::TableViewCell {
public:
    static constexpr const char* kIdentifier = "ChoseFolderTableViewCellIDLOL";
    ChoseCell();
    static std::shared_ptr<ChoseCell> make();
    static std::shared_ptr<ChoseCell> dequeue(const std::shared_ptr<ui::TableView>& table);
    std::string title() const;
    void setTitle(const std::string& t);
    void setIcon(const std::string& imageName);
    void layoutSubviews() override;
    const std::shared_ptr<ui::Label>& folderNameLabel() const { return label_; }
    const std::shared_ptr<ui::ImageView>& iconView() const { return icon_; }

private:
    void build();
    std::shared_ptr<ui::Label> label_;
    std::shared_ptr<ui::ImageView> icon_;
};

// One level of the choice: the folders and mount points of a node.
class ChoseFolderViewController : public ui::TableViewController,
                                  public KFTPRequestReceiver,
                                  public KFTPPostReceivingDelegate {
public:
    using Context = std::shared_ptr<platform::store::Context>;
    // Builds the picker and requests the node's listing.
    static std::shared_ptr<ChoseFolderViewController> initWithUrl(const std::string& fileUrl,
                                                                  std::weak_ptr<ChoseFolderDelegate> delegate,
                                                                  const File::Ptr& file, Context context);

    void receiveFile(const File::Ptr& file, const platform::OptError& error) override;
    void receiverPostRequestCompleted(const std::shared_ptr<KPostRequest>& request,
                                      const platform::OptError& error) override;

    void addClicked();
    // Creates the folder of that name in the shown node (after the name checks).
    void createFolder(const std::string& name);
    void choseClicked();
    void cancelClicked();
    void pop();
    void GoToFolder(ui::IndexPath p);

    int numberOfRows(ui::TableView&, int) override;
    ui::TableViewCellPtr cellForRow(ui::TableView&, ui::IndexPath p) override;
    double heightForRow(ui::TableView&, ui::IndexPath) override { return 60; }
    void didSelectRow(ui::TableView&, ui::IndexPath p) override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    ui::StatusBarStyle preferredStatusBarStyle() override;

    std::string fileUrl;
    std::weak_ptr<ChoseFolderDelegate> folderDelegate;
    File::Ptr file;
    Context managedObjectContext;
    // The folder of the latest "Create folder", until its reply: the reply finds its
    // row by this folder (a listing may have moved the rows meanwhile), and only the
    // reply of the latest create moves into its folder.
    std::optional<std::string> createdFolder;
    std::shared_ptr<LoadingListView> loadingListView;

private:
    std::shared_ptr<ChoseFolderViewController> self();
    void requestListing();
    void listingFinished(const platform::Notification& n);
    std::optional<int> folderIndexOf(const File::Ptr& node);
    void showNoFolders();
    // Openings (Opening.h): each create-folder is one, holding its own overlay.
    const std::shared_ptr<Openings>& openings();
    std::optional<std::string> awaitedListing_;
    platform::NotificationCenter::Token listingObserver_;
    std::shared_ptr<Openings> openings_;
    std::vector<std::pair<std::string, std::shared_ptr<Opening>>> createOpenings_;  // by the folder's path
};

// The shared folders of the account as destinations.
class ChoseSharedFolderViewController : public ui::TableViewController,
                                        public KFTPRequestReceiver,
                                        public ChoseFolderDelegate {
public:
    using Context = std::shared_ptr<platform::store::Context>;
    static constexpr const char* kRowIdentifier = "SharedFolderCellIdentifierForShit";
    static std::shared_ptr<ChoseSharedFolderViewController> initWithUrl(const std::string& fileUrl,
                                                                        std::weak_ptr<ChoseFolderDelegate> delegate,
                                                                        Context context);

    void receiveFile(const File::Ptr& file, const platform::OptError& error) override;
    void cancelClicked();
    void pop();
    void HandleFolderChoiceForUrl(const std::string& url, const std::optional<std::string>& folderPath, bool didCancel,
                                  const std::optional<platform::Value::Dict>& options) override;

    int numberOfRows(ui::TableView&, int) override { return static_cast<int>(Folders.size()); }
    ui::TableViewCellPtr cellForRow(ui::TableView&, ui::IndexPath p) override;
    double heightForRow(ui::TableView&, ui::IndexPath) override { return 60; }
    void didSelectRow(ui::TableView&, ui::IndexPath p) override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    ui::StatusBarStyle preferredStatusBarStyle() override { return ui::StatusBarStyle::LightContent; }

    std::vector<SharedFolder::Ptr> Folders;
    Context Context_;
    std::weak_ptr<ChoseFolderDelegate> folderDelegate;
    std::string fileUrl;

private:
    std::shared_ptr<ChoseSharedFolderViewController> self();
    void pushPicker(const File::Ptr& node);
    void listingFinished(const platform::Notification& n);
    // Openings (Opening.h): the listing of a folder not known yet is one.
    const std::shared_ptr<Openings>& openings();
    std::optional<std::string> awaitedListing_;
    platform::NotificationCenter::Token listingObserver_;
    std::shared_ptr<Openings> openings_;
    std::shared_ptr<Opening> listingOpening_;
};

// The first level of the choice: the special folders, then the user's computers.
class ChoseFolderViewControllerWrapper : public ui::TableViewController, public ChoseFolderDelegate {
public:
    using Context = std::shared_ptr<platform::store::Context>;
    // The chooser for a file on disk.
    static std::shared_ptr<ChoseFolderViewControllerWrapper> initWithUrl(const std::string& fileUrl,
                                                                         std::weak_ptr<ChoseFolderDelegate> delegate,
                                                                         Context context);
    // The chooser for a file held in memory: its bytes, checksum and date travel as
    // the options of its own relay.
    static std::shared_ptr<ChoseFolderViewControllerWrapper> initWithData(platform::Bytes data,
                                                                          const std::string& checksum,
                                                                          platform::Date modified, Context context,
                                                                          std::weak_ptr<ChoseFolderDelegate> delegate);

    void cancelClicked();
    void HandleFolderChoiceForUrl(const std::string& url, const std::optional<std::string>& folderPath, bool didCancel,
                                  const std::optional<platform::Value::Dict>& options) override;
    // Only logs where the node lies below the account, or that there is none.
    void fastForwardToLocation(const std::string& path);

    int numberOfSections(ui::TableView&) override { return 2; }
    int numberOfRows(ui::TableView&, int section) override;
    ui::TableViewCellPtr cellForRow(ui::TableView&, ui::IndexPath p) override;
    double heightForRow(ui::TableView&, ui::IndexPath) override { return 60; }
    double heightForHeader(ui::TableView&, int) override { return 34; }
    ui::ViewPtr viewForHeader(ui::TableView&, int section) override;
    void didSelectRow(ui::TableView&, ui::IndexPath p) override;
    void viewWillAppear(bool animated) override;
    ui::StatusBarStyle preferredStatusBarStyle() override;
    bool prefersStatusBarHidden() override { return false; }

    struct Special {
        std::string title;
        std::string icon;
        std::string path;
    };
    std::string fileUrl;
    std::weak_ptr<ChoseFolderDelegate> folderDelegate;
    Context managedObjectContext;
    std::vector<File::Ptr> children;
    std::vector<Special> specials;
    std::optional<platform::Value::Dict> options;

private:
    void commonInitWithDelegate(std::weak_ptr<ChoseFolderDelegate> delegate, Context context);
};

}  // namespace kavlo
