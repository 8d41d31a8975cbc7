#pragma once
// A named image of the app's resources, as a plain value. The headless screens keep
// the name; the text renderer shows it.
#include <string>

namespace platform {

struct Image {
    std::string name;
    static Image named(std::string n) { return Image{std::move(n)}; }
    bool operator==(const Image&) const = default;
};

}  // namespace platform
