// Manual upload of a large local file: the whole road through the manual uploader
// (checksum pass, pre-check, multipart upload streamed from the file) against libcurl
// in this process posting the same multipart form (the three fields and the file part)
// to the same address; the two alternate. Prints MB/s of the upload step and of
// libcurl, their ratio, medians with their spread (goal: 0.8 or better), and how much
// the process's peak memory grew during a small and a large upload (it must not grow
// with the file's size).
//
//   bench_manual_upload [megabytes=1000] [runs=5]
#include <curl/curl.h>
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

#include "Alternate.h"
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

// What one call of the upload lambda in main hands back. The fields start so that a run counts as
// failed until its completion is seen.
struct Run {
    double uploadSeconds = 0;  // the upload step alone (from its start to its completion)
    double totalSeconds = 0;   // checksum pass, pre-check and upload
    // Highest resident size during the upload minus the resident size just before it, in KiB:
    // 40,000 before and a peak of 46,000 give 6,000.
    long peakGrowthKb = 0;
    bool ok = false;
};

// The floor: libcurl in this process posting the same multipart form (the three fields
// and the file part, read from the file as the connection takes it) to the same address.
bool multipartPost(const std::string& url, const std::string& path, std::size_t bytes, const std::string& md5,
                   const std::string& date) {
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    curl_slist* headers = nullptr;
    // The size, checksum and dates travel as request headers too, beside the form fields.
    // "Expect:" with no value stops libcurl from sending that header, so the post doesn't pause
    // for a 100 Continue. It is wrapped in std::string because all the elements of the list must
    // have one type. curl_slist_append copies the text, so the temporaries may go.
    for (const std::string& h : {"KSize: " + std::to_string(bytes), "KMd5: " + md5, "KModified: " + date,
                                 "KCreated: " + date, std::string("Expect:")})
        headers = curl_slist_append(headers, h.c_str());
    curl_mime* form = curl_mime_init(curl);
    // Only the first entry spells out its type; the bare braces after it take theirs from it.
    for (const auto& [name, value] :
         {std::pair<const char*, std::string>{"md5", md5}, {"modified", date}, {"created", date}}) {
        curl_mimepart* part = curl_mime_addpart(form);
        curl_mime_name(part, name);
        curl_mime_data(part, value.c_str(), CURL_ZERO_TERMINATED);
    }
    curl_mimepart* file = curl_mime_addpart(form);
    curl_mime_name(file, "file");
    curl_mime_filedata(file, path.c_str());
    // Must follow curl_mime_filedata, which sets the part's file name to the last component of the
    // local path; this call replaces it.
    curl_mime_filename(file, "curl.bin");
    curl_mime_type(file, "application/octet-stream");
    curl_slist* partHeaders = curl_slist_append(nullptr, "Content-Transfer-Encoding: binary");
    // The 1 hands partHeaders over to the part, so curl_mime_free releases that list and only
    // `headers` is freed by hand below.
    curl_mime_headers(file, partHeaders, 1);
    // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
    // needs. Returning the full size tells libcurl the data was taken; any smaller count would
    // abort the transfer.
    auto discard = +[](char*, std::size_t size, std::size_t n, void*) { return size * n; };
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, "user1");
    curl_easy_setopt(curl, CURLOPT_PASSWORD, "secret");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    // Makes a reply status of 400 or above fail curl_easy_perform, so a refused post isn't timed
    // as a good one.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    const bool ok = curl_easy_perform(curl) == CURLE_OK;
    // The handle still points at the form and the headers, so it goes first.
    curl_easy_cleanup(curl);
    curl_mime_free(form);
    curl_slist_free_all(headers);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("KAVLO_LOG", "off", 1);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    int runs = argc > 2 ? std::atoi(argv[2]) : bench::kMinRuns;
    // Decimal megabytes, matching the 1e6 in the rates below: 1000 gives 1,000,000,000 bytes.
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
    // The client, the uploader and the file nodes made in `upload` all share this one context.
    kavlo::KFTP::instance().setContext(context);
    kavlo::Uploader::Initialize(context);

    const std::string source = home + "/source.bin";
    const std::string small = home + "/small.bin";
    std::cout << "Writing " << megabytes << " MB of random data...\n";
    // The checksum is taken once here, outside the timing. The libcurl side reuses it and so pays
    // for no checksum pass, which is why the goal compares the upload step and not the whole road.
    const std::string md5 = writeRandomFile(source, bytes);
    writeRandomFile(small, 10 * 1000 * 1000);

    bool finished = false, succeeded = false;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        kavlo::kUploadCompletedNotification, [&](const platform::Notification& n) {
            // Reacts to the completion of whichever upload posts it, without looking at the name,
            // so uploads here must run one at a time.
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
        // A link costs no copying, and removing it leaves the source in place for the next round.
        // Both paths must be on one file system, and the link name must not exist yet, or this
        // throws.
        fs::create_hard_link(file, copy);
        std::string remote = fake.remotePath("/user1/Laptop/C/Bench/" + name);
        auto node = kavlo::KFS::getOrCreateFile(remote, *context);
        Clock::time_point uploadStart{};
        auto owner = std::make_shared<int>(0);
        kavlo::KftpState::sharedManager().RegisterForChanges(remote, owner,
                                                             [&](const std::string&, std::uint64_t code) {
                                                                 // This state marks the end of the checksum pass and
                                                                 // the pre-check, so uploadSeconds starts here while
                                                                 // totalSeconds starts at t0.
                                                                 if (code == kavlo::kStateUploading)
                                                                     uploadStart = Clock::now();
                                                             });
        // The previous run left both flags set; without this the loop below would return at once.
        finished = succeeded = false;
        // Lowers the peak mark first, so that memory used by an earlier run doesn't count towards
        // this one.
        resetPeak();
        long before = statusKb("VmRSS:");
        auto t0 = Clock::now();
        kavlo::Uploader::startUploadWithLocal(
            {node, copy, std::chrono::system_clock::now(), static_cast<std::int64_t>(size)});
        // Drives the main loop until the observer sets `finished`. After 20 minutes it gives up,
        // and `succeeded`, still false, marks the run as failed.
        platform::MainLoop::main().runUntil([&] { return finished; }, std::chrono::minutes(20));
        auto t1 = Clock::now();
        run.peakGrowthKb = statusKb("VmHWM:") - before;
        run.totalSeconds = std::chrono::duration<double>(t1 - t0).count();
        run.uploadSeconds = std::chrono::duration<double>(t1 - uploadStart).count();
        run.ok = succeeded;
        return run;
    };

    // Runs once, outside the rounds, as the yardstick for memory growth printed at the end.
    Run smallRun = upload(small, 10 * 1000 * 1000);
    if (!smallRun.ok) {
        std::cerr << "small upload failed\n";
        return 1;
    }

    std::string url = fake.baseUrl(fakeservice::Host::Upload) + "/kfs/user1/Laptop/C/Bench/curl.bin";
    std::string date = kavlo::uploadDateText(std::chrono::system_clock::now());
    std::cout << "Uploading " << megabytes << " MB (" << md5 << "), " << std::max(runs, bench::kMinRuns)
              << " runs each, alternating\n";

    long largestGrowth = 0;
    const bench::Side ours = [&] {
        Run run = upload(source, bytes);
        if (!run.ok) {
            std::cerr << "upload failed\n";
            return bench::Sample{};
        }
        largestGrowth = std::max(largestGrowth, run.peakGrowthKb);
        // Content the account holds would complete the next run at its pre-check.
        fake.remove("/user1/Laptop/C/Bench/upload-" + std::to_string(serial) + ".bin");
        // The order matters, as the values are read back by position: 0 is the upload step, 1 the
        // whole road, 2 the memory growth. 1000 MB in 4 seconds gives 250 MB/s.
        return bench::sampleOf({static_cast<double>(bytes) / 1e6 / run.uploadSeconds,
                                static_cast<double>(bytes) / 1e6 / run.totalSeconds,
                                static_cast<double>(run.peakGrowthKb)});
    };
    const bench::Side floor = [&] {
        auto t0 = Clock::now();
        const bool sent = multipartPost(url, source, bytes, md5, date);
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        auto stored = fake.node("/user1/Laptop/C/Bench/curl.bin");
        // Checks what the service stored as well as libcurl's own result, so a post that arrived
        // incomplete can't pass as a fast one. This lies outside the timed part.
        if (!sent || !stored || !stored->current() || stored->current()->md5 != md5) {
            std::cerr << "the libcurl floor failed\n";
            return bench::Sample{};
        }
        // This copy has the same content as the uploader's file, so leaving it would also let the
        // next uploader run complete at its pre-check.
        fake.remove("/user1/Laptop/C/Bench/curl.bin");
        return bench::sampleOf({static_cast<double>(bytes) / 1e6 / seconds});
    };
    // Sides are indexed in the order of the braces: 0 is the uploader, 1 is libcurl.
    const bench::Rounds rounds = bench::alternate(runs, {ours, floor}, [](std::size_t r, const bench::Rounds& all) {
        const auto& a = all.sides[0][r];
        std::printf("run %zu: upload step %.1f MB/s (whole road %.1f MB/s), libcurl %.1f MB/s, peak memory +%.0f KiB\n",
                    r + 1, a.value(0), a.value(1), all.sides[1][r].value(), a.value(2));
    });
    if (!rounds.ok()) return 1;
    // Uploader over libcurl, in MB/s, so higher is better: 200 against 250 gives 0.80, which just
    // meets the goal.
    const bench::Spread ratio = bench::spreadOf(rounds.ratios(0, 1));
    std::printf(
        "median (lowest-highest): upload step %s MB/s (whole road with checksum pass %s MB/s), libcurl %s MB/s\n",
        bench::show(bench::spreadOf(rounds.values(0)), "%.1f").c_str(),
        bench::show(bench::spreadOf(rounds.values(0, 1)), "%.1f").c_str(),
        bench::show(bench::spreadOf(rounds.values(1)), "%.1f").c_str());
    std::printf("ratio %s (goal 0.80): %s\n", bench::show(ratio).c_str(), ratio.median >= 0.8 ? "met" : "NOT met");
    std::printf("peak memory growth: 10 MB upload +%ld KiB, %zu MB upload +%ld KiB\n", smallRun.peakGrowthKb, megabytes,
                largestGrowth);

    token.reset();
    fake.stop();
    curl_global_cleanup();
    std::error_code ec;
    // With the error code passed in, a folder that can't be removed doesn't throw or change the
    // exit status.
    fs::remove_all(home, ec);
    return 0;
}
