#pragma once
// Small views and helpers the list screens share: the loading / empty / unable-to-load
// overlay, the "Load more..." row, pull-to-refresh set-up, the navigation-bar spinner
// and the empty-list placeholder. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/TableView.h"
#include "viewcontrollers/FileCellDrawer.h"

namespace kavlo {

class LoadingListView : public ui::View {
public:
    explicit LoadingListView(ui::Rect parentFrame);
    static std::shared_ptr<LoadingListView> make(ui::Rect parentFrame);
    // A view over the whole table, added to it; `text` replaces the no-items text; NO
    // puts it into the empty state.
    static std::shared_ptr<LoadingListView> addToTableView(const std::shared_ptr<ui::TableView>& table, bool setLoading,
                                                           const std::optional<std::string>& withText);
    // The parent inset by a quarter of its width left and right and by its height / 2.5
    // at top and bottom, at least 150 high.
    static ui::Rect frameFromParent(ui::Rect parent);

    void startReloading();
    void setEmpty(bool empty);
    void setUnableToLoad();
    void setText(const std::string& text);
    void Hide() { removeFromSuperview(); }
    ui::Rect labelFrame() const;

    bool empty() const { return empty_; }
    const std::shared_ptr<ui::Label>& textLabel() const { return textLabel_; }
    std::string noItemsText;
    std::string loadingText;
    std::string unableToLoadText;

private:
    void build();
    std::shared_ptr<ui::Label> textLabel_;
    bool empty_ = false;
};

class LoadMoreCell : public ui::TableViewCell {
public:
    static constexpr const char* kIdentifier = "LoadMoreCellCellIdentifier";
    LoadMoreCell();
    static std::shared_ptr<LoadMoreCell> make();
    static std::shared_ptr<LoadMoreCell> addToTableView(const std::shared_ptr<ui::TableView>& table,
                                                        std::weak_ptr<CellOrientationHelper> orienter);
    bool Active() const { return active_; }
    void setActive(bool active);
    void prepareForReuse() override;
    void layoutSubviews() override;
    std::string displayText() const override;

    const std::shared_ptr<ui::Label>& TextLabel() const { return label_; }
    const std::shared_ptr<ui::ActivityIndicator>& Spinner() const { return spinner_; }
    std::weak_ptr<CellOrientationHelper> OrientationHelper;

private:
    bool active_ = false;
    std::shared_ptr<ui::Label> label_;
    std::shared_ptr<ui::ActivityIndicator> spinner_;
};

class TableViewUtil {
public:
    // Installs pull-to-refresh on the screen: `action` runs on a pull; with a title the
    // control reads "Last updated on <title>"; a grey backdrop shows above the first row.
    static std::shared_ptr<ui::RefreshControl> SetupRefreshControlForTableView(
        ui::TableViewController& forTableView, std::function<void()> withSelector,
        const std::optional<std::string>& withTitle);
};

class NavigationBarUtil {
public:
    // A spinning white indicator 10 points from the right end; replaces the right items.
    static void addSpinnerToNavigationItem(ui::NavigationItem& item);
    // Removes every right-hand item (the spinner and any other).
    static void removeSpinnerFromNavigationItem(ui::NavigationItem& item);
    static bool hasSpinner(const ui::NavigationItem& item);
    static void setStatusBarHidden(bool hidden, ui::ViewController& forViewController);
    // The mail composer's bars in the system blue.
    static void setMailApperance();
    static std::optional<ui::Color> mailComposerTint();
    static void setDarkStyle() {}
    static void setNormalAppearance() {}
};

class KNoItemsView : public ui::View {
public:
    KNoItemsView() = default;
    static std::shared_ptr<KNoItemsView> make(ui::Rect frame, const std::string& andText);
    const std::shared_ptr<ui::Label>& ItemTitleLabel() const { return title_; }
    const std::shared_ptr<ui::ImageView>& ImageView() const { return image_; }

private:
    std::shared_ptr<ui::Label> title_;
    std::shared_ptr<ui::ImageView> image_;
};

}  // namespace kavlo
