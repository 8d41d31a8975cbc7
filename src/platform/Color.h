#pragma once
// A colour as a plain value (red, green, blue and alpha from 0 to 1).
namespace platform {

struct Color {
    double red = 0, green = 0, blue = 0, alpha = 1;
    static Color rgb(int r, int g, int b, double a = 1.0) { return Color{r / 255.0, g / 255.0, b / 255.0, a}; }
    static Color white(double a = 1.0) { return Color{1, 1, 1, a}; }
    static Color black(double a = 1.0) { return Color{0, 0, 0, a}; }
    static Color clear() { return Color{0, 0, 0, 0}; }
    bool operator==(const Color&) const = default;
};

}  // namespace platform
