// The fake service as a program for the run command: the demo account (addDemoTree) and
// a second demo account with a tree of its own (addSecondDemoTree), every host on an
// ephemeral port of 127.0.0.1, the client's configuration written to a file.
//
//   kavlo-fakeservice --config-out FILE [--user NAME] [--password TEXT] [--https]
//                     [--work-dir DIR] [--second-user NAME] [--second-password TEXT]
//                     [--requests-out FILE] [--upload-delay MS] [--delay PATH MS]...
//   kavlo-fakeservice --help
// Runs until it is killed (SIGINT or SIGTERM). Each SMS verification code the service
// "sends" is printed on standard output. --requests-out appends a line to FILE for each
// request answered, so that a script run against the program can tell what the service
// received and what it stored:
//   seq TAB host TAB method TAB kind TAB status TAB user TAB confirmed-MD5 TAB path TAB query
// ("-" for an empty user or MD5; the path decoded, the query as sent). --upload-delay
// answers every upload that much later, slow enough to watch camera upload count down.
// --delay answers every request of that decoded path (with or without a trailing "/",
// or a prefix when it ends with "*"), on any host, that much later: a slow reply.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fakeservice/FakeService.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) {
    gStop = 1;
}

const char* const kUsage =
    "usage: kavlo-fakeservice --config-out FILE [--user NAME] [--password TEXT]\n"
    "                         [--second-user NAME] [--second-password TEXT] [--https]\n"
    "                         [--work-dir DIR] [--requests-out FILE]\n"
    "                         [--upload-delay MS] [--delay PATH MS]...\n"
    "       kavlo-fakeservice --help\n";

void usage() {
    std::fputs(kUsage, stderr);
}

void help() {
    std::fputs(kUsage, stdout);
    std::fputs(
        "\n"
        "Serves the Kavlocloud service's hosts on free ports of 127.0.0.1 with two demo\n"
        "accounts, writes the client's configuration, and runs until it is stopped\n"
        "(Ctrl-C, SIGTERM). Each SMS verification code it \"sends\" goes to standard\n"
        "output.\n"
        "\n"
        "Options:\n"
        "  --config-out FILE      write the client's configuration (JSON) to FILE\n"
        "  --user NAME            the first demo account (default: demouser)\n"
        "  --password TEXT        its password (default: demopass)\n"
        "  --second-user NAME     the second demo account (default: demouser2)\n"
        "  --second-password TEXT its password (default: demopass2)\n"
        "  --https                serve every host over TLS (the configuration names the\n"
        "                         certificate to trust)\n"
        "  --work-dir DIR         keep contents and certificate in DIR (default: a new\n"
        "                         temporary folder, removed at the end)\n"
        "  --requests-out FILE    append a line to FILE for each request answered:\n"
        "                         seq, host, method, kind, status, user, confirmed MD5,\n"
        "                         path, query (tab-separated)\n"
        "  --upload-delay MS      answer every upload MS milliseconds later\n"
        "  --delay PATH MS        answer every request of PATH, on any host, MS\n"
        "                         milliseconds later (a slow reply to try the client on);\n"
        "                         may be given more than once\n"
        "  --help                 this text\n"
        "\n"
        "PATH is the request's decoded path, such as /kfs/demouser/Laptop/C/Documents\n"
        "(a folder's listing) or /kfs/demouser/Laptop/C/Documents/readme.txt (the file's\n"
        "download, whose path ends in \"/\": a PATH without \"*\" matches it with or\n"
        "without that \"/\"). A PATH ending in \"*\" matches every path that begins with\n"
        "what precedes the \"*\": /kfs/demouser/Laptop/* delays all below the laptop.\n",
        stdout);
}

const char* hostName(fakeservice::Host host) {
    switch (host) {
        case fakeservice::Host::FileSystem:
            return "filesystem";
        case fakeservice::Host::Upload:
            return "upload";
        case fakeservice::Host::Download:
            return "download";
        case fakeservice::Host::Web:
            return "web";
        case fakeservice::Host::PublicApi:
            return "publicapi";
        case fakeservice::Host::AccountWeb:
            return "accountweb";
    }
    return "unknown";
}

