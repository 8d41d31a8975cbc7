// Camera upload of a whole camera roll of small photos through the real checksum queue
// and camera uploader against the fake service, for a new account (every photo is
// pre-checked and uploaded) and for a reinstall (the service already holds every photo:
// each costs one pre-check and no upload body). Each is printed with its time, the
// requests the service received and the client's peak memory, beside a floor run the
// same way: the files read and hashed in a plain loop, and the same requests sent one
// after another from a plain libcurl loop.
//
// Goals: a reinstall within 3 times its floor and without any upload body; the peak
// memory growing with the photos by no more than their rows (the growth per photo from
// the smaller to the larger roll, against the bytes the stores take per photo).
//
// The fake service, the client and the floor each run in a process of their own, so
// the peak memory is the client's alone; the floor and the client alternate over
// several rounds, and each figure is the median with its spread.
//
//   bench_camera_roll_upload [photos=2000,20000] [bytes=4096] [runs=5]
#include <curl/curl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Alternate.h"
#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "fakeservice/FakeService.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "upload/AUSimpleUploader.h"
#include "upload/AssetRecords.h"
#include "upload/ChecksumQueue.h"
#include "upload/Upload.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* kUser = "user1";
const char* kPassword = "secret";
const char* kDevice = "Phone";

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A camera-roll folder of `count` photos of `bytes` bytes, each of its own content. The
// names are made from their numbers rather than kept: the runs are forked from this
// process, and a list kept here would count in each run's peak memory.
struct Roll {
    std::string dir;
    std::size_t count = 0;
    static std::string name(std::size_t i) { return "IMG_" + std::to_string(100000 + i) + ".JPG"; }
};

Roll makeRoll(std::size_t count, std::size_t bytes) {
    char tmpl[] = "/tmp/kavlo-bench-camera-roll-XXXXXX";
    Roll roll{mkdtemp(tmpl), count};
    fs::create_directories(roll.dir + "/CameraRoll");
    std::string content(bytes, 'x');
    for (std::size_t i = 0; i < count; ++i) {
        const std::string number = std::to_string(i);
        for (std::size_t j = 0; j < content.size(); ++j)
            content[j] = static_cast<char>('a' + (j * 31 + i * 7 + (j < number.size() ? number[j] : 0)) % 26);
        content.replace(0, std::min(number.size(), content.size()), number.substr(0, content.size()));
        std::ofstream(roll.dir + "/CameraRoll/" + Roll::name(i), std::ios::binary) << content;
    }
    return roll;
}

// What the service received, as the fake service child reports it.
struct Received {
    double requests = 0, preChecks = 0, bodies = 0, bodyBytes = 0, stored = 0;
};

// The fake service in a process of its own, for one run.
class FakeChild {
public:
    // `holdsAll`: the account already holds every photo of the roll in the camera-upload folder.
    bool start(const Roll& roll, bool holdsAll) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            serve(roll, holdsAll, up[1], down[0]);
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        fromChild_ = up[0];
        toChild_ = down[1];
        // The configuration, one "key value" line each, then an empty line.
        std::string text;
        char c;
        while (read(fromChild_, &c, 1) == 1) {
            text += c;
            if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0) break;
        }
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            if (auto blank = line.find(' '); blank != std::string::npos)
                config_[line.substr(0, blank)] = line.substr(blank + 1);
        return !config_.empty();
    }
    const std::map<std::string, std::string>& config() const { return config_; }
    // Ends the service and answers what it received.
    Received finish() {
        Received r;
        char go = 1;
        if (write(toChild_, &go, 1) == 1) (void)!read(fromChild_, &r, sizeof r);
        close(toChild_);
        close(fromChild_);
        int status = 0;
        waitpid(pid_, &status, 0);
        return r;
    }

