#pragma once
// The one way a screen of the system (the mail composer, the share sheet, the print
// options, the pickers) tells the text renderer what it shows and what a finger can do
// on it. The screen fills a sketch at each drawing; the renderer lays it out and gives
// each button and row the label the screen chose, which the driver then taps.
#include <functional>
#include <string>
#include <vector>

namespace ui {

class Sketch {
public:
    struct Item {
        enum class Kind { Title, Line, Button, Row };
        Kind kind = Kind::Line;
        std::string label;  // buttons and rows: what a person types ("send", "p1")
        std::string text;
        bool chosen = false;        // rows: ticked
        std::function<void()> act;  // buttons and rows
    };
    // The bar at the top of a full screen: its title, centred.
    void title(std::string text) { items_.push_back({Item::Kind::Title, "", std::move(text), false, nullptr}); }
    void line(std::string text) { items_.push_back({Item::Kind::Line, "", std::move(text), false, nullptr}); }
    // "[label] <text>"; buttons given one after another share a line.
    void button(std::string label, std::string text, std::function<void()> act) {
        items_.push_back({Item::Kind::Button, std::move(label), std::move(text), false, std::move(act)});
    }
    // "[label] text", with "(v)" when chosen: one row of a list to pick from.
    void row(std::string label, std::string text, bool chosen, std::function<void()> act) {
        items_.push_back({Item::Kind::Row, std::move(label), std::move(text), chosen, std::move(act)});
    }
    const std::vector<Item>& items() const { return items_; }

private:
    std::vector<Item> items_;
};

class SystemScreen {
public:
    virtual ~SystemScreen() = default;
    // Main thread, at each drawing. Actions capture the screen weakly.
    virtual void sketch(Sketch& s) = 0;
};

}  // namespace ui
