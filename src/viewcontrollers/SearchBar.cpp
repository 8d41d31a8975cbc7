/*
 * Runs a search from typed text to result, and shapes the list around the field while it is in
 * use. Each text change goes through refreshSearches, which looks up stored searches and calls
 * update() on the owner if the matches changed. The search button looks up the exact row and
 * passes it to performSearch, which ties the request, its overlay and its reply to one Opening.
 * KTableView filters touches and places an AlphaView below the field while active, and
 * SearchViewController hosts a field as its table header.
 */
#include "viewcontrollers/SearchBar.h"

#include "client/KFTP.h"
#include "client/Whitelabel.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Modals.h"
#include "platform/ui/ViewController.h"
#include "viewcontrollers/HeaderButton.h"

namespace kavlo {

// ---- SearchBar ----

std::shared_ptr<SearchBar> SearchBar::make(ui::Rect frame, std::weak_ptr<ui::ViewController> withViewController,
                                           std::weak_ptr<kavlo::SearchBarDelegate> andDelegate, Context andContext) {
    // The bar is configured through a shared pointer because it registers itself as the field's
    // delegate, and later uses shared_from_this.
    auto bar = std::make_shared<SearchBar>();
    bar->setFrame(frame);
    bar->controller = std::move(withViewController);
    bar->searchDelegate = std::move(andDelegate);
    bar->managedObjectContext = std::move(andContext);
    auto field = std::make_shared<ui::SearchBar>(frame);
    field->delegate = std::static_pointer_cast<ui::SearchBarDelegate>(bar);
    field->autocapitalizationType = ui::Autocapitalization::None;
    field->autocorrectionType = ui::Autocorrection::No;
    field->backgroundColor = ui::Color::clear();
    bar->searchBar = field;
    bar->shouldBeginEditing = true;
    bar->searches.clear();
    const unsigned flexible = ui::Autoresizing::FlexibleWidth | ui::Autoresizing::FlexibleHeight;
    bar->autoresizingMask = flexible;
    field->autoresizingMask = flexible;
    bar->addSubview(field);
    field->contentInset = ui::EdgeInsets{5, -20, 2, 5};
    bar->backgroundColor = ui::Color::clear();
    field->backgroundColor = ui::Color::clear();
    field->placeholder = platform::localized("Search");
    bar->bringSubviewToFront(field);
    return bar;
}

void SearchBar::layoutSubviews() {
    auto f = frame();
    // The height is fixed at 48 and the origin at zero, whatever the parent gave. The zero origin
    // also lets the next line use this frame directly as the child's frame, as the two coordinate
    // systems then agree.
    setFrame(ui::Rect(0, 0, f.width, 48));
    searchBar->setFrame(frame());
}

// Compares the pointers and their order, not the contents of the rows. The same rows in another
// order count as different, and so do equal rows held in separate objects.
bool SearchBar::compareArray(const std::vector<Search::Ptr>& a, const std::vector<Search::Ptr>& withArray) {
    if (a.size() != withArray.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != withArray[i]) return false;
    return true;
}

// Empty text leaves the previous matches in place and does not notify the owner. Otherwise the
// owner hears of a change only when the new matches differ from the old ones.
void SearchBar::refreshSearches(const std::string& text) {
    if (text.empty()) return;
    auto old = searches;
    searches = Search::Get(text, managedObjectContext);
    if (!compareArray(old, searches))
        if (auto d = searchDelegate.lock()) d->update();
}

bool SearchBar::searchBarShouldBeginEditing(ui::SearchBar& field) {
    // The flag works once: it is read and then set back to true. Clearing the text outside editing
    // sets it to false, so the following request to edit is refused and the one after that is
    // accepted.
    const bool allowed = shouldBeginEditing;
    shouldBeginEditing = true;
    if (!allowed) return false;
    if (auto d = searchDelegate.lock()) d->searchIsActive(true);
    refreshSearches(field.text());
    return true;
}

void SearchBar::searchBarTextDidBeginEditing(ui::SearchBar& field) {
    field.showsCancelButton = true;
}

void SearchBar::searchBarTextDidEndEditing(ui::SearchBar& field) {
    field.showsCancelButton = false;
}

void SearchBar::searchBarTextDidChange(ui::SearchBar& field, const std::string& text) {
    // A change while not editing (the clear button) must not raise the keyboard.
    if (!field.isFirstResponder())
        shouldBeginEditing = false;
    else if (!field.showsCancelButton)
        field.showsCancelButton = true;
    refreshSearches(text);
}

void SearchBar::searchBarCancelButtonClicked(ui::SearchBar& field) {
    field.showsCancelButton = false;
    field.resignFirstResponder();
    if (auto d = searchDelegate.lock()) d->searchIsActive(false);
}

void SearchBar::searchBarSearchButtonClicked(ui::SearchBar& field) {
    const auto text = field.text();
    // The owner learns of the query before the row is looked up, so it gets this call even when no
    // row is found and no request follows.
    if (auto d = searchDelegate.lock()) d->searchInitiated(text);
    auto row = Search::GetExact(text, managedObjectContext);
    if (!row) {
        KLOG("No search row for the query");
        return;
    }
    performSearch(row);
}

ui::ViewPtr SearchBar::overlayHost() const {
    auto c = controller.lock();
    return c ? c->view() : nullptr;
}

// Starts the request for a row under a new Opening. The first call takes the host screen's
// openings if the owner set none; if there are still none, it returns without sending anything.
void SearchBar::performSearch(const Search::Ptr& search) {
    searchBar->resignFirstResponder();
    cancelledSearch = false;
    if (!openings)
        if (auto host = controller.lock()) openings = Openings::forScreen(host);
    if (!openings) return;
    auto opening = openings->begin();
    // Only a weak reference is kept, so cancelSearch reaches the latest search while it is alive
    // and does nothing once it has gone.
    search_ = opening;
    std::weak_ptr<SearchBar> weak = std::static_pointer_cast<SearchBar>(shared_from_this());
    if (auto host = overlayHost()) {
        auto hud = ui::ProgressHUD::showHUDAddedTo(host, true);
        hud->labelText = platform::localized("Cancel search");
        hud->addGestureRecognizer(ui::GestureRecognizer::tap([weak](ui::GestureRecognizer&) {
            if (auto self = weak.lock()) self->cancelSearch();
        }));
        // Only this search's overlay goes with it, however it ends.
        opening->whenEnded([hud](const Opening&) { hud->hide(true); });
    }
    // A refusal (the same query still waiting) is not consulted: the earlier search's
    // blocks end their own opening, and this one ends with the next search or the sign-in.
    KFTP::instance().GETSearch(
        search,
        [weak, opening](const Search::Ptr& row, const File::Ptr& root) {
            // finish() returns false when the opening has already ended, for example through
            // cancelSearch, and then the late reply is dropped without reaching the owner.
            auto self = weak.lock();
            if (!self || !opening->finish()) return;
            if (auto d = self->searchDelegate.lock()) d->searchCompleted(row ? row->query() : std::string(), root);
        },
        [weak, opening](const Search::Ptr&, const platform::Error& error) {
            auto self = weak.lock();
            // finish() stands before the cancellation test, so the opening is ended, and its
            // overlay goes with it, even when the error is only a cancellation that shows no
            // alert.
            if (!self || !opening->finish() || isCancelledEnd(error)) return;
            ui::AlertView::show(platform::localized("Error searching"), error.description, std::string("Ok"), {},
                                nullptr);
            self->setCancelButtonActive();
        });
}

void SearchBar::cancelSearch() {
    cancelledSearch = true;
    if (auto opening = search_.lock()) opening->cancel("the user cancelled the search");
    if (auto d = searchDelegate.lock()) d->searchIsActive(false);
}

void SearchBar::hide() {
    searchBar->resignFirstResponder();
    searchBar->showsCancelButton = false;
    if (auto d = searchDelegate.lock()) d->searchIsActive(false);
}

// performSearch gave up the keyboard before sending, so after a failure this shows the cancel
// button and enables it, leaving a way out of the search. Only buttons that are direct subviews of
// the field are reached by the loop.
void SearchBar::setCancelButtonActive() {
    searchBar->showsCancelButton = true;
    for (auto& v : searchBar->subviews())
        if (auto b = std::dynamic_pointer_cast<ui::Button>(v)) b->enabled = true;
    searchBar->cancelButtonEnabled = true;
}

// ---- KTableView ----

namespace {

// Returns the deepest view that can take the point, or null. A hidden, nearly transparent or
// non-interactive view shuts out its whole subtree, and so does a point outside its bounds.
ui::ViewPtr deepest(const ui::ViewPtr& view, ui::Point p) {
    if (!view || view->hidden() || view->alpha() <= 0.01 || !view->userInteractionEnabled) return nullptr;
    auto b = view->bounds();
    if (!b.contains(p)) return nullptr;
    const auto& subs = view->subviews();
    // Later subviews are drawn above earlier ones, so the search runs from the back of the list
    // and the topmost view wins.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
        auto f = (*it)->frame();
        auto sb = (*it)->bounds();
        // Converts to the child's coordinates, including its scroll offset. With p.y 60, a frame
        // at y 48 and a bounds origin of 200, the inner y is 212.
        ui::Point inner{p.x - f.x + sb.x, p.y - f.y + sb.y};
        if (auto hit = deepest(*it, inner)) return hit;
    }
    return view;
}

}  // namespace