private:
    static void serve(const Roll& roll, bool holdsAll, int out, int in) {
        fakeservice::FakeService fake;
        if (!fake.start()) _exit(1);
        fake.addAccount(kUser, kPassword);
        fake.setCapacity(kUser, 1LL << 50);
        fake.addDevice(std::string("/") + kUser + "/" + kDevice, "IPHONE");
        const std::string folder = std::string("/") + kUser + "/" + kDevice + "/Camera uploads/";
        if (holdsAll)
            for (std::size_t i = 0; i < roll.count; ++i)
                fake.addFile(folder + Roll::name(i),
                             fakeservice::FileSpec{readFile(roll.dir + "/CameraRoll/" + Roll::name(i))});
        fake.clearRequests();
        std::string text;
        for (const auto& [key, value] : fake.config()) text += key + " " + value + "\n";
        text += "\n";
        (void)!write(out, text.data(), text.size());
        char c;
        (void)!read(in, &c, 1);
        Received r;
        for (const auto& q : fake.requests()) {
            ++r.requests;
            if (q.kind == "cphash") ++r.preChecks;
            if (q.kind == "upload") {
                ++r.bodies;
                r.bodyBytes += static_cast<double>(std::max<std::int64_t>(q.formFileSize, 0));
            }
        }
        for (std::size_t i = 0; i < roll.count; ++i)
            if (auto n = fake.node(folder + Roll::name(i)); n && n->current() && n->current()->state == "COMPLETED")
                ++r.stored;
        (void)!write(out, &r, sizeof r);
        fake.stop();
    }

    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    std::map<std::string, std::string> config_;
};

// The bytes the two stores take per photo: their files' pages (the camera-upload store
// grew to hold a row for every photo before it was emptied; the checksum store holds a
// known asset per photo, in the pages its waiting rows had).
double storeBytes(const std::string& path) {
    sqlite3* db = nullptr;
    double bytes = 0;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size", -1, &s,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            bytes = static_cast<double>(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return bytes;
}

// The client: the checksum queue checks the camera roll and hands every photo to the
// camera uploader, which sends it; answers seconds (-1 when it did not finish) and the
// stores' bytes per photo.
std::vector<double> runClient(const Roll& roll, const std::map<std::string, std::string>& config) {
    platform::MainLoop::main().bindToCurrentThread();
    const std::string home =
        (fs::temp_directory_path() / ("kavlo-bench-client-" + std::to_string(::getpid()))).string();
    platform::Sandbox::setRoot(home);
    platform::Config::set("PasswordStorageKey", "bench-password-storage-key-0123456789");
    for (const auto& [key, value] : config) platform::Config::set(key, value);
    platform::Config::set("CameraRollPath", roll.dir + "/CameraRoll");
    kavlo::KAccountSettings::SetUsername(kUser);
    kavlo::KAccountSettings::SetPassword(kPassword);
    kavlo::KDeviceSettings::setAutoUploadDeviceName(kDevice);
    auto uploader = kavlo::AUSimpleUploader::sharedUploader();
    auto& queue = kavlo::ChecksumQueue::sharedQueue();

    const auto t = Clock::now();
    bool checked = false;
    queue.Check([&](bool) { checked = true; });
    // Done when the check has run, the checksum queue rests, and the uploader holds
    // nothing: every row finished and the store emptied.
    auto idle = [&] {
        if (!checked || queue.running() || uploader->total() != 0) return false;
        auto s = uploader->snapshot();
        return s.posts + s.uploads + s.queuedPosts + s.queuedUploads + s.delayed + s.held + s.stopping == 0;
    };
    bool done = false;
    while (!done) {
        if (!platform::MainLoop::main().runUntil(idle, std::chrono::minutes(30))) break;
        // Still at rest once every queue has run what it was given.
        queue.queue().sync([] {});
        queue.GetContext()->performAndWait([] {});
        uploader->onStoreQueue([] {});
        done = idle();
    }
    const double seconds = done ? since(t) : -1;
    const double perPhoto = (storeBytes(uploader->persistentStorePath()) +
                             storeBytes(platform::Sandbox::documents() + "/KAVLO_SQLLITE_DATABASE_NAME_MD5.db")) /
                            static_cast<double>(roll.count);
    kavlo::AUSimpleUploader::shutdown();
    std::error_code ec;
    fs::remove_all(home, ec);
    return {seconds, perPhoto};
}

