/*
 * Sends text to standard output, and can divert whole lines to the system log for the rest of the
 * process.
 */
#include "platform/Console.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/Log.h"

namespace platform::console {

namespace {

std::atomic<bool> gLinesToLog{false};

void put(std::string_view text, bool newline) {
    // The unlocked calls below rely on this lock, which is held until the flush is done.
    flockfile(stdout);
    if (!text.empty()) fwrite_unlocked(text.data(), 1, text.size(), stdout);
    if (newline) fputc_unlocked('\n', stdout);
    fflush_unlocked(stdout);
    funlockfile(stdout);
}

}  // namespace

void writeLine(std::string_view line) {
    if (gLinesToLog.load())
        log::system(std::string(line));
    else
        put(line, true);
}

void linesToLog() {
    gLinesToLog = true;
}

void write(std::string_view text) {
    put(text, false);
}

}  // namespace platform::console
