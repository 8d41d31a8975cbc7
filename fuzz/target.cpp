// libFuzzer entry of one reply-reader target, chosen at build time (KAVLO_FUZZ_TARGET).
// Built only by scripts/fuzz.sh with clang; the test program replays the corpora.
#include <cstdio>
#include <cstdlib>

#include "fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavlofuzz::standalone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const kavlofuzz::Target* target = kavlofuzz::target(KAVLO_FUZZ_TARGET);
    if (!target) std::abort();
    const std::string problem = target->run(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", KAVLO_FUZZ_TARGET, problem.c_str());
        std::abort();
    }
    return 0;
}
