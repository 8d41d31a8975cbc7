// Merge of large folder listings: XML bytes to saved File rows through the listing
// client's parser adapter, against the floor of parsing the same bytes with pugixml and
// inserting the same rows into a bare SQLite table. Each run is a child process that
// reads its listing from a file (written by another child, so no run inherits the
// listing texts), and each is timed from an opened store or floor database to the
// committed rows; the peak resident memory reported is that run's own. The floor and the
// two merges alternate over several rounds; each figure is the median with its spread.
// A last line shows what one long item name costs the merge.
//
//   bench_listing_merge [--runs=5] [entries...]      default: 10000 100000
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Alternate.h"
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
        auto node = adapter.Parser().kftpParse(body, kavlo::KFTPXmlParser::type_from_path(path), path);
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
    int runs = bench::kMinRuns;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind("--runs=", 0) == 0)
            runs = std::atoi(argv[i] + 7);
        else
            sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    }
    if (sizes.empty()) sizes = {10000, 100000};
    const std::string listingPath = std::string(kBase) + "/kfs/user1/Laptop/C/Big";
    const auto tmp = std::filesystem::temp_directory_path();

    std::printf("%d rounds; each side in a process of its own, the sides alternating; median (lowest-highest)\n",
                std::max(runs, bench::kMinRuns));
    for (auto n : sizes) {
        auto dir = [&](const std::string& what) {
            auto d = tmp / ("kavlo-bench-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(n));
            std::filesystem::remove_all(d);
            std::filesystem::create_directories(d);
            return d.string();
        };
        const std::string listingDir = dir("listing");
        const std::string listing1 = listingDir + "/listing-1.xml", listing2 = listingDir + "/listing-2.xml";
        writeListing(listing1, [&] { return bench::folderListing(n); });
        writeListing(listing2, [&] { return bench::folderListing(n, 2); });

        // Each run in a fresh folder, removed after it.
        auto side = [&](const char* what, const std::function<Run(const std::string&)>& run) {
            return [&, what, run] {
                const std::string d = dir(what);
                const Run r = run(d);
                std::filesystem::remove_all(d);
                bench::Sample s;
                s.ok = r.seconds >= 0 && r.rows > 0;
                s.values = {r.seconds, r.saveSeconds, static_cast<double>(r.rows)};
                s.peakKiB = r.peakKiB;
                return s;
            };
        };
        const bench::Side floor = side("floor", [&](const std::string& d) {
            return inChild([&](double& s, double&) {
                const std::string xml = readFile(listing1);
                bench::FloorDb db(d + "/floor.sqlite");
                auto t = std::chrono::steady_clock::now();
                auto rows = bench::floorMerge(xml, db, listingPath);
                s = since(t);
                return rows;
            });
        });
        const bench::Side first = side("first", [&](const std::string& d) {
            return inChild([&](double& s, double& save) {
                const std::string xml = readFile(listing1);
                Client c(d);
                return c.merge(xml, listingPath, s, save);
            });
        });
        // The same folder listed again with every file at a new revision: every row is
        // found and updated. The first listing is merged by a child of its own, so the
        // run's peak is the update's.
        const bench::Side again = side("again", [&](const std::string& d) {
            const Run populated = inChild([&](double& s, double& save) {
                const std::string xml = readFile(listing1);
                Client c(d);
                return c.merge(xml, listingPath, s, save);
            });
            return inChild([&](double& s, double& save) {
                if (!populated.rows) return std::size_t(0);
                const std::string xml = readFile(listing2);
                Client c(d);
                return c.merge(xml, listingPath, s, save);
            });
        });
        const bench::Rounds rounds = bench::alternate(runs, {floor, first, again});
        std::filesystem::remove_all(listingDir);
        if (!rounds.ok()) {
            std::printf("%-8zu a run failed\n", n);
            continue;
        }
        std::printf("%-8zu %-24s %-22s %-22s %-22s %-22s\n", n, "run", "seconds", "(save)", "peak MiB",
                    "ratio to the floor");
        auto line = [&](const char* name, std::size_t i) {
            auto mib = rounds.peaks(i);
            for (auto& v : mib) v /= 1024;
            std::printf("%-8zu %-24s %-22s %-22s %-22s %-22s\n", n, name,
                        bench::show(bench::spreadOf(rounds.values(i)), "%.3f").c_str(),
                        i ? bench::show(bench::spreadOf(rounds.values(i, 1)), "%.3f").c_str() : "",
                        bench::show(bench::spreadOf(mib), "%.1f").c_str(),
                        i ? bench::show(bench::spreadOf(rounds.ratios(i, 0))).c_str() : "");
        };
        line("floor (pugixml + SQLite)", 0);
        line("merge, new rows", 1);
        line("merge, all updated", 2);
        auto peakRatios = [&](std::size_t i) {
            std::vector<double> out;
            const auto a = rounds.peaks(i), b = rounds.peaks(0);
            for (std::size_t r = 0; r < a.size(); ++r) out.push_back(b[r] > 0 ? a[r] / b[r] : 0);
            return bench::show(bench::spreadOf(out));
        };
        std::printf("%-8zu peak ratio to the floor: new rows %s, all updated %s\n", n, peakRatios(1).c_str(),
                    peakRatios(2).c_str());
        std::fflush(stdout);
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
