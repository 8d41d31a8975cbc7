#pragma once
// One input row of the older account screens: a translucent white band with a small
// icon at the left and a text field with white text and a light-grey placeholder. The
// row hides its placeholder while the field is edited, tells its owner when editing
// starts, and on return moves the focus to the next row's field, or tells its owner
// that return was pressed on the last row.
#include <memory>
#include <string>
#include <vector>

#include "platform/Image.h"
#include "platform/ui/View.h"

namespace kavlo {

// The owner of the rows: a row's field started editing; return was pressed in a row
// that has no next field.
class KLoginTextFieldKeyboardAppeard {
public:
    virtual ~KLoginTextFieldKeyboardAppeard() = default;
    virtual void keyboardAppeared() = 0;
    virtual void returnPressed() = 0;
};

// The row's text field: its text is drawn 20 points in from the left edge and 10
// points down from the top, in a rectangle 20 points narrower and 16 points lower.
class KTextField : public ui::TextField {
public:
    KTextField();
    ui::Rect textRectForBounds(ui::Rect bounds) const;
    ui::Rect editingRectForBounds(ui::Rect bounds) const { return textRectForBounds(bounds); }
};

class KLoginTextFieldView : public ui::View, public ui::TextFieldDelegate {
public:
    using Ptr = std::shared_ptr<KLoginTextFieldView>;
    // `icons`: the active image, then the passive one.
    static Ptr make(ui::Rect frame, const std::string& text, const std::vector<platform::Image>& icons);
    explicit KLoginTextFieldView(ui::Rect frame) : ui::View(frame) {}

    // An activity flag for the owner; the row neither sets nor reads it.
    bool active = false;
    std::shared_ptr<KTextField> textfield;
    // The owner screen (held weakly: the screen holds its rows).
    std::weak_ptr<KLoginTextFieldKeyboardAppeard> delegate;
    std::string placeholderText;
    platform::Image icon;
    platform::Image passiveIcon;  // held, not shown
    // The field that takes the focus on return; none on the last row.
    std::weak_ptr<KTextField> next;
    std::shared_ptr<ui::ImageView> iconView;
    std::vector<platform::Image> icons;  // for the owner; construction leaves it empty

    void layoutSubviews() override;
    void textFieldDidBeginEditing(ui::TextField& field) override;
    void textFieldDidEndEditing(ui::TextField& field) override;
    bool textFieldShouldReturn(ui::TextField& field) override;

    static ui::Color placeholderColor();

private:
    void showPlaceholder();
};

}  // namespace kavlo
