// Download throughput: a 200 MB file from the fake service through the file downloader
// into the download cache (streamed to disk and checked against its MD5 on the way),
// against the floor of a plain libcurl transfer of the same address that writes the file
// and hashes each piece in its write callback. The two alternate in this process; prints
// the MB/s of both (median, lowest-highest, and the first run apart) and their ratio
// (goal: 0.95 or better). Each of the downloader's runs also shows the page faults and
// CPU time of the process (the fake service included), which tell why the first run is
// the slowest: the first download in a process touches memory for the first time, most
// of it the digest's copies of pieces, which the allocator keeps for the later runs;
// with the floor run first (the fake service's first reply), the floor is not slow and
// the downloader's first run still is.
//
//   bench_download_throughput [megabytes=200] [runs=5]
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "Alternate.h"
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

// The floor: one libcurl transfer of the same address, each piece written to the file
// and hashed in the write callback as it arrives. Answers the MD5, "" on failure.
struct Sink {
    FILE* file = nullptr;
    platform::crypto::Md5 md5;
};

std::size_t onPiece(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t bytes = size * n;
    sink->md5.update(data, bytes);
    return std::fwrite(data, 1, bytes, sink->file);
}

std::string curlDownload(const std::string& url, const std::string& path) {
    Sink sink;
    sink.file = std::fopen(path.c_str(), "wb");
    CURL* curl = curl_easy_init();
    if (!sink.file || !curl) {
        if (sink.file) std::fclose(sink.file);
        if (curl) curl_easy_cleanup(curl);
        return "";
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, "user1");
    curl_easy_setopt(curl, CURLOPT_PASSWORD, "secret");
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onPiece);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    const bool ok = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_cleanup(curl);
    const bool closed = std::fclose(sink.file) == 0;
    return ok && closed ? sink.md5.finishHex() : "";
}

}  // namespace

int main(int argc, char** argv) {
    setenv("KAVLO_LOG", "off", 1);
    std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    int runs = argc > 2 ? std::atoi(argv[2]) : bench::kMinRuns;
    std::size_t bytes = megabytes * 1000 * 1000;
    curl_global_init(CURL_GLOBAL_DEFAULT);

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
    std::cout << "Downloading " << megabytes << " MB (" << md5 << ") from " << url << ", "
              << std::max(runs, bench::kMinRuns) << " runs each, alternating\n";

    const bench::Side ours = [&] {
        cache->purgeFilesSoUsageDropsBelow(0);
        struct rusage before {};
        getrusage(RUSAGE_SELF, &before);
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
        struct rusage after {};
        getrusage(RUSAGE_SELF, &after);
        if (!failure.empty() || path.empty() || fileMd5(path) != md5) {
            std::cerr << "download failed: " << failure << "\n";
            return bench::Sample{};
        }
        auto cpu = [](const struct rusage& r) {
            return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                   double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
        };
        return bench::sampleOf({static_cast<double>(bytes) / 1e6 / seconds,
                                static_cast<double>(after.ru_minflt - before.ru_minflt), cpu(after) - cpu(before)});
    };
    const bench::Side floor = [&] {
        auto t0 = Clock::now();
        const std::string sum = curlDownload(url, curlCopy);
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        std::error_code removed;
        fs::remove(curlCopy, removed);
        if (sum != md5) {
            std::cerr << "the libcurl floor failed\n";
            return bench::Sample{};
        }
        return bench::sampleOf({static_cast<double>(bytes) / 1e6 / seconds});
    };
    const bench::Rounds rounds = bench::alternate(runs, {ours, floor}, [](std::size_t r, const bench::Rounds& all) {
        const auto& a = all.sides[0][r];
        std::printf("run %zu: downloader %.1f MB/s (%.0f page faults, %.2f s CPU), libcurl floor %.1f MB/s\n", r + 1,
                    a.value(0), a.value(1), a.value(2), all.sides[1][r].value());
    });
    if (!rounds.ok()) return 1;
    const bench::Spread a = bench::spreadOf(rounds.values(0)), b = bench::spreadOf(rounds.values(1));
    const bench::Spread ratio = bench::spreadOf(rounds.ratios(0, 1));
    std::printf("median (lowest-highest): downloader %s MB/s, libcurl floor %s MB/s\n", bench::show(a, "%.1f").c_str(),
                bench::show(b, "%.1f").c_str());
    std::printf("first run: downloader %.1f MB/s, libcurl floor %.1f MB/s\n", a.first, b.first);
    std::printf("ratio %s (goal 0.95): %s\n", bench::show(ratio).c_str(), ratio.median >= 0.95 ? "met" : "NOT met");

    cache->purgeFilesSoUsageDropsBelow(0);
    fake.stop();
    curl_global_cleanup();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
