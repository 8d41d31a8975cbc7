#pragma once
// Alerts and sheets, the one alert facility of the application:
// - AlertView: title, message, cancel and other buttons, a text-input style, a
//   delegate, and the block form (`completion` with the button index and whether it
//   was the cancel button). Shown alert views queue: one is visible at a time.
// - AlertController: a screen in alert or action-sheet style with actions and text
//   fields, presented like any screen.
// - ActionSheet: buttons with a cancel and a destructive index, a delegate, shown
//   from a view, a rectangle or a bar item.
// All of them are recorded by AlertCenter (every one ever shown, for tests), and the
// visible one can be read and answered through the Alert interface: the renderer
// draws it, the driver taps its buttons. Answering runs the handlers on the main
// thread, in the platform's order.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

namespace ui {

// What the renderer and the driver see of an alert or a sheet.
class Alert {
public:
    virtual ~Alert() = default;
    virtual std::string alertTitle() const = 0;
    virtual std::string alertMessage() const = 0;
    // Button titles in display order (the index is what tapButton takes).
    virtual std::vector<std::string> buttonTitles() const = 0;
    virtual int cancelIndex() const = 0;  // -1 for none
    virtual std::vector<std::shared_ptr<TextField>> alertTextFields() const { return {}; }
    virtual bool isSheet() const { return false; }
    virtual std::optional<Color> alertTint() const { return std::nullopt; }
    // The finger: closes the alert with the button and runs its handlers. Answers NO
    // for an index out of range or an alert that is no longer shown.
    virtual bool tapButton(int index) = 0;
    bool tapButton(const std::string& title);
    virtual bool isShown() const = 0;
};
using AlertPtr = std::shared_ptr<Alert>;

class AlertView;
class AlertViewDelegate {
public:
    virtual ~AlertViewDelegate() = default;
    virtual void alertViewClickedButton(AlertView&, int) {}
    virtual void alertViewDidDismiss(AlertView&, int) {}
};

enum class AlertViewStyle { Default = 0, SecureTextInput = 1, PlainTextInput = 2, LoginAndPasswordInput = 3 };

// A block alert described as a plain value: code on any thread builds one and has it
// shown on the main thread with AlertView::show.
struct AlertRequest {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;  // in display order
    int cancelIndex = 0;               // -1 for none
    std::optional<Color> tint;
    // With a value, the alert has one plain-text field holding it at first.
    std::optional<std::string> textField;
    // The pressed button and the field's text ("" without a field); main thread.
    std::function<void(int index, const std::string& text)> handler;
};

class AlertView : public Alert, public std::enable_shared_from_this<AlertView> {
public:
    // Buttons: the cancel button first (when given), then the others in order.
    AlertView(std::string title, std::string message, std::optional<std::string> cancelButton,
              std::vector<std::string> otherButtons = {});
    // The block form: shows at once and calls the completion with the button index and
    // whether it was the cancel button.
    static std::shared_ptr<AlertView> show(std::string title, std::string message,
                                           std::optional<std::string> cancelButton,
                                           std::vector<std::string> otherButtons,
                                           std::function<void(int index, bool cancelled)> completion,
                                           AlertViewStyle style = AlertViewStyle::Default);
    // Shows the described alert. Main thread.
    static std::shared_ptr<AlertView> show(AlertRequest request);

    std::string title;
    std::string message;
    int tag = 0;
    std::optional<Color> tint;
    std::weak_ptr<AlertViewDelegate> delegate;
    std::function<void(int index, bool cancelled)> completion;
    AlertViewStyle alertViewStyle() const { return style_; }
    void setAlertViewStyle(AlertViewStyle s);
    int addButton(std::string title);
    int cancelButtonIndex() const { return cancel_; }
    int numberOfButtons() const { return static_cast<int>(buttons_.size()); }
    std::string buttonTitleAtIndex(int i) const;
    std::shared_ptr<TextField> textFieldAtIndex(int i) const;

    void show();
    void dismissWithClickedButtonIndex(int index, bool animated);
    bool visible() const;

