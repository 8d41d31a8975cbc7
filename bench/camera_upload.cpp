// Camera upload of a large video: the video is saved in the camera roll (a real folder
// library), found by the checksum queue's check, copied into the upload cache with its
// MD5 and handed to the camera uploader, which pre-checks it and streams the raw body
// from the cache. The upload is timed from the hand-over until the service holds the
// content and the engine is idle again, against libcurl in this process streaming the
// same bytes from the file as the raw body of a POST to the same kind of address (no
// program is started inside the timed region); the whole road (with the copy into the
// upload cache and its MD5) is printed beside it. The two alternate; prints MB/s of both
// per run, the medians with their spread (goal: every run finishes, at 0.8 or better of
// libcurl), and how much the process's peak memory grew during a 10 MB and the large
// upload (it must not grow with the file's size).
//
//   bench_camera_upload [megabytes=200] [runs=20]
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "Alternate.h"
#include "BenchService.h"
#include "UploadBenchSupport.h"
#include "client/KDeviceSettings.h"
#include "fakeservice/FakeService.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "upload/AUSimpleUploader.h"
#include "upload/AssetRecords.h"
#include "upload/ChecksumQueue.h"
#include "upload/Upload.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using namespace benchsupport;

namespace {

// Passes everything to the camera uploader and notes when files were first handed over.
class TimedHandOver : public kavlo::ChecksumQueueFilesReadyDelegate {
public:
    explicit TimedHandOver(std::shared_ptr<kavlo::AUSimpleUploader> u) : uploader_(std::move(u)) {}
    void QueueCreated(const std::vector<std::shared_ptr<kavlo::ListedAsset>>& assets) override {
        uploader_->QueueCreated(assets);
    }
    void InvalidateFileWithAssetID(const std::string& id, const std::string& path) override {
        uploader_->InvalidateFileWithAssetID(id, path);
    }
    void InvalidateFileWithAssetID(const kavlo::ProcessedAsset& item) override {
        uploader_->InvalidateFileWithAssetID(item);
    }
    std::int64_t FilesReady(const std::optional<std::vector<std::shared_ptr<kavlo::ProcessedAsset>>>& files) override {
        if (files && !files->empty()) {
            std::lock_guard lock(mu_);
            if (!handedAt_) handedAt_ = Clock::now();
        }
        return uploader_->FilesReady(files);
    }
    void MovePaths(const std::map<std::string, std::string>& paths) override { uploader_->MovePaths(paths); }
    void AssetHasGoneMissingSoCancel(const std::string& path) override { uploader_->AssetHasGoneMissingSoCancel(path); }
    void Continue() override { uploader_->Continue(); }

