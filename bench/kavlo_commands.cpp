// How long `kavlo`'s commands take as a person types them: the client launched on the
// headless platform against the fake service's demo account, signed in, then the
// commands of a session timed one by one (each command returns once its screen is
// drawn): opening the account root, a device, a drive, the folder of 120 files, that
// folder again, and a search in it. Each run is a fresh process with a fresh sandbox and
// service; the table shows the median of the runs with their spread.
//
// Floor, measured in the same run: the plain round trip of the 120-file folder's
// listing on the same service. Goal: opening that folder takes at most the floor plus
// 150 ms (drawing and merging), and a search at most 500 ms on loopback.
//
//   bench_kavlo_commands [runs]      default: 5
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Alternate.h"
#include "Commands.h"
#include "fakeservice/FakeService.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/HttpSession.h"
#include "platform/ui/View.h"
#include "upload/CameraUploadShutdown.h"
#include "viewcontrollers/KAppDelegate.h"

namespace {

using Seconds = std::chrono::duration<double>;

struct Step {
    const char* name;
    const char* command;
    bool timed;
};

// The session; the timed steps are the table's rows, in order.
const Step kSteps[] = {
    {"", "type \"Email or mobile\" demouser", false},
    {"", "type Password demopass", false},
    {"", "tap \"Log In\"", false},
    {"", "menu", false},
    {"open Backup (account root)", "tap Backup", true},
    {"open a device", "tap \"Office PC\"", true},
    {"open a drive", "tap C", true},
    {"open a folder of 120 files", "tap Scans", true},
    {"", "back", false},
    {"open it again", "tap Scans", true},
    {"", "type c1 scan-1120", false},
    {"search (return in the field)", "return c1", true},
};
constexpr std::size_t kTimed = 6;

double median(const std::vector<double>& v) {
    return bench::spreadOf(v).median;
}

std::vector<double> scaled(std::vector<double> seconds) {
    for (auto& s : seconds) s *= 1000;
    return seconds;
}

// One run: answers the timed steps' seconds, then the listing's plain round trip; all
// zero when something failed.
std::vector<double> oneRun() {
    std::vector<double> out(kTimed + 1, 0);
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("kavlo-commands-{}", getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "roll");
    fakeservice::FakeService fake;
    if (!fake.start() || !fake.addAccount("demouser", "demopass")) {
        std::fprintf(stderr, "the service did not start\n");
        return out;
    }
    fakeservice::addDemoTree(fake, "demouser");
    platform::MainLoop::main().bindToCurrentThread();
    platform::Sandbox::setRoot((dir / "home").string());
    platform::Bundle::setResourceDir(KAVLO_RESOURCE_DIR);
    for (const auto& [key, value] : fake.config()) platform::Config::set(key, value);
    platform::Config::set("CameraRollPath", (dir / "roll").string());

    // The floor: the listing alone, as the list screen asks for it.
    {
        auto url = fake.baseUrl(fakeservice::Host::FileSystem) + "/kfs/demouser/Office%20PC/C/Scans";
        std::vector<double> trips;
        for (int i = 0; i < 5; ++i) {
            platform::HttpRequest request(url);
            request.setAccountSession(platform::AccountSession::current());
            request.setValue("Basic ZGVtb3VzZXI6ZGVtb3Bhc3M=", "Authorization");  // demouser:demopass
            platform::Semaphore done;
            auto start = std::chrono::steady_clock::now();
            auto task = platform::HttpSession::shared()->dataTask(
                request, [&](std::optional<platform::Bytes>, std::optional<platform::HttpResponse>,
                             platform::OptError) { done.signal(); });
            task->resume();
            done.wait();
            trips.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
        }
        out[kTimed] = median(trips);
    }

    // As kavlo runs: a terminal has no motion to show, so transitions end at once.
    ui::View::setAnimationsEnabled(false);
    auto app = kavlo::KAppDelegate::create();
    app->willFinishLaunching();
    app->didFinishLaunching();
    kavloapp::Commands commands(app);
    commands.settle();
    std::size_t row = 0;
    for (const auto& step : kSteps) {
        auto start = std::chrono::steady_clock::now();
        auto outcome = commands.run(step.command);
        double took = Seconds(std::chrono::steady_clock::now() - start).count();
        if (!outcome.ok) {
            std::fprintf(stderr, "%s: %s\n", step.command, outcome.message.c_str());
            std::fill(out.begin(), out.end(), 0);
            return out;
        }
        if (step.timed) out[row++] = took;
    }
    kavlo::shutdownCameraUpload();
    std::filesystem::remove_all(dir);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("KAVLO_LOG", "off", 1);
    const int runs = std::max(argc > 1 ? std::atoi(argv[1]) : 0, bench::kMinRuns);
    std::vector<std::vector<double>> columns(kTimed + 1);
    for (int i = 0; i < runs; ++i) {
        const ChildRun child = runInChild(kTimed + 1, oneRun);
        if (!child.ok || child.values[0] == 0) {
            std::fprintf(stderr, "run %d failed\n", i + 1);
            return 1;
        }
        for (std::size_t k = 0; k <= kTimed; ++k) columns[k].push_back(child.values[k]);
    }
    std::printf("%-34s %s\n", "command", "ms, median of runs (lowest-highest)");
    std::size_t row = 0;
    for (const auto& step : kSteps)
        if (step.timed)
            std::printf("%-34s %s\n", step.name, bench::show(bench::spreadOf(scaled(columns[row++])), "%.1f").c_str());
    const double floor = median(columns[kTimed]);
    const double open = median(columns[3]), again = median(columns[4]), search = median(columns[5]);
    std::printf("%-34s %s\n", "floor: the folder's listing alone",
                bench::show(bench::spreadOf(scaled(columns[kTimed])), "%.1f").c_str());
    const bool openMet = open <= floor + 0.150 && again <= floor + 0.150;
    std::printf("opening the folder within floor + 150 ms: %s\n", openMet ? "met" : "NOT MET");
    std::printf("search within 500 ms: %s\n", search <= 0.5 ? "met" : "NOT MET");
    return 0;
}
