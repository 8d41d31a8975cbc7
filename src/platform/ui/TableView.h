#pragma once
// Table views: data source and delegate, sections with headers and footers, cells
// reused by identifier, updates checked against the data source's row counts,
// selection, scrolling with visible rows, and the refresh control.
//
// The table asks its data source for cells only for rows inside its bounds (by
// the delegate's row heights, 44 points by default), when it lays out: on
// layoutIfNeeded(), visibleCells(), cellForRow() and when the renderer draws it.
// A cell that scrolls out, or whose row is reloaded, goes to the reuse pool of its
// identifier, and dequeueReusableCell() hands it out again after prepareForReuse().
//
// Updates: insertRows, deleteRows, reloadRows, insertSections and deleteSections,
// alone or between beginUpdates() and endUpdates(). When the updates end, the
// data source's counts must equal the counts before plus the inserted minus the
// deleted rows of each section; a mismatch is a fault (ui/MainThread.h), as it is
// an exception on the platform, and the table then reloads all its data so that it
// never shows rows the data source does not have.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

namespace ui {

class TableView;

enum class CellStyle { Default, Value1, Value2, Subtitle };
enum class CellAccessory { None, DisclosureIndicator, DetailDisclosureButton, Checkmark, DetailButton };
enum class CellSelectionStyle { None, Blue, Gray, Default };

class TableViewCell : public View {
public:
    explicit TableViewCell(CellStyle style = CellStyle::Default, std::string reuseIdentifier = "");
    const std::string& reuseIdentifier() const { return reuseIdentifier_; }
    CellStyle style() const { return style_; }
    std::shared_ptr<View> contentView() const { return contentView_; }
    std::shared_ptr<Label> textLabel() const { return textLabel_; }
    std::shared_ptr<Label> detailTextLabel() const { return detailTextLabel_; }
    std::shared_ptr<ImageView> imageView() const { return imageView_; }
    CellAccessory accessoryType = CellAccessory::None;
    ViewPtr accessoryView;
    CellSelectionStyle selectionStyle = CellSelectionStyle::Default;
    ViewPtr selectedBackgroundView;
    ViewPtr backgroundView;
    bool selected = false;
    bool highlighted = false;
    bool editing = false;
    // Called before the cell is handed out again by dequeueReusableCell().
    virtual void prepareForReuse() {}
    // What the renderer writes for the row; the base joins the texts of the labels in
    // the content view (controls are drawn apart, with their own labels).
    virtual std::string displayText() const;

protected:
    // Called by the table each time it puts the cell on screen for a row.
    virtual void cellWillDisplay() {}

private:
    friend class TableView;
    std::string reuseIdentifier_;
    CellStyle style_;
    std::shared_ptr<View> contentView_;
    std::shared_ptr<Label> textLabel_;
    std::shared_ptr<Label> detailTextLabel_;
    std::shared_ptr<ImageView> imageView_;
};
using TableViewCellPtr = std::shared_ptr<TableViewCell>;

class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual int numberOfSections(TableView&) { return 1; }
    virtual int numberOfRows(TableView&, int section) = 0;
    virtual TableViewCellPtr cellForRow(TableView&, IndexPath) = 0;
    virtual std::optional<std::string> titleForHeader(TableView&, int) { return std::nullopt; }
    virtual std::optional<std::string> titleForFooter(TableView&, int) { return std::nullopt; }
    virtual bool canEditRow(TableView&, IndexPath) { return false; }
};

// Every method has the platform's default answer. Heights below 0 mean "the table's
// own".
class TableViewDelegate {
public:
    virtual ~TableViewDelegate() = default;
    virtual double heightForRow(TableView&, IndexPath) { return -1; }
    virtual double heightForHeader(TableView&, int) { return -1; }
    virtual double heightForFooter(TableView&, int) { return -1; }
    virtual ViewPtr viewForHeader(TableView&, int) { return nullptr; }
    virtual ViewPtr viewForFooter(TableView&, int) { return nullptr; }
    // Answer none to refuse the selection, or another row to select that one.
    virtual std::optional<IndexPath> willSelectRow(TableView&, IndexPath p) { return p; }
    virtual void didSelectRow(TableView&, IndexPath) {}
    virtual void didDeselectRow(TableView&, IndexPath) {}
    virtual void willDisplayCell(TableView&, TableViewCell&, IndexPath) {}
    virtual void didScroll(TableView&) {}
};

enum class RowAnimation { Fade, Right, Left, Top, Bottom, None, Middle, Automatic };
enum class ScrollPosition { None, Top, Middle, Bottom };
enum class SeparatorStyle { None, SingleLine, SingleLineEtched };

class RefreshControl : public Control {
public:
    RefreshControl() = default;
    bool isRefreshing() const { return refreshing_; }
    void beginRefreshing();
    void endRefreshing();
    std::optional<AttributedString> attributedTitle;
    // The finger: a pull starts refreshing and sends "value changed".
    bool pull();

private:
    bool refreshing_ = false;
};

class TableView : public ScrollView {
public:
    enum class Style { Plain, Grouped };
    explicit TableView(Rect frame = {}, Style style = Style::Plain);
    Style style() const { return style_; }

    std::weak_ptr<TableViewDataSource> dataSource;
    std::weak_ptr<TableViewDelegate> delegate;
    double rowHeight = 44;
    double sectionHeaderHeight = 22;
    double sectionFooterHeight = 22;
    SeparatorStyle separatorStyle = SeparatorStyle::SingleLine;
    EdgeInsets separatorInset;
    bool allowsSelection = true;
    bool isEditing = false;
    // Views above the first and below the last section (in the table's subviews).
    ViewPtr tableHeaderView() const { return header_; }
    void setTableHeaderView(ViewPtr v);
    ViewPtr tableFooterView() const { return footer_; }
    void setTableFooterView(ViewPtr v);
    std::shared_ptr<RefreshControl> refreshControl;

