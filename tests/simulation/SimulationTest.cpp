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

// The weights the hunts for each fault ran with.
constexpr const char* kSharesAndPuts =
    "HandOver=10,Put=8,Photo=2,Open=0,Back=0,Pull=1,Tap=0,Pause=0,Roll=0,MakeFolder=0,Trash=0,Remove=0,Fault=0,Full=0,"
    "Hold=0,Clock=2,Network=0";
constexpr const char* kRefusedBodies =
    "HandOver=8,Photo=0,Open=0,Back=0,Pull=0,Tap=0,Pause=0,Roll=0,Put=0,MakeFolder=0,Trash=0,Remove=0,Fault=8,Full=0,"
    "Hold=0,Clock=3,Network=0";

const Regression kRegressions[] = {
    {100045,
     8,
     {kSharesAndPuts, "", "backoff"},
     "invariant 1: another device's Trip/todo.txt replaced (2 revisions, this device's content current). Steps: "
     "1 another device puts todo.txt into Trip (on display, listed before); 2 the person hands over IphoneImage.jpg, "
     "todo.txt into Trip in one share"},
    {400002,
     6,
     {kRefusedBodies, "400,410,422", ""},
     "invariant 4: \"Waiting to upload... (Invalid file name)\", backing off, and a tap offers nothing. Steps: "
     "1 clock 30 s; 2 hand over todo.txt, plan.txt into Trip, then at once; 3 the main loop runs up to the next "
     "request, then at once; 4 hand over notes.txt into Trip; 5 the service answers the next upload 400"},
    {400003,
     6,
     {kRefusedBodies, "400,410,422", ""},
     "invariant 4: \"Waiting to upload... (Gone)\", backing off, and a tap offers nothing. Steps: 1 the next "
     "pre-check 410; 2 clock 30 s; 3 the next upload 410, then at once; 4 hand over report.pdf into Work"},
    {400008,
     6,
     {kRefusedBodies, "400,410,422", ""},
     "invariant 4: \"Waiting to upload... (Unprocessable)\", backing off, and a tap offers nothing. Steps: 1 the "
     "next upload 422; 2 the next pre-check 400; 3 hand over todo.txt into Trip"},
};
INSTANTIATE_TEST_SUITE_P(Simulation, RegressionSeeds, ::testing::ValuesIn(kRegressions));

}  // namespace
