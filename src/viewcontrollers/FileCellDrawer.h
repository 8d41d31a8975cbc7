#pragma once
// The action drawer: the strip of buttons under a list row that a pan to the right
// reveals. At most two actions get buttons of their own; the rest go into
// `optionsMask`, behind an options button that always stands last.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/View.h"
#include "viewcontrollers/CellAction.h"

namespace kavlo {

// A drawer button tells its drawer, and the drawer its row, which action was tapped.
class FileCellDrawerDelegate {
public:
    virtual ~FileCellDrawerDelegate() = default;
    virtual void buttonClicked(std::int64_t action) = 0;
};

// The list screen's answer to rows, drawers and the load-more row.
class CellOrientationHelper {
public:
    virtual ~CellOrientationHelper() = default;
    virtual bool isPortrait() = 0;
};

class FileCellDrawerButton : public ui::View {
public:
    FileCellDrawerButton(ui::Rect frame, std::string image, std::weak_ptr<FileCellDrawerDelegate> clickDelegate,
                         std::int64_t buttonType);
    // Builds the subviews; call once after construction (make() does).
    static std::shared_ptr<FileCellDrawerButton> make(ui::Rect frame, const std::string& image,
                                                      std::weak_ptr<FileCellDrawerDelegate> clickDelegate,
                                                      std::int64_t buttonType);

    std::int64_t buttonId() const { return buttonId_; }
    const std::string& name() const { return name_; }
    const std::shared_ptr<ui::ImageView>& imageView() const { return imageView_; }
    const std::shared_ptr<ui::Button>& button() const { return button_; }
    const std::shared_ptr<ui::View>& leftline() const { return leftline_; }
    const std::shared_ptr<ui::View>& bottomline() const { return bottomline_; }

    // Icon and tap area take the whole frame; the lines follow the edges.
    void setButtonFrame(ui::Rect frame);

private:
    void build();
    std::int64_t buttonId_;
    std::string name_;
    std::weak_ptr<FileCellDrawerDelegate> clickdelegate_;
    std::shared_ptr<ui::ImageView> imageView_;
    std::shared_ptr<ui::Button> button_;
    std::shared_ptr<ui::View> leftline_;
    std::shared_ptr<ui::View> bottomline_;
};

class FileCellDrawer : public ui::View, public FileCellDrawerDelegate {
public:
    FileCellDrawer(ui::Rect frame, std::int64_t types);
    // The drawer for one row: `frame` is the row's frame, `types` its action mask.
    static std::shared_ptr<FileCellDrawer> make(ui::Rect frame, std::int64_t withTypes);

    // Set slots for a mask: its set bits among 1..1024, at most 2; the third and later
    // set bits are added to `more`.
    static int getButtonCountFromTypes(std::int64_t types, std::int64_t& andMore);
    ui::Rect getRectForPos(int pos, int andCount) const;

    void layoutSubviews() override;
    void buttonClicked(std::int64_t action) override;
    static std::string actionFromButtonClick(std::int64_t action) { return CellAction::eventLabel(action); }

    std::int64_t optionsMask() const { return optionsMask_; }
    int buttonCount() const { return buttonCount_; }
    int overflowCount() const { return overflowCount_; }
    // The button of an action bit (2, 4, ..., 1024, 2048), or none.
    std::shared_ptr<FileCellDrawerButton> buttonFor(std::int64_t action) const;
    bool portrait() const;

    std::weak_ptr<FileCellDrawerDelegate> delegate;
    std::weak_ptr<CellOrientationHelper> orientationDelegate;

private:
    void build(std::int64_t types);
    std::int64_t optionsMask_ = 0;
    int buttonCount_ = 0;
    int overflowCount_ = 0;
    std::vector<std::shared_ptr<FileCellDrawerButton>> buttons_;
};

}  // namespace kavlo
