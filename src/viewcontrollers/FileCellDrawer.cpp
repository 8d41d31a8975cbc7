/*
 * Turns a row's action mask into a strip of buttons and passes taps upwards. make() constructs the
 * drawer, then build() creates the buttons DrawerPlan chose, and layoutSubviews() later fits them
 * to the drawer's current width. A tap goes from the inner button to the drawer, which records it,
 * and on to the drawer's delegate. The upward links are weak, so a tap stops where its receiver is
 * gone.
 */
#include "viewcontrollers/FileCellDrawer.h"

#include <algorithm>

#include "client/Whitelabel.h"
#include "platform/Log.h"

namespace kavlo {

namespace {
const ui::Color kLineColor = platform::Color::rgb(170, 170, 170);  // light grey
}

FileCellDrawerButton::FileCellDrawerButton(ui::Rect frame, std::string image,
                                           std::weak_ptr<FileCellDrawerDelegate> clickDelegate, std::int64_t buttonType)
    : ui::View(frame), buttonId_(buttonType), name_(std::move(image)), clickdelegate_(std::move(clickDelegate)) {}

std::shared_ptr<FileCellDrawerButton> FileCellDrawerButton::make(ui::Rect frame, const std::string& image,
                                                                 std::weak_ptr<FileCellDrawerDelegate> clickDelegate,
                                                                 std::int64_t buttonType) {
    auto b = std::make_shared<FileCellDrawerButton>(frame, image, std::move(clickDelegate), buttonType);
    // Needs a shared_ptr owner already in place, because build() calls shared_from_this(), which
    // cannot work inside the constructor.
    b->build();
    return b;
}

void FileCellDrawerButton::build() {
    imageView_ = std::make_shared<ui::ImageView>(platform::Image::named(name_));
    imageView_->contentMode = ui::ContentMode::Center;
    button_ = std::make_shared<ui::Button>(ui::Button::Type::Custom);
    button_->accessibilityLabel = CellAction::eventLabel(buttonId_);
    // The handler is stored in button_, which this view owns; a strong capture would be a cycle
    // that keeps both alive.
    button_->addTarget(ui::ControlEvent::TouchUpInside,
                       [weak = std::weak_ptr<FileCellDrawerButton>(
                            std::static_pointer_cast<FileCellDrawerButton>(shared_from_this()))] {
                           auto self = weak.lock();
                           if (!self) return;
                           if (auto d = self->clickdelegate_.lock()) d->buttonClicked(self->buttonId_);
                       });
    addSubview(imageView_);
    addSubview(button_);
    // Only a button that does not start at the drawer's left edge gets a left line.
    if (frame().x != 0) {
        leftline_ = std::make_shared<ui::View>();
        leftline_->backgroundColor = kLineColor;
        addSubview(leftline_);
    }
    bottomline_ = std::make_shared<ui::View>();
    bottomline_->backgroundColor = kLineColor;
    addSubview(bottomline_);
    // Must come after the subviews exist, since setButtonFrame() dereferences all but the left
    // line unchecked.
    setButtonFrame(frame());
}

void FileCellDrawerButton::setButtonFrame(ui::Rect frame) {
    setFrame(frame);
    ui::Rect inner(0, 0, frame.width, frame.height);
    imageView_->setFrame(inner);
    button_->setFrame(inner);
    if (leftline_) leftline_->setFrame(ui::Rect(0, 0, 0.5, frame.height));
    bottomline_->setFrame(ui::Rect(0, frame.height - 0.5, frame.width, 0.5));
}

FileCellDrawer::FileCellDrawer(ui::Rect frame, std::int64_t) : ui::View(frame) {}

std::shared_ptr<FileCellDrawer> FileCellDrawer::make(ui::Rect frame, std::int64_t withTypes) {
    auto d = std::make_shared<FileCellDrawer>(frame, withTypes);
    d->build(withTypes);
    return d;
}

int FileCellDrawer::getButtonCountFromTypes(std::int64_t types, std::int64_t& andMore) {
    int count = 0;
    // Rising order decides who gets a slot: for mask 14 (2, 4 and 8) the count stops at 2 and 8
    // goes to andMore. Bits are only added to andMore, so the caller must start it at 0.
    for (std::int64_t bit = 1; bit <= 1024; bit <<= 1) {
        if (!(types & bit)) continue;
        if (count < 2)
            ++count;
        else
            andMore |= bit;
    }
    return count;
}

ui::Rect FileCellDrawer::getRectForPos(int pos, int andCount) const {
    // Leaves 62 of the drawer's width uncovered and avoids dividing by zero. At width 320 two
    // buttons get 129 each, the second at x = 129; three get 86 each.
    double width = andCount > 0 ? (frame().width - 62) / andCount : 0;
    return ui::Rect(pos * width, 0, width, frame().height);
}

void FileCellDrawer::build(std::int64_t types) {
    std::int64_t ignored = 0;
    int slots = getButtonCountFromTypes(types, ignored);
    auto plan = DrawerPlan::forMask(types);
    std::weak_ptr<FileCellDrawerDelegate> self =
        std::static_pointer_cast<FileCellDrawerDelegate>(std::static_pointer_cast<FileCellDrawer>(shared_from_this()));
    for (auto bit : plan.buttons) {
        // This first frame also settles for good whether the button has a left line. Its width
        // comes from the slot count, at most 2, and layoutSubviews() replaces it using the real
        // number of buttons.
        auto button =
            FileCellDrawerButton::make(getRectForPos(buttonCount_, slots), CellAction::iconName(bit), self, bit);
        buttons_.push_back(button);
        addSubview(button);
        ++buttonCount_;
    }
    optionsMask_ = plan.optionsMask;
    overflowCount_ = plan.overflowCount;
    backgroundColor = KavloColor::drawerBackgroundColor();
}

std::shared_ptr<FileCellDrawerButton> FileCellDrawer::buttonFor(std::int64_t action) const {
    for (auto& b : buttons_)
        if (b->buttonId() == action) return b;
    return nullptr;
}

void FileCellDrawer::layoutSubviews() {
    int slot = 0;
    // A slot is used up only when the action has a button, so absent actions leave no gap.
    for (auto bit : CellAction::placeOrder())
        if (auto b = buttonFor(bit)) b->setButtonFrame(getRectForPos(slot++, buttonCount_));
}

void FileCellDrawer::buttonClicked(std::int64_t action) {
    auto label = actionFromButtonClick(action);
    platform::Reporting::shared().record({"event", "File button clicked (drawer)", {{"Action", label}}});
    KLOG("Button clicked: {}", label);
    if (auto d = delegate.lock()) d->buttonClicked(action);
}

bool FileCellDrawer::portrait() const {
    auto o = orientationDelegate.lock();
    // Without a live orientation helper the drawer counts as portrait.
    return o ? o->isPortrait() : true;
}

}  // namespace kavlo