// A field of a request line: never empty, and no tab or line break inside.
std::string field(const std::string& text) {
    if (text.empty()) return "-";
    std::string out = text;
    for (auto& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

// A fresh key each run: eight capitals, as the brand-links interface's keys are.
std::string randomKey() {
    std::random_device rd;
    std::string key;
    for (int i = 0; i < 8; ++i) key += static_cast<char>('A' + rd() % 26);
    return key;
}

// A number of milliseconds: digits only, under a million seconds.
bool isMilliseconds(const std::string& text) {
    return !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    std::string configOut, user = "demouser", password = "demopass", workDir, requestsOut, uploadDelay;
    std::string secondUser = "demouser2", secondPassword = "demopass2";
    bool https = false;
    std::vector<std::pair<std::string, std::string>> delays;  // path, milliseconds
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--help" || a == "-h") {
            help();
            return 0;
        }
        if (a == "--config-out")
            ok = next(configOut);
        else if (a == "--user")
            ok = next(user);
        else if (a == "--password")
            ok = next(password);
        else if (a == "--second-user")
            ok = next(secondUser);
        else if (a == "--second-password")
            ok = next(secondPassword);
        else if (a == "--work-dir")
            ok = next(workDir);
        else if (a == "--requests-out")
            ok = next(requestsOut);
        else if (a == "--upload-delay")
            ok = next(uploadDelay) && !uploadDelay.empty() && uploadDelay.size() < 7 &&
                 uploadDelay.find_first_not_of("0123456789") == std::string::npos;
        else if (a == "--delay") {
            std::string path, ms;
            ok = next(path) && next(ms) && !path.empty() && isMilliseconds(ms);
            if (ok) delays.emplace_back(path, ms);
        } else if (a == "--https")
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
    std::ofstream requestLog;  // outlives the service, whose threads write to it
    fakeservice::FakeService svc(options);
    if (!svc.addAccount(user, password)) {
        std::fprintf(stderr, "kavlo-fakeservice: cannot add the account %s\n", user.c_str());
        return 1;
    }
    fakeservice::addDemoTree(svc, user);
    // The brand links want a key; the client reads it from the written configuration.
    svc.setLinksApiKey(randomKey());
    // No SMS leaves the machine: each code goes to standard output for the person
    // signing up in kavlo to type.
    svc.onCodeSent([](const std::string& number, const std::string& code) {
        std::printf("kavlo-fakeservice: SMS to %s: verification code %s\n", number.c_str(), code.c_str());
        std::fflush(stdout);
    });
    if (secondUser != user) {
        if (!svc.addAccount(secondUser, secondPassword)) {
            std::fprintf(stderr, "kavlo-fakeservice: cannot add the account %s\n", secondUser.c_str());
            return 1;
        }
        fakeservice::addSecondDemoTree(svc, secondUser);
    }
    if (!requestsOut.empty()) {
        requestLog.open(requestsOut, std::ios::app);
        if (!requestLog) {
            std::fprintf(stderr, "kavlo-fakeservice: cannot write %s\n", requestsOut.c_str());
            return 1;
        }
        svc.onRequest([&requestLog](const fakeservice::RecordedRequest& r) {
            requestLog << r.seq << '\t' << hostName(r.host) << '\t' << field(r.method) << '\t' << field(r.kind) << '\t'
                       << r.status << '\t' << field(r.user) << '\t' << field(r.confirmedMd5) << '\t' << field(r.path)
                       << '\t' << field(r.rawQuery) << std::endl;
        });
    }
    if (!uploadDelay.empty())
        svc.addFault({.host = fakeservice::Host::Upload,
                      .kind = "upload",
                      .delay = std::chrono::milliseconds(std::stoi(uploadDelay))});
    for (const auto& [path, ms] : delays) {
        svc.addFault({.path = path, .delay = std::chrono::milliseconds(std::stoll(ms))});
        // A file's download path ends in "/": a whole path names the file either way.
        if (path.back() != '*' && path.back() != '/')
            svc.addFault({.path = path + "/", .delay = std::chrono::milliseconds(std::stoll(ms))});
    }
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
    std::fprintf(stderr, "kavlo-fakeservice: serving accounts %s and %s, file system at %s\n", user.c_str(),
                 secondUser.c_str(), svc.baseUrl(fakeservice::Host::FileSystem).c_str());
    while (!gStop) ::pause();
    svc.stop();
    return 0;
}