    std::optional<Clock::time_point> handedAt() {
        std::lock_guard lock(mu_);
        return handedAt_;
    }
    void reset() {
        std::lock_guard lock(mu_);
        handedAt_.reset();
    }

private:
    std::shared_ptr<kavlo::AUSimpleUploader> uploader_;
    std::mutex mu_;
    std::optional<Clock::time_point> handedAt_;
};

struct Run {
    double uploadSeconds = -1;  // from the hand-over to the service holding it, engine idle
    double totalSeconds = -1;   // from the check, with the copy into the upload cache
    long growthKb = 0;
};

// The floor: the file sent as the raw body of one POST by libcurl (what the camera
// uploader sends, without its pre-check), read in pieces as the connection takes them.
std::size_t readPiece(char* buffer, std::size_t size, std::size_t n, void* file) {
    return std::fread(buffer, 1, size * n, static_cast<FILE*>(file));
}

bool rawPost(const std::string& url, const std::string& path, std::size_t bytes, const std::string& md5,
             const std::string& date) {
    FILE* file = std::fopen(path.c_str(), "rb");
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const std::string& h : {"KSize: " + std::to_string(bytes), "KMd5: " + md5, "KModified: " + date,
                                 "KCreated: " + date, std::string("Expect:"), std::string("Content-Type:")})
        headers = curl_slist_append(headers, h.c_str());
    bool ok = false;
    if (file && curl) {
        auto discard = +[](char*, std::size_t size, std::size_t n, void*) { return size * n; };
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_USERNAME, "user1");
        curl_easy_setopt(curl, CURLOPT_PASSWORD, "secret");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readPiece);
        curl_easy_setopt(curl, CURLOPT_READDATA, file);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        ok = curl_easy_perform(curl) == CURLE_OK;
    }
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
    if (file) std::fclose(file);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("KAVLO_LOG", "off", 1);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    const std::size_t bytes = megabytes * 1000 * 1000;

    fakeservice::FakeService fake;
    const std::string home = bench::startService(fake);
    if (home.empty()) return 1;
    fake.setCapacity("user1", 1LL << 50);
    fake.addDevice("/user1/Phone", "IPHONE");
    kavlo::KDeviceSettings::setAutoUploadDeviceName("Phone");
    const std::string roll = home + "/CameraRoll";
    fs::create_directories(roll);
    platform::Config::set("CameraRollPath", roll);

    auto uploader = kavlo::AUSimpleUploader::sharedUploader();
    auto& queue = kavlo::ChecksumQueue::sharedQueue();
    auto handOver = std::make_shared<TimedHandOver>(uploader);
    queue.setFilesReadyDelegate(handOver);
    uploader->setReadyForMoreDelegate(std::shared_ptr<kavlo::AUSimpleUploaderReadyDelegate>(&queue, [](auto*) {}));

    const std::string source = home + "/video.mov";
    const std::string small = home + "/small.mov";
    std::cout << "Writing " << megabytes << " MB of random data...\n";
    const std::string md5 = writeRandomFile(source, bytes);
    const std::string smallMd5 = writeRandomFile(small, 10 * 1000 * 1000);

    // Saves the file in the camera roll under a new name, has the checksum queue check the
    // roll, and waits until the service holds the content and the engine is idle.
    int serial = 0;
    auto upload = [&](const std::string& file, const std::string& sum) {
        Run run;
        const std::string name = "MOV_" + std::to_string(++serial) + ".MOV";
        fs::copy_file(file, roll + "/" + name);  // a file of its own, as the camera writes it
        handOver->reset();
        resetPeak();
        const long before = statusKb("VmRSS:");
        const auto t0 = Clock::now();
        bool checked = false;
        queue.Check([&](bool) { checked = true; });
        const std::string kfs = "/user1/Phone/Camera uploads/" + name;
        auto idle = [&] {
            if (!checked || queue.running() || uploader->total() != 0) return false;
            auto n = fake.node(kfs);
            if (!n || !n->current() || n->current()->md5 != sum) return false;
            auto s = uploader->snapshot();
            return s.posts + s.uploads + s.queuedPosts + s.queuedUploads + s.delayed + s.held + s.stopping == 0;
        };
        // Looked at every millisecond: runUntil alone looks again only after 5 ms when
        // nothing is posted to the main loop, which the camera upload's time would carry.
        const auto deadline = Clock::now() + std::chrono::minutes(20);
        bool ok = false;
        while (!(ok = platform::MainLoop::main().runUntil(idle, std::chrono::milliseconds(1))) &&
               Clock::now() < deadline) {
        }
        const auto done = Clock::now();
        run.growthKb = statusKb("VmHWM:") - before;
        if (ok) {
            run.totalSeconds = std::chrono::duration<double>(done - t0).count();
            if (auto at = handOver->handedAt()) run.uploadSeconds = std::chrono::duration<double>(done - *at).count();
        }
        // Every queue has run what it was given before the next file is saved.
        queue.queue().sync([] {});
        queue.GetContext()->performAndWait([] {});
        uploader->onStoreQueue([] {});
        std::error_code ec;
        fs::remove(roll + "/" + name, ec);
        return run;
    };

    const Run first = upload(small, smallMd5);
    if (first.uploadSeconds < 0) {
        std::cerr << "small upload did not finish\n";
        return 1;
    }
    const std::string url = fake.baseUrl(fakeservice::Host::Upload) +
                            "/kfs/user1/Phone/Camera%20uploads/curl.mov?umode=nomultipart&noNewRevision=true";
    const std::string date = kavlo::uploadDateText(std::chrono::system_clock::now());
    std::cout << "Uploading " << megabytes << " MB (" << md5 << "), " << std::max(runs, bench::kMinRuns)
              << " runs each, alternating\n";

    long largestGrowth = 0;
    const bench::Side ours = [&] {
        fake.remove("/user1/Phone/Camera uploads");  // the content is new to the service each time
        const Run run = upload(source, md5);
        if (run.uploadSeconds < 0) return bench::Sample{};
        largestGrowth = std::max(largestGrowth, run.growthKb);
        return bench::sampleOf({static_cast<double>(bytes) / 1e6 / run.uploadSeconds,
                                static_cast<double>(bytes) / 1e6 / run.totalSeconds,
                                static_cast<double>(run.growthKb)});
    };
    const bench::Side floor = [&] {
        fake.remove("/user1/Phone/Camera uploads");
        const auto t0 = Clock::now();
        const bool sent = rawPost(url, source, bytes, md5, date);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        auto stored = fake.node("/user1/Phone/Camera uploads/curl.mov");
        if (!sent || !stored || !stored->current() || stored->current()->md5 != md5) {
            std::cerr << "the libcurl floor failed\n";
            return bench::Sample{};
        }
        return bench::sampleOf({static_cast<double>(bytes) / 1e6 / seconds});
    };
    const bench::Rounds rounds = bench::alternate(runs, {ours, floor}, [&](std::size_t r, const bench::Rounds& all) {
        const auto& a = all.sides[0][r];
        std::printf(
            "run %zu: camera upload %.1f MB/s from the hand-over (whole road with the copy into the cache and its "
            "MD5 %.1f MB/s), libcurl %.1f MB/s, ratio %.2f, peak memory +%.0f KiB\n",
            r + 1, a.value(0), a.value(1), all.sides[1][r].value(), a.value(0) / all.sides[1][r].value(), a.value(2));
    });
    const std::size_t finished = static_cast<std::size_t>(
        std::count_if(rounds.sides[0].begin(), rounds.sides[0].end(), [](const bench::Sample& s) { return s.ok; }));
    if (finished == 0) return 1;
    const std::vector<double> ratios = rounds.ratios(0, 1);
    const bench::Spread ratio = bench::spreadOf(ratios), wholeRatio = bench::spreadOf(rounds.ratios(0, 1, 1, 0));
    std::printf("median (lowest-highest): camera upload %s MB/s (whole road %s MB/s), libcurl %s MB/s\n",
                bench::show(bench::spreadOf(rounds.values(0)), "%.1f").c_str(),
                bench::show(bench::spreadOf(rounds.values(0, 1)), "%.1f").c_str(),
                bench::show(bench::spreadOf(rounds.values(1)), "%.1f").c_str());
    std::printf("ratio from the hand-over %s; whole road against the same floor %s\n", bench::show(ratio).c_str(),
                bench::show(wholeRatio).c_str());
    const std::size_t atGoal =
        static_cast<std::size_t>(std::count_if(ratios.begin(), ratios.end(), [](double x) { return x >= 0.8; }));
    const std::size_t wanted = static_cast<std::size_t>(std::max(runs, bench::kMinRuns));
    std::printf(
        "goal: %zu runs in a row finish at 0.80 or better of libcurl: %zu finished, %zu at 0.80 or better: %s\n",
        wanted, finished, atGoal, rounds.ok() && atGoal == wanted ? "met" : "NOT met");
    std::printf("peak memory growth: 10 MB upload +%ld KiB, %zu MB upload +%ld KiB\n", first.growthKb, megabytes,
                largestGrowth);
    kavlo::AUSimpleUploader::shutdown();
    fake.stop();
    curl_global_cleanup();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
