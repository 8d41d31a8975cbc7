// The driver as a person's finger: long lists scrolled and rows below the fold reached,
// fields named by what they show and emptied, labels that stay put when a screen with
// its own prefix shows beside another, and the drawing's width.
#include <fmt/format.h>

#include "UiTestSupport.h"
#include "platform/ui/TableView.h"

using namespace uitest;

namespace {

// A list of `n` rows "file-<i>.txt  <i> KB" under a search field, with a button above.
class List : public ui::TableViewController {
public:
    explicit List(int n, std::string name = "Files") : n_(n), name_(std::move(name)) {}
    std::vector<int> tapped;
    std::shared_ptr<ui::SearchBar> search;
    void viewDidLoad() override {
        setTitle(name_);
        search = ui::View::make<ui::SearchBar>(ui::Rect(0, 0, 320, 48));
        search->placeholder = "Search";
        tableView()->setTableHeaderView(search);
    }
    int numberOfRows(ui::TableView&, int) override { return n_; }
    ui::TableViewCellPtr cellForRow(ui::TableView& t, ui::IndexPath p) override {
        auto c = t.dequeueReusableCell("Row");
        if (!c) c = std::make_shared<ui::TableViewCell>(ui::CellStyle::Value1, "Row");
        c->textLabel()->setText(rowText(p.row));
        c->detailTextLabel()->setText(std::to_string(p.row) + " KB");
        return c;
    }
    void didSelectRow(ui::TableView&, ui::IndexPath p) override { tapped.push_back(p.row); }
    std::string rowText(int row) const { return row == longRow ? longName : "file-" + std::to_string(row) + ".txt"; }
    int longRow = -1;
    std::string longName;

private:
    int n_;
    std::string name_;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

}  // namespace

TEST_F(UiTest, RowsBeyondTheFoldAreScrolledIntoViewAndListsScrollByThePage) {
    auto list = std::make_shared<List>(120);
    show(ui::NavigationController::withRoot(list));
    auto table = list->tableView();
    EXPECT_TRUE(driver.shows("(more rows below)"));
    EXPECT_FALSE(driver.shows("file-119.txt"));

    // By name, by a piece of the text and by label, each from elsewhere in the list.
    EXPECT_TRUE(driver.tap("file-119.txt")) << driver.lastError();
    EXPECT_TRUE(driver.shows("[r0.119] file-119.txt  119 KB"));
    EXPECT_TRUE(driver.shows("(more rows above)"));
    EXPECT_FALSE(driver.shows("(more rows below)"));
    EXPECT_TRUE(driver.tap("e-7.t")) << driver.lastError();
    EXPECT_TRUE(driver.tap("r0.60")) << driver.lastError();
    EXPECT_EQ(list->tapped, (std::vector<int>{119, 7, 60}));
    EXPECT_FALSE(driver.tap("file-120.txt"));
    EXPECT_EQ(driver.lastError(), "nothing on screen is called \"file-120.txt\"");
    EXPECT_TRUE(driver.shows("[r0.60]"));  // a failed search leaves the list where it was

    // A page down keeps the last row in view as the first; the ends refuse to move on.
    ASSERT_TRUE(driver.scroll(ui::Driver::Scroll::Top));
    EXPECT_FALSE(driver.scroll(ui::Driver::Scroll::Up));
    EXPECT_EQ(driver.lastError(), "the list is at its top");
    auto before = table->indexPathsForVisibleRows();
    ASSERT_TRUE(driver.scroll(ui::Driver::Scroll::Down));
    EXPECT_EQ(table->indexPathsForVisibleRows().front(), before.back());
    ASSERT_TRUE(driver.scroll(ui::Driver::Scroll::Up));
    EXPECT_EQ(table->indexPathsForVisibleRows(), before);
    ASSERT_TRUE(driver.swipe("", ui::SwipeDirection::Up));  // the finger moves up: the rows below show
    EXPECT_EQ(table->indexPathsForVisibleRows().front(), before.back());
    ASSERT_TRUE(driver.scroll(ui::Driver::Scroll::Bottom));
    EXPECT_TRUE(driver.shows("[r0.119]"));
    EXPECT_FALSE(driver.scroll(ui::Driver::Scroll::Down));
    EXPECT_EQ(driver.lastError(), "the list is at its bottom");
    int pages = 0;
    while (driver.scroll(ui::Driver::Scroll::Up)) ++pages;
    EXPECT_GE(pages, 119 / int(before.size()));
    EXPECT_TRUE(driver.shows("[r0.0]"));
}

TEST_F(UiTest, FieldsAreNamedByWhatTheyShowAndEmptiedByTheDeleteKey) {
    auto list = std::make_shared<List>(3);
    show(ui::NavigationController::withRoot(list));
    auto form = ui::View::make(ui::Rect(0, 200, 320, 100));
    auto name = ui::View::make<ui::TextField>(ui::Rect(0, 0, 300, 30));
    name->placeholder = "Email or mobile";
    auto password = ui::View::make<ui::TextField>(ui::Rect(0, 40, 300, 30));
    password->placeholder = "Password";
    password->secureTextEntry = true;
    form->addSubview(name);
    form->addSubview(password);
    list->tableView()->setTableFooterView(form);

    // The search field by its placeholder: typing adds, clearing empties, replacing both.
    ASSERT_TRUE(driver.type("Search", "notes")) << driver.lastError();
    ASSERT_TRUE(driver.type("Search", " beach"));
    EXPECT_EQ(list->search->text(), "notes beach");
    ASSERT_TRUE(driver.clearText("Search")) << driver.lastError();
    EXPECT_EQ(list->search->text(), "");
    ASSERT_TRUE(driver.type("Search", "beach"));
    ASSERT_TRUE(driver.replaceText("Search", "notes"));
    EXPECT_EQ(list->search->text(), "notes");

    // A field keeps its placeholder as a name once it holds text; a secure field shows
    // and answers to its text only masked.
    ASSERT_TRUE(driver.replaceText("Email or mobile", "demouser"));
    ASSERT_TRUE(driver.replaceText("Email or mobile", "other user"));
    EXPECT_EQ(name->text, "other user");
    ASSERT_TRUE(driver.replaceText("Password", "demopass"));
    EXPECT_EQ(password->text, "demopass");
    EXPECT_FALSE(driver.shows("demopass"));
    EXPECT_TRUE(driver.shows("[********]"));
    EXPECT_FALSE(driver.tap("demopass"));
    auto d = driver.drawing();
    auto secure = d.find("Password");
    ASSERT_TRUE(secure);
    EXPECT_TRUE(secure->secure);
    EXPECT_FALSE(d.find("Email or mobile")->secure);
    ASSERT_TRUE(driver.clearText("Password"));
    EXPECT_EQ(password->text, "");
}

TEST_F(UiTest, WhatIsDrawnForAControlNamesIt) {
    auto first = std::make_shared<List>(2, "Pictures");
    auto nav = ui::NavigationController::withRoot(first);
    show(nav);
    // A tap on the screen's own view (to dismiss the keyboard) is no control: it gets
    // no label, and the first control keeps c1.
    first->view()->addGestureRecognizer(ui::GestureRecognizer::tap([](ui::GestureRecognizer&) {}));
    auto button = std::make_shared<ui::Button>(ui::Button::Type::System, ui::Rect(0, 300, 100, 40));
    button->setTitle("Say hello");
    int said = 0;
    button->addTarget(ui::ControlEvent::TouchUpInside, [&] { ++said; });
    first->tableView()->setTableFooterView(button);
    EXPECT_TRUE(driver.shows("[c1] Search: [Search_]")) << driver.screen();
    EXPECT_TRUE(driver.shows("[c2] <Say hello>"));
    EXPECT_TRUE(driver.tap("<Say hello>"));
    EXPECT_EQ(said, 1);

    nav->pushViewController(std::make_shared<List>(2, "beach.jpg"), false);
    driver.settle();
    EXPECT_TRUE(driver.shows("[back] < Pictures"));
    EXPECT_TRUE(driver.tap("< Pictures")) << driver.lastError();
    EXPECT_EQ(nav->topViewController(), first);
}

TEST_F(UiTest, AScreenWithALabelPrefixIsNumberedOnItsOwn) {
    // A container holding a menu (prefix "m") beside the content, as the sidebar does.
    auto container = screen("Container");
    show(container);
    auto content = std::make_shared<List>(3);
    auto contentNav = ui::NavigationController::withRoot(content);
    container->addChildViewController(contentNav);
    contentNav->view()->setFrame(ui::Rect(262, 0, 320, 480));
    container->view()->addSubview(contentNav->view());
    driver.settle();
    const auto alone = driver.screen();
    EXPECT_NE(alone.find("[c1] Search: [Search_]"), std::string::npos) << alone;
    EXPECT_NE(alone.find("[r0.1] file-1.txt"), std::string::npos) << alone;

    auto menu = std::make_shared<List>(4, "Menu");
    menu->labelPrefix = "m";
    container->addChildViewController(menu);
    menu->view()->setFrame(ui::Rect(0, 0, 262, 480));
    container->view()->insertSubview(menu->view(), 0);
    // The content also takes a tap that closes the menu: on a view holding a screen, no control.
    contentNav->view()->addGestureRecognizer(ui::GestureRecognizer::tap([](ui::GestureRecognizer&) {}));
    const auto beside = driver.screen();
    EXPECT_NE(beside.find("[mc1] Search: [Search_]"), std::string::npos) << beside;
    EXPECT_NE(beside.find("[m0.1] file-1.txt"), std::string::npos) << beside;
    EXPECT_NE(beside.find("[c1] Search: [Search_]"), std::string::npos) << beside;
    EXPECT_NE(beside.find("[r0.1] file-1.txt"), std::string::npos) << beside;
    EXPECT_EQ(beside.find("[c2]"), std::string::npos) << beside;
    ASSERT_TRUE(driver.tap("m0.3"));
    ASSERT_TRUE(driver.tap("r0.2"));
    EXPECT_EQ(menu->tapped, (std::vector<int>{3}));
    EXPECT_EQ(content->tapped, (std::vector<int>{2}));
}

TEST_F(UiTest, TheDrawingTakesTheWidthItIsGivenAndCutsVeryLongNames) {
    auto list = std::make_shared<List>(3);
    list->longRow = 1;
    list->longName = std::string(3000, 'n') + ".txt";
    show(ui::NavigationController::withRoot(list));
    for (int width : {80, 50, 132}) {
        SCOPED_TRACE(width);
        ui::TextRenderer::setWidth(width);
        auto lines = linesOf(driver.screen());
        for (auto& l : lines) EXPECT_LE(ui::displayWidth(l), std::size_t(width)) << l;
        auto row =
            std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("[r0.1]") != std::string::npos; });
        ASSERT_NE(row, lines.end());
        // The row takes two lines, the second ending in the cut and the row's details.
        ASSERT_NE(row + 1, lines.end()) << driver.screen();
        EXPECT_NE(row[1].find("\u2026  1 KB"), std::string::npos) << row[1];
        EXPECT_NE(row[2].find("[r0.2]"), std::string::npos);
    }
    // The whole name still names the row.
    ASSERT_TRUE(driver.tap(list->longName));
    EXPECT_EQ(list->tapped, (std::vector<int>{1}));
    ui::TextRenderer::setWidth(10);
    EXPECT_EQ(ui::TextRenderer::width(), ui::TextRenderer::kMinimumWidth);
    ui::TextRenderer::setWidth(ui::TextRenderer::kDefaultWidth);
}

