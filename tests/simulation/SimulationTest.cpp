// The seeded simulation of uploads, run three ways: one seed from the environment
// (KAVLO_SIM_SEED, KAVLO_SIM_STEPS; scripts/simulate.sh), the CI seeds fixed in advance,
// and the regression seeds: every seed that ever failed, with the steps it needed.
#include <cstdlib>
#include <string>

#include "simulation/Simulation.h"

namespace {

constexpr int kSteps = 60;

class SimulationTest : public simulation::Simulation {};

// The seed of KAVLO_SIM_SEED (skipped without one), KAVLO_SIM_STEPS steps.
TEST_F(SimulationTest, OneSeed) {
    const char* seed = std::getenv("KAVLO_SIM_SEED");
    if (!seed || !*seed) GTEST_SKIP() << "KAVLO_SIM_SEED is not set";
    const char* steps = std::getenv("KAVLO_SIM_STEPS");
    EXPECT_TRUE(run(std::strtoull(seed, nullptr, 10), steps && *steps ? std::atoi(steps) : kSteps));
}

class CiSeeds : public simulation::Simulation, public ::testing::WithParamInterface<std::uint64_t> {};

// Picked in advance, not by their result.
TEST_P(CiSeeds, HoldEveryInvariant) {
    tuning_ = {};
    EXPECT_TRUE(run(GetParam(), kSteps));
}
INSTANTIATE_TEST_SUITE_P(Simulation, CiSeeds, ::testing::Range<std::uint64_t>(1, 17));

// A seed that failed once, with what it was run with and what it found.
struct Regression {
    std::uint64_t seed;
    int steps;
    simulation::Tuning tuning;
    const char* found;  // the broken invariant and the steps that broke it
};

class RegressionSeeds : public simulation::Simulation, public ::testing::WithParamInterface<Regression> {};

TEST_P(RegressionSeeds, HoldEveryInvariant) {
    tuning_ = GetParam().tuning;
    EXPECT_TRUE(run(GetParam().seed, GetParam().steps)) << "found before: " << GetParam().found;
}

const Regression kRegressions[] = {
    {0, 0, {}, "placeholder"},
};
INSTANTIATE_TEST_SUITE_P(Simulation, RegressionSeeds, ::testing::ValuesIn(kRegressions));

}  // namespace
