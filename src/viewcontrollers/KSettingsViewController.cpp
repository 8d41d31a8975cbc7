/*
 * Draws a grouped table from Sections_, where each row pairs a text with a function that is asked
 * for its value. The account and application sections are built at construction; a links reply
 * appends a third, and a tapped link is pushed as a web page whose end comes back through the web
 * view delegate methods. Rows are told apart by section and row number alone, so the order of rows
 * in setup, the positions in indexes_ and the tests in the table methods must change together.
 * Closures kept for later hold the screen weakly and do nothing to it once it is gone.
 */
#include "viewcontrollers/KSettingsViewController.h"

#include <fmt/format.h>

#include <utility>

#include "client/Dialogs.h"
#include "client/KAccountSettings.h"
#include "client/KAnalytics.h"
#include "client/KDeviceSettings.h"
#include "client/KWebRequests.h"
#include "client/KavloFormat.h"
#include "client/KavloUtil.h"
#include "client/ServiceRequest.h"
#include "files/KFileDownloadCache.h"
#include "files/KThumbnailCache.h"
#include "files/KThumbnailLoader.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/HttpSession.h"
#include "platform/Log.h"
#include "platform/ui/Modals.h"
#include "viewcontrollers/HeaderButton.h"
#include "viewcontrollers/KavloNavController.h"

namespace kavlo {

namespace {

// One identifier serves each kind of row, so a recycled cell may last have been a switch, a link
// or plain text.
constexpr const char* kCellId = "SettingsCell";

// The links the service may give, in the order the section lists them.
const std::pair<const char*, const char*> kLinkRows[] = {{"facebookLink", "Facebook"},
                                                         {"faqLink", "Faq"},
                                                         {"supportLink", "Support"},
                                                         {"homePageLink", "Homepage"},
                                                         {"forumLink", "Forum"}};

std::string loc(const char* text) {
    return platform::localized(text);
}

}  // namespace

std::shared_ptr<KSettingsViewController> KSettingsViewController::create() {
    return std::make_shared<KSettingsViewController>();
}

// The sections exist before the view loads. Whatever needs self() waits for viewDidLoad, because
// shared_from_this does not work inside a constructor.
KSettingsViewController::KSettingsViewController() : ui::TableViewController(ui::TableView::Style::Grouped) {
    setTitle(loc("Settings"));
    setup();
}

std::shared_ptr<KSettingsViewController> KSettingsViewController::self() {
    return std::static_pointer_cast<KSettingsViewController>(shared_from_this());
}

// An unknown used amount counts as 0. With 50 bytes used of 200 the percentage is 25; with no
// usable capacity only the size is given.
std::string KSettingsViewController::usageText(std::optional<std::int64_t> used, std::optional<std::int64_t> capacity) {
    const std::string bytes = toKavloSize(used.value_or(0));
    // Unlimited (-1), or nothing known of the capacity: a percentage would mean nothing
    // (and a capacity of 0 would divide by zero).
    if (!capacity || *capacity <= 0) return bytes;
    // The division is done in double, since in integers 50 / 200 would already be 0.
    const double percent = static_cast<double>(used.value_or(0)) / static_cast<double>(*capacity) * 100.0;
    // The cast drops the fraction: 2 used of 3 gives 66.67 and shows 66. The limit is tested first
    // because converting a double too large for the integer type is undefined.
    const auto shown = percent >= 2147483647.0 ? 2147483647 : static_cast<std::int32_t>(percent);
    return fmt::format("{} ({}%)", bytes, shown);
}

// Puts Sections_ back to two sections, so a links section goes until a reply adds it again.
// LinkDict_ and Links_ are left as they are.
void KSettingsViewController::setup() {
    // Maps the names a settings_changed notification carries to the row that shows each value.
    // Both are row 1 of their section, so moving Usage or the cache size in the lists below means
    // changing this too.
    indexes_ = {{"account_usage", {kAccountSection, 1}}, {"device_usage", {kAppSection, 1}}};
    AccountSettings_ = {loc("Account settings"),
                        {{loc("Username"), [] { return KAccountSettings::Username().value_or(""); }},
                         {loc("Usage"), [] {
                              // Read at each call and not stored in the row, so redrawing the row
                              // is enough to show a new usage.
                              return usageText(KAccountSettings::AccountUsage(), KAccountSettings::AccountCapacity());
                          }}}};
    // The last two rows give an empty text because cellForRow does not ask them: it draws an arrow
    // for row 2 and a switch for row 3.
    DeviceSettings_ = {
        loc("App settings"),
        {{loc("Version"), [] { return KDeviceSettings::versionString(); }},
         {loc("Local cache used"), [] { return toKavloSize(KDeviceSettings::CurrentDeviceBytesUsage()); }},
         {loc("Clear cache"), [] { return std::string(); }},
         {loc("AutoLogin"), [] { return std::string(); }}}};
    // Sections_ holds copies. A later change to one of the members shows only after Sections_ is
    // assigned again.
    Sections_ = {AccountSettings_, DeviceSettings_};
}

void KSettingsViewController::reset() {
    setup();
    if (isViewLoaded()) tableView()->reloadData();
}

// The closures are held by things the screen itself holds, so a strong pointer in them would keep
// the screen alive for good.
void KSettingsViewController::viewDidLoad() {
    std::weak_ptr<KSettingsViewController> weak = self();
    auto header = HeaderButton::make(
        "header-menu",
        [weak] {
            if (auto s = weak.lock()) s->revealSidebar();
        },
        "menu");
    navigationItem().setLeftBarButtonItem(header.item);
    settingsObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        "settings_changed", [weak](const platform::Notification& n) {
            if (auto s = weak.lock()) s->settingsChanged(n);
        });
    auto refresh = std::make_shared<ui::RefreshControl>();
    refresh->addTarget(ui::ControlEvent::ValueChanged, [weak] {
        if (auto s = weak.lock()) s->doRefresh();
    });
    setRefreshControl(refresh);
}

