#pragma once
// UI objects belong to the main thread. Every entry point that changes or reads UI
// state calls checkMain(); a call from another thread is logged and recorded as a
// fault. Faults are also what the platform would raise as an exception (a table
// update whose row counts do not add up, presenting an active screen): the layer
// logs and records them and carries on in a sound state. The test entry fails every
// test that leaves an unclaimed fault behind; a test that provokes one on purpose
// takes it with takeFaults().
#include <string>
#include <vector>

namespace ui {

// Answers whether the caller is on the main thread; records a fault naming `what`
// when it is not.
bool checkMain(const char* what);
void reportFault(const std::string& message);
std::vector<std::string> takeFaults();  // and forget them
std::vector<std::string> faults();

}  // namespace ui
