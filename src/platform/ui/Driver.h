#pragma once
// The test driver: finds elements of the drawing by label or text and acts on them
// through the same paths a finger would (control events, gesture recognizers, the
// table's selection path, the refresh control, the alert's buttons). After each action
// it settles: it runs the main loop until the transitions and animations it started
// have ended, advancing a virtual clock when one is installed.
//
//   ui::Driver d;                     // the key window
//   d.tap("Turn on camera upload");   // a button by its title (or "c4")
//   d.answerAlert("Ok");
//   EXPECT_TRUE(d.shows("Enabling..."));
//
// A text matches an element's label exactly, else its text exactly, else one of its
// other names (Drawing::find), else the element whose text contains it (case is
// ignored). A row below or above the fold of a table is scrolled into view first, as a
// finger would: when nothing on screen matches exactly, the tables on screen are paged
// through from the top for an exact match. A piece of a text names an element only
// when no other text holds it, on screen or in a row beyond the fold: a piece that
// several different texts contain is refused, with the first few labels and texts and
// their count. Elements under a visible alert cannot be reached. Every failing action
// answers NO and leaves the reason in lastError().
#include <memory>
#include <string>
#include <vector>

#include "platform/Value.h"
#include "platform/ui/TextRenderer.h"

namespace ui {

class Driver {
public:
    explicit Driver(std::shared_ptr<Window> w = nullptr) : window_(std::move(w)) {}

    Drawing drawing() const;
    std::string screen() const { return drawing().text; }
    bool shows(const std::string& text) const;

    bool tap(const std::string& what);
    // Types into a field (becoming first responder first), one character at a time,
    // after what it holds.
    bool type(const std::string& field, const std::string& text);
    // Empties a text field, a search field or an alert's field, as the delete key does.
    bool clearText(const std::string& field);
    // Empties the field, then types the text: the field holds the text alone.
    bool replaceText(const std::string& field, const std::string& text);
    bool pressReturn(const std::string& field);
    // A swipe on the element (or the screen when `what` is empty), delivered to the
    // nearest view up the tree with a swipe recognizer for that direction; a swipe to
    // the side on a row with a drawer pans it open or closed; a swipe up or down that no
    // recognizer takes scrolls the table under the finger (or on screen) by a page, up
    // showing the rows below.
    bool swipe(const std::string& what, SwipeDirection d);
    // Scrolls a table: the one holding the element `what`, else the last one on screen a
    // finger can reach. Up and Down move a page (the row at the edge stays in view) and
    // fail at the end; Top and Bottom always succeed.
    enum class Scroll { Up, Down, Top, Bottom };
    bool scroll(Scroll where, const std::string& what = "");
    bool pullToRefresh();
    bool answerAlert(const std::string& button);
    bool typeInAlert(int field, const std::string& text);  // field from 1
    // The bar's back button, or else a left bar item named for going back.
    bool back();
    // Scrolls the tables on screen until something whose text contains `text` shows.
    bool scrollTo(const std::string& text);
    // The web page on screen ("page", "page2"...) ends its load, or fails it with the
    // code (in the platform's URL error domain; -999 is a cancelled load).
    bool finishPageLoad(const std::string& page = "page");
    bool failPageLoad(long code, const std::string& page = "page");
    // The camera picker on screen takes a picture: the image's bytes (a JPEG file's).
    bool takePicture(platform::Bytes image);

    // Runs the main loop until pending transitions and animations have ended.
    void settle() const;
    const std::string& lastError() const { return error_; }

private:
    std::shared_ptr<Window> window() const { return window_ ? window_ : Window::keyWindow(); }
    // Finds the element, scrolling it into view when it lies beyond a table's fold; `d`
    // is then the drawing it was found in.
    const Element* reach(Drawing& d, const std::string& what);
    // An element holding the piece of text, on screen or beyond a list's fold; none (the
    // reason in lastError() when several texts hold it) otherwise.
    struct Candidate {
        std::string label, text;
        std::shared_ptr<TableView> table;  // beyond the fold of this list, at this offset
        Point offset;
    };
    const Element* reachPiece(Drawing& d, const std::string& what);
    const Element* ambiguous(const std::string& what, const std::vector<Candidate>& all);
    const Element* scrollToFind(Drawing& d, const std::string& what, bool exact);
    std::shared_ptr<TableView> tableOf(const Drawing& d, const std::string& what);
    bool typeInto(const Element& e, const std::string& what, const std::string& text);
    bool clearElement(const Element& e, const std::string& what);
    bool fail(std::string why);
    bool done(bool ok);
    std::shared_ptr<Window> window_;
    std::string error_;
};

}  // namespace ui