// The links are asked for at each appearance, so coming back from a pushed link page asks again,
// and a reply with links reloads the whole table.
void KSettingsViewController::viewWillAppear(bool animated) {
    ui::TableViewController::viewWillAppear(animated);
    KAnalytics::registerScreenWithName("Innstillinger");
    loadLinks();
}

// Gives null when there is no navigation controller or it is of another type; revealSidebar then
// does nothing.
std::shared_ptr<KavloNavController> KSettingsViewController::kavloNavController() const {
    return std::dynamic_pointer_cast<KavloNavController>(navigationController());
}

void KSettingsViewController::revealSidebar() {
    if (auto nav = kavloNavController()) nav->reveal();
}

// The range is tested on the signed number, before the cast would turn a negative section into a
// huge index.
int KSettingsViewController::numberOfRows(ui::TableView&, int section) {
    if (section < 0 || section >= static_cast<int>(Sections_.size())) return 0;
    return static_cast<int>(Sections_[static_cast<std::size_t>(section)].second.size());
}

std::optional<std::string> KSettingsViewController::titleForHeader(ui::TableView&, int section) {
    if (section < 0 || section >= static_cast<int>(Sections_.size())) return std::nullopt;
    return Sections_[static_cast<std::size_t>(section)].first;
}

// Resets what any branch below may set and only then dresses the cell for its row. Without that, a
// cell recycled from the AutoLogin row would bring its switch along to a text row.
ui::TableViewCellPtr KSettingsViewController::cellForRow(ui::TableView& t, ui::IndexPath p) {
    auto cell = t.dequeueReusableCell(kCellId);
    if (!cell) cell = std::make_shared<ui::TableViewCell>(ui::CellStyle::Value1, kCellId);
    // A path outside Sections_ throws here, so the table must have been reloaded after the number
    // of sections or rows went down.
    const auto& row = Sections_.at(static_cast<std::size_t>(p.section)).second.at(static_cast<std::size_t>(p.row));
    cell->textLabel()->setText(row.first);
    cell->detailTextLabel()->setText("");
    cell->accessoryType = ui::CellAccessory::None;
    cell->accessoryView = nullptr;
    cell->selectionStyle = ui::CellSelectionStyle::None;
    cell->selected = false;
    cell->highlighted = false;
    // Only these rows show their value. A link's value is its address, which is asked for when the
    // row is tapped and is not drawn.
    if (p.section == kAccountSection || (p.section == kAppSection && p.row <= 1)) {
        cell->detailTextLabel()->setText(row.second());
    } else if (p.section == kAppSection && p.row == 2) {
        cell->accessoryType = ui::CellAccessory::DisclosureIndicator;
        cell->selectionStyle = ui::CellSelectionStyle::Gray;
    } else if (p.section == kAppSection && p.row == 3) {
        // Made anew at each draw and set from the stored flag, so redrawing the row also brings
        // the switch back in line with it.
        auto sw = std::make_shared<ui::Switch>(ui::Rect{});
        sw->setOn(KDeviceSettings::AutoLogin());
        std::weak_ptr<KSettingsViewController> weak = self();
        sw->addTarget(ui::ControlEvent::ValueChanged, [weak] {
            if (auto s = weak.lock()) s->autoLoginToggle();
        });
        cell->accessoryView = sw;
    } else if (p.section == kLinksSection) {
        cell->accessoryType = ui::CellAccessory::DisclosureIndicator;
        cell->selectionStyle = ui::CellSelectionStyle::Gray;
    }
    return cell;
}

