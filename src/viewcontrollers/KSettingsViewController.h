#pragma once
// The settings screen: the account's user name and storage usage, the application's
// version and download-cache size with a row that clears the cache, the automatic-login
// switch, and the web links the service gives the user, each opened in a pushed web
// view. Pulling the list down asks the service for the usage again.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Notifications.h"
#include "platform/ui/Content.h"
#include "platform/ui/TableView.h"
#include "viewcontrollers/Opening.h"

namespace kavlo {

class KavloNavController;

class KSettingsViewController : public ui::TableViewController, public ui::WebViewDelegate {
public:
    static constexpr int kAccountSection = 0;
    static constexpr int kAppSection = 1;
    static constexpr int kLinksSection = 2;
    // At most this many bytes are cleared without the progress overlay.
    static constexpr std::int64_t kQuietClearLimit = 104857600;

    // A row: its text and what it shows, asked for when the row is drawn or tapped.
    using Row = std::pair<std::string, std::function<std::string()>>;
    using Section = std::pair<std::string, std::vector<Row>>;

    static std::shared_ptr<KSettingsViewController> create();
    KSettingsViewController();

    // Another user: the account and application sections are built again; the links
    // come back the next time the screen appears.
    void reset();
    void setup();
    void loadLinks();
    void doRefresh();
    void autoLoginToggle();
    void startLoading(int row);
    void revealSidebar();
    void snapToTop() {}

    // The usage text: the used bytes alone when the capacity is unlimited (-1) or
    // unknown (none, or 0 and below), else with the percentage used.
    static std::string usageText(std::optional<std::int64_t> used, std::optional<std::int64_t> capacity);

    const std::vector<Section>& Sections() const { return Sections_; }
    const std::map<std::string, std::string>& LinkDict() const { return LinkDict_; }
    std::optional<ui::IndexPath> loadingIndexPath() const { return loadingIndexPath_; }
    std::shared_ptr<KavloNavController> kavloNavController() const;

    // Table.
    int numberOfSections(ui::TableView&) override { return static_cast<int>(Sections_.size()); }
    int numberOfRows(ui::TableView&, int section) override;
    std::optional<std::string> titleForHeader(ui::TableView&, int section) override;
    ui::TableViewCellPtr cellForRow(ui::TableView& t, ui::IndexPath p) override;
    std::optional<ui::IndexPath> willSelectRow(ui::TableView&, ui::IndexPath p) override;
    void didSelectRow(ui::TableView& t, ui::IndexPath p) override;

    // Web view.
    void webViewDidFinishLoad(ui::WebView& w) override;
    void webViewDidFailLoad(ui::WebView& w, const platform::Error& e) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    void settingsChanged(const platform::Notification& n);
    void clearCache();
    std::shared_ptr<KSettingsViewController> self();

    std::vector<Section> Sections_;
    Section AccountSettings_, DeviceSettings_, Links_;
    std::map<std::string, ui::IndexPath> indexes_;
    std::map<std::string, std::string> LinkDict_;
    std::optional<ui::IndexPath> loadingIndexPath_;
    // The link page being loaded is an opening of that page (Opening.h): its failure
    // says so only while the page is on display.
    struct PageLoad {
        std::weak_ptr<ui::WebView> web;
        std::shared_ptr<Openings> openings;
        std::shared_ptr<Opening> opening;
    };
    PageLoad pageLoad_;
    // The load of this web view's page ends: answers whether it may show anything.
    bool endPageLoad(ui::WebView& web);
    platform::NotificationCenter::Token settingsObserver_;
    bool built_ = false;
};

}  // namespace kavlo
