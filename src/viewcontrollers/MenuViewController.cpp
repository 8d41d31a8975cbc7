/*
 * Drives the sidebar: a table whose rows are looked up by section and row in two parallel lists,
 * the screens and the row texts with icons, so a change to one list has to be made at the same
 * position in the other. Choosing a row swaps the content of the reveal container, except for the
 * photos and logout rows, which run blocks set from outside. Upload-queue notifications feed a
 * count that a table reload carries into the first row's badge. Logging out goes through a summary
 * of unfinished uploads first. The row class with its badge and strips is built here too.
 */
#include "viewcontrollers/MenuViewController.h"

#include <fmt/format.h>
#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>

#include "client/Dialogs.h"
#include "client/Whitelabel.h"
#include "files/FileText.h"
#include "platform/Device.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/ui/Window.h"
#include "upload/UploadQueueStats.h"
#include "upload/Uploader.h"
#include "viewcontrollers/RootViewController.h"

namespace kavlo {

namespace {
constexpr const char* kCellId = "SidebarMenuCell";
constexpr double kHeaderHeight = 41;
constexpr double kMarginStripHeight = 2.3;
// The light text shadow of the row and header texts: black at a quarter, one point down.
const platform::Color kTextShadow = platform::Color::black(0.25);
}  // namespace

// Bounds of 100 by 20 at the origin with insets of 5 all round give a 90 by 10 rectangle at (5,
// 5). Nothing is clamped here, so the insets have to stay smaller than the bounds.
ui::Rect PaddedLabel::textRect() const {
    auto b = bounds();
    return ui::Rect(b.x + textInsets.left, b.y + textInsets.top, b.width - textInsets.left - textInsets.right,
                    b.height - textInsets.top - textInsets.bottom);
}

// Sets what stays the same for the life of a cell; cellForRow fills in only the text, icon, badge
// and strips each time the cell is used.
SidebarMenuCell::SidebarMenuCell() : ui::TableViewCell(ui::CellStyle::Default, kCellId) {
    masksToBounds = true;
    selectedBackgroundView = std::make_shared<ui::View>();
    selectedBackgroundView->backgroundColor = KavloColor::sidebarBackgroundColor2();
    imageView()->contentMode = ui::ContentMode::ScaleAspectFit;
    imageView()->masksToBounds = false;
    auto text = textLabel();
    text->font = ui::Font::named("Helvetica", ui::Font::kSystemFontSize * 1.2);
    text->shadowOffset = {0, 1};
    text->shadowColor = kTextShadow;
    text->textColor = platform::Color::rgb(230, 230, 230);
    backgroundColor = KavloColor::sidebarBackgroundColor();
}

// The strip takes its place and width from the bounds at the moment of the call. Callers store the
// returned view in TopLine or BottomLine, because prepareForReuse takes off only the strips it
// finds there.
ui::ViewPtr SidebarMenuCell::marginStrip(double y) {
    auto b = bounds();
    auto strip = std::make_shared<ui::View>(ui::Rect(b.x, y, b.width, kMarginStripHeight));
    strip->backgroundColor = KavloColor::sidebarBackgroundColor2();
    addSubview(strip);
    return strip;
}

void SidebarMenuCell::setShowtopmargin(bool) {
    TopLine = marginStrip(bounds().y);
}

// The strip ends flush with the lower edge: in a cell 44 high it starts at 41.7 and is 2.3 high.
void SidebarMenuCell::setShowbottommargin(bool) {
    auto b = bounds();
    BottomLine = marginStrip(b.y + b.height - kMarginStripHeight);
}

// The space on each side is part of the measured text, so it pads the number inside the rounded
// badge.
std::string SidebarMenuCell::StringForCount(std::int64_t n) {
    return fmt::format(" {} ", n);
}

// Measures with a throwaway label at 17 points while the badge itself draws at 16, which leaves
// the text a little room.
ui::Size SidebarMenuCell::SizeForCount(std::int64_t n) {
    ui::Label measure;
    measure.font = ui::Font::system(17);
    measure.setText(StringForCount(n));
    return measure.sizeThatFits({});
}

// The count is stored first because layoutSubviews measures the badge from it. A positive count
// builds a fresh label and asks for layout, since the label gets its frame and red background only
// there. Zero or less just hides a label that already exists.
void SidebarMenuCell::setCameraCount(std::int64_t n) {
    Count = n;
    if (n > 0) {
        Label = std::make_shared<ui::Label>();
        Label->textColor = platform::Color::white();
        Label->font = ui::Font::system(16);
        Label->autoresizingMask = ui::Autoresizing::FlexibleWidth | ui::Autoresizing::FlexibleHeight;
        Label->cornerRadius = 11;
        Label->masksToBounds = true;
        Label->setText(StringForCount(n));
        contentView()->addSubview(Label);
        setNeedsLayout();
    } else if (Label) {
        Label->setHidden(true);
    }
}

void SidebarMenuCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    double h = frame().height;
    auto icon = imageView();
    // The icon is a square of two thirds of the row height: a row 44 high gives a side of about
    // 29.3, starting about 6.8 from the top. Its x is kept from the base class layout, which
    // therefore has to run first.
    icon->setFrame(ui::Rect(icon->frame().x, h / 6.5, h / 1.5, h / 1.5));
    if (Label) {
        auto size = SizeForCount(Count);
        auto b = bounds();
        // With a row 220 wide and 44 high and a measured text of 30 by 20, the badge sits at x
        // 180, y 11 and is 29 by 23, which leaves 11 points free on the right.
        Label->setFrame(
            ui::Rect(b.width - size.width - 10, (b.height - size.height) / 2 - 1, size.width - 1, size.height + 3));
        Label->backgroundColor = platform::Color::rgb(255, 0, 0);
    }
}

