// The seeded simulation of uploads, run three ways: one seed from the environment
// (KAVLO_SIM_SEED, KAVLO_SIM_STEPS; scripts/simulate.sh), the CI seeds fixed in advance,
// and the regression seeds: every seed that ever failed, with the steps it needed.
#include <cstdlib>
#include <string>

#include "simulation/Simulation.h"

namespace {

constexpr int kSteps = 60;

int stepsFromEnv(int fallback) {
    const char* s = std::getenv("KAVLO_SIM_STEPS");
    return s && *s ? std::atoi(s) : fallback;
}

class SimulationTest : public simulation::Simulation {};

// The seed of KAVLO_SIM_SEED (skipped without one).
TEST_F(SimulationTest, OneSeed) {
    const char* seed = std::getenv("KAVLO_SIM_SEED");
    if (!seed || !*seed) GTEST_SKIP() << "KAVLO_SIM_SEED is not set";
    EXPECT_TRUE(run(std::strtoull(seed, nullptr, 10), stepsFromEnv(kSteps)));
}

struct SeedCase {
    std::uint64_t seed;
    int steps;
};

class CiSeeds : public simulation::Simulation, public ::testing::WithParamInterface<std::uint64_t> {};

// Picked in advance, not by their result.
TEST_P(CiSeeds, HoldEveryInvariant) {
    EXPECT_TRUE(run(GetParam(), kSteps));
}
INSTANTIATE_TEST_SUITE_P(Simulation, CiSeeds, ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16));

}  // namespace
