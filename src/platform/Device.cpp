#include "platform/Device.h"

#include <mutex>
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
}  // namespace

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
