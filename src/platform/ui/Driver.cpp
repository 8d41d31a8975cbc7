/*
 * Turns names and texts into calls on live views, then waits for the interface to come to rest.
 * Actions such as tap and type take a fresh drawing, look the element up through reach, hold a
 * ScreenWork for the screen concerned, call the view and end in done. Element pointers point into
 * the Drawing they were found in, so the caller must keep it alive, and the lookup replaces it
 * when it scrolls to a match. The reason for a refusal goes from fail into error_, which done
 * clears on success.
 */
#include "platform/ui/Driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "platform/Dispatch.h"
#include "platform/ui/Content.h"
#include "platform/ui/MainThread.h"

namespace ui {

Drawing Driver::drawing() const {
    return TextRenderer::draw(window());
}

bool Driver::shows(const std::string& text) const {
    return screen().find(text) != std::string::npos;
}

bool Driver::fail(std::string why) {
    error_ = std::move(why);
    return false;
}

// Settles whether or not the action succeeded. The stored reason is dropped only on success, so
// done(action || fail(...)) keeps the message that fail has just written.
bool Driver::done(bool ok) {
    settle();
    if (ok) error_.clear();
    return ok;
}

void Driver::settle() const {
    auto& loop = platform::MainLoop::main();
    auto& clk = platform::clock();
    auto* vclock = clk.isVirtual() ? dynamic_cast<platform::VirtualClock*>(&clk) : nullptr;
    // Bounded: ten seconds of (virtual or real) time.
    for (int i = 0; i < 400; ++i) {
        loop.pump();
        // One pump may run work that starts a new animation, so the count has to be zero again
        // after a second pump before the wait ends.
        if (View::pendingAnimations() == 0) {
            loop.pump();
            if (View::pendingAnimations() == 0) return;
        }
        // One step is 25 ms, and 400 of them make the ten seconds. When they run out the method
        // simply returns, with animations possibly still pending.
        if (vclock)
            vclock->advance(std::chrono::milliseconds(25));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

const Element* Driver::reach(Drawing& d, const std::string& what) {
    const Element* e = d.findExact(what);
    // Paging for an exact match comes before a piece of text on screen: with "Delete all" in view
    // and a row "Delete" below the fold, "Delete" gets the row.
    if (!e) e = scrollToFind(d, what, true);
    if (!e) e = reachPiece(d, what);
    if (!e) {
        // reachPiece empties error_ before it starts, so a reason present here is its own report
        // of several matches and must not be overwritten.
        if (error_.empty()) fail("nothing on screen is called \"" + what + "\"");
        return nullptr;
    }
    if (e->behindAlert) {
        fail("an alert is in the way of \"" + what + "\"");
        return nullptr;
    }
    return e;
}

// Returns null so that reachPiece can return the refusal directly. With ten candidates, eight are
// listed, then " and 2 more", and the message says "10 texts"; with three it says "several texts".
const Element* Driver::ambiguous(const std::string& what, const std::vector<Candidate>& all) {
    constexpr std::size_t kListed = 8;
    std::string names;
    for (std::size_t i = 0; i < all.size() && i < kListed; ++i) {
        const auto& c = all[i];
        names += (i ? ", " : "") + (c.label.empty() ? std::string() : c.label + " ") + "\"" + c.text + "\"";
    }
    if (all.size() > kListed) names += fmt::format(" and {} more", all.size() - kListed);
    const auto where = all.size() > kListed ? fmt::format("{} texts", all.size()) : std::string("several texts");
    fail("\"" + what + "\" is in " + where + ": " + names + "; name one by its label or whole text");
    return nullptr;
}

namespace {

std::string lower(std::string s) {
    // The cast to unsigned char matters: tolower has no defined result for most negative values,
    // and a plain char above 127 can be negative.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Calls f with each character (a whole UTF-8 sequence) of the text, as a keyboard types.
void forEachCharacter(const std::string& text, const std::function<void(const std::string&)>& f) {
    std::size_t i = 0;
    while (i < text.size()) {
        // A byte of the form 10xxxxxx continues the character before it. For "é", bytes C3 A9, len
        // grows from 1 to 2 and both go to f in one call; sent apart they would be broken text.
        std::size_t len = 1;
        while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
        f(text.substr(i, len));
        i += len;
    }
}

bool fireTap(View& v) {
    for (auto& g : v.gestureRecognizers())
        if (g->kind() == GestureRecognizer::Kind::Tap && g->enabled)
            if (g->fire(GestureState::Ended)) return true;
    return false;
}

// Nothing reaches a view whose superviews take no touches.
bool reachable(const View& v) {
    for (const View* p = &v; p;) {
        if (!p->userInteractionEnabled) return false;
        auto s = p->superview();
        p = s.get();
    }
    return true;
}

// The tables of the drawing a finger can scroll, in drawing order.
std::vector<std::shared_ptr<TableView>> scrollableTables(const Drawing& d) {
    std::vector<std::shared_ptr<TableView>> out;
    for (auto& e : d.elements) {
        // Tables are found through their drawn rows, so one that draws no row is not in the
        // result.
        if (e.kind != Element::Kind::Row || e.behindAlert) continue;
        auto t = std::dynamic_pointer_cast<TableView>(e.view.lock());
        if (!t || !reachable(*t) || !t->scrollEnabled) continue;
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
}

double maxOffset(TableView& t) {
    return std::max(0.0, t.contentHeight() - t.frame().height);
}

// A page further down: the last row in view (when it does not start at the top) becomes
// the first. NO at the bottom.
bool pageDown(TableView& t) {
    double h = t.frame().height, y = t.contentOffset().y, end = maxOffset(t);
    if (h <= 0 || y >= end - 0.5) return false;
    // Example: height 400, offset 0, content 1000, last visible row starting at 380. The next
    // offset is 380, not 400, so a row cut off at the edge is seen whole. If that row starts at
    // the offset or above it, the full page is used, or paging would stand still.
    double next = y + h;
    auto rows = t.indexPathsForVisibleRows();
    if (!rows.empty())
        if (auto r = t.rectForRow(rows.back()); r.y > y + 0.5) next = r.y;
    t.setContentOffset(Point{t.contentOffset().x, std::min(end, next)});
    return true;
}

// A page further up: the first row in view becomes the last. NO at the top.
bool pageUp(TableView& t) {
    double h = t.frame().height, y = t.contentOffset().y;
    if (h <= 0 || y <= 0.5) return false;
    // Example: height 400, offset 500, first visible row ending at 530. The next offset is 530 -
    // 400 = 130, which puts the end of that row at the bottom edge.
    double next = y - h;
    auto rows = t.indexPathsForVisibleRows();
    if (!rows.empty())
        if (auto r = t.rectForRow(rows.front()); r.maxY() < y + h - 0.5) next = r.maxY() - h;
    t.setContentOffset(Point{t.contentOffset().x, std::max(0.0, next)});
    return true;
}

// The screen on top of the window, below any alert, inside navigation controllers.
ViewControllerPtr topScreen(const std::shared_ptr<Window>& w) {
    auto top = w ? w->visibleViewController() : nullptr;
    // Alerts can be presented on top of each other, so they are peeled off until another kind of
    // screen remains or an alert has no presenter.
    while (top && std::dynamic_pointer_cast<AlertController>(top) && top->presentingViewController())
        top = top->presentingViewController();
    while (auto nav = std::dynamic_pointer_cast<NavigationController>(top)) {
        auto inner = nav->visibleViewController();
        // A navigation controller with nothing inside, or one that names itself, ends the descent;
        // the second case would otherwise loop forever.
        if (!inner || inner == top) break;
        top = inner;
    }
    return top;
}

// The screen a finger's action on the element is for: the one holding its view, the
// top one of its navigation bar, else the one on top of the window (an alert's buttons
// and fields, which act for the screen below the alert; a system screen's).
std::weak_ptr<const void> screenFor(const Element& e, const std::shared_ptr<Window>& w) {
    ViewControllerPtr vc;
    if (e.kind == Element::Kind::AlertButton || e.kind == Element::Kind::AlertField) vc = topScreen(w);
    if (auto nav = e.nav.lock(); nav && !vc) vc = nav->topViewController();
    if (!vc) vc = screenOf(e.view.lock());
    if (!vc) vc = topScreen(w);
    return vc ? vc->screenWork() : std::weak_ptr<const void>();
}

// Removes the last character (a whole UTF-8 sequence) of the text.
std::string withoutLastCharacter(std::string s) {
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    // The loop has removed the continuation bytes, and this removes the lead byte: "aé" loses A9,
    // then C3, and "a" remains.
    if (!s.empty()) s.pop_back();
    return s;
}

}  // namespace

// Pages each table from its top and leaves it at the page where the match shows, with d replaced
// by that drawing. A table without a match gets its old offset back.
const Element* Driver::scrollToFind(Drawing& d, const std::string& what, bool exact) {
    for (auto& t : scrollableTables(d)) {
        if (t->contentHeight() <= t->frame().height) continue;  // it shows all it has
        auto saved = t->contentOffset();
        t->setContentOffset(Point{saved.x, 0});
        for (;;) {
            Drawing now = drawing();
            const Element* e = exact ? now.findExact(what) : now.findContaining(what);
            if (e && !e->behindAlert) {
                // The index is taken before the move, because e points into now while the caller
                // needs a pointer into d.
                auto at = static_cast<std::size_t>(e - now.elements.data());
                d = std::move(now);
                return &d.elements[at];
            }
            if (!pageDown(*t)) break;
        }
        t->setContentOffset(saved);
    }
    return nullptr;
}

const Element* Driver::reachPiece(Drawing& d, const std::string& what) {
    error_.clear();
    // A piece of a text names an element only when no other text holds it, on screen or
    // in the rows of a list beyond its fold.
    auto shown = d.findAllContaining(what);
    // What an alert covers is no candidate while something in reach shows the piece.
    if (std::any_of(shown.begin(), shown.end(), [](auto* x) { return !x->behindAlert; }))
        shown.erase(std::remove_if(shown.begin(), shown.end(), [](auto* x) { return x->behindAlert; }), shown.end());
    // Candidates copy label and text because the drawings made while paging are gone by the time
    // they are compared. A null table marks one already on screen.
    std::vector<Candidate> all;
    for (auto* x : shown) all.push_back({x->label, x->text, nullptr, {}});
    // Pages overlap and start from the top, so a row can come up repeatedly; a label already
    // listed is not added again.
    auto known = [&](const std::string& label) {
        return std::any_of(all.begin(), all.end(), [&](const Candidate& c) { return c.label == label; });
    };
    // After the erase above, a covered element is left only when all the matches are covered, and
    // the tables are not paged then. An empty piece is not paged for either.
    if (!what.empty() && std::none_of(shown.begin(), shown.end(), [](auto* x) { return x->behindAlert; }))
        for (auto& t : scrollableTables(d)) {
            if (t->contentHeight() <= t->frame().height) continue;  // it shows all it has
            const auto saved = t->contentOffset();
            t->setContentOffset(Point{saved.x, 0});
            for (;;) {
                const auto at = t->contentOffset();
                Drawing now = drawing();
                for (auto* x : now.findAllContaining(what))
                    if (x->kind == Element::Kind::Row && !x->behindAlert && x->view.lock() == t && !known(x->label))
                        all.push_back({x->label, x->text, t, at});
                if (!pageDown(*t)) break;
            }
            t->setContentOffset(saved);
        }
    if (all.empty()) return nullptr;
    // Texts are compared, not elements: three rows that all read "Photo.jpg" are no conflict and
    // the first is taken, while "Photo.jpg" and "Photo.png" are refused.
    for (const auto& c : all)
        if (c.text != all.front().text) return ambiguous(what, all);
    const auto& only = all.front();
    if (!only.table) return shown.front();
    // The one beyond the fold: scrolled into view, as a finger would.
    only.table->setContentOffset(only.offset);
    // Replacing d leaves the pointers in shown dangling, so the row is looked up again by its
    // label, which is a copy held in all.
    d = drawing();
    for (auto& x : d.elements)
        if (x.label == only.label) return &x;
    return nullptr;
}

// With a name, a null result comes with a reason in error_. With an empty name it comes without
// one, and scroll supplies the message.
std::shared_ptr<TableView> Driver::tableOf(const Drawing& d, const std::string& what) {
    if (what.empty()) {
        auto tables = scrollableTables(d);
        return tables.empty() ? nullptr : tables.back();
    }
    // reach may replace the drawing it is given, so it works on a copy and d stays as the caller
    // passed it. The tables themselves do move.
    Drawing at = d;
    auto e = reach(at, what);
    if (!e) return nullptr;
    for (auto v = e->view.lock(); v; v = v->superview())
        if (auto t = std::dynamic_pointer_cast<TableView>(v)) return t;
    fail("\"" + what + "\" is in no list");
    return nullptr;
}

bool Driver::scroll(Scroll where, const std::string& what) {
    checkMain("Driver::scroll");
    auto t = tableOf(drawing(), what);
    if (!t) return what.empty() ? fail("no list on screen can scroll") : false;
    if (!reachable(*t)) return fail("the list takes no touches now");
    switch (where) {
        case Scroll::Top:
            t->setContentOffset(Point{t->contentOffset().x, 0});
            break;
        case Scroll::Bottom:
            t->setContentOffset(Point{t->contentOffset().x, maxOffset(*t)});
            break;
        case Scroll::Down:
            if (!pageDown(*t)) return fail("the list is at its bottom");
            break;
        case Scroll::Up:
            if (!pageUp(*t)) return fail("the list is at its top");
            break;
    }
    return done(true);
}

// Works in two stages. The first switch handles elements that act through an alert, a bar, a table
// or a stored action. The rest need a live, reachable view, enabled if it is a control, which is
// checked once before the second switch casts it by kind.
bool Driver::tap(const std::string& what) {
    checkMain("Driver::tap");
    auto d = drawing();
    auto e = reach(d, what);
    if (!e) return false;
    // Lives until the return expression has been computed, so it spans both the action and the
    // settling in done. The screen is picked beforehand, since the action may change which one is
    // on top.
    platform::ScreenWork work(screenFor(*e, window()));
    switch (e->kind) {
        case Element::Kind::AlertButton:
            return done(e->alert->tapButton(e->index) || fail("the alert did not take the button"));
        case Element::Kind::Back: {
            auto nav = e->nav.lock();
            return done(nav && nav->popViewController(true));
        }
        case Element::Kind::BarItem:
            return done(e->item->tap() || fail("\"" + what + "\" is disabled or does nothing"));
        case Element::Kind::Row: {
            auto t = std::dynamic_pointer_cast<TableView>(e->view.lock());
            if (!t || !reachable(*t)) return fail("the table takes no touches");
            return done(t->tapRow(e->row) || fail("the row refused the selection"));
        }
        case Element::Kind::Refresh:
            return pullToRefresh();
        case Element::Kind::Action:
            if (!e->action) return fail("\"" + what + "\" does nothing");
            e->action();
            return done(true);
        default:
            break;
    }
    auto v = e->view.lock();
    if (!v) return fail("\"" + what + "\" is gone");
    if (!reachable(*v)) return fail("\"" + what + "\" takes no touches now");
    if (auto c = std::dynamic_pointer_cast<Control>(v); c && !c->enabled) return fail("\"" + what + "\" is disabled");
    switch (e->kind) {
        case Element::Kind::Button:
            std::static_pointer_cast<Button>(v)->sendActions(ControlEvent::TouchUpInside);
            return done(true);
        case Element::Kind::Switch:
            std::static_pointer_cast<Switch>(v)->toggle();
            return done(true);
        case Element::Kind::Segment:
            return done(std::static_pointer_cast<SegmentedControl>(v)->selectSegment(e->index));
        case Element::Kind::TextField:
            return done(std::static_pointer_cast<TextField>(v)->becomeFirstResponder());
        case Element::Kind::AlertField:
            return done(true);
        default:
            return done(fireTap(*v) || fail("\"" + what + "\" does not react to a tap"));
    }
}

bool Driver::type(const std::string& what, const std::string& text) {
    checkMain("Driver::type");
    auto d = drawing();
    auto e = reach(d, what);
    if (!e) return false;
    platform::ScreenWork work(screenFor(*e, window()));
    // A refusal skips done, so nothing is settled and the reason stays in error_.
    return typeInto(*e, what, text) && done(true);
}

bool Driver::clearText(const std::string& what) {
    checkMain("Driver::clearText");
    auto d = drawing();
    auto e = reach(d, what);
    if (!e) return false;
    platform::ScreenWork work(screenFor(*e, window()));
    return clearElement(*e, what) && done(true);
}

bool Driver::replaceText(const std::string& what, const std::string& text) {
    checkMain("Driver::replaceText");
    auto d = drawing();
    auto e = reach(d, what);
    if (!e) return false;
    platform::ScreenWork work(screenFor(*e, window()));
    // The element found before the clearing: what names it may change with its text.
    return clearElement(*e, what) && typeInto(*e, what, text) && done(true);
}

// Appends to what the field holds and leaves the settling to the caller, so that replaceText can
// clear and type before it settles once.
bool Driver::typeInto(const Element& e, const std::string& what, const std::string& text) {
    if (e.kind == Element::Kind::AlertField) {
        auto f = std::dynamic_pointer_cast<TextField>(e.view.lock());
        if (!f) return fail("the alert's field is gone");
        forEachCharacter(text, [&](const std::string& c) { f->insertText(c); });
        return true;
    }
    if (e.kind == Element::Kind::SearchBar) {
        auto sb = std::dynamic_pointer_cast<SearchBar>(e.view.lock());
        if (!sb) return fail("the search field is gone");
        if (!sb->isFirstResponder() && !sb->becomeFirstResponder())
            return fail("\"" + what + "\" would not start editing");
        // One change per character, as a keyboard makes them.
        forEachCharacter(text, [&](const std::string& c) { sb->setText(sb->text() + c, true); });
        return true;
    }
    auto f = std::dynamic_pointer_cast<TextField>(e.view.lock());
    if (!f) return fail("\"" + what + "\" is not a text field");
    if (!reachable(*f) || !f->enabled) return fail("\"" + what + "\" takes no typing now");
    // Focus is asked for only when the field is in a window and lacks it; a field outside any
    // window gets the text directly.
    if (f->window() && !f->isFirstResponder() && !f->becomeFirstResponder())
        return fail("\"" + what + "\" would not start editing");
    forEachCharacter(text, [&](const std::string& c) { f->insertText(c); });  // a refused one is not typed
    return true;
}

// Deletes character by character from the end. A field that is already empty counts as cleared and
// is not given focus, even when it is disabled.
bool Driver::clearElement(const Element& e, const std::string& what) {
    if (e.kind == Element::Kind::SearchBar) {
        auto sb = std::dynamic_pointer_cast<SearchBar>(e.view.lock());
        if (!sb) return fail("the search field is gone");
        if (sb->text().empty()) return true;
        if (!sb->isFirstResponder() && !sb->becomeFirstResponder())
            return fail("\"" + what + "\" would not start editing");
        while (!sb->text().empty()) sb->setText(withoutLastCharacter(sb->text()), true);
        return true;
    }
    auto f = std::dynamic_pointer_cast<TextField>(e.view.lock());
    if (!f) return fail("\"" + what + "\" is not a text field");
    if (f->text.empty()) return true;
    if (e.kind != Element::Kind::AlertField) {
        if (!reachable(*f) || !f->enabled) return fail("\"" + what + "\" takes no typing now");
        if (f->window() && !f->isFirstResponder() && !f->becomeFirstResponder())
            return fail("\"" + what + "\" would not start editing");
    }
    // Stops at the first refused delete, or the loop might never end. Text left over then makes
    // the clearing fail, though earlier deletions stand.
    while (!f->text.empty())
        if (!f->deleteBackward()) break;
    return f->text.empty() || fail("the field kept its text");
}

bool Driver::pressReturn(const std::string& what) {
    auto d = drawing();
    auto e = reach(d, what);
    if (!e) return false;
    platform::ScreenWork work(screenFor(*e, window()));
    if (auto sb = std::dynamic_pointer_cast<SearchBar>(e->view.lock())) {
        sb->pressSearch();  // the keyboard's search key
        return done(true);
    }
    auto f = std::dynamic_pointer_cast<TextField>(e->view.lock());
    if (!f) return fail("\"" + what + "\" is not a text field");
    return done(f->pressReturn() || fail("the field refused the return key"));
}

// Tries three things in turn: the drawer of a row, swipe recognizers from the touched view up
// through its superviews, and a page of scrolling for up or down. A row with a drawer does not get
// to the later two, so an upward swipe on it fails.
bool Driver::swipe(const std::string& what, SwipeDirection dir) {
    checkMain("Driver::swipe");
    auto d = drawing();
    ViewPtr start;
    if (what.empty()) {
        auto top = topScreen(window());
        start = top ? top->view() : nullptr;
    } else {
        auto e = reach(d, what);
        if (!e) return false;
        start = e->view.lock();
        if (e->kind == Element::Kind::Row) {
            auto t = std::dynamic_pointer_cast<TableView>(start);
            auto cell = t ? t->cellForRow(e->row) : nullptr;
            if (auto dc = std::dynamic_pointer_cast<DrawerCell>(cell)) {
                // Only left and right move a drawer: dx is -120 or 120, and 0 for the other
                // directions, which are refused below. The final event also carries five times dx,
                // 600 for a swipe right.
                double dx = dir == SwipeDirection::Right ? 120 : dir == SwipeDirection::Left ? -120 : 0;
                auto pan = dc->panRecognizer();
                if (!dx || !pan) return fail("a drawer opens only sideways");
                platform::ScreenWork work(screenFor(*e, window()));
                const bool wasOpen = dc->revealed();
                bool ok = pan->fire(GestureState::Began) && pan->fire(GestureState::Changed, {dx, 0}) &&
                          pan->fire(GestureState::Ended, {dx, 0}, {dx * 5, 0});
                if (!ok) return fail("the row would not pan");
                // A swipe that leaves the drawer as it was says which one would move it.
                if (dc->revealed() == wasOpen) {
                    // The closing swipe is the opposite of the opening one. With the Right bit in
                    // the mask, the message names left for an open drawer and right for a closed
                    // one.
                    const bool opensRight = dc->directionMask & static_cast<unsigned>(SwipeDirection::Right);
                    return fail(wasOpen ? fmt::format("the row's drawer is open; a swipe {} closes it",
                                                      opensRight ? "left" : "right")
                                        : fmt::format("the row's drawer is closed; a swipe {} opens it",
                                                      opensRight ? "right" : "left"));
                }
                return done(true);
            }
            start = cell;
        }
    }
    auto screen = screenOf(start);
    platform::ScreenWork work(screen ? screen->screenWork() : std::weak_ptr<const void>());
    for (auto v = start; v; v = v->superview()) {
        for (auto& g : v->gestureRecognizers())
            if (g->kind() == GestureRecognizer::Kind::Swipe && g->direction() == dir && g->enabled)
                if (g->fire(GestureState::Ended)) return done(true);
    }
    // A list under the finger moves with it: a swipe up shows the rows below.
    if (dir == SwipeDirection::Up || dir == SwipeDirection::Down)
        return scroll(dir == SwipeDirection::Up ? Scroll::Down : Scroll::Up, what);
    return fail("nothing there reacts to that swipe");
}

bool Driver::pullToRefresh() {
    checkMain("Driver::pullToRefresh");
    auto d = drawing();
    for (auto& e : d.elements)
        if (e.kind == Element::Kind::Refresh) {
            if (e.behindAlert) return fail("an alert is in the way");
            auto t = std::dynamic_pointer_cast<TableView>(e.view.lock());
            if (!t || !t->refreshControl) return fail("the list has no refresh control");
            platform::ScreenWork work(screenFor(e, window()));
            return done(t->refreshControl->pull() || fail("the list is already refreshing"));
        }
    return fail("nothing on screen refreshes");
}

bool Driver::answerAlert(const std::string& button) {
    checkMain("Driver::answerAlert");
    auto a = AlertCenter::shared().visible();
    if (!a) return fail("no alert is shown");
    auto titles = a->buttonTitles();
    // Buttons answer to their title or to "a" and their number from 1: "a2" matches at i = 1 and
    // taps index 1. When two titles are the same, the first wins.
    for (std::size_t i = 0; i < titles.size(); ++i)
        if (titles[i] == button || "a" + std::to_string(i + 1) == button) {
            auto top = topScreen(window());
            platform::ScreenWork work(top ? top->screenWork() : std::weak_ptr<const void>());
            return done(a->tapButton(int(i)));
        }
    return fail("the alert has no button \"" + button + "\"");
}

bool Driver::typeInAlert(int field, const std::string& text) {
    auto a = AlertCenter::shared().visible();
    if (!a) return fail("no alert is shown");
    auto fields = a->alertTextFields();
    // Valid numbers run from 1 to the count of fields, and the index below is field - 1; without
    // this check, 0 would read before the start.
    if (field < 1 || field > int(fields.size())) return fail("the alert has no such field");
    auto& f = fields[field - 1];
    forEachCharacter(text, [&](const std::string& c) { f->insertText(c); });
    return done(true);
}

bool Driver::back() {
    auto d = drawing();
    for (auto& e : d.elements)
        if (e.kind == Element::Kind::Back) return tap(e.label);
    // A screen may put its own back item on the left of the bar (an image or a button
    // named for going back) in place of the standard one.
    for (auto& e : d.elements) {
        if (e.kind != Element::Kind::BarItem || e.label.empty() || e.label[0] != 'L') continue;
        // The text is matched in any case and anywhere within it, so a left item reading "Go Back"
        // is taken.
        if (lower(e.text).find("back") == std::string::npos) continue;
        if (e.behindAlert) return fail("an alert is in the way of the back button");
        platform::ScreenWork work(screenFor(e, window()));
        return done(e.item->tap() || fail("the back button is disabled or does nothing"));
    }
    return fail("there is no back button");
}

// Succeeds at once, without scrolling or settling, when the text is already in the drawing.
// Otherwise the table that turns out to hold it stays scrolled to that page.
bool Driver::scrollTo(const std::string& text) {
    checkMain("Driver::scrollTo");
    auto d = drawing();
    if (d.findContaining(text)) return true;
    if (scrollToFind(d, text, false)) return done(true);
    return fail("nothing in the lists on screen shows \"" + text + "\"");
}

}  // namespace ui

namespace ui {

namespace {

std::shared_ptr<WebView> pageOf(const Element* e) {
    return e && e->kind == Element::Kind::WebPage ? std::dynamic_pointer_cast<WebView>(e->view.lock()) : nullptr;
}

}  // namespace

bool Driver::finishPageLoad(const std::string& page) {
    checkMain("Driver::finishPageLoad");
    auto d = drawing();
    auto web = pageOf(d.find(page));
    if (!web) return fail("no web page on screen is called \"" + page + "\"");
    if (!web->isLoading()) return fail("the page is not loading");
    // The second lookup on the unchanged d finds the element that pageOf accepted, so it is not
    // null here.
    platform::ScreenWork work(screenFor(*d.find(page), window()));
    web->finishLoad();
    return done(true);
}

bool Driver::failPageLoad(long code, const std::string& page) {
    checkMain("Driver::failPageLoad");
    auto d = drawing();
    auto web = pageOf(d.find(page));
    if (!web) return fail("no web page on screen is called \"" + page + "\"");
    if (!web->isLoading()) return fail("the page is not loading");
    web->failLoad(platform::Error{platform::Error::kURLDomain, code, "The page could not be loaded", {}});
    return done(true);
}

bool Driver::takePicture(platform::Bytes image) {
    checkMain("Driver::takePicture");
    auto w = window();
    // Casting a null pointer gives null, so a missing window, another screen on top and a picker
    // with another source all end in the same refusal.
    auto picker = std::dynamic_pointer_cast<ImagePickerController>(w ? w->visibleViewController() : nullptr);
    if (!picker || picker->sourceType != ImagePickerController::SourceType::Camera) return fail("no camera is shown");
    if (AlertCenter::shared().visible()) return fail("an alert is in the way of the camera");
    platform::ScreenWork work(picker->screenWork());
    picker->pick(std::move(image));
    return done(true);
}

}  // namespace ui
