/*
 * Runs the country picker of the phone flow, a searchable table of country names and calling
 * codes. The list is loaded once with the view; typing in the search bar replaces the filtered
 * list and reloads the table. Rows are counted, drawn and chosen from the same shown() list, so a
 * row index means the same country in all three. A choice goes to the delegate, then the picker
 * closes.
 */
#include "numberlogin/PhoneFlowScreens.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "client/KAnalytics.h"
#include "numberlogin/Utilities.h"

namespace kavlo {

namespace {

// The locale-independent Unicode lower case of a UTF-8 text.
std::string lowered(const std::string& text) {
    std::string out;
    // The root locale turns "I" into "i" on every device; Turkish rules would give a dotless "ı",
    // and the search would miss names.
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

}  // namespace

PhoneCountryCodeTableviewCell::PhoneCountryCodeTableviewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::CellStyle::Default, std::move(reuseIdentifier)) {
    auto country = std::make_shared<ui::Label>(ui::Rect(15, 0, 220, 44));
    auto code = std::make_shared<ui::Label>(ui::Rect(240, 0, 65, 44));
    contentView()->addSubview(country);
    contentView()->addSubview(code);
    countryLabel = country;
    codeLabel = code;
}

void PhoneCountryCodeTableviewCell::setCountry(const PhoneCountryCode& country) {
    if (auto label = countryLabel.lock()) label->setText(country.name);
    if (auto label = codeLabel.lock()) label->setText("+" + country.phoneExtension);
}

void PhoneCountryCodeViewController::viewDidLoad() {
    ui::TableViewController::viewDidLoad();
    tableView()->registerCell(kCellIdentifier, [](const std::string& identifier) {
        return std::make_shared<PhoneCountryCodeTableviewCell>(identifier);
    });
    countries = PhoneCountryCodeManager::allCountries();
    searchBar = std::make_shared<ui::SearchBar>();
    searchBar->delegate = std::dynamic_pointer_cast<PhoneCountryCodeViewController>(shared_from_this());
    searchBar->placeholder = localized("Search");
    navigationItem().titleView = searchBar;
    // The screen's own navigation item holds the button, so a strong pointer in its action would
    // keep the screen alive for good.
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    navigationItem().setRightBarButtonItem(
        ui::BarButtonItem::withTitle(localized("Cancel"), ui::BarButtonItem::Style::Plain, [weak] {
            if (auto screen = std::dynamic_pointer_cast<PhoneCountryCodeViewController>(weak.lock())) screen->cancel();
        }));
}

void PhoneCountryCodeViewController::viewDidAppear(bool animated) {
    ui::TableViewController::viewDidAppear(animated);
    KAnalytics::registerScreenWithName(ScreenName::SignupCountryCode);
}

void PhoneCountryCodeViewController::cancel() {
    if (auto navigation = navigationController()) navigation->dismissViewController(true);
}

int PhoneCountryCodeViewController::numberOfRows(ui::TableView&, int) {
    return static_cast<int>(shown().size());
}

ui::TableViewCellPtr PhoneCountryCodeViewController::cellForRow(ui::TableView& table, ui::IndexPath path) {
    auto cell = table.dequeueReusableCell(kCellIdentifier);
    auto row = std::dynamic_pointer_cast<PhoneCountryCodeTableviewCell>(cell);
    const auto& list = shown();
    if (row && path.row >= 0 && static_cast<std::size_t>(path.row) < list.size()) row->setCountry(list[path.row]);
    return cell;
}

void PhoneCountryCodeViewController::didSelectRow(ui::TableView&, ui::IndexPath path) {
    const auto& list = shown();
    if (path.row < 0 || static_cast<std::size_t>(path.row) >= list.size()) return;
    // A copy, because the delegate's handler could change the list behind the reference.
    const PhoneCountryCode chosen = list[path.row];
    if (delegate) delegate->countryCodeSelected(chosen);
    cancel();
}

void PhoneCountryCodeViewController::searchBarTextDidChange(ui::SearchBar&, const std::string& text) {
    if (text.empty()) {
        // No value means no search; a search without matches stores an empty list instead.
        searchResults.reset();
    } else {
        const std::string wanted = lowered(text);
        std::vector<PhoneCountryCode> found;
        // Matches any part of the name, so "way" finds "Norway"; calling codes are not searched.
        // Filtering starts from the full list each time, so deleting a letter brings countries
        // back and the name order is kept.
        for (const auto& country : countries)
            if (lowered(country.name).find(wanted) != std::string::npos) found.push_back(country);
        searchResults = std::move(found);
    }
    tableView()->reloadData();
}

}  // namespace kavlo
