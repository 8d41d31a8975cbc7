/*
 * Answers questions about the device from one process-wide record of settable values, and asks the
 * machine for the battery and host name when nothing was set. The record's mutex is not recursive,
 * so code that holds it must not call another accessor. A battery set by hand wins over the
 * machine's reading, which sits in a short-lived cache with its own lock. The vendor identifier is
 * loaded from the sandbox or made and stored there, then remembered with the root it belongs to.
 */
#include "platform/Device.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Notifications.h"

namespace platform {

namespace {
struct DeviceState {
    std::mutex mu;
    std::string model = "iPhone";
    std::string systemVersion = "8.1";
    Idiom idiom = Idiom::Phone;
    double scale = 2.0;
    std::optional<std::string> name;
    std::optional<std::string> vendorId;
    std::string vendorIdRoot;                               // the sandbox root the identifier was read for
    std::optional<std::pair<BatteryState, float>> battery;  // set by a test or the front end
};
// Allocated once and never freed, so a thread that still asks during process exit finds the record
// and its mutex alive.
DeviceState& state() {
    static auto* s = new DeviceState();
    return *s;
}
// Splits at the dots: "8.1" gives {8, 1}. A piece that does not start with a number counts as 0,
// which is what atol answers for it.
std::vector<long> parts(const std::string& v) {
    std::vector<long> out;
    std::stringstream ss(v);
    std::string item;
    while (std::getline(ss, item, '.')) out.push_back(std::atol(item.c_str()));
    return out;
}
// A file that cannot be read gives an empty string, which readMachineBattery() takes as no match
// or as an unknown value.
std::string firstLine(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

// The first supply of type "Battery" under /sys/class/power_supply.
std::pair<BatteryState, float> readMachineBattery() {
    std::error_code ec;
    // With an error code passed in, a folder that cannot be opened gives an empty range instead of
    // an exception, and the answer is Unknown with -1.
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/power_supply", ec)) {
        if (firstLine(e.path() / "type") != "Battery") continue;
        std::string status = firstLine(e.path() / "status");
        std::string capacity = firstLine(e.path() / "capacity");
        // Whole percents become a fraction: "57" gives 0.57.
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

// The machine's battery as read at most a second ago: callers ask before each file they
// copy, and the supply folder is not read again for every one.
std::pair<BatteryState, float> machineBattery() {
    static std::mutex mu;
    static std::optional<std::pair<BatteryState, float>> last;
    static std::chrono::steady_clock::time_point readAt;
    std::lock_guard lk(mu);
    const auto now = std::chrono::steady_clock::now();
    // Age is measured on the machine's steady clock, not on clock(), so advancing a virtual clock
    // does not cause a new read.
    if (!last || now - readAt >= std::chrono::seconds(1)) {
        last = readMachineBattery();
        readAt = now;
    }
    return *last;
}
}  // namespace

BatteryState Device::batteryState() {
    {
        // The lock is let go before machineBattery() runs, so reading files does not hold up the
        // other accessors.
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
    // Taken before locking, since both calls lock the same mutex. These are the values callers saw
    // until now, so setting what the machine already reports posts nothing.
    const auto before = std::make_pair(batteryState(), batteryLevel());
    {
        std::lock_guard lk(state().mu);
        state().battery = std::make_pair(s, level);
    }
    // Posted with the lock released, so an observer can call batteryState() from its handler
    // without a deadlock.
    if (before != std::make_pair(s, level)) NotificationCenter::defaultCenter().post(kBatteryChangedNotification);
}
void Device::clearBattery() {
    const auto before = std::make_pair(batteryState(), batteryLevel());
    {
        std::lock_guard lk(state().mu);
        state().battery.reset();
    }
    // This second reading comes from the machine, as the override is gone; if both agree, nothing
    // changed for callers.
    if (before != std::make_pair(batteryState(), batteryLevel()))
        NotificationCenter::defaultCenter().post(kBatteryChangedNotification);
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

std::string Device::name() {
    std::lock_guard lk(state().mu);
    if (state().name) return *state().name;
    char host[256] = {};
    // The last byte is kept out of reach and stays zero, because a host name that is cut short may
    // come back without a terminator.
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "iPhone";
    return host;
}
void Device::setName(const std::string& n) {
    std::lock_guard lk(state().mu);
    state().name = n;
}

namespace {
std::string newUuid() {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        std::random_device rd;
        for (auto& b : raw) b = static_cast<unsigned char>(rd());
    }
    raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);  // version 4
    raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all, the length identifierForVendor() checks for.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[raw[i] >> 4];
        out += hex[raw[i] & 15];
    }
    return out;
}
}  // namespace

std::string Device::identifierForVendor() {
    // Held through the file read and write, so two first callers cannot each make an identifier of
    // their own.
    std::lock_guard lk(state().mu);
    auto& s = state();
    std::string root = Sandbox::root();
    // A remembered identifier counts only for the root it was read under; another root leads to
    // another file. An empty root marks one set by hand, which holds whatever the root is.
    if (s.vendorId && (s.vendorIdRoot == root || s.vendorIdRoot.empty())) return *s.vendorId;
    std::string path = Sandbox::library() + "/identifierForVendor";
    std::string id;
    {
        std::ifstream in(path);
        std::getline(in, id);
    }
    if (id.size() != 36) {
        id = newUuid();
        // A failed write only means a new identifier at the next start; a half-written
        // one is never read.
        files::writeAtomically(path, id + "\n", 0644);
    }
    s.vendorId = id;
    s.vendorIdRoot = root;
    return id;
}
void Device::setIdentifierForVendor(const std::string& uuid) {
    std::lock_guard lk(state().mu);
    state().vendorId = uuid;
    state().vendorIdRoot.clear();
}

int Device::compareVersions(const std::string& a, const std::string& b) {
    auto pa = parts(a), pb = parts(b);
    for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        // Missing parts count as 0, so "8" equals "8.0". "8.0" against "10.0" compares 8 with 10
        // and gives -1, where a text comparison would put "10.0" first.
        long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace platform
