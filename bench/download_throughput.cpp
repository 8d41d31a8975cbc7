// Download throughput: a 200 MB file from the fake service through the file downloader
// into the download cache (streamed to disk and checked against its MD5 on the way),
// against curl doing the same work: fetching the same address to a file while hashing it
// (curl | tee FILE | md5sum). Prints MB/s of both and their ratio (goal: 0.95 or better).
//
//   bench_download_throughput [megabytes=200] [runs=3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "BenchService.h"
#include "fakeservice/FakeService.h"
#include "files/KFileDownloadCache.h"
#include "files/KFileDownloader.h"
#include "files/LocalChecksum.h"
#include "files/MainStore.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/store/Context.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string randomContent(std::size_t bytes) {
    std::string s(bytes, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

std::string fileMd5(const std::string& path) {
    platform::crypto::Md5 md5;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        md5.update(buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    return md5.finishHex();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    std::size_t bytes = megabytes * 1000 * 1000;

    fakeservice::FakeService fake;
    std::string home = bench::startService(fake);
    if (home.empty()) return 1;
    std::string md5 = fake.addFile("/user1/Laptop/C/big.bin", {randomContent(bytes)});
    kavlo::KDownloadMetaData meta(fake.remotePath("/user1/Laptop/C/big.bin"), md5, static_cast<std::int64_t>(bytes));

    auto store = platform::store::Store::open(platform::Sandbox::library() + "/main.sqlite", kavlo::mainStoreModel());
    if (!store) {
        std::cerr << "store did not open\n";
        return 1;
    }
    auto context = platform::store::Context::make(*store, platform::store::Context::Kind::Main);
    kavlo::KFileDownloadCache::Load(context);
    auto cache = kavlo::KFileDownloadCache::instance();
    auto downloader = kavlo::KFileDownloader::instance();

    std::string url = kavlo::KFileDownloadRequest::downloadURL(meta.RemotePath);
    const std::string curlCopy = home + "/curl-copy";
    std::string curl = "curl -s -f -u user1:secret '" + url + "' | tee '" + curlCopy + "' | md5sum";
    std::cout << "Downloading " << megabytes << " MB (" << md5 << ") from " << url << ", " << runs << " runs each\n";

    std::vector<double> ours, theirs;
    for (int run = 0; run < runs; ++run) {
        cache->purgeFilesSoUsageDropsBelow(0);
        bool done = false;
        std::string path, failure;
        auto t0 = Clock::now();
        downloader->StartFileDownload(
            meta, nullptr, nullptr,
            [&](const kavlo::KDownloadMetaData&, const std::string& p) { path = p, done = true; },
            [&](const kavlo::KDownloadMetaData&, const platform::OptError& e) {
                failure = e ? e->description : "error without a value";
                done = true;
            },
            [&](const kavlo::KDownloadMetaData&) { failure = "cancelled", done = true; });
        platform::MainLoop::main().runUntil([&] { return done; }, std::chrono::minutes(10));
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!failure.empty() || path.empty() || fileMd5(path) != md5) {
            std::cerr << "download failed: " << failure << "\n";
            return 1;
        }
        ours.push_back(static_cast<double>(bytes) / 1e6 / seconds);

        t0 = Clock::now();
        FILE* pipe = ::popen(curl.c_str(), "r");
        char out[128] = {0};
        std::size_t got = pipe ? std::fread(out, 1, sizeof(out) - 1, pipe) : 0;
        int status = pipe ? ::pclose(pipe) : -1;
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (status != 0 || got < 32 || std::string(out, 32) != md5) {
            std::cerr << "curl failed: " << std::string(out, got) << "\n";
            return 1;
        }
        theirs.push_back(static_cast<double>(bytes) / 1e6 / seconds);
        std::error_code removed;
        fs::remove(curlCopy, removed);
        std::printf("run %d: downloader %.1f MB/s, curl | tee | md5sum %.1f MB/s\n", run + 1, ours.back(), theirs.back());
    }
    double a = median(ours), b = median(theirs);
    std::printf("median: downloader %.1f MB/s, curl | tee | md5sum %.1f MB/s, ratio %.2f (goal 0.95)\n", a, b, a / b);

    cache->purgeFilesSoUsageDropsBelow(0);
    fake.stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
