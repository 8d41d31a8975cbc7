// Replays every seed and every past finding of the reply readers' fuzz targets
// (fuzz/corpus/<target>, fuzz/findings/<target>), so that a fixed fault stays fixed
// without libFuzzer in the build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "FuzzTargets.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

// Runs the stored inputs of one reader per test instance. The parameter is both the target's name
// and the name of its directory under fuzz/corpus and fuzz/findings. Those paths are relative, so
// the tests must start in the directory that holds fuzz/.
class FuzzReplay : public testsupport::TestEnv, public testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        TestEnv::SetUp();
        kavlofuzz::prepare();
    }
};

TEST_P(FuzzReplay, SeedsAndFindingsPass) {
    const auto* target = kavlofuzz::target(GetParam());
    ASSERT_TRUE(target);
    std::size_t inputs = 0;
    for (const char* kind : {"corpus", "findings"}) {
        const fs::path dir = fs::path("fuzz") / kind / GetParam();
        // Either directory may be absent, for example while a target has no findings; the count
        // after the loop still fails a target for which neither gave a file.
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(target->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "")
                << entry.path();
            ++inputs;
        }
    }
    EXPECT_GT(inputs, 0u) << "no seeds for " << GetParam();
}

// Each name must be known to target(), as a null result ends the test, and gtest allows only
// letters, digits and underscores in the suffix made from it.
INSTANTIATE_TEST_SUITE_P(Readers, FuzzReplay,
                         testing::Values("tree", "search", "shared", "replies", "thumbnail", "cameraroll", "account",
                                         "upload", "accounts", "brandlinks", "conflict"),
                         [](const testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
