#pragma once
// The sidebar menu: one row per content screen, in sections with headers. A row's
// screen becomes the reveal container's content; the photos and logout rows run their
// blocks instead. The first row carries the camera-upload badge.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Image.h"
#include "platform/Notifications.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"
#include "viewcontrollers/SbRevealViewController.h"

namespace kavlo {

// Empty screens that stand for the photos and logout rows.
class KPhotosButtonController : public ui::ViewController {};
class KLogoutButtonController : public ui::ViewController {};

// A label whose text is drawn inside its bounds reduced by the insets.
class PaddedLabel : public ui::Label {
public:
    using ui::Label::Label;
    const ui::EdgeInsets& edgeInsets() const { return textInsets; }
    void setEdgeInsets(const ui::EdgeInsets& insets) { textInsets = insets; }
    // Where the text goes: the bounds less the insets.
    ui::Rect textRect() const;
};

struct MenuCellInfo {
    std::string CellText;
    platform::Image CellImage;
    ui::ViewControllerPtr CellController;  // rows added as custom folders only
};

// A menu row: light text on the sidebar's dark grey, an icon scaled to the row's
// height, the camera-upload badge at the right end and optional strips along the top
// or bottom edge that separate groups of rows.
class SidebarMenuCell : public ui::TableViewCell {
public:
    SidebarMenuCell();
    // Each call adds a new strip, whatever the flag says.
    void setShowtopmargin(bool);
    void setShowbottommargin(bool);
    bool showtopmargin() const { return TopLine != nullptr; }
    bool showbottommargin() const { return BottomLine != nullptr; }
    void setCameraCount(std::int64_t n);
    void prepareForReuse() override;
    void layoutSubviews() override;
    // The badge text for a count, and its size in the 17-point system font.
    static std::string StringForCount(std::int64_t n);
    static ui::Size SizeForCount(std::int64_t n);

    std::shared_ptr<ui::Label> Label;
    std::int64_t Count = 0;
    ui::ViewPtr TopLine;
    ui::ViewPtr BottomLine;

private:
    ui::ViewPtr marginStrip(double y);
};

class MenuViewController : public ui::ViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    using Block = std::function<void()>;
    using Sections = std::vector<std::vector<ui::ViewControllerPtr>>;
    using CellInfos = std::vector<std::vector<MenuCellInfo>>;

    static std::shared_ptr<MenuViewController> create(const std::shared_ptr<SbRevealViewController>& sidebar,
                                                      std::vector<std::optional<std::string>> headers,
                                                      Sections controllers, CellInfos cellInfos);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    void addCustomFolder(const std::string& text, const std::string& iconName, const ui::ViewControllerPtr& controller,
                         std::int32_t index);
    // Removes a custom folder's row from the section.
    void resetCustomFolders(const ui::ViewControllerPtr& controller, std::int32_t index);
    // Adds a computer's row to the second section, which stays in the order of the row
    // texts; each row keeps its own screen.
    void addComputer(const std::string& text, const std::string& iconName, const ui::ViewControllerPtr& controller);
    void gotoSyncFolder();
    ui::ViewControllerPtr currentController() const;
    void selectRowAtIndexPath(ui::IndexPath p, bool animated, ui::ScrollPosition pos);

    const Block& LogoutBlock() const { return logoutBlock_; }
    void setLogoutBlock(Block b) { logoutBlock_ = std::move(b); }
    const Block& PhotosBlock() const { return photosBlock_; }
    void setPhotosBlock(Block b) { photosBlock_ = std::move(b); }

    std::int64_t cameraUploadQueueCount() const { return count_; }
    void UploadQueueChanged(const platform::Value::Dict& userInfo);

    const Sections& controllers() const { return controllers_; }
    const CellInfos& cellInfos() const { return cellInfos_; }
    const std::shared_ptr<ui::TableView>& menuTableView() const { return table_; }

    int numberOfSections(ui::TableView&) override { return static_cast<int>(headers_.size()); }
    int numberOfRows(ui::TableView&, int section) override;
    ui::TableViewCellPtr cellForRow(ui::TableView&, ui::IndexPath p) override;
    // The section's header text (none for a section without header); the header view
    // shows it in the sidebar's style.
    std::optional<std::string> titleForHeader(ui::TableView&, int section) override;
    double heightForHeader(ui::TableView&, int section) override;
    ui::ViewPtr viewForHeader(ui::TableView&, int section) override;
    void didSelectRow(ui::TableView&, ui::IndexPath p) override;
    // The Logout row: with uploads not finished, asks first (naming how many), then runs
    // the logout block.
    void confirmLogout();

private:
    bool exists(ui::IndexPath p) const;
    std::weak_ptr<SbRevealViewController> sidebar_;
    std::vector<std::optional<std::string>> headers_;
    Sections controllers_;
    CellInfos cellInfos_;
    std::shared_ptr<ui::TableView> table_;
    std::int64_t count_ = 0;
    Block logoutBlock_, photosBlock_;
    platform::NotificationCenter::Token observer_;
};

}  // namespace kavlo
