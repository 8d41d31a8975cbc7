#pragma once
// The device as the product sees it: model name, system version, idiom and screen
// scale. Read once from defaults that describe a phone; settable for tests and
// from the front end.
#include <string>

namespace platform {

enum class Idiom { Unspecified = -1, Phone = 0, Pad = 1 };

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
    // Numeric comparison of dotted versions ("8.0" < "10.0"): <0, 0, >0.
    static int compareVersions(const std::string& a, const std::string& b);
};

}  // namespace platform
