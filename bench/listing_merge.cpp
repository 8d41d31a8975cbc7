// Merge of large folder listings: XML bytes to saved File rows through the listing
// client's parser adapter, against the floor of parsing the same bytes with pugixml and
// inserting the same rows into a bare SQLite table. Each run is a child process that
// reads its listing from a file (written by another child, so no run inherits the
// listing texts), and each is timed from an opened store or floor database to the
// committed rows; the peak resident memory reported is that run's own. A last line shows
// what one long item name costs the merge.
//
//   bench_listing_merge [entries...]      default: 10000 100000
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ChildRun.h"
#include "ListingFloor.h"
#include "client/KFTP.h"
#include "files/MainStore.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"

namespace {

struct Run {
    double seconds = -1;
    double saveSeconds = 0;  // of which the context's save
    long peakKiB = 0;
    std::size_t rows = 0;
};

// Runs `work` in a child process; `work` answers the rows it wrote and is timed there.
Run inChild(const std::function<std::size_t(double& seconds, double& save)>& work) {
    const ChildRun child = runInChild(3, [&] {
        double s = -1, save = 0;
        std::size_t rows = work(s, save);
        return std::vector<double>{s, static_cast<double>(rows), save};
    });
    Run r;
    if (child.ok) {
        r.seconds = child.values[0];
        r.rows = static_cast<std::size_t>(child.values[1]);
        r.saveSeconds = child.values[2];
    }
    r.peakKiB = child.peakKiB;
    return r;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string s(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())), '\0');
    in.seekg(0);
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    return s;
}

// Writes a listing to a file from a child process, so that this process never holds it.
void writeListing(const std::string& path, const std::function<std::string()>& make) {
    runInChild(1, [&] {
        const std::string xml = make();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(xml.data(), static_cast<std::streamsize>(xml.size()));
        return std::vector<double>{out.good() ? 1.0 : 0.0};
    });
}

double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

const char* kBase = "http://127.0.0.1:8080";

