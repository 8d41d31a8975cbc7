#include "platform/Console.h"

#include <cstdio>

namespace platform::console {

namespace {

void put(std::string_view text, bool newline) {
    flockfile(stdout);
    if (!text.empty()) fwrite_unlocked(text.data(), 1, text.size(), stdout);
    if (newline) fputc_unlocked('\n', stdout);
    fflush_unlocked(stdout);
    funlockfile(stdout);
}

}  // namespace

void writeLine(std::string_view line) {
    put(line, true);
}

void write(std::string_view text) {
    put(text, false);
}

}  // namespace platform::console