// A recycled cell may have carried the badge or a strip for another row, so these come off here
// and cellForRow adds back what the new row needs. Clearing the strip pointers also makes
// showtopmargin and showbottommargin answer false again.
void SidebarMenuCell::prepareForReuse() {
    if (Label) Label->removeFromSuperview();
    for (auto* line : {&TopLine, &BottomLine}) {
        if (*line) (*line)->removeFromSuperview();
        *line = nullptr;
    }
}

std::shared_ptr<MenuViewController> MenuViewController::create(const std::shared_ptr<SbRevealViewController>& sidebar,
                                                               std::vector<std::optional<std::string>> headers,
                                                               Sections controllers, CellInfos cellInfos) {
    // The lists are filled before the container gets the menu, so that a view load set off by the
    // container finds rows for viewDidLoad to select.
    auto m = std::make_shared<MenuViewController>();
    m->labelPrefix = "m";  // the menu's rows and controls keep apart from the content's
    m->sidebar_ = sidebar;
    m->headers_ = std::move(headers);
    m->controllers_ = std::move(controllers);
    m->cellInfos_ = std::move(cellInfos);
    // The observer holds the menu weakly, so the registration does not keep it alive, and a
    // notification that comes after its end does nothing.
    std::weak_ptr<MenuViewController> weak = m;
    m->observer_ = platform::NotificationCenter::defaultCenter().addObserver(
        kAutoUploadQueueChanged, [weak](const platform::Notification& n) {
            if (auto self = weak.lock()) self->UploadQueueChanged(n.userInfo);
        });
    if (sidebar) {
        sidebar->setSidebarViewController(m);
        // The first screen of the first section is the starting content; when that section is
        // empty the container's content is left alone.
        if (!m->controllers_.empty() && !m->controllers_[0].empty())
            sidebar->setContentViewController(m->controllers_[0][0]);
    }
    return m;
}

void MenuViewController::loadView() {
    auto v =
        std::make_shared<ui::View>(ui::Rect(0, 0, SbRevealViewController::kSidebarWidth, ui::Screen::bounds().height));
    setView(v);
}

