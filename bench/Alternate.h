#pragma once
// The harness of the benchmarks that print a ratio. One sample of each side cannot tell
// 1.5x from 2x on a shared machine, so the sides run alternately (A B, then B A, then
// A B, ...: neither always goes first or inherits the other's warm state), at least
// kMinRuns times each, and a ratio is printed as the median of the rounds' ratios with
// its spread (lowest, highest). A side whose process state (heap, caches, singletons,
// open stores) could favour the next run runs each time in a fresh child process
// (`inFreshProcess`); the run's peak resident memory is then its own.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ChildRun.h"

namespace bench {

constexpr int kMinRuns = 5;

// One run of one side: the numbers it answered (what a ratio is made of comes first)
// and, when it ran in a child process, that process's peak resident memory.
struct Sample {
    bool ok = false;
    std::vector<double> values;
    long peakKiB = 0;
    double value(std::size_t k = 0) const { return k < values.size() ? values[k] : 0; }
};

// A run in this process; `values` empty means it failed.
inline Sample sampleOf(std::vector<double> values) {
    Sample s;
    s.ok = !values.empty();
    s.values = std::move(values);
    return s;
}

// A run in a fresh child process answering `count` numbers.
inline Sample inFreshProcess(std::size_t count, const std::function<std::vector<double>()>& work) {
    const ChildRun child = runInChild(count, work);
    Sample s;
    s.ok = child.ok;
    s.values = child.values;
    s.peakKiB = child.peakKiB;
    return s;
}

using Side = std::function<Sample()>;

// The samples of every side, by side then by round.
struct Rounds {
    std::vector<std::vector<Sample>> sides;
    bool ok() const {
        for (const auto& side : sides)
            for (const auto& s : side)
                if (!s.ok) return false;
        return !sides.empty() && !sides.front().empty();
    }
    std::size_t count() const { return sides.empty() ? 0 : sides.front().size(); }
    // One number of one side, a value per round.
    std::vector<double> values(std::size_t side, std::size_t k = 0) const {
        std::vector<double> out;
        for (const auto& s : sides[side]) out.push_back(s.value(k));
        return out;
    }
    std::vector<double> peaks(std::size_t side) const {
        std::vector<double> out;
        for (const auto& s : sides[side]) out.push_back(static_cast<double>(s.peakKiB));
        return out;
    }
    // The ratio of two sides' numbers in each round: number `k` of `num` over number
    // `kDen` (by default also `k`) of `den`.
    std::vector<double> ratios(std::size_t num, std::size_t den, std::size_t k = 0,
                               std::optional<std::size_t> kDen = std::nullopt) const {
        std::vector<double> out;
        for (std::size_t r = 0; r < count(); ++r) {
            const double d = sides[den][r].value(kDen.value_or(k));
            out.push_back(d != 0 ? sides[num][r].value(k) / d : 0);
        }
        return out;
    }
};

// Runs the sides in `runs` rounds (at least kMinRuns), in order in even rounds and in
// reverse order in odd ones. `after` is called after each round (to print it, say). Stops
// at the first failed run.
inline Rounds alternate(int runs, const std::vector<Side>& sides,
                        const std::function<void(std::size_t round, const Rounds&)>& after = {}) {
    Rounds out;
    out.sides.resize(sides.size());
    const int rounds = std::max(runs, kMinRuns);
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < sides.size(); ++i) {
            const std::size_t side = r % 2 == 0 ? i : sides.size() - 1 - i;
            // No file an earlier run wrote waits for the disk: its writeback would land
            // in whichever run comes next.
            ::sync();
            out.sides[side].push_back(sides[side]());
        }
        // Each side holds this round's sample in its place, whichever ran first.
        if (!out.ok()) return out;
        if (after) after(static_cast<std::size_t>(r), out);
    }
    return out;
}

struct Spread {
    double median = 0, low = 0, high = 0, first = 0;
};

inline Spread spreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    s.first = v.front();
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.low = v.front();
    s.high = v.back();
    return s;
}

// "1.23 (1.10-1.40)": the median, then the lowest and the highest.
inline std::string show(const Spread& s, const char* format = "%.2f") {
    char a[32], b[32], c[32];
    std::snprintf(a, sizeof a, format, s.median);
    std::snprintf(b, sizeof b, format, s.low);
    std::snprintf(c, sizeof c, format, s.high);
    return std::string(a) + " (" + b + "-" + c + ")";
}

}  // namespace bench
