// Manual upload of a large local file: the whole road through the manual uploader
// (checksum pass, pre-check, multipart upload streamed from the file) against curl
// posting the same multipart form (the three fields and the file part) to the same
// address. Prints MB/s of the upload step and of curl, their ratio (goal: 0.8 or
// better), and how much the process's peak memory grew during a small and a large
// upload (it must not grow with the file's size).
//
//   bench_manual_upload [megabytes=1000] [runs=3]
#include <fcntl.h>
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

#include "BenchService.h"
#include "UploadBenchSupport.h"
#include "client/KFTP.h"
#include "client/KftpState.h"
#include "fakeservice/FakeService.h"
#include "files/KFS.h"
#include "files/MainStore.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Notifications.h"
#include "platform/store/Context.h"
#include "upload/Uploader.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using namespace benchsupport;

namespace {

struct Run {
    double uploadSeconds = 0;  // the upload step alone (from its start to its completion)
    double totalSeconds = 0;   // checksum pass, pre-check and upload
    long peakGrowthKb = 0;
    bool ok = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    std::size_t bytes = megabytes * 1000 * 1000;

    fakeservice::FakeService fake;
    std::string home = bench::startService(fake);
    if (home.empty()) return 1;
    fake.setCapacity("user1", 1LL << 50);
    fake.addFolder("/user1/Laptop/C/Bench");

    auto store = platform::store::Store::open(platform::Sandbox::library() + "/main.sqlite", kavlo::mainStoreModel());
    if (!store) {
        std::cerr << "store did not open\n";
        return 1;
    }
    auto context = platform::store::Context::make(*store, platform::store::Context::Kind::Main);
    kavlo::KFTP::instance().setContext(context);
    kavlo::Uploader::Initialize(context);

    const std::string source = home + "/source.bin";
    const std::string small = home + "/small.bin";
    std::cout << "Writing " << megabytes << " MB of random data...\n";
    const std::string md5 = writeRandomFile(source, bytes);
    writeRandomFile(small, 10 * 1000 * 1000);

    bool finished = false, succeeded = false;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        kavlo::kUploadCompletedNotification, [&](const platform::Notification& n) {
            finished = true;
            succeeded = n.userInfo.at(kavlo::kUploadSuccessKey)->boolValue();
        });

    // One upload through the uploader of a hard link to the file (the uploader removes
    // its local copy when done), each run under a new remote name.
    int serial = 0;
    auto upload = [&](const std::string& file, std::size_t size) {
        Run run;
        std::string name = "upload-" + std::to_string(++serial) + ".bin";
        std::string copy = kavlo::uploadCacheDirectory() + "/" + name;
        fs::create_directories(kavlo::uploadCacheDirectory());
        fs::create_hard_link(file, copy);
        std::string remote = fake.remotePath("/user1/Laptop/C/Bench/" + name);
        auto node = kavlo::KFS::getOrCreateFile(remote, *context);
        Clock::time_point uploadStart{};
        auto owner = std::make_shared<int>(0);
        kavlo::KftpState::sharedManager().RegisterForChanges(remote, owner,
                                                             [&](const std::string&, std::uint64_t code) {
                                                                 if (code == kavlo::kStateUploading)
                                                                     uploadStart = Clock::now();
                                                             });
        finished = succeeded = false;
        resetPeak();
        long before = statusKb("VmRSS:");
        auto t0 = Clock::now();
        kavlo::Uploader::startUploadWithLocal(
            {node, copy, std::chrono::system_clock::now(), static_cast<std::int64_t>(size)});
        platform::MainLoop::main().runUntil([&] { return finished; }, std::chrono::minutes(20));
        auto t1 = Clock::now();
        run.peakGrowthKb = statusKb("VmHWM:") - before;
        run.totalSeconds = std::chrono::duration<double>(t1 - t0).count();
        run.uploadSeconds = std::chrono::duration<double>(t1 - uploadStart).count();
        run.ok = succeeded;
        return run;
    };

    Run smallRun = upload(small, 10 * 1000 * 1000);
    if (!smallRun.ok) {
        std::cerr << "small upload failed\n";
        return 1;
    }

    std::string url = fake.baseUrl(fakeservice::Host::Upload) + "/kfs/user1/Laptop/C/Bench/curl.bin";
    std::string date = kavlo::uploadDateText(std::chrono::system_clock::now());
    std::string curl =
        "curl -s -f -o /dev/null -u user1:secret -H 'Expect:' -H 'KSize: " + std::to_string(bytes) +
        "' -H 'KMd5: " + md5 + "' -H 'KModified: " + date + "' -H 'KCreated: " + date + "' -F 'md5=" + md5 +
        "' -F 'modified=" + date + "' -F 'created=" + date + "' -F 'file=@" + source +
        ";filename=curl.bin;type=application/octet-stream;headers=\"Content-Transfer-Encoding: binary\"' '" + url + "'";
    std::cout << "Uploading " << megabytes << " MB (" << md5 << "), " << runs << " runs each\n";

    std::vector<double> ours, theirs, totals;
    long largestGrowth = 0;
    for (int r = 0; r < runs; ++r) {
        Run run = upload(source, bytes);
        if (!run.ok) {
            std::cerr << "upload failed\n";
            return 1;
        }
        largestGrowth = std::max(largestGrowth, run.peakGrowthKb);
        ours.push_back(static_cast<double>(bytes) / 1e6 / run.uploadSeconds);
        totals.push_back(static_cast<double>(bytes) / 1e6 / run.totalSeconds);

        auto t0 = Clock::now();
        int status = std::system(curl.c_str());
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        auto stored = fake.node("/user1/Laptop/C/Bench/curl.bin");
        if (status != 0 || !stored || !stored->current() || stored->current()->md5 != md5) {
            std::cerr << "curl failed\n";
            return 1;
        }
        theirs.push_back(static_cast<double>(bytes) / 1e6 / seconds);
        // Content the account holds would complete the next run at its pre-check.
        fake.remove("/user1/Laptop/C/Bench/curl.bin");
        fake.remove("/user1/Laptop/C/Bench/upload-" + std::to_string(serial) + ".bin");
        std::printf("run %d: upload step %.1f MB/s (whole road %.1f MB/s), curl %.1f MB/s, peak memory +%ld KiB\n",
                    r + 1, ours.back(), totals.back(), theirs.back(), run.peakGrowthKb);
    }
    double a = median(ours), b = median(theirs);
    std::printf(
        "median: upload step %.1f MB/s (whole road with checksum pass %.1f MB/s), curl %.1f MB/s, ratio %.2f "
        "(goal 0.80)\n",
        a, median(totals), b, a / b);
    std::printf("peak memory growth: 10 MB upload +%ld KiB, %zu MB upload +%ld KiB\n", smallRun.peakGrowthKb, megabytes,
                largestGrowth);

    token.reset();
    fake.stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