    std::string alertTitle() const override { return title; }
    std::string alertMessage() const override { return message; }
    std::vector<std::string> buttonTitles() const override { return buttons_; }
    int cancelIndex() const override { return cancel_; }
    std::vector<std::shared_ptr<TextField>> alertTextFields() const override { return fields_; }
    std::optional<Color> alertTint() const override { return tint; }
    bool tapButton(int index) override;
    bool isShown() const override { return shown_; }

private:
    AlertView() = default;
    std::vector<std::string> buttons_;
    int cancel_ = -1;
    AlertViewStyle style_ = AlertViewStyle::Default;
    std::vector<std::shared_ptr<TextField>> fields_;
    bool shown_ = false;
};

class AlertAction {
public:
    enum class Style { Default, Cancel, Destructive };
    static std::shared_ptr<AlertAction> make(std::string title, Style s, std::function<void(AlertAction&)> handler);
    std::string title;
    Style style = Style::Default;
    bool enabled = true;
    std::function<void(AlertAction&)> handler;
};
using AlertActionPtr = std::shared_ptr<AlertAction>;

class AlertController : public ViewController, public Alert {
public:
    enum class Style { ActionSheet, Alert };
    static std::shared_ptr<AlertController> make(std::string title, std::string message, Style style);
    Style preferredStyle = Style::Alert;
    std::string message;
    void addAction(AlertActionPtr a);
    const std::vector<AlertActionPtr>& actions() const { return actions_; }
    void addTextField(std::function<void(TextField&)> configure = nullptr);
    const std::vector<std::shared_ptr<TextField>>& textFields() const { return fields_; }
    // Where a sheet points from on a tablet.
    ViewPtr popoverSourceView;
    std::optional<Rect> popoverSourceRect;
    BarButtonItemPtr popoverBarButtonItem;

    std::string alertTitle() const override { return title(); }
    std::string alertMessage() const override { return message; }
    std::vector<std::string> buttonTitles() const override;
    int cancelIndex() const override;
    std::vector<std::shared_ptr<TextField>> alertTextFields() const override { return fields_; }
    bool isSheet() const override { return preferredStyle == Style::ActionSheet; }
    std::optional<Color> alertTint() const override;
    bool tapButton(int index) override;
    bool isShown() const override;

    void viewWillAppear(bool) override;

private:
    std::vector<AlertActionPtr> actions_;
    std::vector<std::shared_ptr<TextField>> fields_;
    bool recorded_ = false;
};

class ActionSheet;
class ActionSheetDelegate {
public:
    virtual ~ActionSheetDelegate() = default;
    virtual void actionSheetClickedButton(ActionSheet&, int) {}
    virtual void actionSheetDidDismiss(ActionSheet&, int) {}
};

class ActionSheet : public Alert, public std::enable_shared_from_this<ActionSheet> {
public:
    explicit ActionSheet(std::string title = "");
    std::string title;
    int tag = 0;
    std::weak_ptr<ActionSheetDelegate> delegate;
    int addButton(std::string title);
    int cancelButtonIndex = -1;
    int destructiveButtonIndex = -1;
    int numberOfButtons() const { return static_cast<int>(buttons_.size()); }
    std::string buttonTitleAtIndex(int i) const;
    void showInView(const ViewPtr& v);
    void showFromRect(Rect r, const ViewPtr& v, bool animated);
    void showFromBarButtonItem(const BarButtonItemPtr& item, bool animated);
    void dismissWithClickedButtonIndex(int index, bool animated);
    std::optional<Rect> shownFromRect() const { return fromRect_; }
    BarButtonItemPtr shownFromBarButtonItem() const { return fromItem_; }

    std::string alertTitle() const override { return title; }
    std::string alertMessage() const override { return ""; }
    std::vector<std::string> buttonTitles() const override { return buttons_; }
    int cancelIndex() const override { return cancelButtonIndex; }
    bool isSheet() const override { return true; }
    bool tapButton(int index) override;
    bool isShown() const override { return shown_; }

private:
    void present();
    std::vector<std::string> buttons_;
    std::optional<Rect> fromRect_;
    BarButtonItemPtr fromItem_;
    bool shown_ = false;
};

class AlertCenter {
public:
    static AlertCenter& shared();
    // The alert a person sees now: an alert or sheet screen presented on the key
    // window, else the oldest queued alert view or sheet. None when nothing shows.
    AlertPtr visible() const;
    // Every alert, sheet and alert screen ever shown, in order.
    std::vector<AlertPtr> history() const { return history_; }
    // Queued alert views and sheets (the first is visible).
    std::vector<AlertPtr> queued() const { return {queue_.begin(), queue_.end()}; }
    // Answers the visible alert with the button of that title (or index).
    bool answer(const std::string& buttonTitle);
    bool answer(int buttonIndex);
    // Types into the visible alert's first field, then answers it.
    bool answer(int buttonIndex, const std::string& typed);
    void clear();  // forgets the history and the queue (tests)

    // Used by the alert classes.
    void enqueue(AlertPtr a);
    void remove(const Alert* a);
    void record(AlertPtr a) { history_.push_back(std::move(a)); }

private:
    std::deque<AlertPtr> queue_;
    std::vector<AlertPtr> history_;
};

}  // namespace ui
