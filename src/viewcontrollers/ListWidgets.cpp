/*
 * Supplies the small views that list screens share: a panel over a table with its loading, empty
 * or failure text, a row for loading more, a pull-to-refresh control, a navigation bar spinner and
 * an empty-list picture. The views come from static factories that construct the object first and
 * then create its subviews, so the other methods rely on the factory having run. The panel and the
 * row hold little state and mostly switch the text of one label.
 */
#include "viewcontrollers/ListWidgets.h"

#include <algorithm>

#include "client/Whitelabel.h"
#include "platform/Environment.h"

namespace kavlo {

namespace {
const ui::Color kLightGray = platform::Color::rgb(170, 170, 170);
const ui::Color kSystemBlue = platform::Color::rgb(0, 122, 255);
// With all four margins flexible and the size fixed, a view keeps its width and height and shifts
// in proportion when its parent is resized.
constexpr unsigned kFlexibleMargins = ui::Autoresizing::FlexibleLeftMargin | ui::Autoresizing::FlexibleRightMargin |
                                      ui::Autoresizing::FlexibleTopMargin | ui::Autoresizing::FlexibleBottomMargin;
// One value for the whole process, empty until setMailApperance fills it.
std::optional<ui::Color>& mailTint() {
    static std::optional<ui::Color> tint;
    return tint;
}
}  // namespace

// ---- LoadingListView ----

LoadingListView::LoadingListView(ui::Rect parentFrame) : ui::View(frameFromParent(parentFrame)) {}

std::shared_ptr<LoadingListView> LoadingListView::make(ui::Rect parentFrame) {
    auto v = std::make_shared<LoadingListView>(parentFrame);
    v->build();
    return v;
}

// Takes the middle half of the width and the middle fifth of the height, but at least 150 high. A
// 320 by 480 parent gives x 80, y 192, width 160 and height 96, which becomes 150; the extra
// height extends downwards, since y stays as computed.
ui::Rect LoadingListView::frameFromParent(ui::Rect parent) {
    double dx = parent.width * 0.25, dy = parent.height / 2.5;
    ui::Rect r(parent.x + dx, parent.y + dy, parent.width - 2 * dx, parent.height - 2 * dy);
    if (r.height < 150) r.height = 150;
    return r;
}

// In the panel's own coordinates: a 160 by 150 panel gives a label at 10, 25 of 140 by 80. The
// minimum panel height keeps the label at least 80 high.
ui::Rect LoadingListView::labelFrame() const {
    auto f = frame();
    return ui::Rect(10, 25, f.width - 20, f.height - 20 - 50);
}

void LoadingListView::build() {
    textLabel_ = std::make_shared<ui::Label>(labelFrame());
    textLabel_->backgroundColor = ui::Color::clear();
    textLabel_->textColor = kLightGray;
    textLabel_->textAlignment = ui::TextAlignment::Center;
    textLabel_->numberOfLines = 0;
    addSubview(textLabel_);
    cornerRadius = 15;
    masksToBounds = true;
    startReloading();  // the texts are not set yet: a new view shows nothing
    autoresizingMask = kFlexibleMargins;
    textLabel_->autoresizingMask = kFlexibleMargins;
    // Assigning these texts leaves the label as it is; each one appears when the matching state
    // method next copies it.
    noItemsText = platform::localized("No files or folders");
    loadingText = platform::localized("Loading...");
    unableToLoadText = platform::localized("Unable to get data. \n Please try again later");
}

std::shared_ptr<LoadingListView> LoadingListView::addToTableView(const std::shared_ptr<ui::TableView>& table,
                                                                 bool setLoading,
                                                                 const std::optional<std::string>& withText) {
    // The panel is a subview of the table, so it is placed from the table's size with a zero
    // origin, not from the table's position in its parent.
    auto v = make(ui::Rect(0, 0, table->frame().width, table->frame().height));
    table->addSubview(v);
    // Has to come before setEmpty, which copies noItemsText into the label.
    if (withText) v->noItemsText = *withText;
    if (!setLoading) v->setEmpty(true);
    return v;
}

void LoadingListView::startReloading() {
    textLabel_->setText(loadingText);
}

void LoadingListView::setEmpty(bool empty) {
    empty_ = empty;
    textLabel_->setText(noItemsText);
}

// The text is set before measuring, so that the size fits the failure message. The origin comes
// from labelFrame, so repeated calls do not move the label.
void LoadingListView::setUnableToLoad() {
    textLabel_->setText(unableToLoadText);
    auto current = textLabel_->frame();
    auto fits = textLabel_->sizeThatFits(current.size());
    auto origin = labelFrame();
    textLabel_->setFrame(ui::Rect(origin.x, origin.y, fits.width, fits.height));
}

void LoadingListView::setText(const std::string& text) {
    textLabel_->setText(text);
}

// ---- LoadMoreCell ----

LoadMoreCell::LoadMoreCell() : ui::TableViewCell(ui::CellStyle::Default, kIdentifier) {}

std::shared_ptr<LoadMoreCell> LoadMoreCell::make() {
    auto c = std::make_shared<LoadMoreCell>();
    c->spinner_ = std::make_shared<ui::ActivityIndicator>(ui::ActivityIndicator::Style::Gray);
    c->spinner_->setHidden(true);
    // As the accessory view the spinner is positioned by the cell; layoutSubviews places only the
    // label.
    c->accessoryView = c->spinner_;
    c->label_ = std::make_shared<ui::Label>();
    c->label_->font = ui::Font::named("Helvetica", 17);
    c->label_->textAlignment = ui::TextAlignment::Center;
    c->label_->highlightedTextColor = ui::Color::black();
    c->label_->textColor = KavloColor::loadmorecolor();
    c->contentView()->addSubview(c->label_);
    c->label_->setText(platform::localized("Load more..."));
    return c;
}

std::shared_ptr<LoadMoreCell> LoadMoreCell::addToTableView(const std::shared_ptr<ui::TableView>& table,
                                                           std::weak_ptr<CellOrientationHelper> orienter) {
    // The cast gives null when the table has no row to reuse or the row is of another type, and a
    // new one is made. The row is only returned, not inserted into the table.
    auto cell = std::dynamic_pointer_cast<LoadMoreCell>(table->dequeueReusableCell(kIdentifier));
    if (!cell) cell = make();
    // Set on reused rows too, which may still carry the helper of an earlier use.
    cell->OrientationHelper = std::move(orienter);
    return cell;
}

void LoadMoreCell::setActive(bool active) {
    // Repeated calls with the same state leave the text and the animation untouched.
    if (active == active_) return;
    active_ = active;
    if (active) {
        label_->setText(platform::localized("Loading more..."));
        spinner_->setHidden(false);
        spinner_->startAnimating();
    } else {
        label_->setText(platform::localized("Load more..."));
        spinner_->setHidden(true);
        spinner_->stopAnimating();
    }
}

void LoadMoreCell::prepareForReuse() {
    // Resetting the flag along with the views lets a later setActive(true) get past its equality
    // check and start the spinner again.
    active_ = false;
    label_->setText(platform::localized("Load more"));
    spinner_->setHidden(true);
    spinner_->stopAnimating();
}

void LoadMoreCell::layoutSubviews() {
    auto c = contentView()->frame();
    // A 320 by 44 content view gives a label at 20, 2 of 280 by 40.
    label_->setFrame(ui::Rect(20, 2, c.width - 40, c.height - 4));
}

std::string LoadMoreCell::displayText() const {
    return label_->text();
}

// ---- TableViewUtil ----

std::shared_ptr<ui::RefreshControl> TableViewUtil::SetupRefreshControlForTableView(
    ui::TableViewController& forTableView, std::function<void()> withSelector,
    const std::optional<std::string>& withTitle) {
    auto control = std::make_shared<ui::RefreshControl>();
    if (withTitle) control->attributedTitle = ui::AttributedString{"Last updated on " + *withTitle, {}};
    control->addTarget(ui::ControlEvent::ValueChanged, std::move(withSelector));
    forTableView.setRefreshControl(control);
    control->backgroundColor = KavloColor::kavloGrayColor();
    auto table = forTableView.tableView();
    auto b = table->bounds();
    // Lies directly above the first row, so the pulled-down area shows the same gray as the
    // control. Bounds of 320 by 480 at x 0 give a view at 0, -480 of 640 by 480; the double width
    // still covers a table that grows wider, as on rotation. Each call adds another backdrop.
    auto backdrop = std::make_shared<ui::View>(ui::Rect(b.x, -b.height, b.width * 2, b.height));
    backdrop->backgroundColor = KavloColor::kavloGrayColor();
    table->addSubview(backdrop);
    // Keeps the backdrop behind the refresh control and the rows.
    table->sendSubviewToBack(backdrop);
    return control;
}

// ---- NavigationBarUtil ----

void NavigationBarUtil::addSpinnerToNavigationItem(ui::NavigationItem& item) {
    auto spinner = std::make_shared<ui::ActivityIndicator>(ui::ActivityIndicator::Style::White);
    // Replaces whatever right buttons the item had, and removal clears them all, so a screen with
    // its own right buttons must set them again afterwards.
    item.rightBarButtonItems = {ui::BarButtonItem::fixedSpace(10), ui::BarButtonItem::withCustomView(spinner)};
    spinner->startAnimating();
}

void NavigationBarUtil::removeSpinnerFromNavigationItem(ui::NavigationItem& item) {
    item.rightBarButtonItems.clear();
}

bool NavigationBarUtil::hasSpinner(const ui::NavigationItem& item) {
    return std::any_of(item.rightBarButtonItems.begin(), item.rightBarButtonItems.end(), [](const auto& i) {
        // Items without a custom view, such as the fixed space, or with one of another type cast
        // to null and do not count; neither does a spinner that has stopped.
        auto s = std::dynamic_pointer_cast<ui::ActivityIndicator>(i->customView);
        return s && s->isAnimating();
    });
}

void NavigationBarUtil::setStatusBarHidden(bool, ui::ViewController& forViewController) {
    // Every screen here answers the appearance update; its own answer decides.
    forViewController.setNeedsStatusBarAppearanceUpdate();
}

// Only records the colour; it takes effect where mailComposerTint is read, and an empty result
// there means this has not been called.
void NavigationBarUtil::setMailApperance() {
    mailTint() = kSystemBlue;
}

std::optional<ui::Color> NavigationBarUtil::mailComposerTint() {
    return mailTint();
}

// ---- KNoItemsView ----

std::shared_ptr<KNoItemsView> KNoItemsView::make(ui::Rect frame, const std::string& andText) {
    auto v = std::make_shared<KNoItemsView>();
    v->setFrame(frame);
    v->title_ = std::make_shared<ui::Label>(frame);
    v->title_->backgroundColor = ui::Color::clear();
    v->title_->font = ui::Font::named("Helvetica", 20);
    v->title_->textColor = KavloColor::kavloNavBarColor();
    v->title_->setText(andText);
    v->title_->textAlignment = ui::TextAlignment::Center;
    // Inset by 50 at the sides and 100 at top and bottom: a 320 by 480 frame at the origin gives
    // an image of 220 by 280. The frame must therefore be wider than 100 and higher than 200.
    v->image_ =
        std::make_shared<ui::ImageView>(platform::Image::named("simple_frame.jpeg"),
                                        ui::Rect(frame.x + 50, frame.y + 100, frame.width - 100, frame.height - 200));
    v->image_->setCenter(v->center());
    v->backgroundColor = ui::Color::clear();
    // The image is added first so that the title is drawn over it.
    v->addSubview(v->image_);
    v->addSubview(v->title_);
    return v;
}

}  // namespace kavlo
