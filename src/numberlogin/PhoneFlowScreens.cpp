#include "numberlogin/PhoneFlowScreens.h"

#include "numberlogin/NumberLoginStoryboard.h"
#include "numberlogin/Utilities.h"

namespace kavlo {

void notAvailableYet(const std::string& screen, const std::string& action) {
    KLog::log("Not available yet", screen, action, 0);
}

void FindNumberViewController::loadView() {
    NumberLoginStoryboard::buildFindNumberScene(*this);
}

void ValidateCodeViewController::loadView() {
    NumberLoginStoryboard::buildValidateCodeScene(*this);
}

void SignupViewController::loadView() {
    NumberLoginStoryboard::buildSignupDataScene(*this);
}

PhoneCountryCodeTableviewCell::PhoneCountryCodeTableviewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::CellStyle::Default, std::move(reuseIdentifier)) {
    auto country = std::make_shared<ui::Label>(ui::Rect(15, 0, 220, 44));
    auto code = std::make_shared<ui::Label>(ui::Rect(240, 0, 65, 44));
    contentView()->addSubview(country);
    contentView()->addSubview(code);
    countryLabel = country;
    codeLabel = code;
}

void PhoneCountryCodeViewController::viewDidLoad() {
    ui::TableViewController::viewDidLoad();
    tableView()->registerCell(kCellIdentifier, [](const std::string& identifier) {
        return std::make_shared<PhoneCountryCodeTableviewCell>(identifier);
    });
}

}  // namespace kavlo
