// Camera-roll scan and checksum loop: a camera roll of many small files is scanned,
// recorded in the checksum store, copied into the upload cache with its MD5 and handed
// to an uploader that takes everything at once. The same is then done with files ten
// times larger, to show that memory does not grow with the file sizes. The floor reads,
// digests and writes the same files in a plain loop. Each run is a child process, so
// the peak resident memory reported is that run's own; the floor and the scan alternate
// over several rounds, each run from a fresh sandbox. Goal: the small files' median
// within 3 times their floor.
//
//   bench_checksum_scan [files=20000] [bytes=4096] [runs=5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Alternate.h"
#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/PhotoLibrary.h"
#include "upload/ChecksumQueue.h"

namespace fs = std::filesystem;

namespace {

struct Run {
    double seconds = -1;
    double handed = 0;
    long peakKiB = 0;
};

// Runs `work` in a child process; `work` answers the files it handed over and is timed there.
Run inChild(const std::function<double(double& seconds)>& work) {
    const ChildRun child = runInChild(2, [&] {
        double s = -1;
        double handed = work(s);
        return std::vector<double>{s, handed};
    });
    Run r;
    if (child.ok) {
        r.seconds = child.values[0];
        r.handed = child.values[1];
    }
    r.peakKiB = child.peakKiB;
    return r;
}

double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Takes every file at once and never asks for more.
class CountingUploader : public kavlo::ChecksumQueueFilesReadyDelegate {
public:
    void QueueCreated(const std::vector<std::shared_ptr<kavlo::ListedAsset>>&) override {}
    void InvalidateFileWithAssetID(const std::string&, const std::string&) override {}
    void InvalidateFileWithAssetID(const kavlo::ProcessedAsset&) override {}
    std::int64_t FilesReady(const std::optional<std::vector<std::shared_ptr<kavlo::ProcessedAsset>>>& files) override {
        if (files) handed += files->size();
        return 0;
    }
    void MovePaths(const std::map<std::string, std::string>&) override {}
    void AssetHasGoneMissingSoCancel(const std::string&) override {}
    void Continue() override {}
    std::size_t handed = 0;
};

// A sandbox whose camera roll holds `files` files of `bytes` bytes each.
std::string makeRoll(std::size_t files, std::size_t bytes) {
    char tmpl[] = "/tmp/kavlo-bench-roll-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/CameraRoll");
    std::string content(bytes, '\0');
    for (std::size_t i = 0; i < files; ++i) {
        for (std::size_t j = 0; j < 16 && j < bytes; ++j) content[j] = static_cast<char>((i >> (j % 8 * 4)) + j);
        std::ofstream(dir + "/CameraRoll/IMG_" + std::to_string(100000 + i) + ".JPG", std::ios::binary) << content;
    }
    return dir;
}

// The checksum queue checks the roll from a fresh sandbox `home`.
double scanAndCopy(const std::string& roll, const std::string& home, double& seconds) {
    platform::MainLoop::main().bindToCurrentThread();
    platform::Sandbox::setRoot(home);
    platform::Config::set("CameraRollPath", roll + "/CameraRoll");
    platform::Config::set("UploadBaseUrl", "https://upload.example");
    kavlo::KAccountSettings::SetUsername("bench");
    kavlo::KDeviceSettings::setAutoUploadDeviceName("Phone");
    auto* queue = &kavlo::ChecksumQueue::sharedQueue();
    auto uploader = std::make_shared<CountingUploader>();
    queue->setFilesReadyDelegate(uploader);
    const auto t = std::chrono::steady_clock::now();
    queue->Check([](bool) {});
    do {
        queue->queue().sync([] {});
        queue->GetContext()->performAndWait([] {});
        queue->queue().sync([] {});
    } while (queue->running());
    seconds = since(t);
    return static_cast<double>(uploader->handed);
}

// The floor: read, digest and write every file with one buffer into `home`.
double plainCopy(const std::string& roll, const std::string& home, double& seconds) {
    const auto out = home + "/floorcopy";
    fs::create_directories(out);
    const auto t = std::chrono::steady_clock::now();
    std::vector<char> buf(65536);
    double n = 0;
    for (const auto& e : fs::directory_iterator(roll + "/CameraRoll")) {
        platform::crypto::Md5 md5;
        std::ifstream in(e.path(), std::ios::binary);
        std::ofstream copy(out + "/" + e.path().filename().string(), std::ios::binary);
        while (in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            md5.update(buf.data(), static_cast<std::size_t>(in.gcount()));
            copy.write(buf.data(), in.gcount());
        }
        fs::rename(out + "/" + e.path().filename().string(), out + "/" + md5.finishHex());
        ++n;
    }
    seconds = since(t);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("KAVLO_LOG", "off", 1);
    const std::size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    const std::size_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4096;
    const int runs = argc > 3 ? std::atoi(argv[3]) : bench::kMinRuns;
    std::printf("the floor and the scan alternate, each run in a process of its own; median (lowest-highest)\n");
    std::printf("%-8s %-8s %-24s %-20s %8s %-20s %-18s\n", "files", "bytes", "run", "seconds", "handed", "peak MiB",
                "ratio");
    for (std::size_t size : {bytes, bytes * 10}) {
        const auto roll = makeRoll(files, size);
        // Each run from a fresh folder beside the roll, removed after it.
        int serial = 0;
        auto side = [&](double (*work)(const std::string&, const std::string&, double&)) {
            return [&, work] {
                const std::string home = roll + "/run-" + std::to_string(++serial);
                fs::create_directories(home);
                const Run r = inChild([&](double& s) { return work(roll, home, s); });
                std::error_code ec;
                fs::remove_all(home, ec);
                bench::Sample sample;
                sample.ok = r.seconds > 0 && r.handed == static_cast<double>(files);
                sample.values = {r.seconds, r.handed};
                sample.peakKiB = r.peakKiB;
                return sample;
            };
        };
        const bench::Rounds rounds = bench::alternate(runs, {side(plainCopy), side(scanAndCopy)});
        std::error_code ec;
        fs::remove_all(roll, ec);
        if (!rounds.ok()) {
            std::printf("%-8zu %-8zu a run failed or did not hand over every file\n", files, size);
            continue;
        }
        auto line = [&](const char* name, std::size_t i) {
            auto mib = rounds.peaks(i);
            for (auto& v : mib) v /= 1024;
            std::printf("%-8zu %-8zu %-24s %-20s %8.0f %-20s %-18s\n", files, size, name,
                        bench::show(bench::spreadOf(rounds.values(i)), "%.2f").c_str(), rounds.sides[i][0].value(1),
                        bench::show(bench::spreadOf(mib), "%.1f").c_str(),
                        i ? bench::show(bench::spreadOf(rounds.ratios(1, 0))).c_str() : "");
        };
        line("floor (read, md5, copy)", 0);
        line("scan and checksum loop", 1);
        if (size == bytes) {
            const double ratio = bench::spreadOf(rounds.ratios(1, 0)).median;
            std::printf("goal: the scan and checksum loop's median within 3x its floor: %s\n",
                        ratio > 0 && ratio <= 3.0 ? "met" : "NOT met");
        }
        std::fflush(stdout);
    }
    return 0;
}