// Refuses the tap on rows that have nothing to do. The rows let through here are those cellForRow
// gives an arrow and didSelectRow acts on.
std::optional<ui::IndexPath> KSettingsViewController::willSelectRow(ui::TableView&, ui::IndexPath p) {
    if ((p.section == kAppSection && p.row == 2) || p.section == kLinksSection) return p;
    return std::nullopt;
}

void KSettingsViewController::didSelectRow(ui::TableView& t, ui::IndexPath p) {
    t.deselectRow(p, true);
    if (p.section == kAppSection && p.row == 2)
        clearCache();
    else if (p.section == kLinksSection)
        startLoading(p.row);
}

namespace {

// Every cached file goes: the downloaded contents and the thumbnails.
void emptyCaches() {
    // Either instance may be absent; the thumbnail files are removed regardless.
    if (auto cache = KFileDownloadCache::instance()) cache->purgeFilesSoUsageDropsBelow(0);
    KThumbnailCache::removeFiles();
    if (auto loader = KThumbnailLoader::instance()) loader->ResetCache();
}

}  // namespace

// Up to and including 104857600 bytes the files go at once, within this call. One byte more takes
// the path with the overlay, where the work is put off to a later turn.
void KSettingsViewController::clearCache() {
    const std::int64_t bytes = KDeviceSettings::CurrentDeviceBytesUsage();
    if (bytes <= kQuietClearLimit) {
        emptyCaches();
        return;
    }
    auto table = tableView();
    auto hud = ui::ProgressHUD::showHUDAddedTo(table, false);
    hud->detailsLabelText = loc("Clearing cache...");
    std::weak_ptr<KSettingsViewController> weak = self();
    // On the next turn of the main loop, so the overlay is drawn while the files go.
    platform::MainLoop::main().post([weak] {
        // The caches are emptied even if the screen has gone by then; only the overlay needs it.
        emptyCaches();
        if (auto s = weak.lock()) ui::ProgressHUD::hideAllHUDsForView(s->tableView(), true);
    });
}

void KSettingsViewController::autoLoginToggle() {
    // The stored flag decides, not the switch: the two may disagree.
    KDeviceSettings::SetAutoLogin(!KDeviceSettings::AutoLogin());
}

// Turns the reply into rows by walking kLinkRows, so the order is fixed there, and a key not named
// there stays in LinkDict_ without a row.
void KSettingsViewController::loadLinks() {
    std::weak_ptr<KSettingsViewController> weak = self();
    GetLinksForUser::create()->startWithCompleteBlock(
        [weak](const std::optional<LinksInfo>& links, const platform::OptError& error) {
            auto s = weak.lock();
            // A failed reply leaves the present links and table untouched.
            if (!s || error || !links) return;
            s->LinkDict_ = *links;
            std::vector<Row> rows;
            for (const auto& [key, text] : kLinkRows) {
                // Row numbers count only the links given: with just faqLink and forumLink, Faq is
                // row 0 and Forum row 1. startLoading indexes these same rows, so the numbers
                // agree.
                if (!links->count(key)) continue;
                std::string k = key;
                // The function ends up stored inside the screen, hence the weak pointer. It holds
                // the key, not the address, and looks the address up when called.
                rows.push_back({loc(text), [weak, k] {
                                    auto me = weak.lock();
                                    if (!me) return std::string();
                                    auto it = me->LinkDict_.find(k);
                                    return it == me->LinkDict_.end() ? std::string() : it->second;
                                }});
            }
            s->Links_ = {loc("Links"), rows};
            if (rows.empty()) return;
            // The links must come last: index 2 is kLinksSection.
            s->Sections_ = {s->AccountSettings_, s->DeviceSettings_, s->Links_};
            if (s->isViewLoaded()) s->tableView()->reloadData();
        });
}

