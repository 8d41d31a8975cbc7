#pragma once
// The list screen of every folder view: the account root with its devices, devices
// with their mount points, folders, Sync, Archive, the Trash and search results. It
// shows the children of its root File as one section of rows, fetches the listing
// when it comes on screen and the listing is stale, refreshes on a pull, pages the
// Trash, hosts the search field and raises progress overlays. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/KFTP.h"
#include "client/KPostRequest.h"
#include "files/File.h"
#include "files/KFileDownloader.h"
#include "platform/Notifications.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Content.h"
#include "platform/ui/Modals.h"
#include "platform/ui/TableView.h"
#include "viewcontrollers/FileCell.h"
#include "viewcontrollers/KImage.h"
#include "viewcontrollers/KavloNavController.h"
#include "viewcontrollers/ListWidgets.h"
#include "viewcontrollers/Opening.h"
#include "viewcontrollers/SearchBar.h"

namespace kavlo {

class AddingDelegates;

// The kind of list (the screen's viewType).
enum RootViewType : std::uint64_t {
    RootViewTypeFolder = 0,         // the children of a node, also search results
    RootViewTypeRecentChanges = 1,  // loads the Trash, like the Trash screen
    RootViewTypeTrash = 2,
};

// Notifications between the list screens (posted on the main thread, no object).
inline constexpr const char* kTrashPoppedNotification = "trash_popped";
inline constexpr const char* kTrashPoppedItemKey = "trash_popped_item";
inline constexpr const char* kDeletedFileNotification = "deleted_file";
inline constexpr const char* kDeletedFileKey = "deleted_file_file";
inline constexpr const char* kSingleSharedFolderChangedNotification = "single_shared_folder_changed";
inline constexpr const char* kSharedFolderPathKey = "shared_folder_path";
inline constexpr const char* kSharedFoldersChangedNotification = "shared_folders_changed";
inline constexpr const char* kSharedFolderListKey = "shared_folder_list";

class RootViewController : public ui::TableViewController,
                           public KFTPRequestReceiver,
                           public kavlo::SearchBarDelegate,
                           public FileCellDelegate,
                           public CellOrientationHelper,
                           public KFileDownloaderDelegate,
                           public ui::DocumentInteractionDelegate,
                           public ui::PhotoBrowserDelegate,
                           public ui::ActionSheetDelegate,
                           public ui::PopoverDelegate,
                           public KFTPPostReceivingDelegate,
                           public ui::MailComposeDelegate,
                           public ui::PrintInteractionDelegate {
public:
    using Context = std::shared_ptr<platform::store::Context>;

    // A folder listing of the node (view type 0); with isSearch a list of search hits.
    static std::shared_ptr<RootViewController> initWithFile(const File::Ptr& file, Context withObjectContext,
                                                            bool isSearch);
    // A screen without a root (the Trash, recent changes).
    static std::shared_ptr<RootViewController> initWithViewType(RootViewType viewType, Context withObjectContext);

    void resetWithFile(const File::Ptr& file, std::int32_t and_);
    void loadTrash();
    void clear();

    bool isSyncFolder() const { return isSyncFolder_; }
    void setIsSyncFolder(bool v) { isSyncFolder_ = isChildOfKavlocloudFolder_ = v; }
    bool isChildOfKavlocloudFolder() const { return isChildOfKavlocloudFolder_; }
    void setIsChildOfKavlocloudFolder(bool v) { isChildOfKavlocloudFolder_ = v; }
    bool CanLoadMore() const;
    std::optional<std::string> Path() const;
    std::shared_ptr<LoadingListView> loadingListView();

    // Search hosting.
    void searchIsActive(bool active) override;
    void searchInitiated(const std::string&) override {}
    void searchHasPreviousQueries(const std::vector<Search::Ptr>&, std::function<void(const Search::Ptr&)>) override {}
    void searchCompleted(const std::string& query, const File::Ptr& withResult) override;
    void update() override {}
    void HideSearch();

    // Table.
    int numberOfSections(ui::TableView&) override { return 1; }
    int numberOfRows(ui::TableView&, int section) override;
    ui::TableViewCellPtr cellForRow(ui::TableView&, ui::IndexPath p) override;
    double heightForRow(ui::TableView&, ui::IndexPath) override { return 60; }
    double heightForFooter(ui::TableView&, int) override { return 0.5; }
    ui::ViewPtr viewForFooter(ui::TableView&, int) override;
    std::optional<ui::IndexPath> willSelectRow(ui::TableView&, ui::IndexPath p) override;
    void didSelectRow(ui::TableView&, ui::IndexPath p) override;
    int get_index(ui::IndexPath p) const { return p.row; }
    std::optional<ui::IndexPath> create_index(const File& file);
    File::Ptr fileAtRow(int row);

    // Listing and refresh.
    void getUpdate();
    void doRefresh();
    void addRefreshControl();
    void endRefresh();
    void beginBackgroundUpdateTask();
    void endBackgroundUpdateTask();
    void showLoadingMessage();
    void hideLoadingMessage();
    void confirmPlussView();
    void receiveFile(const File::Ptr& file, const platform::OptError& error) override;

    // Appearance.
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;

    // Shared state and notifications.
    void refreshFile(const File::Ptr& file);
    void TrashPopped(const platform::Notification& n);
    void fileDeleted(const platform::Notification& n);
    void sharedFolderPathChanged(const platform::Notification& n);
    bool matches(const std::optional<std::string>& path) const;
    bool matchesPath(const std::optional<std::string>& path) const;

    // Navigation.
    std::shared_ptr<KavloNavController> kavloNavController() const;
    void revealSidebar();
    void pop();
    void snapToTop();

    // Rows.
    void buttonClicked(std::int64_t action, FileCell& forCell) override;
    void iconPressedForCell(FileCell& cell) override;
    bool isPortrait() override;

    // Status bar and orientation.
    bool prefersStatusBarHidden() override { return false; }
    // Dark text while a preview or the open-in menu is up, light content otherwise.
    ui::StatusBarStyle preferredStatusBarStyle() override {
        return documentInteractionController ? ui::StatusBarStyle::Default : ui::StatusBarStyle::LightContent;
    }
    unsigned supportedInterfaceOrientations() override { return ui::OrientationMask::All; }
    ui::Orientation preferredInterfaceOrientationForPresentation() override { return ui::Orientation::Portrait; }

    // Progress overlays. Each request that raises one holds the returned HUD and hides
    // only that one (`hideOverlay`), whatever order the replies come in; scrolling stays
    // off and the device awake while any overlay of the screen is up.
    // The overlay of the latest download or share (its progress, "Tap to cancel"), or null.
    std::shared_ptr<ui::ProgressHUD> progressHUD() const { return hud_; }
    std::shared_ptr<ui::ProgressHUD> startDownloadHud(const File::Ptr& file);
    std::shared_ptr<ui::ProgressHUD> startRequestHud(const File::Ptr& file);
    std::shared_ptr<ui::ProgressHUD> showProgressHUDWithProgress();
    void stopDownloadHud();  // hides the overlay of the latest download or share
    std::shared_ptr<ui::ProgressHUD> showProgressHUDWithMessage(const std::string& message);
    // A message overlay of a POST, with the POST's opening: both end when the reply (or
    // the drop) for `path` comes to this screen (`endPostOverlays`), or with the sign-in.
    std::shared_ptr<ui::ProgressHUD> raisePostOverlay(const std::string& path, const std::string& message);
    // Ends the openings of the POSTs of `path`; answers whether the reply may tell the
    // user anything (an opening not cancelled, on a screen on display).
    bool endPostOverlays(const std::string& path);
    // Turns this message overlay into the completion message (or hides it at once).
    void showProgressHUDCompleteMessage(const std::shared_ptr<ui::ProgressHUD>& hud,
                                        const std::optional<std::string>& message);
    void downloadCancelled();
    // Hides this one overlay; when it is the download's or share's, that download or
    // share goes with it. Every other overlay stays with the request that raised it.
    void hideOverlay(std::shared_ptr<ui::ProgressHUD> hud);  // a copy: it may be `hud_` itself

    // Openings (Opening.h): every action of this screen (a tap on a file, a row action,
    // a search) is one, and ends once, undoing what the screen holds for it. An action
    // that opens something (a preview, the open-in menu, the photo browser, a player, a
    // share sheet, a mail composer, a page, a print or a copy) supersedes the earlier
    // ones: only the latest may show what it opens, and only while this screen is the
    // one on display; an earlier one's reply finishes quietly (a download into the
    // cache), and its overlay goes when the next opening begins. A row action's POST
    // does not supersede: its reply changes the rows whatever else began, and tells
    // only while the screen is on display.
    std::shared_ptr<Opening> beginOpening(const File::Ptr& file, bool supersedes = true);
    const std::shared_ptr<Openings>& openings();
    // The screen is on display with nothing presented over it and nothing pushed on it.
    bool isDisplayed();
    // The service says the row's file is gone (deleted on another device): the user reads
    // "The file has been deleted" under the action's title, the folder is listed again
    // and the row goes.
    void fileGoneElsewhere(const std::string& remotePath, const std::string& title);
    // The service says the folder on display is gone (its listing a 404: removed on another
    // device): its rows go, but those of uploads that have not reached the service (they
    // say why and offer Retry / Remove), and the user reads "The folder has been deleted",
    // once, and not after "The file has been deleted" of a row of it.
    void folderGone();
    // A listing shows the folder this screen drew live lying in the Trash (deleted on
    // another device): the screen draws its rows as they are there, the uploads waiting in
    // it among them, and the user reads "The folder has been deleted", once.
    void folderTrashed();

    // Opening a tapped row (a folder-like node in a new screen, a file in its viewer).
    void openRow(const File::Ptr& file);

    // Adding folders and files (RootViewControllerAdding.cpp). The plus button's menu:
    // create a folder, upload from the photo library, upload a camera photo (a device
    // offers only the folder). Each addition shows as a placeholder row of Root first.
    void addFileOrFolder();
    void doCreateFolder();
    void doUpload();
    void doUploadFromCamera();
    // The folder-name prompt's answer: a placeholder and the create-folder POST, unless
    // the name is refused (then only the "Error" alert).
    void createFolderNamed(const std::string& name);
    // A create-folder request failed: the placeholder row goes (a reused row only leaves
    // the list) and the alert says why.
    void createFolderFailed(const std::string& path, const platform::OptError& error, File::Ptr row = nullptr,
                            bool reused = false, bool tell = true);
    // Uploads a file that another application handed over (a local path or file
    // address) into Root under a free name; its row is scrolled to when shown.
    void StartUploading(const std::string& url);
    void imagePickerControllerDidFinishPickingMedia(ui::ImagePickerController& picker,
                                                    const platform::Value::Dict& info);
    void assetsPickerControllerDidFinishPicking(ui::AssetsPickerController& picker,
                                                const std::vector<std::string>& assets);
    void assetsPickerControllerDidCancel(ui::AssetsPickerController& picker);
    // A new file row of Root under `name` (kind 2, checksumming, not on disk), saved.
    File::Ptr addFilePlaceholder(const std::string& name, std::int64_t size, platform::Date modified);
    bool addFileOrFolderSheet = false;  // a plus menu is open as an action sheet (before 8.0)
    std::shared_ptr<AddingDelegates> addingDelegates;

    // Opening files (RootViewControllerOpening.cpp).
    void openFileIn(const File::Ptr& file, bool wantsPreview);
    void streamFileToMediaPlayer(const File::Ptr& file);
    void moviePlaybackDidFinish(const platform::Notification& n);
    void StartPresentingImageForFile(const File::Ptr& file);
    void imagesUpdated(const platform::Notification& n);

    void FileDownloadStarted(const KDownloadMetaData& meta) override;
    void FileDownloadProgress(const KDownloadMetaData& meta, std::int64_t received, std::int64_t expected) override;
    void FileDownloadCompleted(const KDownloadMetaData& meta,
                               const std::shared_ptr<KDownloadRequestData>& requestData) override;
    void FileDownloadCompletedButError(const KDownloadMetaData& meta, const platform::OptError& error) override;

    ui::ViewControllerPtr viewControllerForPreview(ui::DocumentInteractionController&) override;
    void willBeginPreview(ui::DocumentInteractionController&) override;
    void didDismissOptionsMenu(ui::DocumentInteractionController&) override;
    void didEndPreview(ui::DocumentInteractionController&) override;
    void popoverDidDismiss(ui::Popover&) override {}

    std::size_t numberOfPhotos(ui::PhotoBrowser&) override { return Photos.size(); }
    std::shared_ptr<ui::BrowserPhoto> photoAtIndex(ui::PhotoBrowser&, std::size_t index) override;

    // The mail composer of the public-link action has finished: it goes, whatever the result.
    void mailComposeControllerDidFinish(const ui::ViewControllerPtr& composer);
    // The print interaction shows its printer options: the download overlay goes.
    void printInteractionControllerDidPresentPrinterOptions();
    void printInteractionControllerDidDismissPrinterOptions() {}

    // Tag 2: the row-options sheet.
    void actionSheetClickedButton(ui::ActionSheet& sheet, int index) override;

    // Row actions and the replies of their POSTs (RootViewControllerActions.cpp).
    void receiverPostRequestCompleted(const std::shared_ptr<KPostRequest>& request,
                                      const platform::OptError& error) override;
    bool removeChild(const File::Ptr& file);
    // A restore out of a deleted folder: the node leaves the list, and with `popToRoot` the
    // navigation goes back to its root.
    bool undeleteParents(const File::Ptr& file, bool popToRoot);
    void presentError(const std::string& message, const std::string& withTitle);
    void mailComposeDidFinish(ui::MailComposeViewController& composer, ui::MailComposeResult,
                              const platform::OptError&) override;
    void didPresentPrinterOptions(ui::PrintInteractionController&) override {
        printInteractionControllerDidPresentPrinterOptions();
    }
    // The web page of a share: a plain screen holding a web view, pushed.
    std::shared_ptr<ui::WebView> pushWebPage(const std::string& address, const platform::Value::Dict& params);

    // ---- fields ----
    File::Ptr Root;
    Context managedObjectContext;
    RootViewType viewType = RootViewTypeFolder;
    bool isSearchResult = false;
    bool CanHaveMore = false;
    std::shared_ptr<SearchBar> searchBar;
    std::shared_ptr<AlphaView> shadowView;
    std::string savedTitle;
    ui::ViewPtr plussButtonView;
    std::shared_ptr<ui::Button> rightHeaderButton;
    ui::GestureRecognizerPtr HUDTapGesture;
    File::Ptr CurrentDownload;
    File::Ptr CurrentShare;
    File::Ptr RemovingFile;
    std::weak_ptr<File> RefreshSharedStateOnAppear;
    std::string ChildChecksum;
    std::optional<ui::IndexPath> scrollToHere;
    bool imagepicking = false;
    std::uint64_t backgroundUpdateTask = 0;  // platform::Application::kInvalidBackgroundTask
    bool positionIsDirty = false;
    bool FFSSCROLL = true;
    std::shared_ptr<ui::Button> leftHeaderButton;
    std::shared_ptr<ui::DocumentInteractionController> documentInteractionController;
    std::vector<std::shared_ptr<KImage>> Photos;
    std::shared_ptr<ui::MoviePlayer> streamPlayer;
    std::shared_ptr<ui::MoviePlayerViewController> streamPlayerController;
    std::shared_ptr<ui::ActivityViewController> activityView;
    std::shared_ptr<ui::Popover> popOver;

private:
    void commonSetup(bool isSearch);
    // The title, the left button (menu or back) and the plus button for the row shown.
    void dressFor(const File::Ptr& file, bool isSearch);
    void setLeftButton(const std::string& image, std::function<void()> action);
    void observe(const char* name, void (RootViewController::*handler)(const platform::Notification&));
    // Asks KFTP for a listing; remembers a request that KFTP will drop as a duplicate,
    // so that the other request's end is taken as this screen's answer.
    void requestListing(const std::string& path, const std::optional<KftpParams>& params);
    void listingFinished(const platform::Notification& n);
    void folderRowsChanged(const platform::Notification& n);

public:
    // Whether a list screen on display shows a folder whose listing is on its way, whoever
    // asked for it (`kavlo` waits for it: the screen draws its rows when it comes).
    static bool listingAwaitedOnDisplay();

private:
    void takeReply(const File::Ptr& file, const platform::OptError& error, bool ownRequest);
    // Reloads the rows of a listing, keeping the list scrolled within them.
    void showListedRows();
    std::shared_ptr<RootViewController> self();

    bool isSyncFolder_ = false;
    bool isChildOfKavlocloudFolder_ = false;
    std::shared_ptr<LoadingListView> loadingListView_;
    std::shared_ptr<ui::ProgressHUD> hud_;                    // the latest download's or share's overlay
    std::vector<std::shared_ptr<ui::ProgressHUD>> overlays_;  // every overlay up, one per request
    std::shared_ptr<ui::ProgressHUD> holdOverlay(std::shared_ptr<ui::ProgressHUD> hud);
    void releaseOverlay(const std::shared_ptr<ui::ProgressHUD>& hud);
    std::vector<platform::NotificationCenter::Token> observers_;
    std::optional<std::string> awaitedListing_;
    std::optional<KftpParams> awaitedParams_;  // what the screen's own listing asks once it ends
    std::optional<std::string> goneSaid_;      // the folder whose end the user has been told of
    std::optional<std::string> liveDrawn_;     // the folder, drawn while it was not in the Trash
    std::shared_ptr<Openings> openings_;
    std::vector<std::pair<std::string, std::shared_ptr<Opening>>> postOpenings_;  // a POST's opening by its path
    std::shared_ptr<ui::ProgressHUD> openingHud_;  // the overlay the latest opening raised
    // Raises the opening's overlay, which goes with the opening's end.
    std::shared_ptr<ui::ProgressHUD> raiseOpeningOverlay(const std::shared_ptr<Opening>& opening, const File::Ptr& file,
                                                         bool download);
    // POSTs for the opening: its reply (or its drop) for the path ends it.
    void postFor(const std::shared_ptr<Opening>& opening, const std::string& path);
    std::shared_ptr<Opening> takePostOpening(const std::string& path);
    void endOpeningOverlay(std::shared_ptr<ui::ProgressHUD> hud);
    // A file of an opening that was deleted meanwhile: the opening is called off and the
    // user told. Answers whether it was.
    bool openingOfDeletedFile(const File::Ptr& file, const std::string& title);
    // A download that did not match its row's checksum (the service holds another file
    // now): lists the folder again, then runs `reopen` with the row as listed, or says
    // why nothing newer can be opened. The overlay stays up meanwhile.
    void reopenChanged(const File::Ptr& file, const std::string& checksum, const std::shared_ptr<Opening>& opening,
                       std::function<void(RootViewController&, const File::Ptr&)> reopen);
    std::optional<std::string> reopenedPath_;  // opened again after a mismatch; a second one is an error
    // Opening files.
    File::Ptr childWithPath(const std::string& remotePath);
    void presentDocument(const std::string& localPath, bool preview, const File::Ptr& file);
    void showShareSheet(const std::string& localPath, const File::Ptr& file);
    std::vector<std::string> refusedDownloads_;  // remote paths whose refusal was shown
    std::vector<std::string> pendingStreams_;    // remote paths whose stream token is on its way
    // Row actions.
    void shareFolder(const File::Ptr& file, FileCell& cell);
    void openSharedFolderOptions(const File::Ptr& file, FileCell& cell);
    void sendPublicLink(const File::Ptr& file, const std::weak_ptr<FileCell>& cell);
    void showMoreOptions(const File::Ptr& file, FileCell& cell);
    void copyOrPrint(std::int64_t action, const File::Ptr& file, const std::weak_ptr<FileCell>& cell);
    void printFile(const File::Ptr& file, const std::string& localPath);
    // POSTs the action on the node's path behind a message overlay that goes with its reply.
    void postOnNode(std::int64_t action, const File::Ptr& file, const std::string& message);
    // A delete for good: sends the POST only when the service's Trash still holds the
    // node (it may have been restored or removed elsewhere); otherwise the user is told
    // and the list is fetched again.
    void removeIfInTrash(const File::Ptr& file, std::uint64_t type, const std::string& key);
    void replyOfDeleteToTrash(const std::shared_ptr<KPostRequest>& request);
    void askToRestoreFolder(const File::Ptr& file);
    File::Ptr nodeOfRequest(const KPostRequest& request);
    platform::NotificationCenter::Token playbackObserver_;
    platform::NotificationCenter::Token imagesObserver_;
};

}  // namespace kavlo
