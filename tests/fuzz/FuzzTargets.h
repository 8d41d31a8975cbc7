#pragma once
// The readers of service replies as fuzz targets. Each target takes one reply's bytes,
// runs its reader(s) on a fresh main store and answers what went wrong ("" when
// nothing did). libFuzzer drives them from fuzz/target.cpp (scripts/fuzz.sh); the test
// program replays their seed corpora and every past finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavlofuzz {

struct Target {
    const char* name;
    std::string (*run)(const std::uint8_t* data, std::size_t size);
};

const std::vector<Target>& targets();
const Target* target(const std::string& name);

// Configuration every target needs (file-system base, user name); the sandbox and the
// main loop are the caller's. standalone() also makes a temporary sandbox and binds the
// main loop to the calling thread, for libFuzzer.
void prepare();
void standalone();

}  // namespace kavlofuzz
