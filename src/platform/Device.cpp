#include "platform/Device.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace platform {

namespace {
struct DeviceState {
    std::mutex mu;
    std::string model = "iPhone";
    std::string systemVersion = "8.1";
    Idiom idiom = Idiom::Phone;
    double scale = 2.0;
    std::optional<std::pair<BatteryState, float>> battery;  // set by a test or the front end
};
DeviceState& state() {
    static auto* s = new DeviceState();
    return *s;
}
std::vector<long> parts(const std::string& v) {
    std::vector<long> out;
    std::stringstream ss(v);
    std::string item;
    while (std::getline(ss, item, '.')) out.push_back(std::atol(item.c_str()));
    return out;
}
std::string firstLine(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

// The first supply of type "Battery" under /sys/class/power_supply.
std::pair<BatteryState, float> machineBattery() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/power_supply", ec)) {
        if (firstLine(e.path() / "type") != "Battery") continue;
        std::string status = firstLine(e.path() / "status");
        std::string capacity = firstLine(e.path() / "capacity");
        float level = capacity.empty() ? -1.0f : static_cast<float>(std::atoi(capacity.c_str())) / 100.0f;
        BatteryState s = BatteryState::Unknown;
        if (status == "Discharging")
            s = BatteryState::Unplugged;
        else if (status == "Charging")
            s = BatteryState::Charging;
        else if (status == "Full" || status == "Not charging")
            s = BatteryState::Full;
        return {s, level};
    }
    return {BatteryState::Unknown, -1.0f};
}
}  // namespace

BatteryState Device::batteryState() {
    {
        std::lock_guard lk(state().mu);
        if (state().battery) return state().battery->first;
    }
    return machineBattery().first;
}
float Device::batteryLevel() {
    {
        std::lock_guard lk(state().mu);
        if (state().battery) return state().battery->second;
    }
    return machineBattery().second;
}
void Device::setBattery(BatteryState s, float level) {
    std::lock_guard lk(state().mu);
    state().battery = std::make_pair(s, level);
}
void Device::clearBattery() {
    std::lock_guard lk(state().mu);
    state().battery.reset();
}

std::string Device::model() {
    std::lock_guard lk(state().mu);
    return state().model;
}
std::string Device::systemVersion() {
    std::lock_guard lk(state().mu);
    return state().systemVersion;
}
Idiom Device::idiom() {
    std::lock_guard lk(state().mu);
    return state().idiom;
}
double Device::screenScale() {
    std::lock_guard lk(state().mu);
    return state().scale;
}
void Device::setModel(const std::string& m) {
    std::lock_guard lk(state().mu);
    state().model = m;
}
void Device::setSystemVersion(const std::string& v) {
    std::lock_guard lk(state().mu);
    state().systemVersion = v;
}
void Device::setIdiom(Idiom i) {
    std::lock_guard lk(state().mu);
    state().idiom = i;
}
void Device::setScreenScale(double s) {
    std::lock_guard lk(state().mu);
    state().scale = s;
}

int Device::compareVersions(const std::string& a, const std::string& b) {
    auto pa = parts(a), pb = parts(b);
    for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace platform