// A black strip fills the top 20 points and the table takes the height below it, so the two
// offsets of 20 have to change together.
void MenuViewController::viewDidLoad() {
    constexpr double width = SbRevealViewController::kSidebarWidth;
    auto h = view()->bounds().height;
    view()->setFrame(ui::Rect(0, 0, width, h));
    view()->autoresizingMask = ui::Autoresizing::FlexibleHeight;
    auto strip = std::make_shared<ui::View>(ui::Rect(0, 0, width, 20));
    strip->backgroundColor = platform::Color::black();
    view()->addSubview(strip);
    table_ = std::make_shared<ui::TableView>(ui::Rect(0, 20, width, h - 20));
    // Needs the menu to be owned by a shared_ptr already, which create sees to.
    auto self = std::static_pointer_cast<MenuViewController>(shared_from_this());
    table_->dataSource = self;
    table_->delegate = self;
    table_->autoresizingMask = ui::Autoresizing::FlexibleHeight;
    table_->backgroundColor = KavloColor::sidebarBackgroundColor();
    table_->separatorStyle = ui::SeparatorStyle::None;
    table_->showsHorizontalScrollIndicator = false;
    table_->showsVerticalScrollIndicator = false;
    table_->registerCell(
        kCellId, [](const std::string&) -> ui::TableViewCellPtr { return std::make_shared<SidebarMenuCell>(); });
    view()->addSubview(table_);
    // Comes last because the selection asks the table for its sections and rows, which it gets
    // from the data source set above. The call also makes the first screen the container's
    // content, so loading the view replaces whatever was shown.
    selectRowAtIndexPath({0, 0}, false, ui::ScrollPosition::Top);
}

// Puts the view back at the left edge with the sidebar's width, whatever resized it since loading,
// and keeps its current height.
void MenuViewController::viewWillAppear(bool animated) {
    ui::ViewController::viewWillAppear(animated);
    view()->setFrame(ui::Rect(0, 0, SbRevealViewController::kSidebarWidth, view()->bounds().height));
}

// The number of sections comes from headers_, so a section may have a header and no entry in
// cellInfos_; it then shows no rows.
int MenuViewController::numberOfRows(ui::TableView&, int section) {
    if (section < 0 || section >= static_cast<int>(cellInfos_.size())) return 0;
    return static_cast<int>(cellInfos_[section].size());
}

ui::TableViewCellPtr MenuViewController::cellForRow(ui::TableView& t, ui::IndexPath p) {
    // The unchecked cast holds because viewDidLoad registers a factory for this identifier that
    // makes only SidebarMenuCell objects.
    auto cell = std::static_pointer_cast<SidebarMenuCell>(t.dequeueReusableCell(kCellId));
    const auto& info = cellInfos_[p.section][p.row];
    cell->textLabel()->setText(info.CellText);
    cell->imageView()->image = info.CellImage;
    if (p.section == 0 && p.row == 0) cell->setCameraCount(count_);
    if (p.section == 0) {
        // The strips close two groups of rows in the first section: with the photos button they go
        // under rows 1 and 5, without it under rows 0 and 4. Adding or removing a row in that
        // section moves these positions.
        int lastCameraRow = Whitelabel::hasPhotosButton() ? 1 : 0;
        if (p.row == lastCameraRow || p.row == lastCameraRow + 4) cell->setShowbottommargin(true);
    }
    return cell;
}

std::optional<std::string> MenuViewController::titleForHeader(ui::TableView&, int section) {
    if (section < 0 || section >= static_cast<int>(headers_.size())) return std::nullopt;
    return headers_[section];
}

// A header that is an empty string still gets the full height of 41; only a missing one gives 0,
// in step with viewForHeader returning no view.
double MenuViewController::heightForHeader(ui::TableView&, int section) {
    return section < static_cast<int>(headers_.size()) && headers_[section] ? kHeaderHeight : 0;
}