// A sandbox with a fresh main store and the client's parser adapter on its context.
struct Client {
    std::shared_ptr<platform::store::Context> ctx;
    kavlo::KFTPXmlParser adapter;
    explicit Client(const std::string& dir) {
        platform::MainLoop::main().bindToCurrentThread();
        platform::Sandbox::setRoot(dir);
        platform::Config::set("FileSystemBaseUrl", kBase);
        auto store =
            platform::store::Store::open(platform::Sandbox::documents() + "/Kavlo.sqlite", kavlo::mainStoreModel());
        if (!store) {
            std::fprintf(stderr, "store: %s\n", store.error().description.c_str());
            std::exit(1);
        }
        ctx = platform::store::Context::make(*store, platform::store::Context::Kind::Main);
        adapter.setRootURI(kBase);
        adapter.setContext(ctx);
    }
    // What the adapter's ParseData does (the reader's merge, then the save), timed.
    std::size_t merge(const std::string& xml, const std::string& path, double& seconds, double& save) {
        const std::string_view body(xml);
        const auto t = std::chrono::steady_clock::now();
        auto node =
            adapter.Parser().kftpParse(body, kavlo::KFTPXmlParser::type_from_path(path), path);
        const auto s = std::chrono::steady_clock::now();
        const bool saved = kavlo::SaveShit(*ctx);
        save = since(s);
        seconds = since(t);
        return node && saved ? node->count() : 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    setenv("KAVLO_LOG", "off", 1);
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {10000, 100000};
    const std::string listingPath = std::string(kBase) + "/kfs/user1/Laptop/C/Big";
    const auto tmp = std::filesystem::temp_directory_path();

    std::printf("%-8s %-24s %8s %8s %8s %9s %6s\n", "entries", "run", "seconds", "(save)", "rows", "peak MiB", "ratio");
    for (auto n : sizes) {
        auto dir = [&](const char* what) {
            auto d = tmp / ("kavlo-bench-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(n));
            std::filesystem::remove_all(d);
            std::filesystem::create_directories(d);
            return d.string();
        };
        const std::string listingDir = dir("listing");
        const std::string listing1 = listingDir + "/listing-1.xml", listing2 = listingDir + "/listing-2.xml";
        writeListing(listing1, [&] { return bench::folderListing(n); });
        writeListing(listing2, [&] { return bench::folderListing(n, 2); });

        const std::string floorDir = dir("floor");
        Run floor = inChild([&](double& s, double&) {
            const std::string xml = readFile(listing1);
            bench::FloorDb db(floorDir + "/floor.sqlite");
            auto t = std::chrono::steady_clock::now();
            auto rows = bench::floorMerge(xml, db, listingPath);
            s = since(t);
            return rows;
        });
        const std::string firstDir = dir("first");
        Run first = inChild([&](double& s, double& save) {
            const std::string xml = readFile(listing1);
            Client c(firstDir);
            return c.merge(xml, listingPath, s, save);
        });
        // The same folder listed again with every file at a new revision: every row is
        // found and updated. The first listing is merged by a child of its own, so the
        // run's peak is the update's.
        const std::string againDir = dir("again");
        const Run populated = inChild([&](double& s, double& save) {
            const std::string xml = readFile(listing1);
            Client c(againDir);
            return c.merge(xml, listingPath, s, save);
        });
        Run again = inChild([&](double& s, double& save) {
            if (!populated.rows) return std::size_t(0);
            const std::string xml = readFile(listing2);
            Client c(againDir);
            return c.merge(xml, listingPath, s, save);
        });

        auto line = [&](const char* name, const Run& r) {
            std::printf("%-8zu %-24s %8.3f %8.3f %8zu %9.1f %6.2f\n", n, name, r.seconds, r.saveSeconds, r.rows,
                        r.peakKiB / 1024.0, floor.seconds > 0 ? r.seconds / floor.seconds : 0.0);
        };
        line("floor (pugixml + SQLite)", floor);
        line("merge, new rows", first);
        line("merge, all updated", again);
        std::printf("%-8zu %-24s %8s %8s %8s %9.2f %6s\n", n, "peak ratio new / updated", "", "", "",
                    floor.peakKiB > 0 ? double(first.peakKiB) / double(floor.peakKiB) : 0.0, "");
        std::printf("%-8zu %-24s %8s %8s %8s %9.2f %6s\n", n, "", "", "", "",
                    floor.peakKiB > 0 ? double(again.peakKiB) / double(floor.peakKiB) : 0.0, "");
        std::fflush(stdout);
        for (const auto& d : {listingDir, floorDir, firstDir, againDir}) std::filesystem::remove_all(d);
    }

    // What one long name costs: a listing of a single file whose name is as long as a
    // reply may carry, against the same listing with a short name. The merge's lookups
    // must not multiply the name (a batch padded with copies of it would cost hundreds
    // of times the reply's size), so the two peaks should be about equal.
    const std::string shortName = bench::folderListing(1);
    std::string longName = shortName;
    const std::string name = "IMG_000000.JPG";
    longName.replace(longName.find(name), name.size(), std::string(4096, 'n'));
    auto mergeOnce = [&](const std::string& xml, const char* what) {
        const auto d = tmp / ("kavlo-bench-" + std::to_string(getpid()) + "-" + what);
        std::filesystem::remove_all(d);
        std::filesystem::create_directories(d);
        Run r = inChild([&](double& s, double& save) {
            Client c(d.string());
            return c.merge(xml, listingPath, s, save);
        });
        std::filesystem::remove_all(d);
        return r;
    };
    const Run withShort = mergeOnce(shortName, "short-name");
    const Run withLong = mergeOnce(longName, "long-name");
    const double extraMiB = (withLong.peakKiB - withShort.peakKiB) / 1024.0;
    std::printf(
        "\none-file listing (%zu bytes with a 4,096-byte name): peak %.1f MiB, with a short name %.1f MiB "
        "(floor), %+.2f MiB over the floor (goal: under 1 MiB) %s\n",
        longName.size(), withLong.peakKiB / 1024.0, withShort.peakKiB / 1024.0, extraMiB,
        extraMiB < 1.0 ? "met" : "NOT MET");
    return 0;
}