    // Cells.
    using CellFactory = std::function<TableViewCellPtr(const std::string& identifier)>;
    // With a registered factory dequeueReusableCell never answers none.
    void registerCell(const std::string& identifier, CellFactory f);
    TableViewCellPtr dequeueReusableCell(const std::string& identifier);
    // The cell on screen at a row (none when the row is not visible or does not exist).
    TableViewCellPtr cellForRow(IndexPath p);
    std::vector<TableViewCellPtr> visibleCells();
    std::vector<IndexPath> indexPathsForVisibleRows();
    std::optional<IndexPath> indexPathForCell(const TableViewCell& c) const;

    // Data and updates.
    void reloadData();
    int numberOfSections() const { return static_cast<int>(counts_.size()); }
    int numberOfRows(int section) const;
    void beginUpdates();
    void endUpdates();
    void insertRows(const std::vector<IndexPath>& rows, RowAnimation a = RowAnimation::Automatic);
    void deleteRows(const std::vector<IndexPath>& rows, RowAnimation a = RowAnimation::Automatic);
    void reloadRows(const std::vector<IndexPath>& rows, RowAnimation a = RowAnimation::Automatic);
    void insertSections(const std::vector<int>& sections, RowAnimation a = RowAnimation::Automatic);
    void deleteSections(const std::vector<int>& sections, RowAnimation a = RowAnimation::Automatic);
    void reloadSections(const std::vector<int>& sections, RowAnimation a = RowAnimation::Automatic);

    // Geometry and scrolling.
    Rect rectForRow(IndexPath p);
    Rect rectForHeader(int section);
    std::optional<IndexPath> indexPathForRowAtPoint(Point p);
    void scrollToRow(IndexPath p, ScrollPosition pos, bool animated);
    void setContentOffset(Point p, bool animated = false) override;
    double contentHeight();

    // Selection.
    std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
    void selectRow(std::optional<IndexPath> p, bool animated, ScrollPosition pos);
    void deselectRow(IndexPath p, bool animated);
    // The finger: asks willSelectRow, selects, then didSelectRow. Answers NO when the
    // row does not exist or the delegate refused.
    bool tapRow(IndexPath p);

    void layoutSubviews() override;
    void setEditing(bool e, bool animated = false) {
        isEditing = e;
        (void)animated;
    }

private:
    struct Update {
        enum Kind { InsertRow, DeleteRow, ReloadRow, InsertSection, DeleteSection, ReloadSection } kind;
        IndexPath path;
    };
    void queryCounts(std::vector<int>& out);
    double heightOf(IndexPath p);
    double headerHeight(int s);
    double footerHeight(int s);
    void applyUpdates();
    void recycle(const TableViewCellPtr& c);
    void layoutVisibleRows();
    bool validRow(IndexPath p) const;

    Style style_;
    ViewPtr header_, footer_;
    std::map<std::string, CellFactory> factories_;
    std::map<std::string, std::vector<TableViewCellPtr>> pool_;
    std::map<IndexPath, TableViewCellPtr> visible_;
    std::vector<int> counts_;
    bool loaded_ = false;
    int updateDepth_ = 0;
    std::vector<Update> pending_;
    std::optional<IndexPath> selected_;
};

class TableViewController : public ViewController, public TableViewDataSource, public TableViewDelegate {
public:
    explicit TableViewController(TableView::Style style = TableView::Style::Plain) : style_(style) {}
    std::shared_ptr<TableView> tableView();
    // Replaces the table (a subclass of the table view, say) and becomes its data
    // source and delegate.
    void setTableView(std::shared_ptr<TableView> t);
    std::shared_ptr<RefreshControl> refreshControl() const;
    void setRefreshControl(std::shared_ptr<RefreshControl> r);
    bool clearsSelectionOnViewWillAppear = true;

    int numberOfRows(TableView&, int) override { return 0; }
    TableViewCellPtr cellForRow(TableView&, IndexPath) override { return nullptr; }

protected:
    void loadView() override;

private:
    TableView::Style style_;
};

// A row whose content view a pan to the side moves away, revealing the drawer view
// under it. While open, `revealedVisibleWidth` points of the content stay visible.
class DrawerCell : public TableViewCell {
public:
    explicit DrawerCell(CellStyle style = CellStyle::Default, std::string reuseIdentifier = "");
    std::shared_ptr<View> drawerView() const { return drawer_; }
    // Directions a pan may open the drawer towards (SwipeDirection flags; right only by
    // default).
    unsigned directionMask = static_cast<unsigned>(SwipeDirection::Right);
    bool panAllowed = true;
    double revealedVisibleWidth = 62;
    bool revealed() const { return revealed_; }
    void setRevealed(bool r, bool animated);
    GestureRecognizerPtr panRecognizer() const { return pan_; }
    // Told when the drawer opened or closed.
    std::function<void(DrawerCell&, bool revealed)> onRevealChanged;
    void prepareForReuse() override;

protected:
    void cellWillDisplay() override;

private:
    void attach();
    void handlePan(GestureRecognizer& g);
    std::shared_ptr<View> drawer_;
    GestureRecognizerPtr pan_;
    bool revealed_ = false;
};

}  // namespace ui