ui::ViewPtr MenuViewController::viewForHeader(ui::TableView& t, int section) {
    auto title = titleForHeader(t, section);
    if (!title) return nullptr;
    // As wide as the screen is high: wide enough in every orientation.
    double width = ui::Screen::bounds().height;
    auto header = std::make_shared<ui::View>(ui::Rect(0, 0, width, kHeaderHeight));
    header->backgroundColor = KavloColor::sidebarBackgroundColor();
    auto label = std::make_shared<ui::Label>(ui::Rect(15, 5, width - 30, kHeaderHeight - 10));
    label->setText(*title);
    label->font = ui::Font::named("Helvetica", ui::Font::kSystemFontSize * 1.1);
    label->shadowOffset = {0, 1};
    label->shadowColor = kTextShadow;
    label->textColor = platform::Color::rgb(150, 150, 150);
    label->backgroundColor = platform::Color::clear();
    header->addSubview(label);
    // Just below the header's own height, over the top of the first row.
    auto strip = std::make_shared<ui::View>(ui::Rect(0, kHeaderHeight, width, kMarginStripHeight));
    strip->backgroundColor = KavloColor::sidebarBackgroundColor3();
    header->addSubview(strip);
    return header;
}

// Checks against the screens rather than the row texts, because callers go on to index
// controllers_ with the same path.
bool MenuViewController::exists(ui::IndexPath p) const {
    return p.section >= 0 && p.section < static_cast<int>(controllers_.size()) && p.row >= 0 &&
           p.row < static_cast<int>(controllers_[p.section].size());
}

void MenuViewController::confirmLogout() {
    // Files the user asked to upload that have not reached the service (a photo taken
    // here may have no other copy), and removals whose end is not known yet: the logout is
    // asked first, as leaving the app is, naming each by what it is now.
    const auto statuses = Uploader::engine() ? Uploader::engine()->statuses() : std::vector<Uploader::UploadStatus>{};
    // With no upload engine or nothing outstanding there is nothing to warn about, so the logout
    // block runs at once, without a question.
    if (statuses.empty()) {
        if (logoutBlock_) logoutBlock_();
        return;
    }
    std::vector<std::string> underWay, waiting, forPerson, removed;
    std::size_t photos = 0;
    for (const auto& s : statuses) {
        using Kind = Uploader::UploadStatus::Kind;
        // A reason, where there is one, follows the name in brackets. Only the two waiting groups
        // use this form; files being sent or removed are listed by name alone.
        const auto named = s.reason.empty() ? s.name : s.name + " (" + s.reason + ")";
        switch (s.kind) {
            case Kind::UnderWay:
            case Kind::Sending:
                underWay.push_back(s.name);
                break;
            case Kind::WaitsForService:
                waiting.push_back(named);
                break;
            case Kind::WaitsForPerson:
                forPerson.push_back(named);
                break;
            case Kind::BeingRemoved:
                removed.push_back(s.name);
                continue;  // never uploaded, so never kept in the camera roll either
        }
        photos += s.cameraPhoto;
    }
    const auto list = [](const std::vector<std::string>& names) {
        std::string out;
        for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
        return out;
    };
    // One camera photo a.jpg being sent and b.pdf waiting for the person with reason "too big"
    // give, in English: "2 files have not been uploaded yet. Uploading: a.jpg. It goes on when you
    // log in again. Waiting for you to retry or remove: b.pdf (too big). If another account logs
    // in, the photo taken here is kept in the camera roll."
    std::vector<std::string> said;
    // The number comes first whenever something is still to upload.
    if (const auto pending = underWay.size() + waiting.size() + forPerson.size(); pending > 0)
        said.push_back(pending == 1 ? platform::localized("1 file has not been uploaded yet.")
                                    : replaceAll(platform::localized("%d files have not been uploaded yet."), "%d",
                                                 std::to_string(pending)));
    if (!underWay.empty()) said.push_back(replaceAll(platform::localized("Uploading: %@."), "%@", list(underWay)));
    if (!waiting.empty())
        said.push_back(
            replaceAll(platform::localized("Waiting for the network or the service: %@."), "%@", list(waiting)));
    // Files that wait for the person are left out of this count, since they need a retry or
    // removal rather than just a new login.
    if (const auto goOn = underWay.size() + waiting.size(); goOn > 0)
        said.push_back(
            platform::localized(goOn == 1 ? "It goes on when you log in again." : "They go on when you log in again."));
    if (!forPerson.empty())
        said.push_back(
            replaceAll(platform::localized("Waiting for you to retry or remove: %@."), "%@", list(forPerson)));
    if (!removed.empty())
        said.push_back(replaceAll(
            platform::localized(removed.size() == 1 ? "Being removed: %@ (whether it reached the service is "
                                                      "checked when you log in again)."
                                                    : "Being removed: %@ (whether they reached the service is "
                                                      "checked when you log in again)."),
            "%@", list(removed)));
    if (photos > 0)
        said.push_back(platform::localized(photos == 1 ? "If another account logs in, the photo taken here is kept "
                                                         "in the camera roll."
                                                       : "If another account logs in, the photos taken here are "
                                                         "kept in the camera roll."));
    std::string message;
    for (const auto& sentence : said) message += (message.empty() ? "" : " ") + sentence;
    // The answer may come after the menu is gone, so the dialog's callback holds it weakly and
    // looks up the logout block only when the user agrees.
    std::weak_ptr<MenuViewController> weak = std::static_pointer_cast<MenuViewController>(shared_from_this());
    Dialogs::confirm(platform::localized("Log out?"), message, platform::localized("Cancel"),
                     platform::localized("Log Out"), shared_from_this(), [weak](bool logOut) {
                         auto s = weak.lock();
                         if (logOut && s && s->logoutBlock_) s->logoutBlock_();
                     });
}

