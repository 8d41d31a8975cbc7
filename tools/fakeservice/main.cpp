// The fake service as a program for the run command: one demo account, every host on
// an ephemeral port of 127.0.0.1, the client's configuration written to a file.
//
//   kavlo-fakeservice --config-out FILE [--user NAME] [--password TEXT] [--https]
//                     [--work-dir DIR]
// Runs until it is killed (SIGINT or SIGTERM).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "fakeservice/FakeService.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

void usage() {
    std::fprintf(stderr,
                 "usage: kavlo-fakeservice --config-out FILE [--user NAME] [--password TEXT] [--https] "
                 "[--work-dir DIR]\n");
}

void addDemoTree(fakeservice::FakeService& svc, const std::string& user) {
    using fakeservice::FileSpec;
    const std::string u = "/" + user;
    svc.addDevice(u + "/Laptop", "PC");
    svc.addMountPoint(u + "/Laptop/C");
    svc.addFolder(u + "/Laptop/C/Documents");
    svc.addFile(u + "/Laptop/C/Documents/readme.txt", FileSpec{"Welcome to Kavlocloud.\n", "", {}, {}, "COMPLETED", false});
    svc.addFile(u + "/Laptop/C/Documents/notes.txt", FileSpec{"Shopping: milk, bread.\n", "", {}, {}, "COMPLETED", false});
    svc.addFolder(u + "/Laptop/C/Pictures");
    svc.addFile(u + "/Laptop/C/Pictures/beach.jpg", FileSpec{std::string(2048, 'j'), "image/jpeg", {}, {}, "COMPLETED", false});
    svc.addFile(u + "/Laptop/C/Music/summer song.mp3", FileSpec{std::string(4096, 'm'), "audio/mpeg", {}, {}, "COMPLETED", false});
    svc.addFile(u + "/Kavlo/Sync/todo.txt", FileSpec{"1. Back up the phone\n", "", {}, {}, "COMPLETED", false});
    svc.addFile(u + "/Laptop/C/Documents/old.txt", FileSpec{"old draft\n", "", {}, {}, "COMPLETED", true});
    svc.addFolder(u + "/Laptop/C/Old photos", true);
    svc.addMountPoint(u + "/Laptop/D");
    svc.addFolder(u + "/Laptop/D/Projects/2026/Garden");
    svc.addFile(u + "/Laptop/D/Projects/2026/Garden/plan.pdf", FileSpec{"%PDF-1.4 plan\n", "application/pdf", {}, {}, "COMPLETED", false});
    svc.addDevice(u + "/Office PC", "PC");
    svc.addMountPoint(u + "/Office PC/C");
    svc.addFolder(u + "/Office PC/C/Reports");
    svc.addFile(u + "/Office PC/C/Reports/q1.xlsx", FileSpec{std::string(4096, 'x'), "", {}, {}, "COMPLETED", false});
    svc.addDevice(u + "/My phone", "IPHONE");
    // A folder long enough to page.
    svc.addFolder(u + "/Office PC/C/Scans");
    for (int i = 1; i <= 120; ++i)
        svc.addFile(u + "/Office PC/C/Scans/scan-" + std::to_string(1000 + i) + ".txt",
                    FileSpec{"scan " + std::to_string(i) + "\n", "", {}, {}, "COMPLETED", false});
    svc.addFile(u + "/Kavlo/Sync/shopping.txt", FileSpec{"milk, bread\n", "", {}, {}, "COMPLETED", false});
    svc.shareFolder(u + "/Laptop/D/Projects", {}, "Projects");
    svc.addFile(u + "/Kavlo/Archive/2019 taxes.pdf", FileSpec{"%PDF-1.4 taxes\n", "application/pdf", {}, {}, "COMPLETED", false});
}

}  // namespace

int main(int argc, char** argv) {
    std::string configOut, user = "demouser", password = "demopass", workDir;
    bool https = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--config-out")
            ok = next(configOut);
        else if (a == "--user")
            ok = next(user);
        else if (a == "--password")
            ok = next(password);
        else if (a == "--work-dir")
            ok = next(workDir);
        else if (a == "--https")
            https = true;
        else
            ok = false;
        if (!ok) {
            usage();
            return 2;
        }
    }
    if (configOut.empty()) {
        usage();
        return 2;
    }

    fakeservice::Options options;
    options.https = https;
    options.workDir = workDir;
    fakeservice::FakeService svc(options);
    if (!svc.addAccount(user, password)) {
        std::fprintf(stderr, "kavlo-fakeservice: cannot add the account %s\n", user.c_str());
        return 1;
    }
    addDemoTree(svc, user);
    if (!svc.start()) {
        std::fprintf(stderr, "kavlo-fakeservice: cannot start the servers\n");
        return 1;
    }
    if (!svc.writeConfig(configOut)) {
        std::fprintf(stderr, "kavlo-fakeservice: cannot write %s\n", configOut.c_str());
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::fprintf(stderr, "kavlo-fakeservice: serving account %s, file system at %s\n", user.c_str(),
                 svc.baseUrl(fakeservice::Host::FileSystem).c_str());
    while (!gStop) ::pause();
    svc.stop();
    return 0;
}
