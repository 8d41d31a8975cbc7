// Memory of browsing: the main context on a real store, the account root and its
// device rows held as a screen holds them, and one folder of 1,000 entries after another
// listed and merged through the listing client's parser adapter, each dropped by its
// screen before the next. The peak resident memory after 50 folders and after 500 must
// be the same: what the context keeps may not grow with the number of folders seen.
// Each run is a process of its own; the figure is the median of the runs with its spread.
//
//   bench_browse_memory [folders] [entries] [runs]      default: 500 1000 5
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Alternate.h"
#include "ListingFloor.h"
#include "UploadBenchSupport.h"
#include "client/KFTP.h"
#include "files/MainStore.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"

namespace {

const char* kBase = "http://127.0.0.1:8080";

std::string withName(std::string xml, const std::string& name) {
    const std::string from = "<folder name=\"Big\">";
    xml.replace(xml.find(from), from.size(), fmt::format("<folder name=\"{}\">", name));
    return xml;
}

// One run in this process: answers the peak after all folders over the peak after 50,
// or nothing when it failed.
std::vector<double> browse(std::size_t folders, std::size_t entries, bool print) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("kavlo-browse-{}", getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    platform::MainLoop::main().bindToCurrentThread();
    platform::Sandbox::setRoot(dir.string());
    platform::Config::set("FileSystemBaseUrl", kBase);
    auto store =
        platform::store::Store::open(platform::Sandbox::documents() + "/Kavlo.sqlite", kavlo::mainStoreModel());
    if (!store) {
        std::fprintf(stderr, "store: %s\n", store.error().description.c_str());
        return {};
    }
    auto ctx = platform::store::Context::make(*store, platform::store::Context::Kind::Main);
    kavlo::KFTPXmlParser adapter;
    adapter.setRootURI(kBase);
    adapter.setContext(ctx);
    auto parse = [&](const std::string& xml, const std::string& path) {
        auto node = adapter.Parser().kftpParse(xml, kavlo::KFTPXmlParser::type_from_path(path), path);
        (void)kavlo::SaveShit(*ctx);
        return node;
    };

    // The account root screen: the root and its devices stay held throughout.
    const std::string user = fmt::format("{}/kfs/user1", kBase);
    auto root = parse(
        "<user><username>user1</username><capacity>5</capacity><usage>1</usage><devices>"
        "<device><name>Laptop</name><type>LAPTOP</type></device>"
        "<device><name>Phone</name><type>IPHONE</type></device></devices></user>",
        user);
    if (!root) {
        std::fprintf(stderr, "no account root\n");
        return {};
    }
    const std::vector<kavlo::File::Ptr> devices = root->get(kavlo::File::kChildren);

    const std::string listing = bench::folderListing(entries);
    long after50 = -1;
    if (print) std::printf("%-10s %10s %10s\n", "folders", "rows", "peak MiB");
    for (std::size_t i = 1; i <= folders; ++i) {
        const std::string name = fmt::format("F{}", i);
        const std::string path = fmt::format("{}/Laptop/C/{}", user, name);
        std::size_t rows = 0;
        {
            auto node = parse(withName(listing, name), path);  // the folder screen
            rows = node ? node->count() : 0;
        }
        if (i == 50 || i == folders || i % 100 == 0) {
            const long peak = benchsupport::statusKb("VmHWM:");
            if (i == 50) after50 = peak;
            if (print) std::printf("%-10zu %10zu %10.1f\n", i, rows, peak / 1024.0);
        }
    }
    const long after = benchsupport::statusKb("VmHWM:");
    if (print) std::printf("devices held: %zu\n", devices.size());
    std::fflush(stdout);  // the run's process ends without flushing
    ctx.reset();
    std::filesystem::remove_all(dir);
    return {after50 > 0 ? double(after) / double(after50) : 0};
}

}  // namespace

int main(int argc, char** argv) {
    setenv("KAVLO_LOG", "off", 1);
    const std::size_t folders = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
    const std::size_t entries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
    const int runs = std::max(argc > 3 ? std::atoi(argv[3]) : 0, bench::kMinRuns);
    // Each run is a process of its own; the first prints its table.
    std::vector<double> growth;
    for (int r = 0; r < runs; ++r) {
        std::fflush(stdout);
        const bench::Sample s = bench::inFreshProcess(1, [&] { return browse(folders, entries, r == 0); });
        if (!s.ok || s.value() <= 0) {
            std::fprintf(stderr, "run %d failed\n", r + 1);
            return 1;
        }
        growth.push_back(s.value());
    }
    const bench::Spread g = bench::spreadOf(growth);
    // Goal: the peak after all folders within 10% of the peak after 50.
    std::printf("peak after %zu / after 50, %d runs: %s (goal <= 1.10) %s\n", folders, runs,
                bench::show(g, "%.3f").c_str(), g.median <= 1.10 ? "met" : "NOT MET");
    return 0;
}