// The photos and logout rows are recognised by a marker screen inside a navigation controller.
// They return before the container is touched, so the content stays as it was. On the way through
// the stack, the lists met have positionIsDirty cleared.
void MenuViewController::didSelectRow(ui::TableView&, ui::IndexPath p) {
    if (!exists(p)) return;
    auto c = controllers_[p.section][p.row];
    if (auto nav = std::dynamic_pointer_cast<ui::NavigationController>(c)) {
        for (const auto& vc : nav->viewControllers()) {
            if (auto list = std::dynamic_pointer_cast<RootViewController>(vc)) list->positionIsDirty = false;
            if (std::dynamic_pointer_cast<KPhotosButtonController>(vc)) {
                if (photosBlock_) photosBlock_();
                return;
            }
            if (std::dynamic_pointer_cast<KLogoutButtonController>(vc)) {
                platform::log::breadcrumb("LOGOUT");
                confirmLogout();
                return;
            }
        }
    }
    auto sidebar = sidebar_.lock();
    if (!sidebar) return;
    sidebar->setContentViewController(c);
    // On the iPad the sidebar stays as it is; elsewhere it is toggled so that the chosen screen
    // comes into view.
    if (platform::Device::idiom() != platform::Idiom::Pad) sidebar->toggleSidebar(false, 0.25);
}

// Sets the content directly, without the marker check of didSelectRow, so the photos and logout
// blocks are not run from here. Before the view is loaded there is no table, and only the content
// changes.
void MenuViewController::selectRowAtIndexPath(ui::IndexPath p, bool animated, ui::ScrollPosition pos) {
    if (!exists(p)) return;
    if (table_ && p.section < table_->numberOfSections() && p.row < table_->numberOfRows(p.section))
        table_->selectRow(p, animated, pos);
    if (auto sidebar = sidebar_.lock()) sidebar->setContentViewController(controllers_[p.section][p.row]);
}

// The index is a section, not a row: the new row goes to the end of that section. Screen and row
// text are appended together so that both lists keep the same positions.
void MenuViewController::addCustomFolder(const std::string& text, const std::string& iconName,
                                         const ui::ViewControllerPtr& controller, std::int32_t index) {
    if (!controller || index < 0 || index >= static_cast<std::int32_t>(controllers_.size())) {
        KSYSLOG("{} no such section {} or no controller", __func__, index);
        return;
    }
    controllers_[index].push_back(controller);
    cellInfos_[index].push_back({text, platform::Image::named(iconName), controller});
    if (table_) table_->reloadData();
}