// Reached from a tap and from Retry. A reset may have removed the links section before Retry is
// answered, so section and row are tested again here.
void KSettingsViewController::startLoading(int row) {
    if (Sections_.size() <= static_cast<std::size_t>(kLinksSection)) return;
    const auto& rows = Sections_[kLinksSection].second;
    if (row < 0 || row >= static_cast<int>(rows.size())) return;
    const std::string address = rows[static_cast<std::size_t>(row)].second();
    const std::string title = rows[static_cast<std::size_t>(row)].first;
    // Kept for Retry, which opens the same row again if the load fails.
    loadingIndexPath_ = ui::IndexPath{kLinksSection, row};

    auto web = std::make_shared<ui::WebView>(view()->bounds());
    web->scalesPageToFit = true;
    web->delegate = std::weak_ptr<ui::WebViewDelegate>(self());
    auto hud = ui::ProgressHUD::showHUDAddedTo(web, true);
    hud->detailsLabelText = loc("Loading...");

    auto page = std::make_shared<ui::ViewController>();
    page->setView(web);
    page->setTitle(title);
    if (auto nav = navigationController()) nav->pushViewController(page, true);
    // An earlier page still loading says nothing any more.
    if (pageLoad_.opening) pageLoad_.opening->cancel("another page was opened");
    // Set before loadRequest, because endPageLoad recognises the page by this web view and needs
    // an opening to finish.
    pageLoad_.web = web;
    pageLoad_.openings = Openings::forScreen(page);
    pageLoad_.opening = pageLoad_.openings->begin();

    ui::URLRequest request;
    request.url = address;
    request.cachePolicy = ui::URLRequest::CachePolicy::UseProtocol;
    request.timeoutInterval = 60;
    request.setValue("application/octet-stream", "Content-Type");
    request.setValue(KAccountSettings::UserAgent(), "User-Agent");
    web->loadRequest(std::move(request));
}

void KSettingsViewController::webViewDidFinishLoad(ui::WebView& w) {
    const float contentWidth = static_cast<float>(w.contentSize.width);
    if (contentWidth > 0) {
        // Fits the page's width to the screen: 320 points of view over 960 of content give a scale
        // of one third, which is also the smallest zoom; the largest is ten times that.
        const float scale = static_cast<float>(view()->bounds().width) / contentWidth;
        w.minimumZoomScale = scale;
        w.maximumZoomScale = 10.0f * scale;
        w.zoomScale = scale;
    }
    // Done for whichever web view reports, so an earlier page loses its overlay too.
    ui::ProgressHUD::hideAllHUDsForView(w.shared_from_this(), false);
    endPageLoad(w);
    loadingIndexPath_.reset();
}

// Answers false for a web view that is not the latest, and for a second end of the same page,
// since the first one empties the field.
bool KSettingsViewController::endPageLoad(ui::WebView& web) {
    if (pageLoad_.web.lock().get() != &web || !pageLoad_.opening) return false;
    auto opening = std::exchange(pageLoad_.opening, nullptr);
    return opening->finish();
}

