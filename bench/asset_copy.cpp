// Camera-roll copy throughput: one large video copied out of the photo library into the
// upload cache with its MD5 computed in the same pass (AssetUtil::WriteAsset, renamed to
// its MD5 as camera upload does), against md5sum reading the same file. Prints MB/s of
// both and their ratio (goal: 0.8 or better).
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

#include "platform/Environment.h"
#include "platform/PhotoLibrary.h"
#include "upload/AssetUtil.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::size_t bytes = megabytes * 1000 * 1000;

    std::string home = (fs::temp_directory_path() / ("kavlo-bench-" + std::to_string(::getpid()))).string();
    platform::Sandbox::setRoot(home);
    std::string roll = platform::PhotoLibrary::root();
    fs::create_directories(roll);
    std::string video = roll + "/MOV_0001.MOV";
    {
        std::ofstream out(video, std::ios::binary);
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(1 << 17);
        for (std::size_t written = 0; written < bytes;) {
            for (auto& v : block) v = rng();
            std::size_t n = std::min(bytes - written, block.size() * 8);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
            written += n;
        }
    }
    auto library = platform::AssetsLibrary::create();
    auto assets = kavlo::AssetUtil::FilesForAssetGroup(kavlo::AssetUtil::CameraRollForAssetLibrary(library), 0);
    if (assets.size() != 1) {
        std::cerr << "the camera roll does not hold the video\n";
        return 1;
    }
    std::string url = assets[0]->url();
    std::string target = kavlo::AssetUtil::TempFileNameFromAssetId(url, "uploadcache");
    auto toMd5 = [](const std::string& path, const std::string& sum) { return fs::path(path).parent_path() / sum; };
    std::cout << "Copying " << megabytes << " MB from the camera roll, " << runs << " runs each\n";

    std::vector<double> ours, theirs;
    for (int run = 0; run < runs; ++run) {
        auto t0 = Clock::now();
        auto result = kavlo::AssetUtil::WriteAsset(url, target, toMd5, library);
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!result || !result->ok || result->size != static_cast<std::int64_t>(bytes)) {
            std::cerr << "copy failed: " << (result && result->error ? result->error->description : "no asset") << "\n";
            return 1;
        }
        ours.push_back(static_cast<double>(bytes) / 1e6 / seconds);
        std::string copy = fs::path(target).parent_path() / result->checksum;

        t0 = Clock::now();
        FILE* pipe = ::popen(("md5sum '" + video + "'").c_str(), "r");
        char out[128] = {0};
        std::size_t got = pipe ? std::fread(out, 1, sizeof(out) - 1, pipe) : 0;
        int status = pipe ? ::pclose(pipe) : -1;
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (status != 0 || got < 32 || std::string(out, 32) != result->checksum) {
            std::cerr << "md5sum disagrees: " << std::string(out, got) << "\n";
            return 1;
        }
        theirs.push_back(static_cast<double>(bytes) / 1e6 / seconds);
        fs::remove(copy);
        std::printf("run %d: copy with MD5 %.1f MB/s, md5sum %.1f MB/s\n", run + 1, ours.back(), theirs.back());
    }
    double a = median(ours), b = median(theirs);
    std::printf("median: copy with MD5 %.1f MB/s, md5sum %.1f MB/s, ratio %.2f (goal 0.80)\n", a, b, a / b);
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
