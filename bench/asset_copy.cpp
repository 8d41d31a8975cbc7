// Camera-roll copy throughput: one large video copied out of the photo library into the
// upload cache with its MD5 computed in the same pass (AssetUtil::WriteAsset, renamed to
// its MD5 as camera upload does), against md5sum reading the same file; the two
// alternate. Prints MB/s of both and their ratio, medians with their spread (goal: 0.8
// or better).
//
//   bench_asset_copy [megabytes=300] [runs=5]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "Alternate.h"
#include "UploadBenchSupport.h"
#include "platform/Environment.h"
#include "platform/PhotoLibrary.h"
#include "upload/AssetUtil.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both sides read the same generated video, and each run is checked against the MD5 computed while
// that file was written, so a fast but wrong result yields no speed.
int main(int argc, char** argv) {
    setenv("KAVLO_LOG", "off", 1);
    std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    // Megabytes are decimal here, so 300 gives 300,000,000 bytes; the samples divide by 1e6 to
    // match.
    std::size_t bytes = megabytes * 1000 * 1000;

    // The process id in the name keeps two benchmarks running at once out of each other's files.
    std::string home = (fs::temp_directory_path() / ("kavlo-bench-" + std::to_string(::getpid()))).string();
    platform::Sandbox::setRoot(home);
    std::string roll = platform::PhotoLibrary::root();
    fs::create_directories(roll);
    std::string video = roll + "/MOV_0001.MOV";
    // The generator's seed is fixed, so a given size produces the same content and the same sum on
    // every start.
    const std::string expected = benchsupport::writeRandomFile(video, bytes);
    ::sync();  // the video's pages go to the disk now, not during the first run
    auto library = platform::AssetsLibrary::create();
    auto assets = kavlo::AssetUtil::FilesForAssetGroup(kavlo::AssetUtil::CameraRollForAssetLibrary(library), 0);
    if (assets.size() != 1) {
        std::cerr << "the camera roll does not hold the video\n";
        return 1;
    }
    std::string url = assets[0]->url();
    std::string target = kavlo::AssetUtil::TempFileNameFromAssetId(url, "uploadcache");
    // Keeps the target's directory and replaces the file name with the checksum; the cleanup after
    // each run rebuilds this same path.
    auto toMd5 = [](const std::string& path, const std::string& sum) { return fs::path(path).parent_path() / sum; };
    std::cout << "Copying " << megabytes << " MB from the camera roll, " << std::max(runs, bench::kMinRuns)
              << " runs each, alternating\n";

    // The clock stops before the result is checked, so only WriteAsset is timed. With 300 MB
    // copied in 0.5 s the sample is 600 MB/s.
    const bench::Side ours = [&] {
        auto t0 = Clock::now();
        auto result = kavlo::AssetUtil::WriteAsset(url, target, toMd5, library);
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!result || !result->ok || result->size != static_cast<std::int64_t>(bytes) ||
            result->checksum != expected) {
            std::cerr << "copy failed: " << (result && result->error ? result->error->description : "no asset") << "\n";
            return bench::Sample{};
        }
        std::error_code ec;
        // Removed outside the timed part, so the next run writes its copy afresh instead of
        // meeting the previous one under the same MD5 name.
        fs::remove(fs::path(target).parent_path() / result->checksum, ec);
        return bench::sampleOf({static_cast<double>(bytes) / 1e6 / seconds});
    };
    const bench::Side floor = [&] {
        auto t0 = Clock::now();
        FILE* pipe = ::popen(("md5sum '" + video + "'").c_str(), "r");
        char out[128] = {0};
        std::size_t got = pipe ? std::fread(out, 1, sizeof(out) - 1, pipe) : 0;
        // pclose waits for the command to end, so the time covers the whole life of md5sum,
        // including starting the shell.
        int status = pipe ? ::pclose(pipe) : -1;
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        // md5sum prints the 32 hex digits first and the file name after them, so only the first 32
        // characters are compared.
        if (status != 0 || got < 32 || std::string(out, 32) != expected) {
            std::cerr << "md5sum disagrees: " << std::string(out, got) << "\n";
            return bench::Sample{};
        }
        return bench::sampleOf({static_cast<double>(bytes) / 1e6 / seconds});
    };
    // The order of the sides fixes their indexes below: 0 is the copy, 1 is md5sum.
    const bench::Rounds rounds = bench::alternate(runs, {ours, floor}, [](std::size_t r, const bench::Rounds& all) {
        std::printf("run %zu: copy with MD5 %.1f MB/s, md5sum %.1f MB/s\n", r + 1, all.sides[0][r].value(),
                    all.sides[1][r].value());
    });
    if (!rounds.ok()) return 1;
    // Copy speed over md5sum speed, so higher is better: 480 MB/s against 600 MB/s gives 0.80,
    // which just meets the goal.
    const bench::Spread ratio = bench::spreadOf(rounds.ratios(0, 1));
    std::printf("median (lowest-highest): copy with MD5 %s MB/s, md5sum %s MB/s, ratio %s (goal 0.80): %s\n",
                bench::show(bench::spreadOf(rounds.values(0)), "%.1f").c_str(),
                bench::show(bench::spreadOf(rounds.values(1)), "%.1f").c_str(), bench::show(ratio).c_str(),
                ratio.median >= 0.8 ? "met" : "NOT met");
    // With an error code the removal does not throw on a file system error, so a failed cleanup
    // leaves the exit status alone.
    std::error_code ec;
    fs::remove_all(home, ec);
    // A missed goal also ends with 0 and shows only in the printed line; 1 means that the setup or
    // a run failed.
    return 0;
}
