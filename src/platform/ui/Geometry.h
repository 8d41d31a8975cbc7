/*
 * Plain value types that start at zero and compare member by member, with no check for negative
 * sizes. Rect works out its far edges and centre from origin and size at each call, so they cannot
 * go stale. The orientation masks give each Orientation value one bit, 1 shifted left by that
 * value, so LandscapeLeft, 4, becomes 16.
 */
#pragma once
// Points, sizes, rectangles, insets and index paths of the UI layer, in points.
#include <compare>
#include <string>

#include "platform/Color.h"

namespace ui {

using Color = platform::Color;

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    Rect() = default;
    Rect(double x_, double y_, double w, double h) : x(x_), y(y_), width(w), height(h) {}
    Point origin() const { return {x, y}; }
    Size size() const { return {width, height}; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    // Left and top edges count, right and bottom do not: with x 0 and width 10, 0 is inside and 10
    // is not.
    bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
    // Rectangles that only touch along an edge do not intersect.
    bool intersects(const Rect& o) const { return x < o.maxX() && o.x < maxX() && y < o.maxY() && o.y < maxY(); }
    bool operator==(const Rect&) const = default;
    std::string describe() const;  // "{{x, y}, {w, h}}"
};

struct EdgeInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
    bool operator==(const EdgeInsets&) const = default;
};

// A row of a section.
struct IndexPath {
    int section = 0;
    int row = 0;
    // Compares in declaration order, so section decides before row.
    auto operator<=>(const IndexPath&) const = default;
};

// The platform's interface orientations and their masks.
enum class Orientation { Portrait = 1, PortraitUpsideDown = 2, LandscapeLeft = 4, LandscapeRight = 3 };
namespace OrientationMask {
constexpr unsigned Portrait = 1u << 1;
constexpr unsigned LandscapeLeft = 1u << 4;
constexpr unsigned LandscapeRight = 1u << 3;
constexpr unsigned PortraitUpsideDown = 1u << 2;
constexpr unsigned Landscape = LandscapeLeft | LandscapeRight;
constexpr unsigned All = Portrait | Landscape | PortraitUpsideDown;  // 30
constexpr unsigned AllButUpsideDown = Portrait | Landscape;
}  // namespace OrientationMask

}  // namespace ui
