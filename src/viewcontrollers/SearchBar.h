#pragma once
// The search field of the browsing lists, the two views their owners use while it is
// active (KTableView, AlphaView) and the stand-alone search screen. The field keeps
// earlier searches whose query contains the typed text, records each search as a
// Search row, runs it through KFTP under a "Cancel search" overlay that a tap cancels,
// and hands the query and the result root to its owner. Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/File.h"
#include "files/Search.h"
#include "platform/ui/TableView.h"
#include "viewcontrollers/Opening.h"

namespace kavlo {

// The owner of a search field.
class SearchBarDelegate {
public:
    virtual ~SearchBarDelegate() = default;
    virtual void searchIsActive(bool active) = 0;
    virtual void searchInitiated(const std::string& query) = 0;
    // Declared for owners; the field does not send it.
    virtual void searchHasPreviousQueries(const std::vector<Search::Ptr>& queries,
                                          std::function<void(const Search::Ptr&)> withHandler) = 0;
    virtual void searchCompleted(const std::string& query, const File::Ptr& withResult) = 0;
    virtual void update() = 0;
};

class SearchBar : public ui::View, public ui::SearchBarDelegate {
public:
    using Context = std::shared_ptr<platform::store::Context>;

    static std::shared_ptr<SearchBar> make(ui::Rect frame, std::weak_ptr<ui::ViewController> withViewController,
                                           std::weak_ptr<kavlo::SearchBarDelegate> andDelegate, Context andContext);

    void performSearch(const Search::Ptr& search);
    void cancelSearch();
    void hide();
    void setCancelButtonActive();
    static bool compareArray(const std::vector<Search::Ptr>& a, const std::vector<Search::Ptr>& withArray);
    static ui::Point searchBarOffset() { return {0, 48}; }
    void layoutSubviews() override;

    // Field events.
    bool searchBarShouldBeginEditing(ui::SearchBar&) override;
    void searchBarTextDidBeginEditing(ui::SearchBar&) override;
    void searchBarTextDidEndEditing(ui::SearchBar&) override;
    void searchBarTextDidChange(ui::SearchBar&, const std::string& text) override;
    void searchBarSearchButtonClicked(ui::SearchBar&) override;
    void searchBarCancelButtonClicked(ui::SearchBar&) override;

    std::shared_ptr<ui::SearchBar> searchBar;
    std::weak_ptr<ui::ViewController> controller;
    std::weak_ptr<kavlo::SearchBarDelegate> searchDelegate;
    Context managedObjectContext;
    std::vector<Search::Ptr> searches;
    bool shouldBeginEditing = true;
    bool cancelledSearch = false;
    // The openings of the screen that hosts the field (its own when the host gives none):
    // a search is one, so its late reply shows nothing over another screen and its
    // overlay goes with it whatever ends it.
    std::shared_ptr<Openings> openings;
    std::shared_ptr<ui::TableView> TableView;
    bool isShowingResults = false;
    ui::Size parentContentSize;

private:
    std::weak_ptr<Opening> search_;  // the latest search
    void refreshSearches(const std::string& text);
    ui::ViewPtr overlayHost() const;
};

// The lists' table: while `active`, only buttons and text fields take touches.
class KTableView : public ui::TableView {
public:
    KTableView() : ui::TableView(ui::Rect(), ui::TableView::Style::Plain) {}
    bool active = false;
    // The view a touch at the point would reach, filtered while active.
    ui::ViewPtr hitTest(ui::Point point);
    // The platform's answer: the deepest visible, interactive view under the point.
    ui::ViewPtr platformHitTest(ui::Point point);
    void layoutSubviews() override;
};

// The translucent overlay over a list while its search field is active.
class AlphaView : public ui::View {
public:
    explicit AlphaView(ui::Rect frame);
};

class SearchViewController : public ui::TableViewController, public kavlo::SearchBarDelegate {
public:
    static std::shared_ptr<SearchViewController> initWithContext(std::shared_ptr<platform::store::Context> context);
    void backClicked();
    void viewWillAppear(bool animated) override;

    void searchIsActive(bool) override {}
    void searchInitiated(const std::string&) override {}
    void searchHasPreviousQueries(const std::vector<Search::Ptr>&, std::function<void(const Search::Ptr&)>) override {}
    void searchCompleted(const std::string&, const File::Ptr&) override {}
    void update() override {}

    std::shared_ptr<SearchBar> searchBar;
    std::shared_ptr<platform::store::Context> managedObjectContext;
    std::shared_ptr<ui::ViewController> searchController;
};

}  // namespace kavlo