void KSettingsViewController::webViewDidFailLoad(ui::WebView& w, const platform::Error& e) {
    ui::ProgressHUD::hideAllHUDsForView(w.shared_from_this(), false);
    if (e.code == -999) return;  // cancelled: the page stays
    // The page's failure is told, and the page closed, only while the page is on display
    // (not once the person has gone back, to another section, or under a screen
    // presented over it).
    if (!endPageLoad(w)) {
        loadingIndexPath_.reset();
        return;
    }
    // The failed page goes before the question is put; Retry pushes a new page through
    // startLoading instead of reusing this one.
    if (auto nav = navigationController()) nav->popViewController(false);
    std::weak_ptr<KSettingsViewController> weak = self();
    Dialogs::confirm(loc("Ops"), loc("The webpage could not be loaded"), loc("Ok"), loc("Retry?"), self(),
                     [weak](bool retry) {
                         auto s = weak.lock();
                         if (!s) return;
                         if (!retry) {
                             // Until the answer comes the row stays remembered, as Retry needs it.
                             s->loadingIndexPath_.reset();
                             return;
                         }
                         if (s->loadingIndexPath_) s->startLoading(s->loadingIndexPath_->row);
                     });
}

void KSettingsViewController::doRefresh() {
    auto control = refreshControl();
    // After a pull the control is already spinning; it is started here only when the refresh came
    // another way.
    if (control && !control->isRefreshing()) control->beginRefreshing();
    std::weak_ptr<KSettingsViewController> weak = self();
    // Nothing of the screen is touched off the main thread: the pool builds and starts
    // the request, the session's queue reads the reply, the main loop shows it.
    // The usage belongs to the account of this moment: a reply that comes after a user
    // change is not stored.
    const auto session = platform::AccountSession::current();
    platform::ConcurrentPool::global().async([weak, session] {
        auto address = KavloUtil::urlFromPath(fmt::format("{}/kfs/{}", platform::Config::value("FileSystemBaseUrl"),
                                                          KAccountSettings::Username().value_or("")));
        // The single way out for success, failure and a missing address. It may be called on any
        // thread, as it only posts to the main loop; a null usage means there is nothing to store.
        auto finish = [weak, session](std::shared_ptr<AccountUsage> usage) {
            platform::MainLoop::main().post([weak, usage, session] {
                auto s = weak.lock();
                if (!s) return;
                if (!platform::AccountSession::isCurrent(session)) {
                    KLOG("Dropped the usage of an earlier account session");
                } else if (usage && !usage->error) {
                    // Both values are stored before the row is reloaded, because its function
                    // reads them back from KAccountSettings.
                    KAccountSettings::SetAccountUsage(usage->usage);
                    KAccountSettings::setAccountCapacity(usage->capacity);
                    if (s->isViewLoaded() && s->tableView()->numberOfSections() > kAccountSection)
                        s->tableView()->reloadRows({{kAccountSection, 1}}, ui::RowAnimation::None);
                }
                // Reached also when the reply was dropped or failed; otherwise the control would
                // go on spinning.
                if (auto c = s->refreshControl()) c->endRefreshing();
            });
        };
        if (!address) {
            finish(nullptr);
            return;
        }
        auto request = accountRequest(address->absoluteString(), session);
        auto task = platform::HttpSession::shared()->dataTask(
            std::move(request), [finish](std::optional<platform::Bytes> body,
                                         std::optional<platform::HttpResponse> response, platform::OptError) {
                // Stays null for any status but 200 and 201 and when no response came, which
                // finish takes as nothing learnt.
                std::shared_ptr<AccountUsage> usage;
                if (response && (response->statusCode == 200 || response->statusCode == 201))
                    usage = SimpleParser::ParseCapacityFromUserObjectData(
                        body ? std::optional<std::string>(std::string(body->begin(), body->end())) : std::nullopt);
                finish(usage);
            });
        task->resume();
    });
}

// Redraws just the rows named in the notification's "Settings" list. Null entries and names not in
// indexes_ are passed over.
void KSettingsViewController::settingsChanged(const platform::Notification& n) {
    auto it = n.userInfo.find("Settings");
    if (it == n.userInfo.end() || !it->second || !isViewLoaded()) return;
    const auto* names = it->second->asList();
    if (!names) return;
    std::vector<ui::IndexPath> rows;
    for (const auto& name : *names) {
        if (!name) continue;
        auto found = indexes_.find(name->textValue());
        if (found == indexes_.end()) continue;
        if (found->second.section >= tableView()->numberOfSections()) continue;
        rows.push_back(found->second);
    }
    // The rows are collected first and reloaded in one call, which is left out when none matched.
    if (!rows.empty()) tableView()->reloadRows(rows, ui::RowAnimation::None);
}

}  // namespace kavlo
