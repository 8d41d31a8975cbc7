// Camera upload of a large video: the camera uploader's pre-check and raw-body upload
// streamed from the upload cache, against curl sending the same bytes as the raw body
// to the same kind of address. Prints MB/s of both and their ratio (goal: 0.8 or
// better), and how much the process's peak memory grew during a 10 MB and the large
// upload (it must not grow with the file's size).
//
//   bench_camera_upload [megabytes=200] [runs=3]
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

#include "UploadBenchSupport.h"
#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "fakeservice/FakeService.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "upload/AUSimpleUploader.h"
#include "upload/AssetRecords.h"
#include "upload/Upload.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using namespace benchsupport;

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::size_t bytes = megabytes * 1000 * 1000;

    platform::MainLoop::main().bindToCurrentThread();
    const std::string home = (fs::temp_directory_path() / ("kavlo-bench-" + std::to_string(::getpid()))).string();
    platform::Sandbox::setRoot(home);
    platform::Config::set("PasswordStorageKey", "bench-password-storage-key-0123456789");

    fakeservice::FakeService fake;
    if (!fake.start()) {
        std::cerr << "fake service did not start\n";
        return 1;
    }
    for (const auto& [key, value] : fake.config()) platform::Config::set(key, value);
    fake.addAccount("user1", "secret");
    fake.setCapacity("user1", 1LL << 50);
    fake.addDevice("/user1/Phone", "IPHONE");
    kavlo::KAccountSettings::SetUsername("user1");
    kavlo::KAccountSettings::SetPassword("secret");
    kavlo::KDeviceSettings::setAutoUploadDeviceName("Phone");
    auto uploader = kavlo::AUSimpleUploader::sharedUploader();

    const std::string source = home + "/video.mov";
    const std::string small = home + "/small.mov";
    std::cout << "Writing " << megabytes << " MB of random data...\n";
    const std::string md5 = writeRandomFile(source, bytes);
    const std::string smallMd5 = writeRandomFile(small, 10 * 1000 * 1000);

    // Hands one file over as the checksum queue does (its copy a hard link in the
    // upload cache) and waits until the service has it; answers seconds and peak growth.
    int serial = 0;
    auto upload = [&](const std::string& file, const std::string& sum, std::size_t size, long* growthKb) {
        const std::string name = "MOV_" + std::to_string(++serial) + ".MOV";
        fs::create_directories(kavlo::AutoFile::basepath());
        fs::create_hard_link(file, kavlo::AutoFile::basepath() + "/" + sum);
        auto listed = std::make_shared<kavlo::ListedAsset>();
        listed->Name = name;
        listed->Size = static_cast<std::int64_t>(size);
        listed->Date = std::chrono::system_clock::now();
        listed->remotePath = kavlo::ListedAsset::RemotePathForName(name);
        auto done = std::make_shared<kavlo::ProcessedAsset>();
        done->name = name;
        done->checksum = sum;
        done->size = listed->Size;
        done->lastmodified = listed->Date;
        done->remotePath = listed->remotePath;
        resetPeak();
        const long before = statusKb("VmRSS:");
        const auto t0 = Clock::now();
        uploader->QueueCreated({listed});
        uploader->FilesReady(std::vector{done});
        const std::string kfs = "/user1/Phone/Camera uploads/" + name;
        const bool ok = platform::MainLoop::main().runUntil(
            [&] {
                auto n = fake.node(kfs);
                return n && n->current() && n->current()->md5 == sum && uploader->total() == 0;
            },
            std::chrono::minutes(20));
        *growthKb = statusKb("VmHWM:") - before;
        return ok ? std::chrono::duration<double>(Clock::now() - t0).count() : -1.0;
    };

    long smallGrowth = 0;
    if (upload(small, smallMd5, 10 * 1000 * 1000, &smallGrowth) < 0) {
        std::cerr << "small upload failed\n";
        return 1;
    }
    const std::string url =
        fake.baseUrl(fakeservice::Host::Upload) + "/kfs/user1/Phone/Camera%20uploads/curl.mov?umode=nomultipart";
    const std::string date = kavlo::uploadDateText(std::chrono::system_clock::now());
    const std::string curl =
        "curl -s -f -o /dev/null -u user1:secret -H 'Expect:' -H 'Content-Type:' -H 'KSize: " + std::to_string(bytes) +
        "' -H 'KMd5: " + md5 + "' -H 'KModified: " + date + "' -H 'KCreated: " + date + "' --data-binary '@" + source +
        "' '" + url + "'";
    std::cout << "Uploading " << megabytes << " MB (" << md5 << "), " << runs << " runs each\n";

    std::vector<double> ours, theirs;
    long largestGrowth = 0;
    for (int r = 0; r < runs; ++r) {
        fake.remove("/user1/Phone/Camera uploads");  // the content is new to the service each time
        long growth = 0;
        const double seconds = upload(source, md5, bytes, &growth);
        if (seconds < 0) {
            std::cerr << "upload failed\n";
            return 1;
        }
        largestGrowth = std::max(largestGrowth, growth);
        ours.push_back(static_cast<double>(bytes) / 1e6 / seconds);
        fake.remove("/user1/Phone/Camera uploads");
        const auto t0 = Clock::now();
        const int status = std::system(curl.c_str());
        const double curlSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
        auto stored = fake.node("/user1/Phone/Camera uploads/curl.mov");
        if (status != 0 || !stored || !stored->current() || stored->current()->md5 != md5) {
            std::cerr << "curl failed\n";
            return 1;
        }
        theirs.push_back(static_cast<double>(bytes) / 1e6 / curlSeconds);
        std::printf("run %d: camera upload %.1f MB/s (pre-check and upload), curl %.1f MB/s, peak memory +%ld KiB\n",
                    r + 1, ours.back(), theirs.back(), growth);
    }
    const double a = median(ours), b = median(theirs);
    std::printf("median: camera upload %.1f MB/s, curl %.1f MB/s, ratio %.2f (goal 0.80)\n", a, b, a / b);
    std::printf("peak memory growth: 10 MB upload +%ld KiB, %zu MB upload +%ld KiB\n", smallGrowth, megabytes,
                largestGrowth);
    fake.stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
