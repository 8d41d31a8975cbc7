/*
 * Draws the window's visible screen as lines of text and, beside them, a list of elements that tie
 * each drawn label, such as c3 or r0.2, to the view, row, bar item or closure behind it.
 * TextRenderer::draw() lays the screen out, lets a Painter number the tappable views, then walks
 * the view tree, appending to text and elements together. Numbering has to come first, because the
 * walk looks labels up by view address. HUDs met on the way wait until the content is written. The
 * Drawing::find functions then turn a typed key back into an element. Widths are terminal columns
 * throughout, taken from two globals that setWidth() changes.
 */
#include "platform/ui/TextRenderer.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Url.h"
#include "platform/ui/Content.h"
#include "platform/ui/MainThread.h"
#include "platform/ui/Media.h"
#include "platform/ui/Modals.h"
#include "platform/ui/SystemScreen.h"

namespace ui {

// Combining marks and format characters, the zero-width joiner among them, take no column; wide
// and fullwidth characters take two; the rest, those of ambiguous width included, take one. The
// letter e followed by U+0301 therefore measures 1 in all.
std::size_t displayColumns(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (cp == 0) return 0;
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;  // controls
    const auto category = u_charType(cp);
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
    if (cp >= 0x1160 && cp <= 0x11FF) return 0;  // Hangul vowels and finals join the syllable before
    const auto eaw = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
    return eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH ? 2 : 1;
}

namespace {

// The columns of the drawings (main thread only): the layout's, and the screen's when
// it is narrower than a layout can be.
int gWidth = TextRenderer::kDefaultWidth;
// Read only at the end of draw(), which folds the finished text when this is below gWidth. Layout
// code uses gWidth.
int gScreenWidth = TextRenderer::kDefaultWidth;

// Works byte by byte, so in the default C locale only ASCII letters change. Letters outside ASCII
// then match a search key only when typed in the same case.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The character (a whole UTF-8 sequence) at byte `i`: its length in bytes and the
// columns a terminal gives it.
struct Glyph {
    // At least 1, so a loop that advances by it always moves on.
    std::size_t bytes;
    std::size_t columns;
};
// Needs i below the size of s. The lead byte tells the length (110xxxxx is 2, 1110xxxx is 3,
// 11110xxx is 4), and anything else, a stray continuation byte included, is taken as one byte.
Glyph glyphAt(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text becomes a single byte, so the loops below never
    // read past the end.
    if (i + len > s.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
            len = 1;
            break;
        }
    // A byte of 0x80 or above that starts no whole sequence counts one column. ASCII controls
    // count none, the newline included, so callers split lines before they measure.
    if (len == 1) return {1, lead < 0x80 ? (lead < 0x20 || lead == 0x7F ? 0u : 1u) : 1u};
    // The mask keeps the payload bits of the lead byte: for three bytes 0xFF >> 4 is 0x0F. The
    // euro sign E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    UChar32 cp = lead & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {len, displayColumns(cp)};
}

// Display columns of a UTF-8 text, as a terminal shows it.
std::size_t columns(const std::string& s) {
    return displayWidth(s);
}

// The byte offset where a text's first `width` columns end (never inside a character).
std::size_t bytesWithin(const std::string& s, std::size_t width) {
    // A wide character that would straddle the limit is left out: with two-column characters and a
    // width of 5 the offset falls after the second one, at 4 columns. When not even the first
    // character fits the result can be 0, so loops that cut by it must force progress themselves.
    std::size_t i = 0, n = 0;
    while (i < s.size()) {
        auto g = glyphAt(s, i);
        if (n + g.columns > width) break;
        n += g.columns;
        i += g.bytes;
    }
    // The zero-width characters that follow (combining marks, joiners) stay with it.
    while (i < s.size() && glyphAt(s, i).columns == 0) i += glyphAt(s, i).bytes;
    return i;
}

// Cuts a UTF-8 text into lines of at most `width` columns, at blanks where it can.
std::vector<std::string> wrap(const std::string& text, std::size_t width) {
    // Each newline starts a new paragraph and each paragraph gives at least one line. An empty
    // text gives one empty line, and a text ending in a newline gives an empty last line.
    std::vector<std::string> out;
    std::size_t start = 0;
    // The comparison includes the end of the text, which is what yields that empty last line.
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string para = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        while (columns(para) > width) {
            // At least one whole character is taken, even when it is wider than the line.
            // Otherwise a zero offset would leave the paragraph as it was and the loop would not
            // end.
            auto i = std::max<std::size_t>(bytesWithin(para, width), glyphAt(para, 0).bytes);
            // For "see the cat" at width 6 the limit falls at offset 6, the last blank at or
            // before it is at 3, and the line becomes "see". The remainder "the cat" measures 7
            // and splits once more into "the" and "cat".
            auto cut = para.rfind(' ', i);
            // A blank at offset 0 is no use as a break: it would put out an empty line.
            if (cut == std::string::npos || cut == 0) cut = i;
            // A word longer than a line is broken where the line ends, not moved whole.
            if (cut != i) {
                // The word after the blank is measured alone. In "see abcdefghij" at width 6 it
                // takes 10 columns and would not fit a line of its own either, so the lines are
                // "see ab", "cdefgh" and "ij".
                auto next = para.find(' ', cut + 1);
                if (columns(para.substr(cut + 1, next == std::string::npos ? std::string::npos : next - cut - 1)) >
                    width)
                    cut = i;
            }
            out.push_back(para.substr(0, cut));
            // A break at a blank before the limit drops that blank; a break at the limit itself
            // drops nothing.
            para = para.substr(cut == i ? cut : cut + 1);
        }
        out.push_back(para);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// The text cut to at most `width` columns, its end replaced by "…" when cut.
std::string cut(const std::string& s, std::size_t width) {
    // One column is kept for the ellipsis: "screenshots" cut to 8 columns keeps 7 and becomes
    // "screens…".
    if (columns(s) <= width) return s;
    // Without this the unsigned width - 1 below would wrap round to a huge number and the whole
    // text would come back.
    if (width == 0) return std::string();
    return s.substr(0, bytesWithin(s, width - 1)) + "\u2026";
}

// Each line of the text cut into pieces of at most `width` columns: a screen narrower
// than the layout shows every character, none past its edge.
std::string foldLines(const std::string& text, std::size_t width) {
    // Unlike wrap(), this ignores blanks and cuts strictly by columns. It also adds no empty line
    // after a final newline, so text that already fits comes back unchanged.
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        while (columns(line) > width) {
            // setWidth() allows a screen of one column, where a two-column character cannot fit.
            // Taking it whole keeps the loop moving.
            auto at = std::max<std::size_t>(bytesWithin(line, width), glyphAt(line, 0).bytes);
            out += line.substr(0, at) + "\n";
            line = line.substr(at);
        }
        out += line + (nl == std::string::npos ? "" : "\n");
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

// Fills up by columns rather than bytes, so accented or wide text still lines up. A text that is
// already wide enough is returned whole, never cut, and testing first keeps the unsigned
// difference from wrapping round.
std::string pad(const std::string& s, std::size_t width) {
    auto n = columns(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

// A disabled recognizer does not count, nor does one of another kind, such as a pan.
bool hasTap(const View& v) {
    return std::any_of(v.gestureRecognizers().begin(), v.gestureRecognizers().end(),
                       [](auto& g) { return g->enabled && g->kind() == GestureRecognizer::Kind::Tap; });
}

// For controls the type decides, not the state: a disabled button still counts, so it keeps its
// number and is drawn as disabled.
bool isTappable(const View& v) {
    return dynamic_cast<const Button*>(&v) || dynamic_cast<const Switch*>(&v) ||
           dynamic_cast<const SegmentedControl*>(&v) || dynamic_cast<const TextField*>(&v) ||
           dynamic_cast<const SearchBar*>(&v) || hasTap(v);
}

// Whether the view is a screen's own view or holds one: a tap recognizer there is a
// gesture on the background (the keyboard's dismissal, the content beside an open menu),
// not a control.
bool holdsScreen(const View& v) {
    // Looks at the view itself and then its whole subtree. number() gives such a view no label but
    // still goes through its subviews.
    if (v.owningViewController()) return true;
    for (auto& s : v.subviews())
        if (holdsScreen(*s)) return true;
    return false;
}

// An attributed placeholder wins whenever it is set, even if its text is empty.
std::string placeholderOf(const TextField& f) {
    return f.attributedPlaceholder ? f.attributedPlaceholder->text : f.placeholder;
}

// A row's name: its text up to the first two blanks, where the cells put their details.
std::string rowName(const std::string& text) {
    // "Inbox  12 new" gives "Inbox". A text that begins with two blanks gives an empty name, which
    // table() does not record.
    auto at = text.find("  ");
    return at == std::string::npos ? text : text.substr(0, at);
}

// Tries the title, then the image's name, then the accessibility label. The result is never empty,
// so a button can always be addressed by its text.
std::string buttonText(const Button& b) {
    auto t = b.currentTitle();
    if (t.empty())
        if (auto i = b.imageForState()) t = i->name;
    if (t.empty()) t = b.accessibilityLabel;
    return t.empty() ? "button" : t;
}

// An empty field with the placeholder Name is drawn as [Name_], and a secure field holding abc as
// [***]. The mask has one asterisk per display column, not per byte.
std::string fieldText(const TextField& f) {
    if (f.text.empty()) return "[" + placeholderOf(f) + "_]";
    if (f.secureTextEntry) return "[" + std::string(columns(f.text), '*') + "]";
    return "[" + f.text + "]";
}

// What a field's element is called: its text as drawn (masked in a secure field), or
// its placeholder while empty.
std::string fieldName(const TextField& f) {
    if (f.text.empty()) return placeholderOf(f);
    return f.secureTextEntry ? std::string(columns(f.text), '*') : f.text;
}

// The names a field answers to whatever it holds: its placeholder and accessibility label.
std::vector<std::string> fieldNames(const TextField& f) {
    // These keep a field findable by its placeholder after typed text has replaced it on screen.
    // Empty names are left out because findExact() compares names without testing for empty ones,
    // so an empty key would match them.
    std::vector<std::string> names;
    for (const auto& n : {placeholderOf(f), f.accessibilityLabel})
        if (!n.empty()) names.push_back(n);
    return names;
}

// Touching edges count as inside. Both rectangles must be in the same coordinate system.
bool contains(const Rect& outer, const Rect& inner) {
    return outer.x <= inner.x && outer.y <= inner.y && outer.x + outer.width >= inner.x + inner.width &&
           outer.y + outer.height >= inner.y + inner.height;
}

// Whether nothing behind the view shows through it: it has an opaque background, it is
// the view of a screen, or an opaque subview fills it.
bool opaque(const View& v, int depth = 0) {
    // The view's own transparency is tested first, since a see-through view lets what is behind it
    // show whatever colour its background or subviews have.
    if (v.hidden() || v.alpha() < 0.99) return false;
    if (v.backgroundColor && v.backgroundColor->alpha >= 0.99) return true;
    if (v.owningViewController()) return true;
    // Limits how deep the search goes. A view five levels down can still answer by its own
    // background, but its subviews are not searched; the answer is then no, and what lies behind
    // is drawn too.
    if (depth > 4) return false;
    // Subview frames are in the coordinates of these bounds, so the two can be compared directly.
    // A single subview has to fill them; two halves side by side do not add up.
    auto b = v.bounds();
    for (auto& s : v.subviews())
        if (contains(s->frame(), b) && opaque(*s, depth + 1)) return true;
    return false;
}

// Whether the view lies over all of `frame` (in the same superview) and hides it.
bool covers(const View& above, const Rect& frame) {
    // A view without a size would count as inside almost any frame. Treating it as uncovered keeps
    // its subviews in the drawing.
    if (frame.width <= 0 || frame.height <= 0) return false;
    return contains(above.frame(), frame) && opaque(above);
}

// The local path of a file address (as it stands when it does not parse).
std::string localPath(const std::string& url) {
    // A plain path passes through unchanged. The fallback for an unparsed file address only strips
    // its seven-character scheme and decodes nothing.
    if (auto u = platform::Url::parse(url); u && u->isFileUrl()) return u->fileSystemPath();
    return url.rfind("file://", 0) == 0 ? url.substr(7) : url;
}

// The decoded last path segment of an address, without its query: never the token.
std::string lastSegment(const std::string& url) {
    // Decoding comes after the split, so an encoded slash in a name does not cut it short:
    // media/My%20Film.mp4?x=1 gives "My Film.mp4". Without any slash, npos + 1 wraps to 0 and the
    // whole path is taken.
    auto path = url.substr(0, url.find_first_of("?#"));
    return platform::percentDecode(path.substr(path.find_last_of('/') + 1));
}

// The first screen rows (at most `maxRows`, long lines wrapped) of a document that is
// plain UTF-8 text, with "..." when there is more; nothing for any other content.
std::optional<std::vector<std::string>> textRows(const std::string& path, std::size_t maxRows) {
    // Only this much of the document is read, and only this much is judged: a byte further on that
    // is not text does not keep the beginning from being shown.
    constexpr std::size_t kMaxBytes = 8192;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s(kMaxBytes, '\0');
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    s.resize(static_cast<std::size_t>(in.gcount()));
    // A full buffer is taken to mean that more follows.
    bool cut = in.gcount() == static_cast<std::streamsize>(kMaxBytes);
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // Zero marks a byte that cannot start a UTF-8 character, which rules the document out as
        // text.
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0) return std::nullopt;
        // Control characters other than newline, carriage return and tab, a zero byte for example,
        // mark the content as something other than text.
        if (len == 1 && (c == 0x7f || (c < 0x20 && c != '\n' && c != '\r' && c != '\t'))) return std::nullopt;
        // A character left incomplete is accepted only where the read limit cut it. In a document
        // that really ends there, it means the content is not valid UTF-8.
        if (i + len > s.size()) {
            if (!cut) return std::nullopt;
            s.resize(i);  // a character cut by the read limit
            break;
        }
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return std::nullopt;
        i += len;
    }
    // An empty document gets this far and gives an empty list, not nullopt, so preview() treats it
    // as text and draws nothing under the bar.
    std::vector<std::string> rows;
    bool more = false;
    std::size_t start = 0;
    while (start < s.size() && !more) {
        auto nl = s.find('\n', start);
        auto l = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        // displayColumns() gives tabs and carriage returns no width, so leaving them in would
        // upset the wrapping. Each becomes one blank.
        for (auto& t : l)
            if (t == '\t' || t == '\r') t = ' ';
        // The same width that asDrawn() wraps to, so a row made here is not wrapped again there
        // and counts as one screen row.
        for (auto& r : wrap(l, gWidth - 1)) {
            if (rows.size() == maxRows) {
                more = true;
                break;
            }
            rows.push_back(r);
        }
        start = nl == std::string::npos ? s.size() : nl + 1;
    }
    // The marker comes on top of maxRows: preview() asks for 20 rows and can get 21.
    if (more || cut) rows.push_back("...");
    return rows;
}

// The state of one drawing in progress. TextRenderer::draw() makes a new one for each call and
// returns only d, so the raw view pointers kept here do not outlive the call.
struct Painter {
    Drawing d;
    // Filled by number() and read by drawView(). A view that is missing here is drawn without a
    // label.
    std::map<const View*, std::string> labels;
    // Shared by the main content and a popover, so the numbers go on in the popover and their
    // unprefixed c labels do not repeat.
    int counter = 0;
    std::string prefix;  // the label prefix of the screen being drawn
    // The bracketed label of a tappable view that has not drawn any text yet. The first line that
    // is not decorative takes it.
    std::string pendingPrefix;
    const View* pendingOwner = nullptr;
    // An index and not a pointer, because adding elements can move the vector's storage.
    std::size_t pendingElement = 0;
    // A HUD floats over the screen, so it is kept here and written by draw() once the views around
    // it are done.
    std::vector<std::shared_ptr<ProgressHUD>> huds;

    // A decorative line (an image, a video) does not name the tappable view it lies in.
    // The addresses in it are drawn with their tokens masked (platform::maskedTokens).
    void line(const std::string& s, bool decorative = false) { asDrawn(platform::maskedTokens(s), decorative); }
    // A line as it is: a document's own text.
    void asDrawn(const std::string& s, bool decorative = false) {
        std::string text = s;
        if (!pendingPrefix.empty() && !decorative) {
            // The tappable view's text is the first text drawn inside it.
            if (pendingElement < d.elements.size() && d.elements[pendingElement].text.empty())
                d.elements[pendingElement].text = s;
            // The prefix is used once. Later lines of the same view carry no label, and they do
            // not replace the element's text.
            text = pendingPrefix + text;
            pendingPrefix.clear();
        }
        // One column less than the width, because each line gets a leading blank.
        for (auto& l : wrap(text, gWidth - 1)) {
            // Trailing blanks go, so callers may end a line with separators. A line of nothing but
            // blanks is still written, as a single blank.
            auto end = l.find_last_not_of(' ');
            d.text += " " + (end == std::string::npos ? std::string() : l.substr(0, end + 1)) + "\n";
        }
    }
    void rule(char c) { d.text += std::string(gWidth, c) + "\n"; }

    // The reference points into the elements vector and holds only until the next add(). Callers
    // must set the remaining fields before they add another element.
    Element& add(Element::Kind k, std::string label, std::string text) {
        Element e{};
        e.kind = k;
        e.label = std::move(label);
        e.text = platform::maskedTokens(text);
        d.elements.push_back(std::move(e));
        return d.elements.back();
    }

    // Labels every tappable view of the tree in subview order, hidden ones included; a
    // screen with a label prefix is numbered on its own.
    void number(const View& v, const std::string& pre, int& count) {
        if (dynamic_cast<const TableViewCell*>(&v)) return;  // rows are labelled by index path
        if (auto vc = v.owningViewController(); vc && !vc->labelPrefix.empty() && vc->labelPrefix != pre) {
            // The recursive call meets the same view again, now with pre equal to the screen's own
            // prefix, so the test above fails and the numbering goes on from 1.
            int own = 0;
            number(v, vc->labelPrefix, own);
            return;
        }
        // The number goes up whether or not the view will be drawn, so hiding one button does not
        // rename those after it.
        if (isTappable(v) && !holdsScreen(v)) labels[&v] = pre + "c" + std::to_string(++count);
        for (auto& s : v.subviews()) number(*s, pre, count);
    }

    // Builds the left and right parts first, because the room for the title is what they leave.
    // The elements are added in the same order: back, left items, right items, then a search bar
    // in the title's place.
    void navBar(const std::shared_ptr<NavigationController>& nav) {
        auto top = nav->topViewController();
        if (!top) return;
        auto& item = top->navigationItem();
        std::string left, right, title;
        const auto& stack = nav->viewControllers();
        // There is a back button only with a screen underneath, and the top screen's own left
        // items take its place.
        if (stack.size() > 1 && !item.hidesBackButton && item.leftBarButtonItems.empty()) {
            auto& prev = stack[stack.size() - 2];
            // The button is named by the screen it leads to: that screen's back item if set, else
            // its title, else "Back".
            std::string t = prev->navigationItem().backBarButtonItem
                                ? prev->navigationItem().backBarButtonItem->displayText()
                                : (prev->navigationItem().title.empty() ? "Back" : prev->navigationItem().title);
            auto& e = add(Element::Kind::Back, prefix + "back", t);
            e.nav = nav;
            // Lets the button be found by its text as drawn, with the arrow.
            e.names = {"< " + t};
            left += "[" + e.label + "] < " + t + " ";
        }
        int n = 0;
        for (auto& i : item.leftBarButtonItems) {
            // Spacers take no number, so L1 is the first item that can be tapped.
            if (i->isSpace()) continue;
            std::string lab = prefix + "L" + std::to_string(++n);
            auto& e = add(Element::Kind::BarItem, lab, i->displayText());
            e.item = i;
            // A disabled item is drawn in parentheses but is still an element with a label.
            left += "[" + lab + "] " + (i->enabled ? i->displayText() : "(" + i->displayText() + ")") + " ";
        }
        n = 0;
        for (auto& i : item.rightBarButtonItems) {
            if (i->isSpace()) continue;
            std::string lab = prefix + "R" + std::to_string(++n);
            auto& e = add(Element::Kind::BarItem, lab, i->displayText());
            e.item = i;
            right += " [" + lab + "] " + (i->enabled ? i->displayText() : "(" + i->displayText() + ")");
        }
        if (item.titleView) {
            if (auto sb = std::dynamic_pointer_cast<SearchBar>(item.titleView)) {
                auto& e = add(Element::Kind::SearchBar, prefix + "search", sb->text());
                e.view = sb;
                if (!sb->placeholder.empty()) e.names = {sb->placeholder};
                title = "[" + e.label + "] [" + (sb->text().empty() ? sb->placeholder + "_" : sb->text()) + "]";
            } else if (auto l = std::dynamic_pointer_cast<Label>(item.titleView)) {
                title = l->text();
            } else if (auto iv = std::dynamic_pointer_cast<ImageView>(item.titleView); iv && iv->image) {
                title = "{" + iv->image->name + "}";
            }
        }
        // Also reached when the title view is of a kind not handled above, or is a label without
        // text.
        if (title.empty()) title = item.title;
        // A long title is cut to what the bar has room for.
        std::size_t room = std::size_t(gWidth) - 1 - std::min<std::size_t>(gWidth - 1, columns(left) + columns(right));
        // With a width of 80 and 30 columns of items the room is 49, and a longer title is cut to
        // 45. With less than 8 columns of room, or with a title view, the title stays whole, and
        // the form with bars below wraps the line if it does not fit.
        if (columns(title) > room && room >= 8 && !item.titleView) title = cut(title, room - 4);
        std::size_t used = columns(left) + columns(right) + columns(title);
        if (used + 2 <= std::size_t(gWidth)) {
            // The title centred where it fits.
            std::size_t space = gWidth - 1 - columns(left) - columns(right);
            // Centres the title between the two sides, then prefers the middle of the whole bar
            // where that collides with neither. At width 80 with 10 columns on the left, none on
            // the right and a title of 20, this gives 24, but the bar's middle puts the title at
            // 30, so 20 blanks follow the left part. The test above keeps these unsigned
            // subtractions from wrapping round.
            std::size_t before = (space - columns(title)) / 2;
            std::size_t center = gWidth / 2 - std::min<std::size_t>(gWidth / 2, columns(title) / 2);
            if (center > columns(left) && center + columns(title) + columns(right) < std::size_t(gWidth))
                before = center - columns(left);
            std::string s = left + std::string(before, ' ') + title;
            // Padding to this width makes the right items end in the last column once the leading
            // blank is added.
            s = right.empty() ? s : pad(s, gWidth - 1 - columns(right)) + right;
            d.text += " " + s + "\n";
        } else {
            line(left + "| " + title + " |" + right);
        }
        rule('-');
    }

    // The bar's visibility belongs to the navigation controller, its items to the top screen, so
    // the same bar changes content as screens are pushed.
    void toolbar(const std::shared_ptr<NavigationController>& nav) {
        auto top = nav->topViewController();
        if (!top || nav->toolbar.hidden) return;
        std::string s;
        int n = 0;
        for (auto& i : top->toolbarItems) {
            if (i->isSpace()) continue;
            std::string lab = prefix + "T" + std::to_string(++n);
            auto& e = add(Element::Kind::BarItem, lab, i->displayText());
            e.item = i;
            s += "[" + lab + "] " + (i->enabled ? i->displayText() : "(" + i->displayText() + ")") + "  ";
        }
        rule('-');
        line(s);
    }

    // Needs the subviews in stacking order to tell what is hidden, and only then sorts them by
    // position for the drawing.
    void drawChildren(const View& v) {
        std::vector<ViewPtr> kids;
        const auto& all = v.subviews();
        // A subview hidden under an opaque sibling above it is not seen.
        for (std::size_t i = 0; i < all.size(); ++i) {
            bool covered = false;
            // Only later siblings are tested, because they lie above this one.
            for (std::size_t j = i + 1; j < all.size() && !covered; ++j) covered = covers(*all[j], all[i]->frame());
            if (!covered) kids.push_back(all[i]);
        }
        // Top to bottom, then left to right. The comparison is exact, so a view at y 10 comes
        // before one at 10.5 even when it lies further right; views with the same origin keep
        // their subview order.
        std::stable_sort(kids.begin(), kids.end(), [](const ViewPtr& a, const ViewPtr& b) {
            if (a->frame().y != b->frame().y) return a->frame().y < b->frame().y;
            return a->frame().x < b->frame().x;
        });
        for (auto& k : kids) draw(k);
    }

    // Draws the view; a screen with a label prefix labels its elements with it.
    void draw(const ViewPtr& vp) {
        auto owner = vp->owningViewController();
        if (!owner || owner->labelPrefix.empty() || owner->labelPrefix == prefix) return drawView(vp);
        // Put back afterwards, so that siblings drawn after this screen get labels with the outer
        // prefix again.
        auto outer = prefix;
        prefix = owner->labelPrefix;
        drawView(vp);
        prefix = outer;
    }

    // A navigation bar comes before the view's content and a toolbar after it. Controls are drawn
    // as one line and their subviews are not visited; a table goes to table(); other views draw
    // what they show themselves and then their children.
    void drawView(const ViewPtr& vp) {
        const View& v = *vp;
        // Skips the whole subtree. It comes before the HUD test, so a hidden HUD is not queued.
        if (v.hidden() || v.alpha() <= 0.01) return;
        if (auto hud = std::dynamic_pointer_cast<ProgressHUD>(vp)) {
            huds.push_back(hud);
            return;
        }
        std::string lab;
        if (auto it = labels.find(&v); it != labels.end()) lab = it->second;
        auto owner = v.owningViewController();
        auto nav = std::dynamic_pointer_cast<NavigationController>(owner);
        if (nav && !nav->navigationBar.hidden) navBar(nav);

        if (auto b = dynamic_cast<const Button*>(&v)) {
            auto& e = add(Element::Kind::Button, lab, buttonText(*b));
            e.view = vp;
            // The text as drawn, in its angle brackets, finds the button as well as the bare title
            // does.
            e.names = {"<" + e.text + ">"};
            line("[" + lab + "] <" + buttonText(*b) + ">" + (b->enabled ? "" : " (disabled)"));
        } else if (auto sw = dynamic_cast<const Switch*>(&v)) {
            auto& e = add(Element::Kind::Switch, lab, sw->accessibilityLabel);
            e.view = vp;
            line("[" + lab + "] " + (sw->on() ? "[ON ]" : "[off]") +
                 (sw->accessibilityLabel.empty() ? "" : " " + sw->accessibilityLabel));
        } else if (auto seg = dynamic_cast<const SegmentedControl*>(&v)) {
            std::string s;
            for (std::size_t i = 0; i < seg->numberOfSegments(); ++i) {
                // Segments count from 0 after the control's label: c4.0, c4.1. They share one
                // view, so the element's index tells which segment is meant.
                std::string sl = lab + "." + std::to_string(i);
                auto& e = add(Element::Kind::Segment, sl, seg->titleForSegment(i));
                e.view = vp;
                e.index = static_cast<int>(i);
                bool on = seg->selectedSegmentIndex() == int(i);
                s += "[" + sl + "] " + (on ? "(*) " : "( ) ") + seg->titleForSegment(i) + "  ";
            }
            line(s);
        } else if (auto f = dynamic_cast<const TextField*>(&v)) {
            auto& e = add(Element::Kind::TextField, lab, fieldName(*f));
            e.view = vp;
            e.names = fieldNames(*f);
            e.secure = f->secureTextEntry;
            line("[" + lab + "] " + fieldText(*f));
        } else if (auto sb = dynamic_cast<const SearchBar*>(&v)) {
            auto& e = add(Element::Kind::SearchBar, lab, sb->text());
            e.view = vp;
            if (!sb->placeholder.empty()) e.names = {sb->placeholder};
            line("[" + lab + "] Search: [" + (sb->text().empty() ? sb->placeholder + "_" : sb->text()) + "]");
        } else if (auto t = std::dynamic_pointer_cast<TableView>(vp)) {
            table(t);
        } else {
            bool tappable = !lab.empty();
            if (tappable) {
                auto& e = add(Element::Kind::Tappable, lab, "");
                e.view = vp;
                // The label waits for the first text drawn inside this view, which then also
                // becomes the element's text.
                pendingPrefix = "[" + lab + "] ";
                pendingOwner = &v;
                pendingElement = d.elements.size() - 1;
            }
            if (auto l = dynamic_cast<const Label*>(&v)) {
                if (!l->text().empty()) line(l->text());
            } else if (auto p = dynamic_cast<const ProgressView*>(&v)) {
                // The bar has 20 marks: a progress of 0.35 gives 7 filled, 13 empty and "35%".
                // Progress has to lie between 0 and 1, as the two strings share those 20.
                int filled = static_cast<int>(std::lround(p->progress() * 20));
                line(fmt::format("[{}{}] {}%", std::string(filled, '#'), std::string(20 - filled, '-'),
                                 static_cast<int>(std::lround(p->progress() * 100))));
            } else if (auto a = dynamic_cast<const ActivityIndicator*>(&v)) {
                if (a->isAnimating()) line("(working...)");
            } else if (auto wv = dynamic_cast<const WebView*>(&v)) {
                webPage(vp, *wv);
            } else if (auto pv = dynamic_cast<const PlayerView*>(&v); pv && pv->player && pv->player->currentItem()) {
                auto name = pv->player->currentItem()->path();
                // Only the last part of the path is shown. With no slash in it the whole name
                // stays.
                name = name.substr(name.find_last_of('/') + 1);
                line("(video " + name + (pv->player->rate() > 0 ? ", playing)" : ", paused)"), true);
            } else if (auto iv = dynamic_cast<const ImageView*>(&v)) {
                if (iv->image && !iv->image->name.empty()) line("{" + iv->image->name + "}", true);
            }
            if (auto browser = std::dynamic_pointer_cast<PhotoBrowser>(owner); browser && browser->view() == vp)
                photoPage(browser);
            drawChildren(v);
            if (tappable) {
                // Nothing inside took the label, so the view gets a line of its own. That line
                // goes through asDrawn() like others, which uses up the prefix and gives the
                // element its text, "(tap)" at the least.
                if (!pendingPrefix.empty() && pendingOwner == &v) {
                    line(v.accessibilityLabel.empty() ? "(tap)" : v.accessibilityLabel);
                }
                pendingPrefix.clear();
                pendingOwner = nullptr;
            }
            if (nav) toolbar(nav);
            return;
        }
        if (nav) toolbar(nav);
    }

    // For things that are no view of the tree: the element carries a closure instead. Those made
    // in this struct for a document, a player or a photo browser hold it weakly, because the
    // returned drawing can outlive it.
    void action(const std::string& label, const std::string& text, std::function<void()> act) {
        auto& e = add(Element::Kind::Action, label, text);
        e.action = std::move(act);
    }

    // The bar of a full-screen system screen: its Done, when it has one, and its title.
    void screenBar(const std::string& shown, std::function<void()> done) {
        // Masked before it is measured, since masking can change the width the centring depends
        // on.
        const std::string title = platform::maskedTokens(shown);
        std::string left;
        if (done) {
            action("done", "Done", std::move(done));
            left = "[done] Done";
        }
        // At width 80 a title of 20 columns starts at column 30, with "[done] Done" to its left. A
        // title as wide as the screen gives 0, which also fails the test below, so before - 1 is
        // never taken from 0.
        std::size_t before = columns(title) < std::size_t(gWidth) ? (gWidth - columns(title)) / 2 : 0;
        if (columns(left) + 1 < before)
            d.text += " " + pad(left, before - 1) + title + "\n";
        else
            line(left.empty() ? title : left + "  " + title);
        rule('-');
    }

    // A document preview covers the screen: the document's name and, for text, its
    // first lines.
    void preview(const std::shared_ptr<DocumentInteractionController>& doc) {
        std::weak_ptr<DocumentInteractionController> weak = doc;
        auto path = localPath(doc->url);
        screenBar(std::filesystem::path(path).filename().string(), [weak] {
            if (auto d = weak.lock()) d->endPreview();
        });
        // Lines go through asDrawn(), which leaves the document's text as it is.
        if (auto lines = textRows(path, 20)) {
            for (auto& l : *lines) asDrawn(l);
            return;
        }
        // textRows() answers none both for a document it cannot open and for one that is not text.
        // Asking for the size tells the two apart, and the error code form reports failure without
        // throwing.
        std::error_code ec;
        auto size = std::filesystem::file_size(path, ec);
        line(ec ? "(the document cannot be read)" : fmt::format("({} bytes, no text to show)", size));
    }

    // A screen of the system, through its sketch: a title bar, lines, buttons side by
    // side, rows to pick.
    void systemScreen(SystemScreen& screen) {
        Sketch sk;
        screen.sketch(sk);
        std::string buttons;
        // Consecutive buttons collect into one line. Each adds three blanks after itself, and the
        // last three are taken off here.
        auto flush = [&] {
            if (!buttons.empty()) line(buttons.substr(0, buttons.size() - 3));
            buttons.clear();
        };
        for (auto& i : sk.items()) {
            // Any other kind of item first writes the buttons that are waiting, which keeps the
            // order of the sketch. Buttons at the very end are written by the flush after the
            // loop.
            if (i.kind != Sketch::Item::Kind::Button) flush();
            switch (i.kind) {
                case Sketch::Item::Kind::Title:
                    screenBar(i.text, nullptr);
                    break;
                case Sketch::Item::Kind::Line:
                    line(i.text);
                    break;
                case Sketch::Item::Kind::Button:
                    action(i.label, i.text, i.act);
                    buttons += "[" + i.label + "] <" + i.text + ">   ";
                    break;
                case Sketch::Item::Kind::Row:
                    action(i.label, i.text, i.act);
                    line("[" + i.label + "] " + i.text + (i.chosen ? "  (v)" : ""));
                    break;
            }
        }
        flush();
    }

    // A web view's page; the driver ends or fails its load through the label.
    void webPage(const ViewPtr& vp, const WebView& wv) {
        // A web view that has been given no request draws nothing and gets no element.
        auto r = wv.request();
        if (!r) return;
        std::string lab = "page";
        // Tries names until one is free among the elements added so far: a second web view on the
        // screen becomes page2.
        for (int n = 2; find(lab); ++n) lab = "page" + std::to_string(n);
        auto& e = add(Element::Kind::WebPage, lab, r->url);
        e.view = vp;
        line("[" + lab + "] (web page " + r->url + (wv.isLoading() ? ", loading)" : ")"));
    }
    bool find(const std::string& label) const {
        return std::any_of(d.elements.begin(), d.elements.end(), [&](const Element& e) { return e.label == label; });
    }

    // Unlike the preview, the menu does not replace the screen: draw() writes this line and then
    // the content below it.
    void openInMenu(const std::shared_ptr<DocumentInteractionController>& doc) {
        std::weak_ptr<DocumentInteractionController> weak = doc;
        action("cancel", "Cancel", [weak] {
            if (auto d = weak.lock()) d->dismissMenu(true);
        });
        line("Open in: " + std::filesystem::path(localPath(doc->url)).filename().string() + "   [cancel] <Cancel>");
    }

    void moviePlayer(const MoviePlayerViewController& screen) {
        auto& player = screen.moviePlayer;
        std::weak_ptr<MoviePlayer> weak = player;
        // Stays empty when the player shows no controls, and screenBar() then draws no Done.
        std::function<void()> done;
        if (player->controlStyle != MoviePlayer::ControlStyle::None)
            done = [weak] {
                if (auto p = weak.lock()) p->finish(2);  // the person leaves the player
            };
        screenBar(lastSegment(player->contentURL), std::move(done));
        switch (player->playbackState) {
            case MoviePlayer::PlaybackState::Playing:
                line("(playing)");
                break;
            case MoviePlayer::PlaybackState::Paused:
            case MoviePlayer::PlaybackState::Interrupted:
                line("(paused)");
                break;
            // Any other state is told apart by whether the player is prepared: if not, it is still
            // loading.
            default:
                line(player->prepared ? "(stopped)" : "(loading...)");
        }
    }

    // The photo browser's page: the photo (once loaded), its caption and the arrows.
    void photoPage(const std::shared_ptr<PhotoBrowser>& browser) {
        auto photo = browser->currentPhoto();
        if (!photo) {
            line("(no photos)");
            return;
        }
        line(photo->underlyingImage() ? "{photo}" : "(loading...)", true);
        if (auto caption = photo->caption(); !caption.empty()) line(caption);
        std::size_t i = browser->currentIndex(), n = browser->numberOfPhotos();
        // Arrows make no sense with fewer than two photos, even when the browser wants them shown.
        if (!browser->displayNavArrows || n < 2) return;
        std::weak_ptr<PhotoBrowser> weak = browser;
        std::string s;
        if (i > 0) {
            // The closure keeps the index as it was drawn, so running it twice leads to the same
            // photo instead of going back two.
            action("prev", "Previous", [weak, i] {
                if (auto b = weak.lock()) b->setCurrentPhotoIndex(i - 1);
            });
            s += "[prev] <Previous>   ";
        }
        if (i + 1 < n) {
            action("next", "Next", [weak, i] {
                if (auto b = weak.lock()) b->setCurrentPhotoIndex(i + 1);
            });
            s += "[next] <Next>";
        }
        line(s);
    }

    // Controls inside a row, labelled after the row: r0.2.1, r0.2.2, ...
    void rowControls(const View& v, const std::string& rowLabel, int& n, std::string& out, const TableViewCellPtr& cell,
                     const DrawerCell* drawer) {
        // Goes down the row's views and appends each control to out. The counter n is shared by
        // all calls for one row, so numbers run on from one subview to the next.
        if (v.hidden() || v.alpha() <= 0.01) return;
        // A closed drawer lies under the row's content, so its controls are neither drawn nor
        // numbered until it is revealed.
        if (drawer && &v == drawer->drawerView().get() && !drawer->revealed()) return;
        // The cell itself may have a tap recognizer, but the row's own element already stands for
        // it.
        if (isTappable(v) && &v != cell.get()) {
            std::string lab = rowLabel + "." + std::to_string(++n);
            std::string text;
            if (auto b = dynamic_cast<const Button*>(&v))
                text = "<" + buttonText(*b) + ">";
            else if (auto sw = dynamic_cast<const Switch*>(&v))
                text = sw->on() ? "[ON ]" : "[off]";
            else if (auto f = dynamic_cast<const TextField*>(&v))
                text = fieldText(*f);
            else
                text = v.accessibilityLabel.empty() ? "(tap)" : v.accessibilityLabel;
            // Other tappable kinds, a segmented control or a search bar for instance, become a
            // plain tappable element inside a row.
            auto kind = dynamic_cast<const Button*>(&v)      ? Element::Kind::Button
                        : dynamic_cast<const Switch*>(&v)    ? Element::Kind::Switch
                        : dynamic_cast<const TextField*>(&v) ? Element::Kind::TextField
                                                             : Element::Kind::Tappable;
            auto& e = add(kind, lab, text);
            // The walk uses const references while the element needs an owning pointer it can act
            // through. The view must already be held by a shared_ptr for this to work.
            e.view = std::const_pointer_cast<View>(v.shared_from_this());
            // The element's text here includes the angle brackets, so the bare title is added as a
            // name.
            if (auto b = dynamic_cast<const Button*>(&v)) e.names = {buttonText(*b)};
            if (auto f = dynamic_cast<const TextField*>(&v)) {
                e.names = fieldNames(*f);
                e.secure = f->secureTextEntry;
            }
            out += " [" + lab + "] " + text;
            // A control's inner views are its own parts and get no labels. A tappable label may
            // hold other controls, so the walk goes on below it.
            if (!dynamic_cast<const Label*>(&v)) return;
        }
        for (auto& s : v.subviews()) rowControls(*s, rowLabel, n, out, cell, drawer);
    }

    // Writes the parts in screen order: refresh control, header view, the visible rows with their
    // section titles and footers, any message laid over the rows, and the footer view. Rows that
    // are scrolled out get no element, only a note that there are more.
    void table(const std::shared_ptr<TableView>& t) {
        if (t->refreshControl) {
            auto& e = add(Element::Kind::Refresh, prefix + "pull", "refresh");
            e.view = t;
            line("[" + e.label + "] " + (t->refreshControl->isRefreshing() ? "(refreshing...)" : "refresh"));
        }
        if (t->tableHeaderView()) draw(t->tableHeaderView());
        // Overlays laid over the table itself (its rows are drawn from the data source).
        for (auto& sub : t->subviews())
            if (auto h = std::dynamic_pointer_cast<ProgressHUD>(sub); h && !h->hidden() && h->alpha() > 0.01)
                huds.push_back(h);
        // Both are weak in the table and may be gone. Rows still come from the table's cells then,
        // without section titles, footers or header views.
        auto ds = t->dataSource.lock();
        auto del = t->delegate.lock();
        // No section has this number, so the first visible row always brings its section's header.
        // A section with no visible row shows none.
        int lastSection = -1;
        auto rows = t->indexPathsForVisibleRows();
        // Without a height no row can be visible even if the data source has some. The note keeps
        // that from looking like an empty list.
        if (rows.empty() && t->numberOfSections() > 0 && t->frame().height <= 0) line("(table has no height)");
        if (!rows.empty() && (rows.front().row > 0 || rows.front().section > 0)) line("  (more rows above)");
        for (auto& p : rows) {
            if (p.section != lastSection) {
                lastSection = p.section;
                // A header with a title is drawn as its title, also when a header view
                // shows that title in its own style; a header view alone is drawn.
                auto title = ds ? ds->titleForHeader(*t, p.section) : std::nullopt;
                ViewPtr hv = !title && del ? del->viewForHeader(*t, p.section) : nullptr;
                if (title)
                    line("-- " + *title + " --");
                else if (hv)
                    draw(hv);
            }
            auto cell = t->cellForRow(p);
            if (!cell) continue;
            // A screen's prefix takes the place of the r: row 2 of section 0 is r0.2, or m0.2 on a
            // screen whose prefix is m.
            std::string lab = fmt::format("{}{}.{}", prefix.empty() ? "r" : prefix, p.section, p.row);
            auto text = cell->displayText();
            auto& e = add(Element::Kind::Row, lab, text);
            e.view = t;
            e.row = p;
            if (auto name = rowName(text); name != text && !name.empty()) e.names = {name};
            // A star in front marks the selected row; the blank otherwise keeps the labels
            // aligned.
            std::string head = (cell->selected ? "*[" : " [") + lab + "] ", tail;
            switch (cell->accessoryType) {
                case CellAccessory::DisclosureIndicator:
                    tail = "  >";
                    break;
                case CellAccessory::Checkmark:
                    tail = "  (v)";
                    break;
                case CellAccessory::DetailDisclosureButton:
                case CellAccessory::DetailButton:
                    tail = "  (i)";
                    break;
                default:
                    break;
            }
            // One counter for all subviews and the accessory view, so labels inside a row do not
            // repeat.
            int n = 0;
            std::string controls;
            auto drawer = dynamic_cast<const DrawerCell*>(cell.get());
            for (auto& sub : cell->subviews()) rowControls(*sub, lab, n, controls, cell, drawer);
            if (cell->accessoryView) rowControls(*cell->accessoryView, lab, n, controls, cell, drawer);
            if (drawer && drawer->revealed()) tail += "  (open)";
            // A very long name is cut, so that the row takes at most two lines.
            std::size_t limit = 2 * std::size_t(gWidth - 1);
            // The columns taken by everything except the row's text, which is what must give way.
            std::size_t rest = columns(head) + columns(tail) + columns(controls);
            std::string shown = text;
            if (rest + columns(text) > limit) {
                // The name is cut; the details after it stay when there is room for them.
                auto name = rowName(text);
                auto details = text.substr(name.size());
                // At width 80 the limit is 158. With 31 columns of label, tail and controls, a
                // name of 150 and details of 10, rest becomes 41 and the name is cut to 117, which
                // fills the limit exactly. If that would leave the name 12 columns or fewer, name
                // and details are cut as one text, to no less than 12 columns.
                rest += columns(details);
                if (limit > rest + 12)
                    shown = cut(name, limit - rest) + details;
                else
                    shown = cut(text, limit > rest - columns(details) + 12 ? limit - (rest - columns(details)) : 12);
            }
            line(head + shown + tail + controls);
            // A section's footer lies under its last row, so it is written only when that row is
            // visible.
            bool lastInSection = p.row + 1 == t->numberOfRows(p.section);
            if (lastInSection && ds)
                if (auto f = ds->titleForFooter(*t, p.section)) line("   " + *f);
        }
        if (!rows.empty()) {
            auto last = rows.back();
            bool more = last.row + 1 < t->numberOfRows(last.section) || last.section + 1 < t->numberOfSections();
            if (more) line("  (more rows below)");
        }
        // A message laid over the table (a list's loading, empty or failure text) shows
        // where the rows would be.
        for (auto& sub : t->subviews())
            if (isTableOverlay(*t, sub) && showsText(*sub)) draw(sub);
        if (t->tableFooterView()) draw(t->tableFooterView());
    }

    // A view the table's owner laid over it: not a row, header, footer, HUD or refresh control.
    static bool isTableOverlay(const TableView& t, const ViewPtr& v) {
        // The views ruled out here are drawn elsewhere in table() or queued as HUDs, so letting
        // one through would show it twice.
        return !std::dynamic_pointer_cast<TableViewCell>(v) && !std::dynamic_pointer_cast<ProgressHUD>(v) &&
               !std::dynamic_pointer_cast<RefreshControl>(v) && v != t.tableHeaderView() && v != t.tableFooterView();
    }

    // Whether a visible label with text lies in the view.
    static bool showsText(const View& v) {
        // An overlay without text, such as a plain background view, is left out of the drawing.
        if (v.hidden() || v.alpha() <= 0.01) return false;
        if (auto l = dynamic_cast<const Label*>(&v); l && !l->text().empty()) return true;
        return std::any_of(v.subviews().begin(), v.subviews().end(), [](auto& s) { return showsText(*s); });
    }

    void hud(const std::shared_ptr<ProgressHUD>& hp) {
        const ProgressHUD& h = *hp;
        // A HUD with a tap recognizer can be tapped by its text.
        if (!h.gestureRecognizers().empty()) {
            auto& e = add(Element::Kind::Tappable, "", h.labelText);
            e.view = hp;
        }
        // At a progress of 0.4, with the text Loading and the details "2 of 5", the line reads ((
        // 40% Loading - 2 of 5 )).
        std::string s = "(( ";
        if (h.mode == ProgressHUD::Mode::Determinate || h.mode == ProgressHUD::Mode::AnnularDeterminate)
            s += fmt::format("{}% ", static_cast<int>(std::lround(h.progress * 100)));
        else if (h.mode == ProgressHUD::Mode::Indeterminate)
            s += "... ";
        s += h.labelText;
        if (!h.detailsLabelText.empty()) s += (h.labelText.empty() ? "" : " - ") + h.detailsLabelText;
        line(s + " ))");
    }

    // Fields are labelled f1, f2 and buttons a1, a2, counting from 1, while the element's index
    // counts from 0 as the alert does. A sheet gets one line per button; an alert has them side by
    // side.
    void alert(const AlertPtr& a) {
        rule('#');
        if (!a->alertTitle().empty()) line(a->alertTitle());
        if (!a->alertMessage().empty()) line(a->alertMessage());
        auto fields = a->alertTextFields();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            std::string lab = "f" + std::to_string(i + 1);
            auto& e = add(Element::Kind::AlertField, lab, fieldName(*fields[i]));
            e.alert = a;
            e.index = static_cast<int>(i);
            e.view = fields[i];
            e.names = fieldNames(*fields[i]);
            e.secure = fields[i]->secureTextEntry;
            line("[" + lab + "] " + fieldText(*fields[i]));
        }
        auto titles = a->buttonTitles();
        std::string s;
        for (std::size_t i = 0; i < titles.size(); ++i) {
            std::string lab = "a" + std::to_string(i + 1);
            auto& e = add(Element::Kind::AlertButton, lab, titles[i]);
            e.alert = a;
            e.index = static_cast<int>(i);
            std::string b = "[" + lab + "] " + titles[i];
            if (a->isSheet())
                line(b);
            else
                s += b + "   ";
        }
        if (!s.empty()) line(s);
        rule('#');
    }
};

// The time is UTC, so the drawing does not depend on the machine's time zone, and it comes from
// the platform's clock, so it follows whatever that clock says.
std::string clockText() {
    auto now = std::chrono::system_clock::to_time_t(platform::clock().now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

}  // namespace

// Each pass goes over all elements before the next begins, so a label always wins over another
// element's text, and a text over a name. Within a pass the first element drawn wins. The pointer
// leads into this drawing's elements and must not outlive them.
const Element* Drawing::findExact(const std::string& key) const {
    auto k = lower(key);
    for (auto& e : elements)
        if (!e.label.empty() && lower(e.label) == k) return &e;
    for (auto& e : elements)
        if (!e.text.empty() && lower(e.text) == k) return &e;
    for (auto& e : elements)
        for (auto& n : e.names)
            if (lower(n) == k) return &e;
    return nullptr;
}

// Searches the texts only, not labels or names. An empty key is refused because it would be found
// in any text.
const Element* Drawing::findContaining(const std::string& key) const {
    auto k = lower(key);
    if (k.empty()) return nullptr;
    for (auto& e : elements)
        if (!e.text.empty() && lower(e.text).find(k) != std::string::npos) return &e;
    return nullptr;
}

// The same test as findContaining(), but with all matches in drawing order, so a caller can see
// that a key fits more than one element.
std::vector<const Element*> Drawing::findAllContaining(const std::string& key) const {
    std::vector<const Element*> out;
    auto k = lower(key);
    if (k.empty()) return out;
    for (auto& e : elements)
        if (!e.text.empty() && lower(e.text).find(k) != std::string::npos) out.push_back(&e);
    return out;
}

// An exact match goes first: "Save" finds the element called Save even when "Save as" is drawn
// before it.
const Element* Drawing::find(const std::string& key) const {
    if (auto e = findExact(key)) return e;
    return findContaining(key);
}

// Adds up single code points, so an emoji joined from several parts counts the columns of each
// part.
std::size_t displayWidth(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto g = glyphAt(text, i);
        n += g.columns;
        i += g.bytes;
    }
    return n;
}

// The layout's width, which can be larger than the screen's.
int TextRenderer::width() {
    return gWidth;
}

// The layout never gets narrower than kMinimumWidth. A smaller screen keeps its real width, at
// least 1, and the text is folded to it at the end.
void TextRenderer::setWidth(int columns) {
    gScreenWidth = std::max(columns, 1);
    gWidth = std::max(columns, kMinimumWidth);
}

// Without a window given the key window is drawn, and with neither the result is an empty drawing.
// Parts are written from the bottom layer up: status bar, screen, popover, print screen, alert.
Drawing TextRenderer::draw(std::shared_ptr<Window> w) {
    checkMain("TextRenderer::draw");
    if (!w) w = Window::keyWindow();
    Painter p;
    if (!w) return p.d;
    auto& app = AppUI::shared();
    if (!app.statusBarHidden) {
        // A tap on the status bar reaches the application's delegate (no view takes it).
        p.action("status", "", [] {
            // Touches the middle of the status bar.
            platform::Application::shared().touchOutsideViews(Screen::bounds().width / 2,
                                                              platform::Application::kStatusBarHeight / 2);
        });
        std::string s = " [status] " + clockText();
        if (app.networkActivityIndicatorVisible) s += "  (network activity)";
        p.d.text += s + "\n";
        p.rule('=');
    }
    // The screen a person sees: the top of the presented chain, below any alert.
    auto top = w->visibleViewController();
    // Alerts are written at the end from AlertCenter, so here the chain is followed down to the
    // screen they lie on. The loop also passes an alert presented over another, and stops at one
    // that nobody presents.
    while (top && std::dynamic_pointer_cast<AlertController>(top) && top->presentingViewController())
        top = top->presentingViewController();
    ViewPtr content = top ? top->view() : nullptr;
    if (auto system = std::dynamic_pointer_cast<SystemScreen>(top)) {
        p.systemScreen(*system);
        content = nullptr;  // it covers the screen
    } else if (auto movie = std::dynamic_pointer_cast<MoviePlayerViewController>(top)) {
        // The content stays set here, so the player screen's own view is still drawn below the
        // bar.
        p.moviePlayer(*movie);
    }
    if (auto doc = DocumentInteractionController::current()) {
        if (doc->isPreviewing()) {
            p.preview(doc);
            content = nullptr;  // the preview covers the screen
        } else {
            p.openInMenu(doc);
        }
    }
    if (content) {
        // Layout comes before numbering and drawing, because it sets the frames that decide what
        // is covered and in which order views appear, and it can add views that need a label.
        content->layoutIfNeeded();
        p.number(*content, "", p.counter);
        p.draw(content);
    }
    for (auto& h : p.huds) p.hud(h);
    // Cleared so that the popover below writes only the HUDs found in its own screen.
    p.huds.clear();
    if (auto pop = Popover::visible()) {
        // The popover's screen over the rest; a tap outside closes it.
        p.rule('~');
        std::weak_ptr<Popover> weak = pop;
        p.action("outside", "Tap outside", [weak] {
            if (auto o = weak.lock()) o->tapOutside();
        });
        p.line("Popover: " + pop->describe() + "   [outside] <Tap outside>");
        auto inner = pop->contentViewController();
        if (auto system = std::dynamic_pointer_cast<SystemScreen>(inner)) {
            p.systemScreen(*system);
        } else if (inner) {
            auto v = inner->view();
            v->layoutIfNeeded();
            p.number(*v, "", p.counter);
            p.draw(v);
            for (auto& h : p.huds) p.hud(h);
        }
        p.rule('~');
    }
    if (auto& print = PrintInteractionController::shared(); print.isPresented()) {
        p.rule('~');
        p.systemScreen(print);
        p.rule('~');
    }
    // Taken before the alert adds its own fields and buttons, so that only what lies behind it is
    // marked.
    std::size_t contentElements = p.d.elements.size();
    if (auto a = AlertCenter::shared().visible()) {
        for (std::size_t i = 0; i < contentElements; ++i) p.d.elements[i].behindAlert = true;
        p.alert(a);
    }
    // Folding comes last and touches only the text; elements keep their labels and full texts. The
    // rules are folded too, so one rule can take several lines on a narrow screen.
    if (gScreenWidth < gWidth) p.d.text = foldLines(p.d.text, std::size_t(gScreenWidth));
    return p.d;
}

}  // namespace ui
