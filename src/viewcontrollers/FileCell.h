#pragma once
// The row of every folder list: a File's icon or thumbnail, its name, a second line
// with the pending operation on its path or its size and modification time, an upload
// progress bar and a busy spinner. Files and folders carry the action drawer, revealed
// by a pan to the right. The row follows the operation state of its path (KftpState),
// the manual uploader's progress for it and the thumbnail loader; it hands drawer
// buttons and icon taps to the list screen. Main thread only.
#include <cstdint>
#include <memory>
#include <string>

#include "files/File.h"
#include "files/KThumbnailLoader.h"
#include "platform/Notifications.h"
#include "platform/ui/TableView.h"
#include "upload/Upload.h"
#include "viewcontrollers/FileCellDrawer.h"

namespace kavlo {

class FileCell;

// The list screen, as the rows see it.
class FileCellDelegate {
public:
    virtual ~FileCellDelegate() = default;
    virtual void buttonClicked(std::int64_t action, FileCell& forCell) = 0;
    virtual void iconPressedForCell(FileCell&) {}
};

class FileCell : public ui::DrawerCell,
                 public FileCellDrawerDelegate,
                 public KThumbnailLoaded,
                 public UploadProgessDelegate {
public:
    static constexpr const char* kIdentifier = "CellIdentifier";
    static constexpr double kRowHeight = 60;

    FileCell();
    static std::shared_ptr<FileCell> make();
    // A configured row, reused from the table or new; the caller then sets actionDelegate.
    static std::shared_ptr<FileCell> addToTableView(const std::shared_ptr<ui::TableView>& table,
                                                    const File::Ptr& withFile,
                                                    std::weak_ptr<CellOrientationHelper> orienter,
                                                    bool isChildOfSyncFoldeR);
    static double rowHeight() { return 44; }
    // What addToTableView does to the row it takes.
    void configure(const File::Ptr& file, std::weak_ptr<CellOrientationHelper> orienter, bool inSync);

    void setFile(const File::Ptr& file);
    const File::Ptr& file() const { return file_; }
    // An operation runs on the node's path, or the manual uploader still holds an upload
    // of it (also between its tries): its row offers no action.
    static bool isBusy(const File& file);
    std::string mainText() const { return deviceName_->text(); }
    bool portrait() const;

    // The state of a path changed (the row's own or one it watched before).
    void fileStateChangedInternal(const std::string& path);
    void receivedImage(const std::shared_ptr<const ThumbnailImage>& image, const std::string& checksum,
                       int size) override;
    void UploadProgressUpdateForFileProgress(double progress) override;
    void UploadCompletedForFile(const UploadCompletedInfo& info, const platform::OptError& error) override;
    void buttonClicked(std::int64_t action) override;
    void iconClicked();

    void prepareForReuse() override;
    void layoutSubviews() override;
    std::string displayText() const override;

    const std::shared_ptr<ui::Button>& deviceIcon() const { return deviceIcon_; }
    const std::shared_ptr<ui::Label>& deviceName() const { return deviceName_; }
    const std::shared_ptr<ui::Label>& deviceDescription() const { return deviceDescription_; }
    const std::shared_ptr<ui::ProgressView>& uploadProgress() const { return uploadProgress_; }
    const std::shared_ptr<ui::ActivityIndicator>& spinner() const { return spinner_; }
    const std::shared_ptr<FileCellDrawer>& drawer() const { return drawer_; }
    // The thumbnail shown as the icon, when one is.
    const std::shared_ptr<const ThumbnailImage>& thumbnail() const { return thumbnail_; }

    std::weak_ptr<CellOrientationHelper> orientationDelegate;
    std::weak_ptr<FileCellDelegate> actionDelegate;

private:
    void build();
    void showIcon();
    void setIcon(const std::string& name);
    void setPanning(bool enabled);
    // Shows the state of the row's path: the upload bar, the state line, the busy mark.
    void showState();
    std::int32_t state() const;

    File::Ptr file_;
    std::shared_ptr<ui::Button> deviceIcon_;
    std::shared_ptr<ui::Label> deviceName_;
    std::shared_ptr<ui::Label> deviceDescription_;
    std::shared_ptr<ui::Label> ActionLabel_;
    std::shared_ptr<ui::ProgressView> uploadProgress_;
    std::shared_ptr<ui::ActivityIndicator> spinner_;
    std::shared_ptr<ui::View> leftLine_;
    std::shared_ptr<FileCellDrawer> drawer_;
    std::shared_ptr<const ThumbnailImage> thumbnail_;
    platform::NotificationCenter::Token stateObserver_;
};

}  // namespace kavlo
