// Memory of a reply far above its cap: a listing (the runner's GET on the shared session,
// capped at the session's in-memory limit) and the login (its own session, capped at the
// login's reply limit) each answered with a 1 GiB body, once announced by Content-Length
// and once chunked without a length. Each run is measured against its floor in the same
// process: the same request answered with a small reply just before it. Prints the
// result, the peak resident memory above the floor, what is still held once the request
// has ended, and the time.
// Goal (for replies above both caps, as the default 1 GiB is): less than 64 MiB above
// the floor, the chunked listing too (held as it grows up to the session's cap for a body
// without a stated length, then refused).
//
//   bench_reply_cap [megabytes=1024]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "UploadBenchSupport.h"
#include "client/KftpManager.h"
#include "numberlogin/LoginRequest.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/HttpSession.h"
#include "platform/HttpTestServer.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* kAccountRoot =
    "<user><username>user1</username><capacity>5</capacity><usage>1</usage><devices>"
    "<device><name>Laptop</name><type>LAPTOP</type></device></devices></user>";

// Answers below "/small" with the account root, below "/announced" with a body of
// `bytes` announced by Content-Length, below "/chunked" with the same body chunked.
void serve(const httptest::RawRequest& r, httptest::Conn& c, std::size_t bytes, const httptest::RawServer& server) {
    if (r.target.rfind("/small", 0) == 0) {
        c.reply(200, kAccountRoot, {{"Content-Type", "application/xml"}});
        return;
    }
    static const std::string piece(1 << 20, 'x');
    const bool chunked = r.target.rfind("/chunked", 0) == 0;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nConnection: close\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : fmt::format("Content-Length: {}\r\n\r\n", bytes);
    if (!c.send(head)) return;
    for (std::size_t sent = 0; sent < bytes && !server.stopping(); sent += piece.size()) {
        const std::size_t n = std::min(piece.size(), bytes - sent);
        if (chunked && !c.send(fmt::format("{:x}\r\n", n))) return;
        if (!c.send(n == piece.size() ? piece : piece.substr(0, n))) return;
        if (chunked && !c.send("\r\n")) return;
    }
    if (chunked) c.send("0\r\n\r\n");
}

struct Outcome {
    std::string result;
    std::size_t bodyBytes = 0;
};

// The listing's road: the runner's GET, its body handed on as the listing receives it.
Outcome listing(const std::string& base) {
    Outcome out;
    platform::Semaphore done;
    kavlo::KftpManager::sharedManager().GETWithStatus(
        base + "/kfs/user1/Laptop/C", std::nullopt,
        [&](const std::string&, std::optional<platform::Bytes> body, long status, const platform::OptError& error) {
            out.result = error ? fmt::format("error {}", error->code) : fmt::format("status {}", status);
            out.bodyBytes = body ? body->size() : 0;
            done.signal();
        });
    done.wait();
    return out;
}

Outcome login(const std::string& base) {
    platform::Config::set("FileSystemBaseUrl", base);
    Outcome out;
    platform::Semaphore done;
    kavlo::LoginRequest::send(*kavlo::LoginRequest::address("user1"), "user1", "secret",
                              [&](int status, std::optional<platform::Bytes> body) {
                                  out.result = body ? fmt::format("status {}", status) : "no body";
                                  out.bodyBytes = body ? body->size() : 0;
                                  done.signal();
                              });
    done.wait();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("KAVLO_LOG", "off", 1);
    const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::size_t bytes = megabytes << 20;
    httptest::RawServer* self = nullptr;
    httptest::RawServer server([&](const httptest::RawRequest& r, httptest::Conn& c) { serve(r, c, bytes, *self); });
    self = &server;
    platform::MainLoop::main().bindToCurrentThread();
    platform::Config::set("FileSystemBaseUrl", server.url("/small"));

    const double inMemoryCap = double(platform::SessionConfiguration().maximumInMemoryBodyBytes) / (1 << 20);
    const double loginCap = double(kavlo::LoginRequest::kReplyLimit) / (1 << 20);
    const double unannouncedCap =
        double(platform::SessionConfiguration().maximumInMemoryUnannouncedBodyBytes) / (1 << 20);
    std::printf("A %zu MiB reply; floor: the same request with a %zu-byte reply, just before.\n", megabytes,
                std::string(kAccountRoot).size());
    std::printf("%-8s %-10s %-14s %9s %14s %12s %8s  %s\n", "request", "reply", "result", "floor MiB", "peak-floor MiB",
                "held MiB", "seconds", "goal");
    bool allMet = true;
    struct Road {
        const char* name;
        std::function<Outcome(const std::string&)> run;
    };
    for (const Road& road : {Road{"listing", listing}, Road{"login", login}}) {
        for (const char* form : {"announced", "chunked"}) {
            const Outcome small = road.run(server.url("/small"));
            if (small.bodyBytes == 0) {
                std::fprintf(stderr, "%s: the small reply failed (%s)\n", road.name, small.result.c_str());
                return 1;
            }
            const long floorKiB = benchsupport::statusKb("VmRSS:");
            benchsupport::resetPeak();
            const auto start = Clock::now();
            const Outcome big = road.run(server.url(std::string("/") + form));
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            const double over = double(benchsupport::statusKb("VmHWM:") - floorKiB) / 1024.0;
            // Held: once the request's own objects are gone (its task ends on the session's
            // queue just after the completion handler).
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const double held = double(benchsupport::statusKb("VmRSS:") - floorKiB) / 1024.0;
            const double goal = 64;
            const bool met = over < goal && big.bodyBytes == 0;
            allMet = allMet && met;
            std::printf("%-8s %-10s %-14s %9.1f %14.1f %12.1f %8.2f  < %.0f MiB %s\n", road.name, form,
                        big.result.c_str(), floorKiB / 1024.0, over, held, seconds, goal, met ? "met" : "NOT MET");
        }
    }
    std::printf(
        "caps: listing %.0f MiB (the session's in-memory limit; %.0f MiB without a stated length), login "
        "%.0f MiB\n",
        inMemoryCap, unannouncedCap, loginCap);
    std::printf("goals %s\n", allMet ? "met" : "NOT MET");
    return 0;
}
