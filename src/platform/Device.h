#pragma once
// The device as the product sees it: model name, system version, idiom, screen
// scale, battery, the name the user gave it and the vendor identifier. Read once from
// defaults that describe a phone; settable for tests and from the front end.
#include <string>

namespace platform {

enum class Idiom { Unspecified = -1, Phone = 0, Pad = 1 };
enum class BatteryState { Unknown = 0, Unplugged = 1, Charging = 2, Full = 3 };

class Device {
public:
    static std::string model();          // "iPhone", "iPad"
    static std::string systemVersion();  // "8.1"
    static Idiom idiom();
    static double screenScale();
    static void setModel(const std::string& m);
    static void setSystemVersion(const std::string& v);
    static void setIdiom(Idiom i);
    static void setScreenScale(double s);
    // The name the user gave the device; by default the machine's host name.
    static std::string name();
    static void setName(const std::string& n);
    // The vendor identifier as UUID text ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"): made
    // once and kept in the sandbox's Library folder, so it stays the same across starts.
    static std::string identifierForVendor();
    static void setIdentifierForVendor(const std::string& uuid);
    // Battery state and level (0.0 to 1.0, -1.0 when unknown). Unless set, read from
    // the machine's first battery in /sys/class/power_supply; a machine without one
    // reports Unknown.
    static BatteryState batteryState();
    static float batteryLevel();
    // A change of what they report is posted as kBatteryChangedNotification (on the
    // caller's thread, no object).
    static void setBattery(BatteryState state, float level);
    static void clearBattery();  // back to reading the machine
    static constexpr const char* kBatteryChangedNotification = "UIDeviceBatteryStateDidChangeNotification";
    // Numeric comparison of dotted versions ("8.0" < "10.0"): <0, 0, >0.
    static int compareVersions(const std::string& a, const std::string& b);
};

}  // namespace platform