namespace {

TEST(DisplayWidth, CountsTheColumnsATerminalGives) {
    const struct {
        const char* text;
        std::size_t columns;
    } cases[] = {
        {"", 0},
        {"file.txt", 8},
        {"\xC3\x86rlig \xE2\x80\x93", 7},  // Æ and the en dash: one column each
        {"\xE5\x86\x99\xE7\x9C\x9F", 4},   // 写真: wide
        {"\xF0\x9F\x8E\x89", 2},           // 🎉: wide
        {"e\xCC\x81", 1},                  // e and a combining acute accent
        {"a\xE2\x80\x8B"
         "b",
         2},                  // a zero-width space between
        {"\xEF\xBC\xA1", 2},  // a full-width A
        {"\xFF"
         "a",
         2},  // an invalid byte counts as one
    };
    for (const auto& c : cases) EXPECT_EQ(ui::displayWidth(c.text), c.columns) << c.text;
}

TEST_F(UiTest, WideCharactersTakeTwoColumnsAndANarrowScreenFoldsItsLines) {
    const std::string wide = "\xC3\x86rlig \xE2\x80\x93 \xE5\x86\x99\xE7\x9C\x9F \xF0\x9F\x8E\x89";  // Ærlig – 写真 🎉
    auto list = std::make_shared<List>(4, wide);
    list->longRow = 1;
    list->longName = wide + " " + wide + " " + wide + " " + wide + " " + wide + " " + wide + ".txt";
    show(ui::NavigationController::withRoot(list));
    for (int width : {80, 50, 40, 30, 12}) {
        SCOPED_TRACE(width);
        ui::TextRenderer::setWidth(width);
        const auto screen = driver.screen();
        for (auto& l : linesOf(screen)) EXPECT_LE(ui::displayWidth(l), std::size_t(width)) << l << "\n" << screen;
        EXPECT_NE(screen.find("\xF0\x9F\x8E\x89"), std::string::npos);  // nothing is dropped at the edge
    }
    ui::TextRenderer::setWidth(ui::TextRenderer::kDefaultWidth);
    // The row is still named by its whole name.
    ASSERT_TRUE(driver.tap(list->longName)) << driver.lastError();
    EXPECT_EQ(list->tapped, (std::vector<int>{1}));
}

TEST_F(UiTest, APieceThatRowsBeyondTheFoldHoldTooIsRefusedWithTheirCount) {
    auto list = std::make_shared<List>(120);
    show(ui::NavigationController::withRoot(list));
    // At the top: file-11 is in view, file-110 to file-119 hold the piece below the fold.
    ASSERT_TRUE(driver.shows("[r0.11] file-11.txt")) << driver.screen();
    ASSERT_FALSE(driver.shows("file-110.txt"));
    for (const char* piece : {"file-11", "e-11"}) {
        EXPECT_FALSE(driver.tap(piece));
        EXPECT_EQ(
            driver.lastError().find(fmt::format("\"{}\" is in 11 texts: r0.11 \"file-11.txt  11 KB\", r0.110 ", piece)),
            0u)
            << driver.lastError();
        EXPECT_NE(driver.lastError().find(" and 3 more; name one by its label or whole text"), std::string::npos)
            << driver.lastError();
    }
    EXPECT_TRUE(driver.shows("[r0.11] file-11.txt")) << "a refused piece leaves the list where it was";
    // A piece below the fold alone, and a whole name, are taken.
    ASSERT_TRUE(driver.tap("e-118.t")) << driver.lastError();
    ASSERT_TRUE(driver.tap("file-11.txt")) << driver.lastError();
    EXPECT_EQ(list->tapped, (std::vector<int>{118, 11}));
}

TEST_F(UiTest, APieceOfSeveralTextsIsRefusedWithTheirLabels) {
    auto list = std::make_shared<List>(3);
    show(ui::NavigationController::withRoot(list));
    EXPECT_FALSE(driver.tap("file-"));
    EXPECT_EQ(driver.lastError(),
              "\"file-\" is in several texts: r0.0 \"file-0.txt  0 KB\", r0.1 \"file-1.txt  1 KB\", r0.2 "
              "\"file-2.txt  2 KB\"; name one by its label or whole text")
        << driver.screen();
    EXPECT_TRUE(list->tapped.empty());
    // A piece only one text holds still names it.
    ASSERT_TRUE(driver.tap("e-2.t")) << driver.lastError();
    EXPECT_EQ(list->tapped, (std::vector<int>{2}));
}

}  // namespace