// The floor: the files read and hashed in a plain loop, then for each photo the
// pre-check the client sends, and the upload of its body when the service lacks it,
// from one libcurl handle one after another. Answers seconds.
std::vector<double> runFloor(const Roll& roll, const std::map<std::string, std::string>& config) {
    const auto t = Clock::now();
    std::vector<std::string> sums;
    for (std::size_t i = 0; i < roll.count; ++i) {
        std::ifstream in(roll.dir + "/CameraRoll/" + Roll::name(i), std::ios::binary);
        platform::crypto::Md5 md5;
        char buf[65536];
        while (in) {
            in.read(buf, sizeof buf);
            md5.update(buf, static_cast<std::size_t>(in.gcount()));
        }
        sums.push_back(md5.finishHex());
    }
    CURL* curl = curl_easy_init();
    if (!curl) return {-1};
    const std::string base = config.at("UploadBaseUrl") + "/kfs/" + kUser + "/" + kDevice + "/Camera%20uploads/";
    const std::string date = kavlo::uploadDateText(std::chrono::system_clock::now());
    auto discard = +[](char*, std::size_t size, std::size_t n, void*) { return size * n; };
    bool ok = true;
    for (std::size_t i = 0; i < roll.count && ok; ++i) {
        const std::string body = readFile(roll.dir + "/CameraRoll/" + Roll::name(i));
        curl_slist* headers = nullptr;
        for (const std::string& h : {"KSize: " + std::to_string(body.size()), "KMd5: " + sums[i], "KCreated: " + date,
                                     "KModified: " + date, std::string("Expect:"), std::string("Content-Type:")})
            headers = curl_slist_append(headers, h.c_str());
        auto post = [&](const std::string& query, const std::string* content) {
            curl_easy_reset(curl);
            const std::string url = base + Roll::name(i) + "?" + query + "&noNewRevision=true";
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_USERNAME, kUser);
            curl_easy_setopt(curl, CURLOPT_PASSWORD, kPassword);
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, content ? content->data() : "");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content ? content->size() : 0));
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
            long status = 0;
            if (curl_easy_perform(curl) != CURLE_OK) return 0L;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            return status;
        };
        const long status = post("cphash=" + sums[i], nullptr);
        if (status == 404)
            ok = post("umode=nomultipart", &body) / 100 == 2;
        else
            ok = status / 100 == 2;
        curl_slist_free_all(headers);
    }
    curl_easy_cleanup(curl);
    return {ok ? since(t) : -1};
}

struct Line {
    double seconds = -1;
    Received received;
    long peakKiB = 0;
    double rowBytes = 0;
};

