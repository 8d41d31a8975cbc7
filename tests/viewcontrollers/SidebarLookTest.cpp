// The sidebar's look: the menu row (fonts, colours, icon and badge layout, group
// strips), the menu's table and section headers, and the reveal container's layers.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "client/Whitelabel.h"
#include "platform/Dispatch.h"
#include "platform/Notifications.h"
#include "platform/ui/Driver.h"
#include "platform/ui/Window.h"
#include "support/TestEnv.h"
#include "upload/UploadQueueStats.h"
#include "viewcontrollers/MenuViewController.h"
#include "viewcontrollers/SbRevealViewController.h"

using namespace kavlo;

namespace {

// The row's text and the header's label are both checked against this one colour, each with an
// offset of one point down.
const ui::Color kShadow = ui::Color::black(0.25);

// Gives each test a fresh reveal container with its view already asked for. The menu test hands it
// to the menu, the layer test reads its two layers, and the row test needs only the environment.
class SidebarLookTest : public testsupport::TestEnv {
protected:
    void SetUp() override {
        TestEnv::SetUp();
        platform::MainLoop::main().bindToCurrentThread();
        reveal = SbRevealViewController::create();
        // Called for its effect, the result being dropped: the view is to be there before a test
        // asks for the container's layers.
        reveal->view();
    }
    std::shared_ptr<SbRevealViewController> reveal;
};

TEST_F(SidebarLookTest, RowLooksAndLaysOutItsIconBadgeAndStrips) {
    auto shared = std::make_shared<SidebarMenuCell>();
    auto& cell = *shared;
    EXPECT_TRUE(cell.masksToBounds);
    EXPECT_EQ(cell.backgroundColor, KavloColor::sidebarBackgroundColor());
    ASSERT_TRUE(cell.selectedBackgroundView);
    EXPECT_EQ(cell.selectedBackgroundView->backgroundColor, KavloColor::sidebarBackgroundColor2());
    EXPECT_EQ(cell.imageView()->contentMode, ui::ContentMode::ScaleAspectFit);
    EXPECT_FALSE(cell.imageView()->masksToBounds);
    auto text = cell.textLabel();
    // 14 * 1.2 is 16.8 points, against 14 * 1.1 = 15.4 for a section header.
    EXPECT_EQ(text->font, ui::Font::named("Helvetica", 14 * 1.2));
    EXPECT_EQ(text->textColor, ui::Color::rgb(230, 230, 230));
    EXPECT_EQ(text->shadowColor, kShadow);
    EXPECT_EQ(text->shadowOffset, (ui::Size{0, 1}));

    // The icon follows the row's height; its x stays.
    cell.setFrame(ui::Rect(0, 0, 262, 52));
    // Only the x of 15 is meant to survive the layout; the y, width and height are set to values
    // that it has to replace.
    cell.imageView()->setFrame(ui::Rect(15, 0, 10, 10));
    cell.layoutIfNeeded();
    // The icon is a square of the row's height over 1.5, here about 34.67. Its y is 8, not the
    // 8.67 that exact centring would give.
    EXPECT_EQ(cell.imageView()->frame(), ui::Rect(15, 8, 52 / 1.5, 52 / 1.5));

    // Strips along either edge, on the row itself.
    cell.setShowtopmargin(false);
    cell.setShowbottommargin(true);
    // Both read true although the top setter was given false: the argument does not keep that
    // strip off.
    ASSERT_TRUE(cell.showtopmargin() && cell.showbottommargin());
    EXPECT_EQ(cell.TopLine->frame(), ui::Rect(0, 0, 262, 2.3));
    EXPECT_EQ(cell.BottomLine->frame(), ui::Rect(0, 52 - 2.3, 262, 2.3));
    for (const auto& strip : {cell.TopLine, cell.BottomLine}) {
        EXPECT_EQ(strip->backgroundColor, KavloColor::sidebarBackgroundColor2());
        EXPECT_EQ(strip->superview().get(), &cell);
    }

    // The badge: its size in the 17-point system font (8.5 points a character, 21 high),
    // placed 10 points from the right edge and centred one point high.
    const struct {
        std::int64_t count;
        std::string text;
        // " 7 " counts its two spaces: 3 * 8.5 = 25.5, which becomes 26. " 1234 " is 6 * 8.5 = 51
        // exactly.
        ui::Size size;
        // The position comes from the measured size, but the frame is one point narrower and three
        // higher. For 7 that is x 226, y 14.5, 25 by 24; for 1234 the x is 201. Both badges
        // therefore end at 251.
        ui::Rect frame;
    } badges[] = {{7, " 7 ", {26, 21}, {262 - 26 - 10, (52 - 21) / 2.0 - 1, 25, 24}},
                  {1234, " 1234 ", {51, 21}, {262 - 51 - 10, (52 - 21) / 2.0 - 1, 50, 24}}};
    // Both counts go through the same row, so the second turn also checks that a badge already
    // shown takes a new text and width.
    for (const auto& b : badges) {
        SCOPED_TRACE(b.count);
        EXPECT_EQ(SidebarMenuCell::SizeForCount(b.count), b.size);
        cell.setCameraCount(b.count);
        ASSERT_TRUE(cell.Label);
        cell.layoutIfNeeded();
        const auto& badge = *cell.Label;
        EXPECT_EQ(badge.text(), b.text);
        EXPECT_EQ(badge.frame(), b.frame);
        EXPECT_EQ(badge.backgroundColor, ui::Color::rgb(255, 0, 0));
        EXPECT_EQ(badge.textColor, ui::Color::white());
        // The text is drawn at 16 points though its room is measured at 17.
        EXPECT_EQ(badge.font, ui::Font::system(16));
        EXPECT_EQ(badge.cornerRadius, 11);
        EXPECT_TRUE(badge.masksToBounds);
        // Unlike the strips, the badge belongs to the content view.
        EXPECT_EQ(badge.superview(), cell.contentView());
    }

    // Reuse takes the badge off (the reference stays) and drops both strips.
    auto badge = cell.Label;
    cell.prepareForReuse();
    EXPECT_EQ(cell.Label, badge);
    EXPECT_FALSE(badge->superview());
    EXPECT_FALSE(cell.showtopmargin() || cell.showbottommargin());
    // Strips are recognised by their height alone. If that height changes, change it here too, or
    // this loop passes with strips still on the row.
    for (const auto& sub : cell.subviews()) EXPECT_NE(sub->frame().height, 2.3);
}

TEST_F(SidebarLookTest, MenuTableAndSectionHeaders) {
    auto nav = [] { return ui::NavigationController::withRoot(std::make_shared<ui::ViewController>()); };
    // Titles, controllers and row entries are matched by section: the first has a title and two
    // rows, the second no title and one row.
    auto menu = MenuViewController::create(
        reveal, {"KAVLO", std::nullopt}, {{nav(), nav()}, {nav()}},
        {{{"Camera Upload", {}, nullptr}, {"Backup", {}, nullptr}}, {{"Settings", {}, nullptr}}});
    menu->view();
    const double screenHeight = ui::Screen::bounds().height;
    auto table = menu->menuTableView();
    // The table starts 20 points down and is 20 shorter than the screen, so it ends at the
    // screen's bottom edge.
    EXPECT_EQ(table->frame(), ui::Rect(0, 20, 262, screenHeight - 20));
    EXPECT_EQ(table->backgroundColor, KavloColor::sidebarBackgroundColor());
    EXPECT_EQ(table->separatorStyle, ui::SeparatorStyle::None);
    EXPECT_FALSE(table->showsVerticalScrollIndicator || table->showsHorizontalScrollIndicator);
    EXPECT_EQ(table->autoresizingMask, ui::Autoresizing::FlexibleHeight);

    // A section with a header: 41 points, label inset 15/5, a strip just below it.
    EXPECT_EQ(menu->heightForHeader(*table, 0), 41);
    auto header = menu->viewForHeader(*table, 0);
    ASSERT_TRUE(header);
    // The header's width is the screen's height, not the table's 262; the label and the strip take
    // their widths from it too.
    EXPECT_EQ(header->frame(), ui::Rect(0, 0, screenHeight, 41));
    EXPECT_EQ(header->backgroundColor, KavloColor::sidebarBackgroundColor());
    // The order matters below: the label is read as the first subview and the strip as the second.
    ASSERT_EQ(header->subviews().size(), 2u);
    auto label = std::dynamic_pointer_cast<ui::Label>(header->subviews()[0]);
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), "KAVLO");
    // The insets count on both sides: 15 twice off the width, and 5 twice off the height, 41 - 10
    // = 31.
    EXPECT_EQ(label->frame(), ui::Rect(15, 5, screenHeight - 30, 31));
    EXPECT_EQ(label->font, ui::Font::named("Helvetica", 14 * 1.1));
    EXPECT_EQ(label->textColor, ui::Color::rgb(150, 150, 150));
    EXPECT_EQ(label->shadowColor, kShadow);
    EXPECT_EQ(label->shadowOffset, (ui::Size{0, 1}));
    EXPECT_EQ(label->backgroundColor, ui::Color::clear());
    auto strip = header->subviews()[1];
    // A y of 41 is the header's own bottom edge, so the strip lies wholly outside its bounds and
    // would vanish if the header clipped its subviews.
    EXPECT_EQ(strip->frame(), ui::Rect(0, 41, screenHeight, 2.3));
    EXPECT_EQ(strip->backgroundColor, KavloColor::sidebarBackgroundColor3());

    // A section without a header has neither height nor view.
    EXPECT_EQ(menu->heightForHeader(*table, 1), 0);
    EXPECT_FALSE(menu->viewForHeader(*table, 1));

    // The rows the table hands out carry the row look; the badge sits on the first.
    platform::NotificationCenter::defaultCenter().post(
        kAutoUploadQueueChanged, nullptr,
        {{"remaining", platform::Value::integer(7)}, {"enabled", platform::Value::boolean(true)}});
    // Fetched after the notification, so the row handed out has to carry the remaining count of 7.
    auto cell = std::dynamic_pointer_cast<SidebarMenuCell>(table->cellForRow({0, 0}));
    ASSERT_TRUE(cell && cell->Label);
    cell->layoutIfNeeded();
    EXPECT_EQ(cell->textLabel()->font, ui::Font::named("Helvetica", 14 * 1.2));
    // This row is 44 points high, not 52, so the badge's y is 11.5 - 1 = 10.5; its x stays 226.
    EXPECT_EQ(cell->Label->frame(), ui::Rect(262 - 26 - 10, (44 - 21) / 2.0 - 1, 25, 24));
}

TEST_F(SidebarLookTest, ContentLayerCastsItsShadowOverTheSidebar) {
    auto content = reveal->contentLayer();
    // Kept as a copy from before the layer is moved, to compare the shadow's path with at the end.
    const auto first = content->bounds();
    EXPECT_EQ(content->layerShadow, (ui::LayerShadow{ui::Color::black(), {0, 0}, 1, 2.5, first}));
    // A layer that clips to its bounds would cut off its own shadow.
    EXPECT_FALSE(content->masksToBounds);
    for (const auto& layer : {reveal->sidebarLayer(), content}) {
        EXPECT_EQ(layer->backgroundColor, ui::Color::clear());
        EXPECT_EQ(layer->autoresizingMask, ui::Autoresizing::FlexibleWidth | ui::Autoresizing::FlexibleHeight);
    }
    // The shadow's path stays the first rectangle when the layer moves or resizes.
    reveal->toggleSidebar(true, 0);
    // Moves the layer right by 262 and narrows it by as much, so a path worked out again from the
    // new bounds would differ from the first.
    content->setFrame(ui::Rect(262, 0, first.width - 262, first.height));
    EXPECT_EQ(content->layerShadow.path, first);
}

}  // namespace