ui::ViewPtr KTableView::platformHitTest(ui::Point point) {
    return deepest(shared_from_this(), point);
}

ui::ViewPtr KTableView::hitTest(ui::Point point) {
    auto hit = platformHitTest(point);
    if (!active) return hit;
    // The type of the hit view itself decides, not that of its parents. A touch on a row is
    // therefore turned away, and a null hit falls through to null as well.
    if (std::dynamic_pointer_cast<ui::Button>(hit) || std::dynamic_pointer_cast<ui::TextField>(hit) ||
        std::dynamic_pointer_cast<ui::SearchBar>(hit))
        return hit;
    return nullptr;
}

void KTableView::layoutSubviews() {
    ui::TableView::layoutSubviews();
    if (!active) return;
    for (auto& v : subviews())
        if (std::dynamic_pointer_cast<AlphaView>(v)) {
            // Keeps the overlay below the 48-point field: a table 568 high gets an overlay 520
            // high. The base layout has already run, and the loop stops at the first overlay.
            v->setFrame(ui::Rect(0, 48, frame().width, frame().height - 48));
            break;
        }
}

AlphaView::AlphaView(ui::Rect frame) : ui::View(frame) {
    backgroundColor = KavloColor::alphaColor();
}

// ---- SearchViewController ----

std::shared_ptr<SearchViewController> SearchViewController::initWithContext(
    std::shared_ptr<platform::store::Context> context) {
    auto screen = std::make_shared<SearchViewController>();
    screen->managedObjectContext = context;
    // Loading the view first gives the width for the search field, which then becomes the table's
    // header.
    auto view = screen->view();
    std::weak_ptr<SearchViewController> weak = screen;
    screen->searchBar = SearchBar::make(ui::Rect(0, 0, view->frame().width, 48), weak, weak, context);
    screen->searchBar->searchDelegate = weak;
    screen->tableView()->setTableHeaderView(screen->searchBar);
    auto back = HeaderButton::make(
        "header-back",
        [weak] {
            if (auto self = weak.lock()) self->backClicked();
        },
        "back");
    screen->navigationItem().setLeftBarButtonItem(back.item);
    screen->setTitle(platform::localized("Search"));
    screen->tableView()->separatorInset = ui::EdgeInsets{};
    return screen;
}

void SearchViewController::backClicked() {
    if (auto nav = navigationController()) nav->popViewController(true);
}

void SearchViewController::viewWillAppear(bool animated) {
    ui::TableViewController::viewWillAppear(animated);
    // Gives the field the keyboard on every appearance. It relies on initWithContext having set
    // searchBar.
    searchBar->searchBar->becomeFirstResponder();
}

}  // namespace kavlo