Line measure(const Roll& roll, bool reinstall, bool floor) {
    FakeChild fake;
    Line line;
    if (!fake.start(roll, reinstall)) return line;
    const auto config = fake.config();
    const ChildRun run = runInChild(2, [&] { return floor ? runFloor(roll, config) : runClient(roll, config); });
    line.received = fake.finish();
    if (run.ok) {
        line.seconds = run.values[0];
        line.rowBytes = run.values[1];
    }
    line.peakKiB = run.peakKiB;
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("KAVLO_LOG", "off", 1);
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is made
    std::vector<std::size_t> counts = {2000, 20000};
    if (argc > 1) {
        counts.clear();
        std::stringstream list(argv[1]);
        std::string item;
        while (std::getline(list, item, ',')) counts.push_back(std::strtoull(item.c_str(), nullptr, 10));
    }
    const std::size_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4096;
    const int runs = argc > 3 ? std::atoi(argv[3]) : bench::kMinRuns;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    std::printf("the floor and the client alternate, each run in processes of its own; median (lowest-highest)\n");
    std::printf("%-7s %-12s %-26s %-22s %9s %10s %8s %-20s %-18s\n", "photos", "scenario", "run", "seconds", "requests",
                "pre-checks", "bodies", "peak MiB", "ratio");
    std::map<bool, std::map<std::size_t, Line>> clients;  // by scenario (reinstall), by photos: the median run's
    for (std::size_t count : counts) {
        const Roll roll = makeRoll(count, bytes);
        for (bool reinstall : {false, true}) {
            const char* scenario = reinstall ? "reinstall" : "new account";
            std::vector<Line> lines[2];  // floor, client
            auto side = [&](bool floor) {
                return [&, floor] {
                    const Line l = measure(roll, reinstall, floor);
                    lines[floor ? 0 : 1].push_back(l);
                    bench::Sample s;
                    s.ok = l.seconds > 0;
                    s.values = {l.seconds};
                    s.peakKiB = l.peakKiB;
                    return s;
                };
            };
            const bench::Rounds rounds = bench::alternate(runs, {side(true), side(false)});
            if (!rounds.ok()) {
                std::printf("%-7zu %-12s a run did not finish\n", count, scenario);
                continue;
            }
            const bench::Spread ratio = bench::spreadOf(rounds.ratios(1, 0));
            auto print = [&](const char* what, std::size_t i, const char* ratioText) {
                // The requests of the last run: every run of a side sends the same ones.
                const Line& l = lines[i].back();
                auto mib = rounds.peaks(i);
                for (auto& v : mib) v /= 1024;
                std::printf("%-7zu %-12s %-26s %-22s %9.0f %10.0f %8.0f %-20s %-18s\n", count, scenario, what,
                            bench::show(bench::spreadOf(rounds.values(i))).c_str(), l.received.requests,
                            l.received.preChecks, l.received.bodies,
                            i == 0 ? "" : bench::show(bench::spreadOf(mib), "%.0f").c_str(), ratioText);
            };
            print("floor (read, md5, libcurl)", 0, "");
            print("camera upload", 1, bench::show(ratio).c_str());
            for (const Line& l : lines[1])
                if (l.received.stored != static_cast<double>(count)) {
                    std::printf("        %.0f of %zu photos stored on the service in a run\n", l.received.stored,
                                count);
                    break;
                }
            if (reinstall) {
                const bool noBody =
                    std::all_of(lines[1].begin(), lines[1].end(), [](const Line& l) { return l.received.bodies == 0; });
                std::printf("        goal: reinstall's median within 3x its floor and no upload body: %s\n",
                            ratio.median <= 3.0 && noBody ? "met" : "NOT met");
            }
            // The memory comparison takes the client's run of median peak.
            std::vector<Line> byPeak = lines[1];
            std::sort(byPeak.begin(), byPeak.end(), [](const Line& a, const Line& b) { return a.peakKiB < b.peakKiB; });
            clients[reinstall][count] = byPeak[byPeak.size() / 2];
        }
        std::error_code ec;
        fs::remove_all(roll.dir, ec);
    }
    for (const auto& [reinstall, byCount] : clients) {
        if (byCount.size() < 2) continue;
        const auto& [fewer, small] = *byCount.begin();
        const auto& [more, large] = *byCount.rbegin();
        const double growth =
            static_cast<double>(large.peakKiB - small.peakKiB) * 1024 / static_cast<double>(more - fewer);
        const bool met = large.seconds > 0 && small.seconds > 0 && growth <= large.rowBytes;
        std::printf(
            "%s: peak memory (median run) grows %.0f bytes a photo from %zu to %zu photos; the stores take "
            "%.0f bytes a photo\n        goal: memory grows with the photos by no more than their rows: %s\n",
            reinstall ? "reinstall" : "new account", growth, fewer, more, large.rowBytes, met ? "met" : "NOT met");
    }
    curl_global_cleanup();
    return 0;
}
