#include "platform/ui/Driver.h"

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
        if (View::pendingAnimations() == 0) {
            loop.pump();
            if (View::pendingAnimations() == 0) return;
        }
        if (vclock)
            vclock->advance(std::chrono::milliseconds(25));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

const Element* Driver::reach(const Drawing& d, const std::string& what) {
    const Element* e = d.find(what);
    if (!e) {
        fail("nothing on screen is called \"" + what + "\"");
        return nullptr;
    }
    if (e->behindAlert) {
        fail("an alert is in the way of \"" + what + "\"");
        return nullptr;
    }
    return e;
}

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Calls f with each character (a whole UTF-8 sequence) of the text, as a keyboard types.
void forEachCharacter(const std::string& text, const std::function<void(const std::string&)>& f) {
    std::size_t i = 0;
    while (i < text.size()) {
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

}  // namespace

bool Driver::tap(const std::string& what) {
    checkMain("Driver::tap");
    auto d = drawing();
    auto e = reach(d, what);
    if (!e) return false;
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
    if (e->kind == Element::Kind::AlertField) return typeInAlert(e->index + 1, text);
    if (e->kind == Element::Kind::SearchBar) {
        auto sb = std::dynamic_pointer_cast<SearchBar>(e->view.lock());
        if (!sb) return fail("the search field is gone");
        if (!sb->becomeFirstResponder()) return fail("\"" + what + "\" would not start editing");
        // One change per character, as a keyboard makes them.
        forEachCharacter(text, [&](const std::string& c) { sb->setText(sb->text() + c, true); });
        return done(true);
    }
    auto f = std::dynamic_pointer_cast<TextField>(e->view.lock());
    if (!f) return fail("\"" + what + "\" is not a text field");
    if (!reachable(*f) || !f->enabled) return fail("\"" + what + "\" takes no typing now");
    if (f->window() && !f->becomeFirstResponder()) return fail("\"" + what + "\" would not start editing");
    forEachCharacter(text, [&](const std::string& c) { f->insertText(c); });  // a refused one is not typed
    return done(true);
}

bool Driver::clearText(const std::string& what) {
    auto d = drawing();
    auto e = reach(d, what);
    if (!e) return false;
    auto f = std::dynamic_pointer_cast<TextField>(e->view.lock());
    if (!f) return fail("\"" + what + "\" is not a text field");
    while (!f->text.empty())
        if (!f->deleteBackward()) break;
    return done(f->text.empty() || fail("the field kept its text"));
}

bool Driver::pressReturn(const std::string& what) {
    auto d = drawing();
    auto e = reach(d, what);
    if (!e) return false;
    if (auto sb = std::dynamic_pointer_cast<SearchBar>(e->view.lock())) {
        sb->pressSearch();  // the keyboard's search key
        return done(true);
    }
    auto f = std::dynamic_pointer_cast<TextField>(e->view.lock());
    if (!f) return fail("\"" + what + "\" is not a text field");
    return done(f->pressReturn() || fail("the field refused the return key"));
}

bool Driver::swipe(const std::string& what, SwipeDirection dir) {
    checkMain("Driver::swipe");
    auto d = drawing();
    ViewPtr start;
    if (what.empty()) {
        auto top = window() ? window()->visibleViewController() : nullptr;
        // Inside navigation controllers, the screen on top.
        while (auto nav = std::dynamic_pointer_cast<NavigationController>(top)) {
            auto inner = nav->visibleViewController();
            if (!inner || inner == top) break;
            top = inner;
        }
        start = top ? top->view() : nullptr;
    } else {
        auto e = reach(d, what);
        if (!e) return false;
        start = e->view.lock();
        if (e->kind == Element::Kind::Row) {
            auto t = std::dynamic_pointer_cast<TableView>(start);
            auto cell = t ? t->cellForRow(e->row) : nullptr;
            if (auto dc = std::dynamic_pointer_cast<DrawerCell>(cell)) {
                double dx = dir == SwipeDirection::Right ? 120 : dir == SwipeDirection::Left ? -120 : 0;
                auto pan = dc->panRecognizer();
                if (!dx || !pan) return fail("a drawer opens only sideways");
                bool ok = pan->fire(GestureState::Began) && pan->fire(GestureState::Changed, {dx, 0}) &&
                          pan->fire(GestureState::Ended, {dx, 0}, {dx * 5, 0});
                return done(ok || fail("the row would not pan"));
            }
            start = cell;
        }
    }
    for (auto v = start; v; v = v->superview()) {
        for (auto& g : v->gestureRecognizers())
            if (g->kind() == GestureRecognizer::Kind::Swipe && g->direction() == dir && g->enabled)
                if (g->fire(GestureState::Ended)) return done(true);
    }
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
            return done(t->refreshControl->pull() || fail("the list is already refreshing"));
        }
    return fail("nothing on screen refreshes");
}

bool Driver::answerAlert(const std::string& button) {
    checkMain("Driver::answerAlert");
    auto a = AlertCenter::shared().visible();
    if (!a) return fail("no alert is shown");
    auto titles = a->buttonTitles();
    for (std::size_t i = 0; i < titles.size(); ++i)
        if (titles[i] == button || "a" + std::to_string(i + 1) == button) return done(a->tapButton(int(i)));
    return fail("the alert has no button \"" + button + "\"");
}

bool Driver::typeInAlert(int field, const std::string& text) {
    auto a = AlertCenter::shared().visible();
    if (!a) return fail("no alert is shown");
    auto fields = a->alertTextFields();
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
        if (lower(e.text).find("back") == std::string::npos) continue;
        if (e.behindAlert) return fail("an alert is in the way of the back button");
        return done(e.item->tap() || fail("the back button is disabled or does nothing"));
    }
    return fail("there is no back button");
}

bool Driver::scrollTo(const std::string& text) {
    checkMain("Driver::scrollTo");
    if (shows(text)) return true;
    auto d = drawing();
    std::shared_ptr<TableView> t;
    for (auto& e : d.elements)
        if (e.kind == Element::Kind::Row) t = std::dynamic_pointer_cast<TableView>(e.view.lock());
    if (!t) return fail("no list on screen");
    auto ds = t->dataSource.lock();
    for (int s = 0; s < t->numberOfSections(); ++s)
        for (int r = 0; r < t->numberOfRows(s); ++r) {
            t->scrollToRow({s, r}, ScrollPosition::Top, false);
            if (auto c = t->cellForRow({s, r}); c && c->displayText().find(text) != std::string::npos)
                return done(true);
        }
    return fail("no row shows \"" + text + "\"");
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
    auto picker = std::dynamic_pointer_cast<ImagePickerController>(w ? w->visibleViewController() : nullptr);
    if (!picker || picker->sourceType != ImagePickerController::SourceType::Camera) return fail("no camera is shown");
    if (AlertCenter::shared().visible()) return fail("an alert is in the way of the camera");
    picker->pick(std::move(image));
    return done(true);
}

}  // namespace ui
