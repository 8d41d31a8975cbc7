// Thumbnails and the main loop: what a progressive 2048 x 2048 JPEG thumbnail costs.
//   1. the floor: decoding such an image of 10 scans (what common encoders write);
//   2. an image of 499 scans, decoded whole by TurboJPEG (its own scan limit is 500) and
//      refused by the thumbnail decoder at its scan limit (goal: under 10 x the floor);
//   3. a row showing a cached thumbnail again: the loader's kept image against the first
//      showing (read and decoded away from the main loop, from the ask until the row has
//      it) (goal: under 1% of it);
//   4. a thumbnail fetched from the fake service: the time the main loop spends on it
//      (storing it in the cache included) against the time its decode takes (goal: under
//      25%: the decode runs elsewhere; decoded on the main loop it would be over 100%).
//
// The decodes of 1 and 2 alternate; every figure is a median with its spread.
//
//   bench_thumbnail_decode [runs=5]
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Alternate.h"
#include "BenchService.h"
#include "UploadBenchSupport.h"
#include "fakeservice/FakeService.h"
#include "files/KThumbnailLoader.h"
#include "files/ThumbnailImage.h"
#include "platform/Dispatch.h"
#include "support/ProgressiveJpeg.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using benchsupport::median;

namespace {

constexpr int kSide = 2048;

double millisSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

platform::Bytes bytesOf(const std::string& s) {
    return platform::Bytes(s.begin(), s.end());
}

// Median milliseconds of `runs` calls of `work`.
template <class Work>
double timed(int runs, Work work) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        work();
        ms.push_back(millisSince(t0));
    }
    return median(ms);
}

// The whole decode TurboJPEG makes of an image, as thumbnails were decoded before.
bool turboDecode(const platform::Bytes& jpeg) {
    tjhandle tj = tjInitDecompress();
    std::vector<unsigned char> pixels(static_cast<std::size_t>(kSide) * kSide * 3);
    const int rc = tjDecompress2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), pixels.data(), kSide, 0,
                                 kSide, TJPF_RGB, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS);
    tjDestroy(tj);
    return rc == 0;
}

struct Receiver : kavlo::KThumbnailLoaded {
    void receivedImage(const std::shared_ptr<const kavlo::ThumbnailImage>& i, const std::string&, int) override {
        image = i;
    }
    std::shared_ptr<const kavlo::ThumbnailImage> image;
};

