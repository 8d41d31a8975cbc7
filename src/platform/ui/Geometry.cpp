/*
 * Formats a rectangle as text; doubled braces print as single ones.
 */
#include "platform/ui/Geometry.h"

#include <fmt/format.h>

namespace ui {

std::string Rect::describe() const {
    return fmt::format("{{{{{:g}, {:g}}}, {{{:g}, {:g}}}}}", x, y, width, height);
}

}  // namespace ui
