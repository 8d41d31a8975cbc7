#pragma once
// Draws what a person sees on a window as plain text, at most `width()` columns wide
// (80 unless set), from the top: the status bar, the navigation bar of every navigation
// controller on screen (back button, left items, title, right items), the visible
// content (labels, buttons, fields, switches, segments, progress, table rows with their
// sections and below them any text laid over the table), the toolbar, then any HUD or popover, and the visible alert or
// sheet on top. A view that lies wholly under an opaque sibling above it (a screen, or a view with an opaque
// background) is not drawn: a person does not see it. A row's text that would take more than two lines is cut with "…",
// and so is a title too long for its bar.
//
// Every element a finger can use gets a short label in brackets, which a person can
// type and the driver accepts:
//   c1, c2, ...   controls and tappable views of the content, numbered in the order of
//                 the view tree (hidden ones count too, so numbers stay put when
//                 elements show and hide); a segmented control's segments are c3.0,
//                 c3.1, ... A tap recognizer on a screen's own view, or on a view that
//                 holds a screen, is a gesture on the background, not a control.
//   r0.2          the row 2 of section 0 of a table (zero-based, as index paths); r0.2.1
//                 the first control inside that row
//   back, L1, R1  the back button and the left and right bar items; T1 the toolbar's
//   pull          the refresh control of the table on screen
//   a1, a2, ...   the buttons of the visible alert or sheet; f1, f2 its text fields
//   done, cancel  the Done of a document preview or the movie player, the Cancel of the
//                 open-in menu; prev, next  the photo browser's arrows
//   send, print, p1 ...  what a screen of the system names in its sketch (SystemScreen.h):
//                 the composer's Send, the print options' Print, a picker's photos
//   page          the web page on screen (page2, ... for more), whose load the driver ends
//   outside       a tap outside the popover, which closes it
//   status        the status bar, whose tap goes to the application's delegate
// A popover draws its screen between "~" rules, its controls numbered after the rest.
// A screen with a label prefix (ViewController::labelPrefix, say "m") is numbered on its
// own: its controls are mc1, mc2, ..., its rows m0.2 in place of r0.2, so neither its
// labels nor those of the screen beside it change when it shows or hides.
//
// An element answers to its label, to its text, and to the other names it has: what is
// drawn for it ("< Pictures" for the back button, "<Log In>" for a button), a field's
// placeholder and accessibility label, a row's name (its text up to the first two
// blanks, where a row's details begin).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/Alerts.h"
#include "platform/ui/TableView.h"
#include "platform/ui/Window.h"

namespace ui {

struct Element {
    enum class Kind {
        Button,
        Switch,
        Segment,
        TextField,
        Tappable,
        Row,
        BarItem,
        Back,
        AlertButton,
        AlertField,
        Refresh,
        SearchBar,
        Action,  // a button of a system screen that is not a view: the preview's Done, ...
        WebPage  // a web view's page, whose load the driver ends
    };
    Kind kind;
    std::string label;         // "c1", "r0.2", ...
    std::string text;          // what it shows
    std::weak_ptr<View> view;  // control, tappable view, table or search bar
    IndexPath row;
    int index = -1;  // segment, alert button or field
    BarButtonItemPtr item;
    std::weak_ptr<NavigationController> nav;
    AlertPtr alert;
    bool behindAlert = false;        // under the visible alert: a finger cannot reach it
    std::function<void()> action;    // what an Action does
    std::vector<std::string> names;  // other names it answers to
    bool secure = false;             // a field that masks its text
};

struct Drawing {
    std::string text;
    std::vector<Element> elements;
    // Case is ignored: an exact label, else an exact text, else an exact other name,
    // else the first text containing it.
    const Element* find(const std::string& labelOrText) const;
    const Element* findExact(const std::string& labelOrText) const;
    const Element* findContaining(const std::string& text) const;
    // Every element whose text contains it, in drawing order.
    std::vector<const Element*> findAllContaining(const std::string& text) const;
};

// The columns a terminal gives a character: 2 for East Asian wide and full-width ones
// (CJK, most emoji), 0 for combining marks, format characters and controls, else 1.
std::size_t displayColumns(char32_t c);
// The columns of a UTF-8 text (an invalid byte counts as one).
std::size_t displayWidth(std::string_view text);

class TextRenderer {
public:
    static constexpr int kDefaultWidth = 80;
    static constexpr int kMinimumWidth = 40;
    // The columns of a drawing (main thread). Below the minimum the layout keeps the
    // minimum and each drawn line is folded at the width, so none runs past it.
    static int width();
    static void setWidth(int columns);
    // The key window when none is given; an empty drawing without a window.
    static Drawing draw(std::shared_ptr<Window> w = nullptr);
    static std::string render(std::shared_ptr<Window> w = nullptr) { return draw(std::move(w)).text; }
};

}  // namespace ui
