#pragma once
// The console: the process's standard output, where the program's own lines (status
// codes, the requests it sends) and the terminal program's drawings go. Every write is
// one whole piece under the stream's lock, so a line written from another thread never
// lands inside a drawing, nor a piece of a drawing inside a line.
#include <string_view>

namespace platform::console {

// The line and a newline, flushed; to the system log instead once linesToLog() is set.
void writeLine(std::string_view line);
// The program's own lines (writeLine) go to the system log from now on: a program whose
// standard output is its screen (the terminal front end) keeps them out of it.
void linesToLog();
// The text as it is (a drawing), flushed.
void write(std::string_view text);

}  // namespace platform::console
