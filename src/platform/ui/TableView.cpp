/*
 * Shows a table by keeping cells just for the rows in the visible band and reusing them through
 * pools keyed by identifier. reloadData() caches the row counts; positions are summed anew from
 * the heights at each query. Layout turns the scroll offset into a list of wanted rows, recycles
 * cells that left and asks the data source for those missing. Inserts, deletes and reloads gather
 * in pending_ until the outermost endUpdates(), which checks them against the data source's new
 * counts and then moves cells and selection. The table controller and the drawer cell build on
 * this.
 */
#include "platform/ui/TableView.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/Log.h"
#include "platform/ui/MainThread.h"
#include "platform/ui/Window.h"

namespace ui {

// --- cells

TableViewCell::TableViewCell(CellStyle style, std::string reuseIdentifier)
    : reuseIdentifier_(std::move(reuseIdentifier)), style_(style) {
    contentView_ = std::make_shared<View>();
    contentView_->autoresizingMask = Autoresizing::FlexibleWidth | Autoresizing::FlexibleHeight;
    textLabel_ = std::make_shared<Label>();
    imageView_ = std::make_shared<ImageView>();
    // The default style leaves the detail label null, so code that uses it has to test for that.
    if (style != CellStyle::Default) detailTextLabel_ = std::make_shared<Label>();
}

namespace {

void collectTexts(const View& v, const TableViewCell& cell, std::vector<std::string>& out) {
    // A hidden view cuts off its whole subtree, not just its own text.
    if (!v.isVisible()) return;
    // displayText() has already taken these two labels; once laid out they normally sit in the
    // content view and would otherwise appear twice.
    if (&v == cell.textLabel().get() || (cell.detailTextLabel() && &v == cell.detailTextLabel().get())) return;
    if (auto l = dynamic_cast<const Label*>(&v)) {
        if (!l->text().empty()) out.push_back(l->text());
    } else if (dynamic_cast<const Control*>(&v)) {
        return;  // controls are drawn with their own labels
    }
    for (auto& s : v.subviews()) collectTexts(*s, cell, out);
}

}  // namespace

// Joins the main text, the detail and then other labels in subview order, skipping empty ones:
// "Name", "" and "12" give "Name  12".
std::string TableViewCell::displayText() const {
    std::vector<std::string> parts;
    if (!textLabel_->text().empty()) parts.push_back(textLabel_->text());
    if (detailTextLabel_ && !detailTextLabel_->text().empty()) parts.push_back(detailTextLabel_->text());
    collectTexts(*contentView_, *this, parts);
    std::string out;
    for (auto& p : parts) {
        if (!out.empty()) out += "  ";
        out += p;
    }
    return out;
}

// --- refresh control

void RefreshControl::beginRefreshing() {
    checkMain("RefreshControl::beginRefreshing");
    refreshing_ = true;
}

void RefreshControl::endRefreshing() {
    checkMain("RefreshControl::endRefreshing");
    refreshing_ = false;
}

bool RefreshControl::pull() {
    checkMain("RefreshControl::pull");
    if (refreshing_ || !enabled) return false;
    // Set before the actions are sent, so a handler that ends the refresh straight away is not
    // overruled afterwards. A pull during a refresh sends nothing.
    refreshing_ = true;
    sendActions(ControlEvent::ValueChanged);
    return true;
}

// --- table

TableView::TableView(Rect frame, Style style) : ScrollView(frame), style_(style) {}

void TableView::setTableHeaderView(ViewPtr v) {
    checkMain("TableView::setTableHeaderView");
    if (header_) header_->removeFromSuperview();
    header_ = std::move(v);
    if (header_) {
        // The header takes the table's width but keeps its own height, which is where the first
        // section starts.
        header_->setFrame(Rect(0, 0, frame().width, header_->frame().height));
        addSubview(header_);
    }
    setNeedsLayout();
}

void TableView::setTableFooterView(ViewPtr v) {
    checkMain("TableView::setTableFooterView");
    if (footer_) footer_->removeFromSuperview();
    footer_ = std::move(v);
    // No frame yet: the footer's place depends on the height of all rows, so layoutSubviews() sets
    // it.
    if (footer_) addSubview(footer_);
    setNeedsLayout();
}

void TableView::registerCell(const std::string& identifier, CellFactory f) {
    factories_[identifier] = std::move(f);
}

// Prefers a pooled cell, then the registered factory. Null means neither exists for the
// identifier, and the caller has to make the cell itself.
TableViewCellPtr TableView::dequeueReusableCell(const std::string& identifier) {
    checkMain("TableView::dequeueReusableCell");
    auto& pool = pool_[identifier];
    if (!pool.empty()) {
        auto c = pool.back();
        pool.pop_back();
        // The flags are cleared first, so an override of prepareForReuse() sees a neutral cell and
        // may still change it.
        c->selected = false;
        c->highlighted = false;
        c->prepareForReuse();
        return c;
    }
    auto f = factories_.find(identifier);
    if (f != factories_.end() && f->second) return f->second(identifier);
    return nullptr;
}

void TableView::queryCounts(std::vector<int>& out) {
    out.clear();
    auto ds = dataSource.lock();
    if (!ds) return;
    int sections = std::max(0, ds->numberOfSections(*this));
    // Negative answers become 0, so the loops and index checks elsewhere can rely on counts of at
    // least 0. Without a data source the table has no sections.
    for (int s = 0; s < sections; ++s) out.push_back(std::max(0, ds->numberOfRows(*this, s)));
}

int TableView::numberOfRows(int section) const {
    return section >= 0 && section < int(counts_.size()) ? counts_[section] : 0;
}

bool TableView::validRow(IndexPath p) const {
    return p.section >= 0 && p.section < int(counts_.size()) && p.row >= 0 && p.row < counts_[p.section];
}

void TableView::recycle(const TableViewCellPtr& c) {
    c->removeFromSuperview();
    c->selected = false;
    // A cell without an identifier is not pooled; it lives on only if something else holds it.
    if (!c->reuseIdentifier().empty()) {
        auto& pool = pool_[c->reuseIdentifier()];
        // A cell pooled twice could be handed out for two rows at once.
        if (std::find(pool.begin(), pool.end(), c) == pool.end()) pool.push_back(c);
    }
}

void TableView::reloadData() {
    checkMain("TableView::reloadData");
    for (auto& [p, c] : visible_) recycle(c);
    visible_.clear();
    selected_.reset();
    // Queued updates are dropped because the fresh counts already reflect the data source.
    // updateDepth_ stays as it is, so open beginUpdates() calls still find their endUpdates().
    pending_.clear();
    queryCounts(counts_);
    loaded_ = true;
    setNeedsLayout();
}

double TableView::heightOf(IndexPath p) {
    if (auto d = delegate.lock()) {
        double h = d->heightForRow(*this, p);
        // A negative height means the delegate leaves the choice to rowHeight. Zero is a real
        // height: such a row takes no space and gets no cell.
        if (h >= 0) return h;
    }
    return rowHeight;
}

// An explicit height from the delegate wins, then the default height if the delegate has a header
// view or the data source a title; with neither, the header takes no space.
double TableView::headerHeight(int s) {
    if (auto d = delegate.lock()) {
        double h = d->heightForHeader(*this, s);
        if (h >= 0) return h;
        if (d->viewForHeader(*this, s)) return sectionHeaderHeight;
    }
    auto ds = dataSource.lock();
    return ds && ds->titleForHeader(*this, s) ? sectionHeaderHeight : 0;
}

// Follows the same order of choices as headerHeight(), for the footer.
double TableView::footerHeight(int s) {
    if (auto d = delegate.lock()) {
        double h = d->heightForFooter(*this, s);
        if (h >= 0) return h;
        if (d->viewForFooter(*this, s)) return sectionFooterHeight;
    }
    auto ds = dataSource.lock();
    return ds && ds->titleForFooter(*this, s) ? sectionFooterHeight : 0;
}

Rect TableView::rectForHeader(int section) {
    if (!loaded_) reloadData();
    double y = header_ ? header_->frame().height : 0;
    for (int s = 0; s < int(counts_.size()); ++s) {
        double hh = headerHeight(s);
        if (s == section) return Rect(0, y, frame().width, hh);
        y += hh;
        for (int r = 0; r < counts_[s]; ++r) y += heightOf({s, r});
        y += footerHeight(s);
    }
    // A section that does not exist yields an empty rectangle.
    return {};
}

Rect TableView::rectForRow(IndexPath p) {
    if (!loaded_) reloadData();
    if (!validRow(p)) return {};
    double y = header_ ? header_->frame().height : 0;
    for (int s = 0; s <= p.section; ++s) {
        y += headerHeight(s);
        // Sections above count in full, the row's own section only up to the row. With headers of
        // 20, rows of 44, no footers and 3 rows in section 0, row 2 of section 1 starts at 20 +
        // 132 + 20 + 88 = 260.
        int rows = s == p.section ? p.row : counts_[s];
        for (int r = 0; r < rows; ++r) y += heightOf({s, r});
        if (s < p.section) y += footerHeight(s);
    }
    return Rect(0, y, frame().width, heightOf(p));
}

double TableView::contentHeight() {
    if (!loaded_) reloadData();
    double y = header_ ? header_->frame().height : 0;
    for (int s = 0; s < int(counts_.size()); ++s) {
        y += headerHeight(s);
        for (int r = 0; r < counts_[s]; ++r) y += heightOf({s, r});
        y += footerHeight(s);
    }
    if (footer_) y += footer_->frame().height;
    return y;
}

// The point is in content coordinates and its x is ignored. Section headers, footers and the space
// past the last row give no path.
std::optional<IndexPath> TableView::indexPathForRowAtPoint(Point pt) {
    if (!loaded_) reloadData();
    double y = header_ ? header_->frame().height : 0;
    for (int s = 0; s < int(counts_.size()); ++s) {
        y += headerHeight(s);
        for (int r = 0; r < counts_[s]; ++r) {
            double h = heightOf({s, r});
            // The lower edge is excluded, so a point on the border of two rows belongs to the
            // lower one, and a row of height 0 never matches.
            if (pt.y >= y && pt.y < y + h) return IndexPath{s, r};
            y += h;
        }
        y += footerHeight(s);
    }
    return std::nullopt;
}

void TableView::layoutVisibleRows() {
    if (!loaded_) reloadData();
    auto ds = dataSource.lock();
    auto del = delegate.lock();
    // The visible band in content coordinates. At offset 100 with height 200 and plain 44-point
    // rows, rows 2 (88 to 132) to 6 (264 to 308) are wanted; partly visible rows count.
    double top = contentOffset().y, bottom = top + frame().height;
    double y = header_ ? header_->frame().height : 0;
    std::map<IndexPath, TableViewCellPtr> keep;
    std::vector<std::pair<IndexPath, Rect>> wanted;
    for (int s = 0; s < int(counts_.size()) && y < bottom; ++s) {
        y += headerHeight(s);
        for (int r = 0; r < counts_[s]; ++r) {
            double h = heightOf({s, r});
            if (y + h > top && y < bottom && h > 0) wanted.push_back({{s, r}, Rect(0, y, frame().width, h)});
            y += h;
            // Ends the row loop early; the section loop then stops on its own test of y.
            if (y >= bottom) break;
        }
        y += footerHeight(s);
    }
    // Rows that left the screen give their cells back first, so new rows can reuse them.
    for (auto& [p, c] : visible_) {
        const auto& row = p;  // named apart: not every compiler captures a structured binding
        bool still = std::any_of(wanted.begin(), wanted.end(), [&](auto& w) { return w.first == row; });
        if (still)
            keep[p] = c;
        else
            recycle(c);
    }
    visible_ = std::move(keep);
    for (auto& [p, rect] : wanted) {
        auto it = visible_.find(p);
        TableViewCellPtr c;
        if (it != visible_.end()) {
            c = it->second;
        } else {
            // The counts can outlive the weakly held data source; with it gone, no new cells can
            // be made.
            if (!ds) break;
            c = ds->cellForRow(*this, p);
            if (!c) {
                reportFault(fmt::format("UITableView dataSource must return a cell from cellForRow ({}, {})", p.section,
                                        p.row));
                // The row stays blank and is asked for again at the next layout.
                continue;
            }
            // The table remembers the selection by path, not by cell, so a selected row that
            // scrolls back in has its mark restored here.
            c->selected = selected_ && *selected_ == p;
            // Entered before the display hooks run, so indexPathForCell() already finds the cell
            // from inside them.
            visible_[p] = c;
            if (c->contentView_->superview().get() != c.get()) c->addSubview(c->contentView_);
            auto cv = c->contentView_;
            // Only parts without a superview are placed, so a cell that put its labels somewhere
            // else keeps its arrangement.
            for (auto& sub :
                 {std::static_pointer_cast<View>(c->imageView_), std::static_pointer_cast<View>(c->textLabel_),
                  std::static_pointer_cast<View>(c->detailTextLabel_)})
                if (sub && !sub->superview()) cv->addSubview(sub);
            addSubview(c);
            c->cellWillDisplay();
            if (del) del->willDisplayCell(*this, *c, p);
        }
        c->setFrame(rect);
        // The x is kept because a drawer cell may have slid its content aside; resetting it would
        // shut the drawer at each layout.
        c->contentView_->setFrame(Rect(c->contentView_->frame().x, 0, rect.width, rect.height));
    }
}

void TableView::layoutSubviews() {
    layoutVisibleRows();
    // contentHeight() includes the footer, so taking its height off again gives the end of the
    // last section.
    if (footer_)
        footer_->setFrame(Rect(0, contentHeight() - footer_->frame().height, frame().width, footer_->frame().height));
}

TableViewCellPtr TableView::cellForRow(IndexPath p) {
    checkMain("TableView::cellForRow");
    // Laying out first makes the answer fit the current offset and counts. A row outside the
    // visible band gives null.
    layoutVisibleRows();
    auto it = visible_.find(p);
    return it == visible_.end() ? nullptr : it->second;
}

std::vector<TableViewCellPtr> TableView::visibleCells() {
    checkMain("TableView::visibleCells");
    layoutVisibleRows();
    std::vector<TableViewCellPtr> out;
    for (auto& [p, c] : visible_) out.push_back(c);
    return out;
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows() {
    checkMain("TableView::indexPathsForVisibleRows");
    layoutVisibleRows();
    std::vector<IndexPath> out;
    // Both this list and visibleCells() follow the map's order, so their entries correspond as
    // long as the table does not change in between.
    for (auto& [p, c] : visible_) out.push_back(p);
    return out;
}

// Searches the cells as last laid out, without a new layout; a recycled cell has no path.
std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell& c) const {
    for (auto& [p, cell] : visible_)
        if (cell.get() == &c) return p;
    return std::nullopt;
}

void TableView::beginUpdates() {
    checkMain("TableView::beginUpdates");
    // Caches the counts that applyUpdates() takes as the state before the batch, so the data
    // source should change only after this call.
    if (!loaded_) reloadData();
    ++updateDepth_;
}

void TableView::endUpdates() {
    checkMain("TableView::endUpdates");
    if (updateDepth_ == 0) return;
    // Nested batches merge into one: only the outermost end applies the queue. An end without a
    // beginning is ignored above.
    if (--updateDepth_ == 0) applyUpdates();
}

namespace {
// Taking the queue as auto lets this free function fill it without naming its element type.
// decltype does not evaluate front(), so an empty queue is fine.
void addPaths(std::vector<IndexPath> const& rows, int kind, auto& pending) {
    for (auto& p : rows) pending.push_back({static_cast<decltype(pending.front().kind)>(kind), p});
}
}  // namespace

void TableView::insertRows(const std::vector<IndexPath>& rows, RowAnimation) {
    checkMain("TableView::insertRows");
    if (!loaded_) reloadData();
    // Insert paths are positions after the whole batch, while delete and reload paths are
    // positions before it.
    addPaths(rows, Update::InsertRow, pending_);
    if (updateDepth_ == 0) applyUpdates();
}

void TableView::deleteRows(const std::vector<IndexPath>& rows, RowAnimation) {
    checkMain("TableView::deleteRows");
    if (!loaded_) reloadData();
    addPaths(rows, Update::DeleteRow, pending_);
    if (updateDepth_ == 0) applyUpdates();
}

void TableView::reloadRows(const std::vector<IndexPath>& rows, RowAnimation) {
    checkMain("TableView::reloadRows");
    if (!loaded_) reloadData();
    addPaths(rows, Update::ReloadRow, pending_);
    if (updateDepth_ == 0) applyUpdates();
}

void TableView::insertSections(const std::vector<int>& sections, RowAnimation) {
    checkMain("TableView::insertSections");
    if (!loaded_) reloadData();
    // Only the section of the path is read for section updates; the row 0 is filler.
    for (int s : sections) pending_.push_back({Update::InsertSection, {s, 0}});
    if (updateDepth_ == 0) applyUpdates();
}

void TableView::deleteSections(const std::vector<int>& sections, RowAnimation) {
    checkMain("TableView::deleteSections");
    if (!loaded_) reloadData();
    for (int s : sections) pending_.push_back({Update::DeleteSection, {s, 0}});
    if (updateDepth_ == 0) applyUpdates();
}

void TableView::reloadSections(const std::vector<int>& sections, RowAnimation) {
    checkMain("TableView::reloadSections");
    if (!loaded_) reloadData();
    for (int s : sections) pending_.push_back({Update::ReloadSection, {s, 0}});
    if (updateDepth_ == 0) applyUpdates();
}

// Checks the data source's new counts against the old counts and the updates, as the
// platform does, then moves the visible cells and the selection to their new rows.
void TableView::applyUpdates() {
    // The queue is emptied before anything else, so updates made by the callbacks below do not mix
    // with this batch.
    auto updates = std::move(pending_);
    pending_.clear();
    if (updates.empty()) return;
    std::vector<int> now;
    queryCounts(now);
    const auto& old = counts_;
    // Sets fold duplicates, so a row named twice counts once. Their ascending order also matters
    // to the row mapping below.
    std::set<int> delSections, insSections, reloadSections;
    std::map<int, std::set<int>> delRows, insRows, reloadRows;  // deletes and reloads by old index
    for (auto& u : updates) {
        switch (u.kind) {
            case Update::DeleteSection:
                delSections.insert(u.path.section);
                break;
            case Update::InsertSection:
                insSections.insert(u.path.section);
                break;
            case Update::ReloadSection:
                reloadSections.insert(u.path.section);
                break;
            case Update::DeleteRow:
                delRows[u.path.section].insert(u.path.row);
                break;
            case Update::InsertRow:
                insRows[u.path.section].insert(u.path.row);
                break;
            case Update::ReloadRow:
                reloadRows[u.path.section].insert(u.path.row);
                break;
        }
    }
    // A rejected batch ends in a full reload, which brings the table back in line with the data
    // source at the cost of the selection.
    auto fail = [this](const std::string& why) {
        reportFault("Invalid update: " + why);
        reloadData();
    };
    for (int s : delSections)
        if (s < 0 || s >= int(old.size()))
            return fail(fmt::format("attempt to delete section {}, but there are only {} sections before the update", s,
                                    old.size()));
    for (auto& [s, rows] : delRows)
        for (int r : rows)
            if (s < 0 || s >= int(old.size()) || r < 0 || r >= old[s])
                return fail(fmt::format(
                    "attempt to delete row {} from section {} which only contains {} rows before the update", r, s,
                    s >= 0 && s < int(old.size()) ? old[s] : 0));
    for (auto& [s, rows] : reloadRows)
        for (int r : rows)
            if (s < 0 || s >= int(old.size()) || r < 0 || r >= old[s])
                return fail(fmt::format(
                    "attempt to reload row {} from section {} which only contains {} rows before the update", r, s,
                    s >= 0 && s < int(old.size()) ? old[s] : 0));
    // For example, 3 old sections with 2 inserted and 1 deleted must now be 4. Passing this check
    // also means there is a new place for each survivor.
    int expectSections = int(old.size()) + int(insSections.size()) - int(delSections.size());
    if (expectSections != int(now.size()))
        return fail(fmt::format(
            "invalid number of sections. The number of sections contained in the table view after the update ({}) "
            "must be equal to the number of sections contained in the table view before the update ({}), plus or "
            "minus the number of sections inserted or deleted ({} inserted, {} deleted).",
            now.size(), old.size(), insSections.size(), delSections.size()));
    // Old sections that survive, in order, meet the new sections that were not inserted.
    std::vector<int> survivors;
    for (int s = 0; s < int(old.size()); ++s)
        if (!delSections.count(s)) survivors.push_back(s);
    std::map<int, int> sectionMap;  // old -> new
    std::size_t k = 0;
    // With 3 old sections, section 1 deleted and a new one inserted at 0, the survivors 0 and 2
    // skip the new section 0 and map to 1 and 2.
    for (int s = 0; s < int(now.size()) && k < survivors.size(); ++s) {
        if (insSections.count(s)) continue;
        sectionMap[survivors[k++]] = s;
    }
    for (auto& [o, s] : sectionMap) {
        // Inserts are looked up by the new section number, deletes by the old one, though both
        // concern the same section.
        int inserted = insRows.count(s) ? int(insRows[s].size()) : 0;
        int deleted = delRows.count(o) ? int(delRows[o].size()) : 0;
        // A reloaded section is fetched again as a whole, so its count may change freely.
        if (reloadSections.count(o)) continue;
        if (now[s] != old[o] + inserted - deleted)
            return fail(fmt::format(
                "invalid number of rows in section {}. The number of rows contained in an existing section after the "
                "update ({}) must be equal to the number of rows contained in that section before the update ({}), "
                "plus or minus the number of rows inserted or deleted from that section ({} inserted, {} deleted).",
                s, now[s], old[o], inserted, deleted));
    }
    // Inserted rows are checked against the new counts, because their paths describe the table
    // after the update.
    for (auto& [s, rows] : insRows)
        for (int r : rows)
            if (s < 0 || s >= int(now.size()) || r < 0 || r >= now[s])
                return fail(
                    fmt::format("attempt to insert row {} into section {}, but there are only {} rows in section {} "
                                "after the update",
                                r, s, s >= 0 && s < int(now.size()) ? now[s] : 0, s));

    // The counts add up: move cells and the selection.
    auto mapPath = [&](IndexPath p) -> std::optional<IndexPath> {
        // No path means the row does not carry over: deleted rows are gone, and reloaded ones give
        // up their cell so that layout asks for a new one.
        auto sm = sectionMap.find(p.section);
        if (sm == sectionMap.end() || reloadSections.count(p.section)) return std::nullopt;
        if (delRows.count(p.section) && delRows[p.section].count(p.row)) return std::nullopt;
        if (reloadRows.count(p.section) && reloadRows[p.section].count(p.row)) return std::nullopt;
        int row = p.row;
        // Each deleted row above moves this one up; the comparison uses the old index, as the
        // deletes do.
        if (delRows.count(p.section))
            for (int d : delRows[p.section])
                if (d < p.row) --row;
        // Inserts are taken in ascending order against the running index. Old row 3 with row 1
        // deleted and inserts at 0 and 3 goes to 2, then 3, then 4.
        if (insRows.count(sm->second))
            for (int i : insRows[sm->second])
                if (i <= row) ++row;
        return IndexPath{sm->second, row};
    };
    std::map<IndexPath, TableViewCellPtr> moved;
    for (auto& [p, c] : visible_) {
        auto np = mapPath(p);
        if (np)
            moved[*np] = c;
        else
            recycle(c);
    }
    visible_ = std::move(moved);
    // The selection follows its row, and is lost if that row was deleted or reloaded.
    if (selected_) selected_ = mapPath(*selected_);
    // The name old refers to counts_, so it no longer means the earlier counts after this line.
    counts_ = std::move(now);
    setNeedsLayout();
}

void TableView::setContentOffset(Point p, bool animated) {
    ScrollView::setContentOffset(p, animated);
    setNeedsLayout();
    // Runs for scrolls from code as well as from a finger, with the new offset in place but the
    // rows possibly not laid out yet.
    if (auto d = delegate.lock()) d->didScroll(*this);
}

void TableView::scrollToRow(IndexPath p, ScrollPosition pos, bool animated) {
    checkMain("TableView::scrollToRow");
    if (!loaded_) reloadData();
    if (!validRow(p)) {
        reportFault(fmt::format("attempt to scroll to invalid index path: section {} row {}", p.section, p.row));
        return;
    }
    Rect r = rectForRow(p);
    double h = frame().height;
    double y = contentOffset().y;
    switch (pos) {
        case ScrollPosition::Top:
            y = r.y;
            break;
        case ScrollPosition::Middle:
            y = r.midY() - h / 2;
            break;
        case ScrollPosition::Bottom:
            y = r.maxY() - h;
            break;
        case ScrollPosition::None:
            // Scrolls as little as possible: a row above the band goes to its top, one below to
            // its bottom, and a visible one stays put.
            if (r.y < y)
                y = r.y;
            else if (r.maxY() > y + h)
                y = r.maxY() - h;
            break;
    }
    // Content of 1000 in a view of 400 allows offsets up to 600, so a row at 900 asked for at the
    // top stops at 600. Content shorter than the view stays at 0.
    double maxY = std::max(0.0, contentHeight() - h);
    setContentOffset(Point{contentOffset().x, std::clamp(y, 0.0, maxY)}, animated);
}

// Selects without telling the delegate of the selection; only tapRow() does that. No path, or an
// invalid one, just clears the old selection.
void TableView::selectRow(std::optional<IndexPath> p, bool animated, ScrollPosition pos) {
    checkMain("TableView::selectRow");
    if (!loaded_) reloadData();
    if (selected_)
        if (auto it = visible_.find(*selected_); it != visible_.end()) it->second->selected = false;
    selected_.reset();
    if (!p || !validRow(*p)) return;
    // Stored before scrolling, so a cell created by a later layout gets its mark there; the last
    // line marks a cell that is already visible.
    selected_ = p;
    if (pos != ScrollPosition::None) scrollToRow(*p, pos, animated);
    if (auto it = visible_.find(*p); it != visible_.end()) it->second->selected = true;
}

void TableView::deselectRow(IndexPath p, bool) {
    checkMain("TableView::deselectRow");
    // The cell's mark is cleared even if the table's selection is another row, which then stays
    // selected.
    if (auto it = visible_.find(p); it != visible_.end()) it->second->selected = false;
    if (selected_ && *selected_ == p) selected_.reset();
}

bool TableView::tapRow(IndexPath p) {
    checkMain("TableView::tapRow");
    if (!loaded_) reloadData();
    if (!validRow(p) || !allowsSelection || !userInteractionEnabled) return false;
    // Keeps the table alive while delegate calls run, since one of them might take it off the
    // screen.
    auto self = std::static_pointer_cast<TableView>(shared_from_this());
    auto d = delegate.lock();
    std::optional<IndexPath> target = p;
    // The delegate may let the tap through, send it to another row or refuse it with no path.
    if (d) target = d->willSelectRow(*this, p);
    if (!target || !validRow(*target)) return false;
    auto old = selected_;
    selectRow(*target, false, ScrollPosition::None);
    // The deselection is reported before the new selection. Tapping the selected row again reports
    // only the selection.
    if (d && old && *old != *target) d->didDeselectRow(*this, *old);
    if (d) d->didSelectRow(*this, *target);
    return true;
}

// --- table screens

void TableViewController::loadView() {
    auto t = std::make_shared<TableView>(Screen::bounds(), style_);
    t->autoresizingMask = Autoresizing::FlexibleWidth | Autoresizing::FlexibleHeight;
    // Going through the setter connects the new table to this controller as data source and
    // delegate.
    setTableView(t);
}

std::shared_ptr<TableView> TableViewController::tableView() {
    return std::dynamic_pointer_cast<TableView>(view());
}

void TableViewController::setTableView(std::shared_ptr<TableView> t) {
    if (!t) return;
    auto self = std::static_pointer_cast<TableViewController>(shared_from_this());
    t->dataSource = std::static_pointer_cast<TableViewDataSource>(self);
    t->delegate = std::static_pointer_cast<TableViewDelegate>(self);
    // The loaded test is needed because loadView() calls this method before there is an old view
    // to ask for. A refresh control passes to the new table unless that one brings its own.
    if (auto old = std::dynamic_pointer_cast<TableView>(isViewLoaded() ? view() : nullptr))
        if (!t->refreshControl) t->refreshControl = old->refreshControl;
    setView(t);
}

std::shared_ptr<RefreshControl> TableViewController::refreshControl() const {
    // The cast away from const is there because view() is not a const method. A view that is not a
    // table gives null.
    auto t = std::dynamic_pointer_cast<TableView>(const_cast<TableViewController*>(this)->view());
    return t ? t->refreshControl : nullptr;
}

void TableViewController::setRefreshControl(std::shared_ptr<RefreshControl> r) {
    if (auto t = tableView()) t->refreshControl = std::move(r);
}

// --- drawer cell

DrawerCell::DrawerCell(CellStyle style, std::string reuseIdentifier)
    : TableViewCell(style, std::move(reuseIdentifier)) {
    drawer_ = std::make_shared<View>();
    drawer_->autoresizingMask = Autoresizing::FlexibleWidth | Autoresizing::FlexibleHeight;
    pan_ = GestureRecognizer::pan([this](GestureRecognizer& g) { handlePan(g); });
    // Read at the start of each gesture, so panAllowed can be changed at any time.
    pan_->shouldBegin = [this](GestureRecognizer&) { return panAllowed; };
}

void DrawerCell::handlePan(GestureRecognizer& g) {
    // Only the finished drag counts; the content does not follow the finger.
    if (g.state() != GestureState::Ended) return;
    double dx = g.translation().x;
    bool rightAllowed = directionMask & static_cast<unsigned>(SwipeDirection::Right);
    bool leftAllowed = directionMask & static_cast<unsigned>(SwipeDirection::Left);
    // A drag to the right opens the drawer if the mask allows it, and otherwise closes it. A drag
    // to the left closes an open drawer whatever the mask says, and opens a closed one only if
    // left is allowed.
    if (dx > 0)
        setRevealed(rightAllowed ? true : false, true);
    else if (dx < 0)
        setRevealed(leftAllowed && !revealed_, true);
}

// Can be called repeatedly: views and recognizer are added only where missing. It runs at display
// and at each reveal, so opening a cell before its first display works too.
void DrawerCell::attach() {
    // The drawer lies under the content view, which slides aside.
    if (drawer_->superview().get() != this) insertSubview(drawer_, 0);
    if (pan_->view().get() != this) addGestureRecognizer(pan_);
    drawer_->setFrame(bounds());
}

void DrawerCell::cellWillDisplay() {
    attach();
}

void DrawerCell::setRevealed(bool r, bool animated) {
    checkMain("DrawerCell::setRevealed");
    attach();
    auto cv = contentView();
    // In a cell 320 wide with a visible width of 60, the content moves to x = 260, leaving a strip
    // of 60 in sight and the drawer uncovered to its left.
    double x = r ? frame().width - revealedVisibleWidth : 0;
    bool changed = r != revealed_;
    revealed_ = r;
    View::animate(animated ? 0.2 : 0, [&] { cv->setFrame(Rect(x, 0, frame().width, frame().height)); });
    // The frame is set at each call, but the callback runs only on a real change and sees the new
    // state.
    if (changed && onRevealChanged) onRevealChanged(*this, r);
}

void DrawerCell::prepareForReuse() {
    // Layout keeps the content's x, so a cell pooled while open would come back slid aside on
    // another row. Closing it here also reports the change through onRevealChanged.
    if (revealed_) setRevealed(false, false);
}

}  // namespace ui
