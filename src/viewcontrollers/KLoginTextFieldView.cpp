/*
 * Lays out a row of icon and text field and turns the field's editing events into placeholder
 * changes, focus moves and calls to the owner. Rows come from make(), because the row is its own
 * field's delegate and needs a shared_ptr for that. The owner and the next field are locked at
 * each use, so either may be gone by then.
 */
#include "viewcontrollers/KLoginTextFieldView.h"

#include "platform/Device.h"

namespace kavlo {

KTextField::KTextField() {
    textInsets = ui::EdgeInsets{10, 20, 6, 0};
}

ui::Rect KTextField::textRectForBounds(ui::Rect b) const {
    // Has to agree with the insets set in the constructor: 16 is top 10 plus bottom 6. A field of
    // 202 by 46 gives a text area of 182 by 30 at (20, 10).
    return ui::Rect(b.x + 20, b.y + 10, b.width - 20, b.height - 16);
}

ui::Color KLoginTextFieldView::placeholderColor() {
    return ui::Color{2.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0, 1};  // light grey
}

KLoginTextFieldView::Ptr KLoginTextFieldView::make(ui::Rect frame, const std::string& text,
                                                   const std::vector<platform::Image>& images) {
    auto row = std::make_shared<KLoginTextFieldView>(frame);
    row->placeholderText = text;
    row->backgroundColor = ui::Color::white(0.1);
    if (!images.empty()) row->icon = images[0];
    if (images.size() > 1) row->passiveIcon = images[1];
    row->textfield = std::make_shared<KTextField>();
    row->showPlaceholder();
    row->textfield->delegate = std::static_pointer_cast<ui::TextFieldDelegate>(row);
    row->iconView = std::make_shared<ui::ImageView>(row->icon);
    row->textfield->textColor = ui::Color::white();
    row->textfield->autocorrectionType = ui::Autocorrection::No;
    row->addSubview(row->iconView);
    row->addSubview(row->textfield);
    row->layoutSubviews();
    return row;
}

void KLoginTextFieldView::showPlaceholder() {
    textfield->placeholder = placeholderText;
    if (platform::Device::compareVersions(platform::Device::systemVersion(), "6.0") >= 0) {
        ui::AttributedString a;
        a.text = placeholderText;
        ui::AttributedString::Run run;
        run.color = placeholderColor();
        a.setAttributes(0, placeholderText.size(), run);
        textfield->attributedPlaceholder = a;
    } else {
        textfield->attributedPlaceholder.reset();
    }
}

void KLoginTextFieldView::layoutSubviews() {
    // In a row of 256 by 56 the icon covers x 18 to 38 and the field starts at 35, 202 wide; its
    // inset of 20 starts the text at 55, past the icon.
    const ui::Rect b = bounds();
    if (iconView) iconView->setFrame(ui::Rect(b.x + 18, b.y + 18, 20, b.height - 36));
    if (textfield) textfield->setFrame(ui::Rect(b.x + 35, b.y + 5, b.width - 54, b.height - 10));
}

void KLoginTextFieldView::textFieldDidBeginEditing(ui::TextField& field) {
    field.placeholder.clear();
    field.attributedPlaceholder.reset();
    // Sent at each start of editing, so an owner must cope with repeated calls.
    if (auto owner = delegate.lock()) owner->keyboardAppeared();
}

void KLoginTextFieldView::textFieldDidEndEditing(ui::TextField&) {
    showPlaceholder();
}

bool KLoginTextFieldView::textFieldShouldReturn(ui::TextField& field) {
    field.resignFirstResponder();
    // A next field that was never set and one that is gone both count as the last row.
    if (auto following = next.lock())
        following->becomeFirstResponder();
    else if (auto owner = delegate.lock())
        owner->returnPressed();
    return true;
}

}  // namespace kavlo