void MenuViewController::resetCustomFolders(const ui::ViewControllerPtr& controller, std::int32_t index) {
    if (index < 0 || index >= static_cast<std::int32_t>(controllers_.size())) return;
    auto& rows = controllers_[index];
    rows.erase(std::remove(rows.begin(), rows.end(), controller), rows.end());
    auto& infos = cellInfos_[index];
    // Row texts are found through CellController, which may be empty for rows passed to create;
    // the extra test keeps an empty one from matching a null controller.
    auto it = std::find_if(infos.begin(), infos.end(),
                           [&](const MenuCellInfo& i) { return i.CellController && i.CellController == controller; });
    if (it != infos.end()) infos.erase(it);
    if (table_) table_->reloadData();
}

void MenuViewController::addComputer(const std::string& text, const std::string& iconName,
                                     const ui::ViewControllerPtr& controller) {
    constexpr std::size_t kSection = 1;
    if (!controller || controllers_.size() <= kSection || cellInfos_.size() <= kSection) {
        KSYSLOG("{} no section {} or no controller", __func__, kSection);
        return;
    }
    auto& rows = controllers_[kSection];
    auto& infos = cellInfos_[kSection];
    rows.push_back(controller);
    infos.push_back({text, platform::Image::named(iconName), controller});
    // The screens move with their rows: both lists are sorted as pairs, by the row text.
    std::vector<std::pair<ui::ViewControllerPtr, MenuCellInfo>> pairs;
    // Pairs only as many entries as both lists have; anything beyond the shorter one stays where
    // it is.
    for (std::size_t i = 0; i < rows.size() && i < infos.size(); ++i) pairs.emplace_back(rows[i], infos[i]);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(
        icu::Locale(platform::Locale::languageCode().c_str(), platform::Locale::countryCode().c_str()), status));
    // The collator sorts by the rules of the user's language, so "attic" comes before "Office";
    // the plain comparison used when no collator can be made puts capitals first. Rows with equal
    // texts keep their order, so a new computer goes after an older one of the same name.
    auto less = [&](const auto& a, const auto& b) {
        if (U_FAILURE(status) || !collator) return a.second.CellText < b.second.CellText;
        UErrorCode e = U_ZERO_ERROR;
        return collator->compareUTF8(a.second.CellText, b.second.CellText, e) == UCOL_LESS;
    };
    std::stable_sort(pairs.begin(), pairs.end(), less);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        rows[i] = pairs[i].first;
        infos[i] = pairs[i].second;
    }
    if (table_) table_->reloadData();
}

// Relies on the sync folder being the third row of the first section and does nothing when that
// row is absent. The table's selection is not moved.
void MenuViewController::gotoSyncFolder() {
    if (!exists({0, 2})) return;
    if (auto sidebar = sidebar_.lock()) sidebar->setContentViewController(controllers_[0][2]);
}

ui::ViewControllerPtr MenuViewController::currentController() const {
    auto sidebar = sidebar_.lock();
    return sidebar ? sidebar->contentViewController() : nullptr;
}

// The badge count is the remaining number only while uploading is enabled: enabled with 12
// remaining gives 12, while disabled or a missing key gives 0.
void MenuViewController::UploadQueueChanged(const platform::Value::Dict& userInfo) {
    auto read = [&](const char* key) -> platform::ValuePtr {
        auto it = userInfo.find(key);
        return it == userInfo.end() ? nullptr : it->second;
    };
    auto remaining = read("remaining");
    auto enabled = read("enabled");
    std::int64_t count = (enabled && enabled->boolValue() && remaining) ? remaining->intValue() : 0;
    std::weak_ptr<MenuViewController> weak = std::static_pointer_cast<MenuViewController>(shared_from_this());
    // The comparison and the reload touch the menu's state and table, so they are handed to the
    // main thread. An unchanged count skips the reload, as the queue may report the same number
    // repeatedly.
    auto apply = [weak, count] {
        auto self = weak.lock();
        if (!self || count == self->count_) return;
        self->count_ = count;
        if (self->table_) self->table_->reloadData();
    };
    platform::onMain(apply);
}

}  // namespace kavlo
