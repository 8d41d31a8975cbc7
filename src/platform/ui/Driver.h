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
// A text matches an element's label exactly, else its text exactly, else the first
// element whose text contains it (case is ignored). Elements under a visible alert
// cannot be reached. Every failing action answers NO and leaves the reason in
// lastError().
#include <memory>
#include <string>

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
    // Types into a field (becoming first responder first), one character at a time.
    bool type(const std::string& field, const std::string& text);
    bool clearText(const std::string& field);
    bool pressReturn(const std::string& field);
    // A swipe on the element (or the screen when `what` is empty), delivered to the
    // nearest view up the tree with a swipe recognizer for that direction; a swipe to
    // the side on a row with a drawer pans it open or closed.
    bool swipe(const std::string& what, SwipeDirection d);
    bool pullToRefresh();
    bool answerAlert(const std::string& button);
    bool typeInAlert(int field, const std::string& text);  // field from 1
    // The bar's back button, or else a left bar item named for going back.
    bool back();
    // Scrolls the table on screen until a row whose text contains `text` is visible.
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
    const Element* reach(const Drawing& d, const std::string& what);
    bool fail(std::string why);
    bool done(bool ok);
    std::shared_ptr<Window> window_;
    std::string error_;
};

}  // namespace ui