// Runs the main loop until the receiver has its image (at most a minute); answers the
// milliseconds the loop spent on its tasks meanwhile.
double deliver(const Receiver& receiver) {
    double spent = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!receiver.image && Clock::now() < deadline) {
        auto start = Clock::now();
        if (platform::MainLoop::main().pump() > 0)
            spent += millisSince(start);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return spent;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("KAVLO_LOG", "off", 1);
    const int runs = std::max(argc > 1 ? std::atoi(argv[1]) : 0, bench::kMinRuns);
    const int limit = kavlo::ThumbnailImage::kMaxScans;
    const auto common = bytesOf(testsupport::makeProgressiveJpeg(kSide, kSide, 10));
    const auto atLimit = bytesOf(testsupport::makeProgressiveJpeg(kSide, kSide, limit));
    const auto many = bytesOf(testsupport::makeProgressiveJpeg(kSide, kSide, 499));
    if (common.empty() || atLimit.empty() || many.empty()) {
        std::fprintf(stderr, "the fixtures could not be made\n");
        return 1;
    }

    // 1 and 2: the four decodes alternate.
    bool ok = true;
    auto decode = [&](const platform::Bytes& jpeg, bool whole, bool expected) {
        return [&, whole, expected] {
            auto t0 = Clock::now();
            const bool decoded = whole ? turboDecode(jpeg) : kavlo::ThumbnailImage::fromData(jpeg) != nullptr;
            const double ms = millisSince(t0);
            ok = ok && decoded == expected;
            return bench::sampleOf({ms});
        };
    };
    const bench::Rounds decodes = bench::alternate(runs, {decode(common, false, true), decode(atLimit, false, true),
                                                          decode(many, true, true), decode(many, false, false)});
    if (!ok || !decodes.ok()) {
        std::fprintf(stderr, "a decode did not answer as expected\n");
        return 1;
    }
    const double limitMs = bench::spreadOf(decodes.values(1)).median;
    const bench::Spread refusedRatio = bench::spreadOf(decodes.ratios(3, 0));
    std::printf("median (lowest-highest) of %zu alternating runs\n", decodes.count());
    std::printf("floor: %dx%d progressive JPEG of 10 scans decoded in %s ms (%d scans, the limit: %s ms)\n", kSide,
                kSide, bench::show(bench::spreadOf(decodes.values(0)), "%.1f").c_str(), limit,
                bench::show(bench::spreadOf(decodes.values(1)), "%.1f").c_str());
    std::printf(
        "499 scans: TurboJPEG decodes them in %s ms; refused after %d scans in %s ms = %s x the floor "
        "(goal: under 10)\n",
        bench::show(bench::spreadOf(decodes.values(2)), "%.1f").c_str(), limit,
        bench::show(bench::spreadOf(decodes.values(3)), "%.1f").c_str(), bench::show(refusedRatio, "%.1f").c_str());

    // 3 and 4 against the fake service.
    fakeservice::FakeService fake;
    const std::string home = bench::startService(fake);
    if (home.empty()) return 1;
    auto loader = kavlo::KThumbnailLoader::instance();
    const std::string md5 = fake.addFile("/user1/Laptop/C/big.jpg", {"original"});
    const kavlo::ThumbKey key(md5, fake.remotePath("/user1/Laptop/C/big.jpg"), 8);
    std::shared_ptr<const kavlo::ThumbnailImage> first;
    std::vector<double> firsts, again;
    for (int run = 0; run < runs; ++run) {
        loader->updateImageData(key, 64, atLimit);  // stored anew: its kept image is dropped
        if (loader->image(key, 64)) ok = false;     // nothing kept: the row asks for it
        // The row's first showing: the cached file is read and decoded on the pool and
        // handed to the row on the main loop.
        auto receiver = std::make_shared<Receiver>();
        auto t0 = Clock::now();
        loader->loadImage(key, 64, receiver);
        deliver(*receiver);
        firsts.push_back(millisSince(t0));
        first = receiver->image;
        if (!first) break;
        again.push_back(timed(runs, [&] { ok = ok && loader->image(key, 64) == first; }));
    }
    if (!first || !ok) {
        std::fprintf(stderr, "the cached thumbnail was not shown\n");
        return 1;
    }
    std::vector<double> againShare;
    for (std::size_t i = 0; i < firsts.size(); ++i) againShare.push_back(100.0 * again[i] / firsts[i]);
    std::printf("cached thumbnail: first showing %s ms, shown again %s ms = %s%% (goal: under 1%%)\n",
                bench::show(bench::spreadOf(firsts)).c_str(), bench::show(bench::spreadOf(again), "%.4f").c_str(),
                bench::show(bench::spreadOf(againShare), "%.3f").c_str());

    fakeservice::Fault thumb;
    thumb.host = fakeservice::Host::Download;
    thumb.kind = "thumb";
    thumb.status = 200;
    thumb.body = std::string(atLimit.begin(), atLimit.end());
    thumb.contentType = "image/jpeg";
    fake.addFault(thumb);
    std::vector<double> busy;
    for (int run = 0; run < runs; ++run) {
        loader->invalidateData(key, 32);
        auto receiver = std::make_shared<Receiver>();
        loader->loadImage(key, 32, receiver);
        const double spent = deliver(*receiver);
        if (!receiver->image) {
            std::fprintf(stderr, "the thumbnail did not arrive\n");
            return 1;
        }
        busy.push_back(spent);
    }
    std::vector<double> busyShare;
    for (double ms : busy) busyShare.push_back(100.0 * ms / limitMs);
    std::printf(
        "fetched thumbnail of %d scans (%zu KB): main loop busy %s ms, against its decode's median %.1f ms = %s%% "
        "(goal: "
        "under 25%%)\n",
        limit, atLimit.size() / 1024, bench::show(bench::spreadOf(busy)).c_str(), limitMs,
        bench::show(bench::spreadOf(busyShare), "%.1f").c_str());

    fake.stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
