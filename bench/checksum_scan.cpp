// Camera-roll scan and checksum loop: a camera roll of many small files is scanned,
// recorded in the checksum store, copied into the upload cache with its MD5 and handed
// to an uploader that takes everything at once. The same is then done with files ten
// times larger, to show that memory does not grow with the file sizes. The floor reads,
// digests and writes the same files in a plain loop. Each run is a child process, so
// the peak resident memory reported is that run's own. Goal: the small files within 5
// times their floor.
//
//   bench_checksum_scan [files=20000] [bytes=4096]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ChildRun.h"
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

double scanAndCopy(const std::string& dir, double& seconds) {
    platform::MainLoop::main().bindToCurrentThread();
    platform::Sandbox::setRoot(dir);
    platform::Config::set("CameraRollPath", dir + "/CameraRoll");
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

// The floor: read, digest and write every file with one buffer.
double plainCopy(const std::string& dir, double& seconds) {
    const auto out = dir + "/floorcopy";
    fs::create_directories(out);
    const auto t = std::chrono::steady_clock::now();
    std::vector<char> buf(65536);
    double n = 0;
    for (const auto& e : fs::directory_iterator(dir + "/CameraRoll")) {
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
    std::printf("%-8s %-10s %-22s %9s %8s %9s %6s\n", "files", "bytes", "run", "seconds", "handed", "peak MiB",
                "ratio");
    for (std::size_t size : {bytes, bytes * 10}) {
        const auto dir = makeRoll(files, size);
        const Run floor = inChild([&](double& s) { return plainCopy(dir, s); });
        const Run scan = inChild([&](double& s) { return scanAndCopy(dir, s); });
        std::printf("%-8zu %-10zu %-22s %9.2f %8.0f %9.1f %6s\n", files, size, "floor (read, md5, copy)", floor.seconds,
                    floor.handed, floor.peakKiB / 1024.0, "");
        const double ratio = floor.seconds > 0 && scan.seconds > 0 ? scan.seconds / floor.seconds : 0.0;
        std::printf("%-8zu %-10zu %-22s %9.2f %8.0f %9.1f %6.2f\n", files, size, "scan and checksum loop", scan.seconds,
                    scan.handed, scan.peakKiB / 1024.0, ratio);
        if (size == bytes)
            std::printf("goal: the scan and checksum loop within 5x its floor: %s\n",
                        ratio > 0 && ratio <= 5.0 && scan.handed == static_cast<double>(files) ? "met" : "NOT met");
        std::fflush(stdout);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return 0;
}
