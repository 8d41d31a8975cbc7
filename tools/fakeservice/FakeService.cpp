#include "fakeservice/FakeService.h"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "fakeservice/PublicAccounts.h"
#include "fakeservice/StreamedBody.h"
#include "fakeservice/Support.h"

namespace fs = std::filesystem;

namespace fakeservice {

using namespace detail;

// These are the keys of the map config() builds. Two hosts with the same key would overwrite each
// other there, so each needs its own. The "" at the end is reached only by a value outside the
// cases.
const char* configKey(Host host) {
    switch (host) {
        case Host::FileSystem:
            return "FileSystemBaseUrl";
        case Host::Upload:
            return "UploadBaseUrl";
        case Host::Download:
            return "DownloadBaseUrl";
        case Host::Web:
            return "WebBaseUrl";
        case Host::PublicApi:
            return "PublicApiBaseUrl";
        case Host::AccountWeb:
            return "AccountWebBaseUrl";
    }
    return "";
}

// The cast to unsigned char is needed because std::tolower is undefined for most negative values,
// and a byte such as 0xC3 is negative where char is signed. It works byte by byte, so letters of
// several UTF-8 bytes are not folded as letters.
static std::string lowerCase(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Header names are compared without regard to case, as HTTP wants. The first match wins. An absent
// header and an empty one both give "", so use hasHeader to tell them apart.
std::string RecordedRequest::header(const std::string& name) const {
    auto n = lowerCase(name);
    for (auto& [k, v] : headers)
        if (lowerCase(k) == n) return v;
    return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    auto n = lowerCase(name);
    for (auto& [k, v] : headers)
        if (lowerCase(k) == n) return true;
    return false;
}

// Keys are compared exactly and the first of several equal ones wins. A key with an empty value
// still counts as present, which is what classify tests for.
std::optional<std::string> RecordedRequest::param(const std::string& key) const {
    for (auto& [k, v] : params)
        if (k == key) return v;
    return std::nullopt;
}

namespace {

// Must stay above the highest Host value: idx is used unchecked as an index into servers, inflight
// and maxInflight. A new host needs this count raised.
constexpr size_t kHostCount = 6;
size_t idx(Host h) {
    return static_cast<size_t>(h);
}

// Gives two digits per byte, so randomHex(4) is 8 characters long. When RAND_bytes fails, its
// buffer is filled from std::random_device instead.
std::string randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        std::random_device device;
        for (auto& c : raw) c = static_cast<char>(device() & 0xff);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        // The high four bits come first: the byte 0x3f becomes "3f".
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Cuts the 32 digits of 16 random bytes into groups of 8, 4, 4, 4 and 12. All digits are random,
// those in the version and variant places included.
std::string randomUuid() {
    std::string h = randomHex(16);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Drops the part below a second, which matches what parseDate can read. Two calls within the same
// second give equal times, so these times cannot order events; eventOrder does that.
TimePoint nowSeconds() {
    return std::chrono::time_point_cast<std::chrono::seconds>(Clock::now());
}

// Reads "yyyy-MM-dd-'T'HH:mm:ss'Z'" in the local time zone.
std::optional<TimePoint> parseDate(const std::string& text) {
    std::tm tm{};
    int y, mo, d, h, mi, s;
    // Note the dash before the T: "2024-05-01-T10:20:30Z" is the accepted shape. All six numbers
    // must be read, otherwise there is no date and the callers take the current time.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d-T%2d:%2d:%2dZ", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
    // std::tm counts years from 1900 and months from 0, so 2024-05 is stored as 124 and 4.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // With -1, mktime works out itself whether daylight saving applied on that date. A fixed 0
    // would move summer times by the daylight saving shift.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // mktime does not reject fields out of range but carries them over: 31 April becomes 1 May.
    // Only a time it cannot represent gives -1.
    if (t == -1) return std::nullopt;
    return Clock::from_time_t(t);
}

// Closes the server side of one connection: shuts down the socket whose local port is
// ours and whose peer port is the client's, so the client sees the connection end.
void shutdownConnections(const std::vector<int>& localPorts, int remotePort) {
    // Linux lists the process's open descriptors in this directory, which is how connections held
    // inside httplib are found. If it cannot be opened, nothing is shut down.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
        // atoi gives 0 for "." and "..", so the next test skips them together with the three
        // standard streams. It also skips the descriptor of this very listing.
        int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == ::dirfd(dir)) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.ss_family != AF_INET) continue;
        // A listening socket has no peer, so the call fails and the socket is left alone: this
        // function ends connections, not servers.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        int lp = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        int pp = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
        if (std::find(localPorts.begin(), localPorts.end(), lp) == localPorts.end()) continue;
        // A negative remotePort takes every client of these ports. A client in this same process
        // is not hit at its own end, for there the two ports are swapped. The socket is shut down
        // but not closed, because its descriptor still belongs to httplib.
        if (remotePort >= 0 && pp != remotePort) continue;
        ::shutdown(fd, SHUT_RDWR);
    }
    ::closedir(dir);
}

// Whether the client has closed its side of the connection whose server side has the
// local port and the client's port: the peer shut it (or reset it), or the socket is gone.
bool peerClosed(int localPort, int remotePort) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return false;
    // Stays true when the walk finds no matching socket: the connection is then gone altogether.
    bool closed = true;
    while (dirent* e = ::readdir(dir)) {
        int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == ::dirfd(dir)) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.ss_family != AF_INET) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != localPort ||
            ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) != remotePort)
            continue;
        // Only the closing of the peer is asked for, so request bytes waiting to be read do not
        // count. The timeout of 0 keeps the poll from blocking, which matters because heldRequests
        // calls this with the lock held.
        pollfd p{fd, POLLRDHUP, 0};
        closed = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        break;
    }
    ::closedir(dir);
    return closed;
}

// An upload's or a pre-check's Arrived event, and the hold it waited on before it was
// acted on (ServiceEvent::arrival, held).
struct Arrival {
    // Event orders and hold ids both start at 1, so 0 in either field means there was none.
    uint64_t order = 0;
    uint64_t held = 0;
};

// One thread per connection, so held or slow requests never starve the others.
class ThreadPerTask : public httplib::TaskQueue {
public:
    // Finished threads are joined here, at the next connection, so the list does not grow with
    // every connection ever made.
    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(m_);
        reap();
        // The flag is shared by the thread and its list entry. It lives on the heap because
        // entries move when the vector grows or erases, while the thread keeps writing to the same
        // flag.
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([fn = std::move(fn), done] {
                                fn();
                                *done = true;
                            }),
                            done});
    }
    // The list is swapped out under the lock and joined outside it. The joins wait for running
    // handlers, so a request still held must be let go first or this never returns; stop and
    // setOutage do that.
    void shutdown() override {
        std::vector<Worker> all;
        {
            std::lock_guard<std::mutex> lock(m_);
            all.swap(threads_);
        }
        for (auto& w : all) w.thread.join();
    }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Expects m_ to be held by the caller. Only threads whose flag is set are joined, so the join
    // waits at most for a thread that is already past its work.
    void reap() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (*it->done) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::mutex m_;
    std::vector<Worker> threads_;
};

// What the serve methods decide, before handle turns it into an httplib response. A non-empty
// filePath wins over body, and then fileSize must be set too, because it becomes the announced
// length.
struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/xml";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string filePath;  // stream this file instead of body
    int64_t fileSize = 0;
};

// A 401 carries the Basic challenge, also when a fault injects it, so clients that wait for a
// challenge before sending credentials behave as usual.
Reply errorReply(int status, const std::string& message) {
    Reply r;
    r.status = status;
    r.body = xmlError(status, message);
    if (status == 401) r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Kavlocloud\"");
    return r;
}

Reply xmlReply(std::string body, int status = 200) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

std::string base64Decode(const std::string& in) {
    // Four characters decode to three bytes; the size is rounded up so that the last group always
    // has room.
    std::string out((in.size() / 4 + 1) * 3 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return "";
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here. "YTo="
    // gives 3, less one for the "=", and leaves "a:"; "YQ==" gives 3, less two, and leaves "a".
    if (!in.empty() && in.back() == '=') --len;
    if (in.size() > 1 && in[in.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Goes by name and kind, in every account. What lies inside the built-in folders is not covered
// and can be deleted.
bool isBuiltIn(const Node* n) {
    // The built-in device and its four folders cannot be deleted.
    if (n->kind == NodeKind::Device && n->name == "Kavlo") return true;
    return n->kind == NodeKind::MountPoint && n->parent && n->parent->kind == NodeKind::Device &&
           n->parent->name == "Kavlo";
}

}  // namespace

// The state behind the public class. The serve methods run with m already held by serve and must
// not lock it again, since std::mutex is not recursive. Waiting in waitForRelease gives the lock
// up, so one held request does not stop the others.
struct FakeService::Impl {
    Options options;
    // The first path segment of every base address this instance gives out ("/3f9a0c1d"),
    // random for each instance: only its own clients carry it, so a client of an earlier
    // fake still retrying on this machine is refused and never counted here.
    std::string prefix = "/" + randomHex(4);
    // Holds the stored contents, uploads still arriving and, with https, the certificate and key.
    std::string workDir;
    // True only for a temporary directory made by the constructor. The destructor deletes the
    // directory only then, so one passed in by the caller survives.
    bool ownsWorkDir = false;
    std::string certPath, keyPath;

    // The thread runs the accept loop of svr, so the server must be stopped and the thread joined
    // before svr is reset. A port of 0 means not bound; during an outage the port is kept.
    struct HostServer {
        std::unique_ptr<httplib::Server> svr;
        std::thread thread;
        int port = 0;
    };
    HostServer servers[kHostCount];
    // Like outage, this is read and written without the lock, so start, stop and setOutage are to
    // be called from one controlling thread.
    bool started = false;

    mutable std::mutex m;
    // Shared by waits with different conditions: holds, delays, waitForHeld and waitForRequests.
    // That is why notify_all is used throughout, since waking a single waiter could pick one whose
    // condition is still false.
    mutable std::condition_variable cv;
    bool stopping = false;

    Tree tree;
    // Equal content is stored once, whatever number of files or accounts refer to it. Entries are
    // not taken out when a node is removed.
    std::map<std::string, std::string> contents;  // md5 -> file

    // In the order of answering, not of arrival: a held request is added only when it is finished.
    // Sort by seq for the order in which handle took them up.
    std::vector<RecordedRequest> records;
    uint64_t seq = 0;
    std::set<std::string> confirmed;               // MD5s of content a reply confirmed as held
    std::map<std::string, int> afterConfirmation;  // upload bodies of confirmed content, per MD5
    std::set<std::string> refused;                 // contents whose uploads are answered 500
    // Ordered by id, so of several matching faults the one added first is taken.
    std::map<int, Fault> faults;
    int nextFaultId = 1;
    // Requests still to be checked normally before all get 401: -1 for no limit, 0 for refusing
    // from now on.
    int64_t authLeft = -1;  // unauthorizedAfter
    // Counts requests inside waitForRelease, including those released but not yet awake. heldCount
    // takes the latter off.
    size_t held = 0;
    // Releases that name no request: whichever waiting request wakes first uses one up. An unused
    // one stays and lets a later hold pass at once.
    size_t releaseTokens = 0;
    std::map<uint64_t, HeldRequest> heldById;           // the requests waiting on a hold, by id
    std::map<uint64_t, std::pair<int, int>> heldPorts;  // their connections: local and client port
    std::set<uint64_t> releasedIds;                     // chosen by releaseHeld, not yet gone on
    uint64_t nextHeldId = 0;
    size_t active = 0;   // handlers running
    uint64_t begun = 0;  // handlers ever started
    std::vector<ServiceEvent> events;
    uint64_t eventOrder = 0;
    // Expects the lock to be held. Orders start at 1 and grow by one per event, so the answer is
    // never 0, which elsewhere means no event.
    uint64_t note(ServiceEvent::Kind kind, std::string kfsPath, std::string requestKind, std::string md5, int status,
                  uint64_t arrival = 0, uint64_t heldId = 0) {
        events.push_back(
            {++eventOrder, kind, std::move(kfsPath), std::move(requestKind), std::move(md5), status, arrival, heldId});
        return eventOrder;
    }
    // Requests between their start in handle and finish, per host, and the highest number seen at
    // one time.
    size_t inflight[kHostCount] = {};
    size_t maxInflight[kHostCount] = {};

    // When unset, serveWeb builds a default list from the current address of the web host.
    std::optional<std::vector<std::pair<std::string, std::string>>> links;
    std::function<void(const RecordedRequest&)> requestAnswered;
    std::string linksApiKey;
    PublicAccounts publicAccounts;

    // The port is part of the address, so it is usable only after start, and changes when the
    // service is stopped and started again.
    std::string base(Host h) const {
        return std::string(options.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(servers[idx(h)].port) +
               prefix;
    }

    // A target below this instance's prefix: "/<prefix>/..." (the path decoded or not).
    bool ownTarget(const std::string& target) const { return startsWith(target, prefix + "/"); }
    // The path or target as the client meant it, without the prefix.
    std::string belowPrefix(const std::string& target) const {
        // With the prefix "/3f9a0c1d", "/3f9a0c1d/kfs/user1" becomes "/kfs/user1". Anything else
        // is returned unchanged.
        return ownTarget(target) ? target.substr(prefix.size()) : target;
    }

    std::vector<int> ports() const {
        std::vector<int> out;
        for (auto& s : servers)
            if (s.port) out.push_back(s.port);
        return out;
    }

    // ---- content ----
    std::string storeContent(const std::string& bytes) {
        // Answers the MD5, or "" when the file could not be written. A failure to make the
        // directory is not tested separately: it shows as a failed write.
        std::string md5 = md5Hex(bytes);
        if (!contents.count(md5)) {
            std::string path = workDir + "/contents/" + md5;
            std::error_code ec;
            fs::create_directories(workDir + "/contents", ec);
            std::ofstream out(path, std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            // The content is entered in the map only after this test, so a failed write is not
            // taken for stored content later.
            if (!out) return "";
            contents[md5] = path;
        }
        return md5;
    }

    // Moves a file whose MD5 is known into the contents (dropping it when they hold that
    // content already). Answers the MD5, "" on failure.
    std::string storeContentFile(const std::string& file, const std::string& md5) {
        std::error_code ec;
        // The file is then left where it is; handleStreamed removes it once the request is done.
        if (contents.count(md5)) return md5;
        fs::create_directories(workDir + "/contents", ec);
        std::string path = workDir + "/contents/" + md5;
        // A rename works only within one file system, which is why uploads are received in a
        // directory below the same workDir.
        fs::rename(file, path, ec);
        if (ec) return "";
        contents[md5] = path;
        return md5;
    }

    // ---- model operations (lock held) ----
    static void trashNode(Node* n) {
        // Marks this node alone. Nodes below keep their own mark, so one trashed earlier by itself
        // stays trashed when its folder is restored.
        n->deleted = true;
        n->deletedAt = nowSeconds();
    }
    static void restoreNode(Node* n) {
        // Clears the mark on every ancestor as well, otherwise the restored node would still lie
        // in a trashed folder. Nodes below are not touched.
        for (Node* p = n; p; p = p->parent) p->deleted = false;
    }
    void removeNode(Node* n) {
        // The path is taken first, while the node still hangs in the tree. The "/" in the
        // comparison keeps a neighbour out: removing "/u/Pics" must not end a share of "/u/Pics2".
        std::string path = Tree::pathOf(n);
        for (auto it = tree.shares.begin(); it != tree.shares.end();) {
            if (it->second.kfsPath == path || startsWith(it->second.kfsPath, path + "/"))
                it = tree.shares.erase(it);
            else
                ++it;
        }
        // The parent's map owns the node, so this destroys it with everything below. Callers must
        // not use n afterwards, and n must have a parent.
        n->parent->children.erase(n->name);
    }

    // Finds a share at the path or at one of its ancestors that lists the member. The owner is
    // found only if listed as a member too. The pointer is valid until that share is erased.
    const Share* shareContaining(const std::string& kfsPath, const std::string& member) const {
        for (auto& [uuid, sh] : tree.shares) {
            if (kfsPath != sh.kfsPath && !startsWith(kfsPath, sh.kfsPath + "/")) continue;
            if (std::find(sh.members.begin(), sh.members.end(), member) != sh.members.end()) return &sh;
        }
        return nullptr;
    }

    // A file is created only in a folder that exists: one removed meanwhile (on another
    // device, say) is not made again by an upload into it. A mount point is made with its
    // first file, as the camera upload's is.
    bool folderOfFileExists(const std::vector<std::string>& pieces) const {
        // A file directly in a mount point, such as "/u/Laptop/C/a.txt", has 4 pieces and passes
        // at once. "/u/Laptop/C/Docs/a.txt" has 5, so "/u/Laptop/C/Docs" must be found.
        return pieces.size() < 5 || tree.find(joinPath(pieces, pieces.size() - 1)) != nullptr;
    }

    // The first piece names the account that owns the path. Anyone else gets in only as a member
    // of a share that covers it.
    bool mayAccess(const std::string& user, const std::string& kfsPath) const {
        auto pieces = splitPath(kfsPath);
        if (pieces.empty()) return false;
        if (pieces[0] == user) return true;
        return shareContaining(kfsPath, user) != nullptr;
    }

    // ---- request handling ----
    std::string classify(Host h, const std::string& method, const std::string& path, const RecordedRequest& rec) const;
    // The first fault matching the request; `body` picks the faults that act while an
    // upload body is read (holdAfterBodyBytes), the others act on the whole request.
    bool takeFault(const RecordedRequest& rec, Fault& out, bool body = false);
    // Answers the hold's id. `ports`: the connection's local and client port, when known.
    uint64_t waitForRelease(std::unique_lock<std::mutex>& lock, HeldRequest what = {},
                            std::pair<int, int> ports = {-1, -1});
    // Counts a handler while it runs (activeRequests).
    struct Active {
        // Tied to the scope of the handler, so every early return in handle or handleStreamed is
        // counted off as well.
        Impl& impl;
        explicit Active(Impl& i) : impl(i) {
            std::lock_guard<std::mutex> lock(impl.m);
            ++impl.active;
            ++impl.begun;
        }
        ~Active() {
            std::lock_guard<std::mutex> lock(impl.m);
            --impl.active;
            impl.cv.notify_all();
        }
        Active(const Active&) = delete;
        Active& operator=(const Active&) = delete;
    };
    static HeldRequest heldOf(const RecordedRequest& rec, const char* stage) {
        // The id is left 0 for waitForRelease to fill in. A hold in the middle of an upload body
        // has no seq yet, because handle numbers the request only after the body is read.
        HeldRequest held{0, rec.host, rec.method, rec.kind, rec.path, stage};
        held.seq = rec.seq;
        return held;
    }
    // Serves host h on 127.0.0.1:port (0: any free port). False on failure.
    bool listen(Host h, int port);
    // Stops serving host h and waits for its server; the port is kept.
    void unlisten(Host h);
    // Remembers which state setOutage last set, so that repeating a call does nothing.
    bool outage = false;
    uint64_t noteArrival(const RecordedRequest& rec);  // lock held; 0 for other requests
    void handle(Host h, const httplib::Request& req, httplib::Response& res, const StreamedForm* form = nullptr,
                Arrival arrival = {});
    void handleStreamed(Host h, const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader);
    Reply serve(Host h, const httplib::Request& req, RecordedRequest& rec, const StreamedForm* form,
                Arrival arrival = {});
    Reply serveFileSystem(const std::string& user, RecordedRequest& rec);
    static std::string trimmedKfsPath(const std::string& path);
    Reply serveUpload(const std::string& user, const httplib::Request& req, RecordedRequest& rec,
                      const StreamedForm* form);
    Reply storeUpload(const httplib::Request& req, RecordedRequest& rec, const std::string& kfsPath, Node* node,
                      const StreamedForm* form);
    Reply serveDownload(const std::string& user, RecordedRequest& rec);
    Reply serveWeb(const std::string& user, RecordedRequest& rec);
    Reply moveFolder(const std::string& user, RecordedRequest& rec);
    std::string authenticate(const httplib::Request& req) const;
    void finish(Host h, RecordedRequest& rec, int status);
    void addAccountLocked(const std::string& user, const std::string& password);
    Reply createAccount(const RecordedRequest& rec);
};

// Expects the lock to be held, so code already inside serve can use it where addAccount would lock
// a second time. The device comes first, then the four mount points in it.
void FakeService::Impl::addAccountLocked(const std::string& user, const std::string& password) {
    tree.addAccount(user, password);
    Node* kavlo = tree.ensure("/" + user + "/Kavlo", NodeKind::Device);
    kavlo->deviceType = "KAVLO";
    for (const char* mp : {"Sync", "Archive", "Trash", "Links"})
        tree.ensure("/" + user + "/Kavlo/" + mp, NodeKind::MountPoint);
}

// Names the operation a request asks for. The name picks matching faults, steers the serve methods
// and goes into the record, so a changed name must change in all three. Only the FileSystem case
// reads the tree and needs the lock; handleStreamed classifies uploads without it.
std::string FakeService::Impl::classify(Host h, const std::string& method, const std::string& path,
                                        const RecordedRequest& rec) const {
    auto has = [&](const char* key) { return rec.param(key).has_value(); };
    switch (h) {
        case Host::FileSystem: {
            if (!startsWith(path, "/kfs/")) return "unknown";
            // substr(4) drops "/kfs" and keeps the slash: "/kfs/user1/Laptop" leaves
            // "/user1/Laptop", two pieces, which is a device.
            if (method == "POST") return splitPath(path.substr(4)).size() == 2 ? "createDevice" : "unknown";
            // Must come before the test for paging, for a search may carry "max" too.
            if (has("search")) return "search";
            if (rec.param("mode") == std::optional<std::string>("enableShare")) return "enableShare";
            if (rec.param("sort") == std::optional<std::string>("updated")) return "recent";
            if (has("first") || has("max")) return "page";
            auto pieces = splitPath(path.substr(4));
            if (pieces.size() == 1) return "root";
            if (pieces.size() == 3 && pieces[1] == "Kavlo" && pieces[2] == "Trash") return "mountpoint";
            // An existing node is named by its real kind, whatever its depth.
            if (const Node* n = tree.find(path.substr(4))) {
                switch (n->kind) {
                    case NodeKind::Device:
                        return "device";
                    case NodeKind::MountPoint:
                        return "mountpoint";
                    case NodeKind::Folder:
                        return "folder";
                    case NodeKind::File:
                        return "file";
                }
            }
            // For a missing node the depth decides, so a fault for "folder" can still match a
            // request that would end in 404.
            return pieces.size() == 2 ? "device" : pieces.size() == 3 ? "mountpoint" : "folder";
        }
        case Host::Upload:
            if (method != "POST" || !startsWith(path, "/kfs/")) return "unknown";
            // The parameter's name serves as the kind. If a request has several, the first in this
            // list decides.
            for (const char* k : {"mkDir", "rmDir", "rm", "dlDir", "dl", "rsDir", "rs", "cphash"})
                if (has(k)) return k;
            // An upload has either umode=nomultipart or no query parameters at all.
            if (rec.param("umode") == std::optional<std::string>("nomultipart") || rec.params.empty()) return "upload";
            return "unknown";
        case Host::Download: {
            auto mode = rec.param("mode");
            if (method == "GET" && mode == std::optional<std::string>("bin")) return "bin";
            if (method == "GET" && mode == std::optional<std::string>("thumb")) return "thumb";
            return "unknown";
        }
        case Host::Web: {
            // Only the number and place of the pieces are tested here. The serve methods rely on
            // that when they read p[2] or p[3] without checking the size.
            auto p = splitPath(path);
            if (method == "GET" && p.size() == 5 && p[0] == "rest" && p[1] == "webrest" && p[3] == "action" &&
                p[4] == "listFolderShares")
                return "listFolderShares";
            if (method == "POST" && p.size() == 5 && p[0] == "rest" && p[1] == "webrest" && p[3] == "action" &&
                p[4] == "initFolderShare")
                return "initFolderShare";
            if (method == "GET" && p.size() == 4 && p[0] == "rest" && p[1] == "token" && p[3] == "createToken")
                return "createToken";
            if (method == "GET" && p.size() == 4 && p[0] == "rest" && p[1] == "info" && p[2] == "linksByUsername")
                return "linksByUsername";
            if (method == "GET" && p.size() == 4 && p[0] == "rest" && p[1] == "info" && p[2] == "linksByBrand")
                return "linksByBrand";
            if (method == "POST" && startsWith(path, "/kfs/") && has("mvDir")) return "mvDir";
            if (method == "POST" && path == "/api/rest/mobile") return "createAccount";
            return "unknown";
        }
        case Host::PublicApi:
            return PublicAccounts::kind(method, path);
        case Host::AccountWeb:
            return PublicAccounts::isForgotPassword(method, path) ? "forgotPassword" : "unknown";
        default:
            return "unknown";
    }
}

// Expects the lock to be held. Empty fields of a fault match everything. The fault is copied to
// out before it is counted down, since the entry may be erased in the same step.
bool FakeService::Impl::takeFault(const RecordedRequest& rec, Fault& out, bool body) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        const Fault& f = it->second;
        if ((f.holdAfterBodyBytes >= 0) != body) continue;
        if (f.host && *f.host != rec.host) continue;
        if (!f.method.empty() && f.method != rec.method) continue;
        if (!f.kind.empty() && f.kind != rec.kind) continue;
        if (!f.path.empty()) {
            if (f.path.back() == '*') {
                if (!startsWith(rec.path, f.path.substr(0, f.path.size() - 1))) continue;
            } else if (f.path != rec.path) {
                continue;
            }
        }
        out = f;
        // A fault with times 2 acts twice and is then gone. With 0 or less it is never counted and
        // stays until removed.
        if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
        return true;
    }
    return false;
}

// Answers the account's own user name, or "" for every kind of failure. The login may be another
// name of the account, which accountForLogin resolves.
std::string FakeService::Impl::authenticate(const httplib::Request& req) const {
    std::string value = req.get_header_value("Authorization");
    if (!startsWith(value, "Basic ")) return "";
    std::string decoded = base64Decode(value.substr(6));
    // Split at the first colon only, so a password may contain colons itself.
    auto colon = decoded.find(':');
    if (colon == std::string::npos) return "";
    std::string user = publicAccounts.accountForLogin(tree, decoded.substr(0, colon)).value_or("");
    const Account* a = tree.account(user);
    if (!a || a->password != decoded.substr(colon + 1)) return "";
    return user;
}

// Enters the request in heldById, wakes waitForHeld and sleeps until let go. The wait gives up the
// lock, so the tree may have changed when it returns; callers must not carry node pointers across
// it.
uint64_t FakeService::Impl::waitForRelease(std::unique_lock<std::mutex>& lock, HeldRequest what,
                                           std::pair<int, int> ports) {
    const uint64_t id = what.id = ++nextHeldId;
    heldById[id] = std::move(what);
    heldPorts[id] = ports;
    ++held;
    cv.notify_all();
    // Three ways out: releaseHeld named this id, release left a token, or the service is stopping.
    // While it is stopping, new holds pass straight through.
    cv.wait(lock, [&] { return releasedIds.count(id) || releaseTokens > 0 || stopping; });
    // A release by id is used before a token, so that the token is left for another request. When
    // stopping ends the wait there may be neither.
    if (!releasedIds.erase(id) && releaseTokens > 0) --releaseTokens;
    heldById.erase(id);
    heldPorts.erase(id);
    --held;
    return id;
}

// Must run exactly once for each request that handle took up, because it also counts inflight
// down. Every return path in handle calls it.
void FakeService::Impl::finish(Host h, RecordedRequest& rec, int status) {
    std::lock_guard<std::mutex> lock(m);
    rec.status = status;
    // The order of the last event so far. Answering makes no event of its own, so later events are
    // those with a higher order.
    rec.answeredAt = eventOrder;
    if (!rec.confirmedMd5.empty()) confirmed.insert(rec.confirmedMd5);
    records.push_back(rec);
    // Runs with the lock held: a handler that calls back into a locking method of FakeService
    // would block for ever.
    if (requestAnswered) requestAnswered(rec);
    --inflight[idx(h)];
    cv.notify_all();
}

// An upload body read to its end: a multipart file part, or a raw body of the size
// "KSize" announced (when it announced one).
static bool receivedInFull(const RecordedRequest& rec, const StreamedForm* form) {
    // Without a form the body was read into memory before the handler ran. A body cut short must
    // not count as content sent again, nor be refused as content.
    if (!form) return true;
    if (!form->hasFile) return false;
    if (!form->raw) return true;
    const std::string announced = rec.header("KSize");
    // Up to 18 digits always fit a 64-bit number, so stoll cannot throw. A size that is missing or
    // unreadable proves nothing, and the body passes as complete.
    if (announced.empty() || announced.size() > 18 || !std::all_of(announced.begin(), announced.end(), ::isdigit))
        return true;
    return std::stoll(announced) == form->fileSize;
}

void FakeService::Impl::handleStreamed(Host h, const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
    // The request is const, so a copy takes the body. A file part goes to disk instead, described
    // by form.
    httplib::Request whole = req;
    StreamedForm form;
    // A fault that stops the body part way is taken before the body is read.
    std::function<void(int64_t)> progress;
    Arrival arrival;
    {
        // A preliminary record, just enough to classify the request and match faults before any of
        // the body is read. handle builds the real one later.
        RecordedRequest probe;
        probe.host = h;
        probe.method = req.method;
        probe.path = belowPrefix(req.path);
        auto q = req.target.find('?');
        if (q != std::string::npos) probe.params = parseQuery(req.target.substr(q + 1));
        probe.kind = classify(h, req.method, probe.path, probe);
        // Held only within this block. The body is read without it, since reading can take long
        // and progress locks the same mutex.
        std::lock_guard<std::mutex> lock(m);
        // Noted now, so the Arrived event stands at the start of the upload and not at the end of
        // its body.
        arrival.order = noteArrival(probe);
        Fault fault;
        if (takeFault(probe, fault, true))
            progress = [this, at = fault.holdAfterBodyBytes, done = false, what = heldOf(probe, "mid-body"),
                        ports = std::pair<int, int>(req.local_port, req.remote_port), &arrival](int64_t read) mutable {
                // Acts once, at the first report that reaches the limit: with a limit of 1000 and
                // reports of 600 and 1200, it holds at 1200. It writes to arrival by reference,
                // which works because it is called only while this function runs.
                if (done || read < at) return;
                done = true;
                std::unique_lock<std::mutex> lock(m);
                arrival.held = waitForRelease(lock, what, ports);
            };
    }
    // A body that cannot be read ends here: handle is not reached, so there is an Arrived event
    // but no record and no Served event.
    if (!readStreamedBody(req, reader, workDir + "/incoming", whole.body, form, progress)) {
        res.status = 400;
        return;
    }
    // The form is passed only when it describes the body. Otherwise the bytes are in whole.body
    // and handle works from those.
    handle(h, whole, res, req.is_multipart_form_data() || form.raw ? &form : nullptr, arrival);
    std::error_code ec;
    if (!form.filePath.empty()) fs::remove(form.filePath, ec);  // kept only when it became content
}

uint64_t FakeService::Impl::noteArrival(const RecordedRequest& rec) {
    // The content's MD5 is still unknown at this point, so the event carries none; the later
    // Served event has it and refers back to this order.
    if (rec.host != Host::Upload || (rec.kind != "upload" && rec.kind != "cphash")) return 0;
    return note(ServiceEvent::Kind::Arrived, trimmedKfsPath(rec.path), rec.kind, "", 0);
}

// Takes a request from its record to its reply. The lock is held only in stretches and is free
// when serve is called, because serve takes it itself.
void FakeService::Impl::handle(Host h, const httplib::Request& req, httplib::Response& res, const StreamedForm* form,
                               Arrival arrival) {
    RecordedRequest rec;
    rec.host = h;
    rec.method = req.method;
    rec.path = belowPrefix(req.path);
    rec.target = belowPrefix(req.target);
    auto q = req.target.find('?');
    if (q != std::string::npos) rec.rawQuery = req.target.substr(q + 1);
    rec.params = parseQuery(rec.rawQuery);
    for (auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.body = req.body;
    if (form) {
        rec.formFields = form->fields;
        if (form->hasFile) {
            rec.formFileName = form->fileName;
            rec.formFileType = form->fileContentType;
            rec.formFileSize = form->fileSize;
            rec.formFileMd5 = form->fileMd5;
        }
    }

    Fault fault;
    bool faulted = false;
    bool refusedContent = false;
    {
        std::unique_lock<std::mutex> lock(m);
        rec.seq = ++seq;
        // Counted before any hold or delay, so held requests are part of inFlight and maxInFlight.
        size_t& n = inflight[idx(h)];
        ++n;
        maxInflight[idx(h)] = std::max(maxInflight[idx(h)], n);
        rec.kind = classify(h, req.method, rec.path, rec);
        // Streamed uploads were noted before their body was read; noting them again would give two
        // arrivals for one request.
        if (!arrival.order) arrival.order = noteArrival(rec);
        rec.arrivedAt = arrival.order;
        // Counted before faults are applied: the client has sent the body again even if this
        // request is about to be dropped or refused.
        if (rec.kind == "upload" && receivedInFull(rec, form)) {
            const std::string md5 = form ? form->fileMd5 : md5Hex(req.body);
            if (confirmed.count(md5)) {
                rec.afterConfirmation = true;
                ++afterConfirmation[md5];
            }
            refusedContent = refused.count(md5) > 0;
        }
        // Only whole-request faults are considered here. One that holds part way through the body
        // was already used up in handleStreamed.
        faulted = takeFault(rec, fault);
        if (faulted && fault.hold)
            arrival.held = waitForRelease(lock, heldOf(rec, "before serving"), {req.local_port, req.remote_port});
        // Waits on the condition variable and not in a sleep, so other requests go on and stop
        // cuts the delay short.
        if (faulted && fault.delay.count() > 0) cv.wait_for(lock, fault.delay, [&] { return stopping; });
        // Also keeps a hold from the middle of the body. If there was a second one before serving,
        // that one has replaced it.
        rec.held = arrival.held;
    }

    if (faulted && fault.drop) {
        // Status 0 records that no reply was given. The record is written before the connection is
        // cut, so a client that notices the end can already find it. serve was not called, so the
        // tree is unchanged.
        finish(h, rec, 0);
        shutdownConnections({req.local_port}, req.remote_port);
        res.status = 500;
        return;
    }

    Reply reply;
    // A fault with its own status goes before the refusal of content. Neither of these two
    // branches serves the request, unless the fault passes it through.
    if (refusedContent && !(faulted && fault.status)) {
        reply = errorReply(500, "Content refused");
    } else if (faulted && fault.status && !fault.passThrough) {
        reply = errorReply(fault.status, "Injected failure");  // a 401 carries the Basic challenge
        if (fault.body) reply.body = *fault.body;
        reply.contentType = fault.contentType;
    } else {
        reply = serve(h, req, rec, form, arrival);
        // With passThrough the request has really been carried out and only the answer is
        // replaced. A move answered 500 this way has still moved the folder.
        if (faulted && fault.passThrough && fault.status) {
            reply.status = fault.status;
            if (fault.body) {
                reply.body = *fault.body;
                // Without this the file would be streamed in place of the fault's body, since
                // filePath wins.
                reply.filePath.clear();
                reply.contentType = fault.contentType;
            }
        }
    }
    // The tree is already changed while the client still waits. The record now names this hold,
    // while the Served event keeps the earlier one.
    if (faulted && fault.holdAfterServing) {
        std::unique_lock<std::mutex> lock(m);
        rec.held = waitForRelease(lock, heldOf(rec, "after serving"), {req.local_port, req.remote_port});
    }
    if (faulted)
        for (auto& hv : fault.headers) reply.headers.push_back(hv);
    // A confirmation the client cannot have read is none; content stored by an upload
    // is confirmed even when the reply is lost or replaced (passThrough), for the
    // content is on the service: sending it again is sending it twice.
    const bool stored =
        rec.kind == "upload" && (fault.passThrough || fault.dropAfterBytes >= 0 || fault.dropAfterServing);
    // With a passed-through status of 500, a cphash loses its confirmation here while an upload
    // keeps it.
    if (faulted && !stored && (fault.status || fault.dropAfterBytes >= 0 || fault.dropAfterServing))
        rec.confirmedMd5.clear();
    if (faulted && fault.dropAfterServing) {
        finish(h, rec, 0);
        shutdownConnections({req.local_port}, req.remote_port);
        res.status = 500;
        return;
    }

    res.status = reply.status;
    for (auto& [k, v] : reply.headers) res.set_header(k, v);
    // Number of body bytes after which the connection breaks; -1 sends everything.
    int64_t limit = faulted ? fault.dropAfterBytes : -1;

    if (!reply.filePath.empty()) {
        // The content provider is called after this function has returned, so the stream and the
        // hold position are shared pointers that it keeps alive.
        auto file = std::make_shared<std::ifstream>(reply.filePath, std::ios::binary);
        int64_t size = reply.fileSize;
        auto hold = std::make_shared<int64_t>(faulted ? fault.holdAfterReplyBytes : -1);  // -1 once held
        // The full size is announced even when a limit will cut the reply, so the client can tell
        // that bytes are missing.
        res.set_content_provider(static_cast<size_t>(size), reply.contentType,
                                 [this, file, limit, hold, what = heldOf(rec, "mid-reply")](
                                     size_t offset, size_t length, httplib::DataSink& sink) {
                                     // Returning false makes httplib give up the connection.
                                     if (limit >= 0 && static_cast<int64_t>(offset) >= limit) return false;
                                     if (*hold >= 0 && static_cast<int64_t>(offset) >= *hold) {
                                         *hold = -1;
                                         std::unique_lock<std::mutex> lock(m);
                                         // No ports are passed, so heldRequests does not report
                                         // for this hold whether the client has gone.
                                         waitForRelease(lock, what);
                                     }
                                     // At most 256 KiB go out per call, so a large file is not
                                     // read into memory whole.
                                     size_t want = std::min<size_t>(length, 256 * 1024);
                                     // Stops exactly at the limit: with 1000 and a first call for
                                     // 8192 bytes, 1000 are written, and the next call at offset
                                     // 1000 returns false.
                                     if (limit >= 0) want = std::min<size_t>(want, static_cast<size_t>(limit) - offset);
                                     // In the same way, the bytes before the hold go out first,
                                     // and the following call does the waiting.
                                     if (*hold >= 0) want = std::min<size_t>(want, static_cast<size_t>(*hold) - offset);
                                     std::string buf(want, '\0');
                                     file->seekg(static_cast<std::streamoff>(offset));
                                     file->read(buf.data(), static_cast<std::streamsize>(want));
                                     auto got = file->gcount();
                                     if (got <= 0) return false;
                                     return sink.write(buf.data(), static_cast<size_t>(got));
                                 });
    } else if (limit >= 0) {
        // A limited reply from memory announces its full length as well and then breaks off. The
        // body is shared because reply is gone when the provider runs.
        auto body = std::make_shared<std::string>(std::move(reply.body));
        res.set_content_provider(body->size(), reply.contentType,
                                 [body, limit](size_t offset, size_t length, httplib::DataSink& sink) {
                                     if (static_cast<int64_t>(offset) >= limit) return false;
                                     size_t want = std::min(length, static_cast<size_t>(limit) - offset);
                                     return sink.write(body->data() + offset, want);
                                 });
    } else {
        res.set_content(reply.body, reply.contentType.c_str());
    }
    // The request is recorded before httplib sends the reply, so waitForRequests can return before
    // the client has read it.
    finish(h, rec, reply.status);
}

// Holds the lock from login to finished reply, so requests act on the tree one at a time. The
// reply carries only text or a file path and no pointer into the tree.
Reply FakeService::Impl::serve(Host h, const httplib::Request& req, RecordedRequest& rec, const StreamedForm* form,
                               Arrival arrival) {
    // The public API and the account web host take no login, nor do three kinds on the web host.
    // An unknown web request does need one, so it gives 401 before 404.
    bool needsAuth =
        h == Host::FileSystem || h == Host::Upload || h == Host::Download ||
        (h == Host::Web && rec.kind != "linksByUsername" && rec.kind != "createAccount" && rec.kind != "linksByBrand");
    std::lock_guard<std::mutex> lock(m);
    std::string user;
    if (needsAuth) {
        // The allowance is used up by each request that needs a login, even one with a wrong
        // password. After unauthorizedAfter(2), two requests are checked and the third is refused
        // unseen.
        if (authLeft == 0) return errorReply(401, "Unauthorized");
        if (authLeft > 0) --authLeft;
        user = authenticate(req);
        if (user.empty()) return errorReply(401, "Unauthorized");
        rec.user = user;
    }
    switch (h) {
        case Host::FileSystem: {
            Reply r = serveFileSystem(user, rec);
            // Requests of these kinds leave a Listed event, whatever their status. Its order tells
            // which other events the listing came after. Searches, recent files and single files
            // leave none.
            static const std::set<std::string> listings{"root", "device", "mountpoint", "folder", "page"};
            if (listings.count(rec.kind))
                rec.listedAt = note(ServiceEvent::Kind::Listed, trimmedKfsPath(rec.path), "", "", r.status);
            return r;
        }
        case Host::Upload: {
            Reply r = serveUpload(user, req, rec, form);
            // The arrival order links this event to its Arrived event. For a cphash the MD5 is
            // noted as the client wrote it, not in lower case.
            if (rec.kind == "upload" || rec.kind == "cphash")
                note(
                    ServiceEvent::Kind::Served, trimmedKfsPath(rec.path), rec.kind,
                    rec.kind == "upload" ? (form ? form->fileMd5 : md5Hex(req.body)) : rec.param("cphash").value_or(""),
                    r.status, arrival.order, arrival.held);
            return r;
        }
        case Host::Download:
            return serveDownload(user, rec);
        case Host::Web:
            return serveWeb(user, rec);
        case Host::PublicApi:
        case Host::AccountWeb: {
            // The account web host serves only the password reset (kind() routes nothing else).
            if (h == Host::AccountWeb && rec.kind != "forgotPassword") return errorReply(404, "Not found");
            // The callback is the form that expects the lock to be held; addAccount would lock the
            // mutex again and block.
            auto api = publicAccounts.serve(
                tree, rec, [this](const std::string& u, const std::string& p) { addAccountLocked(u, p); });
            Reply r;
            r.status = api.status;
            r.body = std::move(api.body);
            r.contentType = "application/json";
            return r;
        }
        default:
            return errorReply(404, "Not found");
    }
}

// "/kfs/user1/a/" -> "/user1/a".
std::string FakeService::Impl::trimmedKfsPath(const std::string& path) {
    // The length test keeps substr from throwing on a path shorter than "/kfs".
    std::string kfsPath = path.size() >= 4 ? path.substr(4) : "";
    while (kfsPath.size() > 1 && kfsPath.back() == '/') kfsPath.pop_back();
    return kfsPath;
}

static ListingPage pageOf(const RecordedRequest& rec) {
    ListingPage page;
    auto first = rec.param("first");
    auto max = rec.param("max");
    // Either parameter alone turns paging on. The other keeps the default of ListingPage.
    page.paged = first.has_value() || max.has_value();
    // atoll gives 0 for text that is no number, and negative values are raised to 0, so first=-5
    // starts at the beginning.
    if (first) page.first = static_cast<size_t>(std::max(0LL, std::atoll(first->c_str())));
    if (max) page.max = static_cast<size_t>(std::max(0LL, std::atoll(max->c_str())));
    if (auto sort = rec.param("sort")) page.sort = *sort;
    // Ascending unless the value is exactly "false".
    page.asc = rec.param("asc") != std::optional<std::string>("false");
    return page;
}

// Serves everything read from the tree, plus the creation of devices. The checks go from the
// request's form to access to existence, so a path the user may not see gives 403 whether or not
// it exists.
Reply FakeService::Impl::serveFileSystem(const std::string& user, RecordedRequest& rec) {
    if (rec.kind == "createDevice") {
        auto pieces = splitPath(rec.path.substr(4));
        Account* account = tree.account(user);
        // classify has made sure of two pieces. Devices are created only in the user's own
        // account, not through a share.
        if (pieces[0] != user || !account) return errorReply(403, "Forbidden");
        DeviceReply r = createDevice(tree, *account, pieces[1], rec.body);
        return xmlReply(r.body, r.status);
    }
    // PUT, DELETE and PATCH are named like reads by classify, so they are turned away here.
    if (rec.kind == "unknown" || (rec.method != "GET" && rec.method != "HEAD"))
        return errorReply(rec.kind == "unknown" ? 404 : 405, "Unsupported request");
    std::string kfsPath = rec.path.substr(4);
    while (kfsPath.size() > 1 && kfsPath.back() == '/') kfsPath.pop_back();
    auto pieces = splitPath(kfsPath);
    if (pieces.empty()) return errorReply(404, "Not found");
    if (pieces.size() == 1) {
        // The account root answers under every login name of the account.
        pieces[0] = publicAccounts.accountForLogin(tree, pieces[0]).value_or(pieces[0]);
        kfsPath = "/" + pieces[0];
    }
    if (!mayAccess(user, kfsPath)) return errorReply(403, "Forbidden");
    const Account* account = tree.account(pieces[0]);
    if (!account) return errorReply(404, "No such user");
    // An account root is not found as a node. After the test below, a null node therefore means
    // the root and nothing else.
    const Node* node = pieces.size() > 1 ? tree.find(kfsPath) : nullptr;
    bool isTrash = pieces.size() == 3 && pieces[1] == "Kavlo" && pieces[2] == "Trash";
    if (pieces.size() > 1 && !node) return errorReply(404, "Not found");

    if (rec.kind == "search") {
        std::string q = lowerCase(*rec.param("search"));
        std::vector<const Node*> hits;
        // Looks for the text anywhere in the file's name, ignoring case; folder names on the way
        // do not count.
        for (auto* f : filesBelow(node ? node : &account->root))
            if (lowerCase(f->name).find(q) != std::string::npos) hits.push_back(f);
        // Only the exact value "desc" reverses the order. The stable sort leaves names that differ
        // only in case in the order of the walk.
        bool desc = rec.param("sort") == std::optional<std::string>("desc");
        std::stable_sort(hits.begin(), hits.end(), [&](const Node* a, const Node* b) {
            return desc ? lowerCase(b->name) < lowerCase(a->name) : lowerCase(a->name) < lowerCase(b->name);
        });
        // Taken before the cut, so the reply can give the full number of hits beside a shorter
        // list.
        size_t total = hits.size();
        if (auto max = rec.param("max")) {
            size_t m = static_cast<size_t>(std::max(0LL, std::atoll(max->c_str())));
            // A max of 0, or one that is no number, cuts nothing.
            if (m && hits.size() > m) hits.resize(m);
        }
        return xmlReply(xmlSearch(hits, total));
    }
    if (rec.kind == "enableShare") {
        // The account root gives 404 here and a folder 400.
        if (!node || node->kind != NodeKind::File) return errorReply(node ? 400 : 404, "Not a file");
        if (node->inTrash()) return errorReply(404, "File is deleted");
        // The tree is not const, only the pointer taken for reading above. A link once made is
        // kept, so asking again gives the same one.
        Node* n = const_cast<Node*>(node);
        // Only the link's own part: the client puts it after the web address, "/p/" and the user.
        if (n->publicUri.empty()) n->publicUri = randomHex(8);
        return xmlReply(xmlFileShare(n));
    }
    if (rec.kind == "recent") {
        ListingPage page = pageOf(rec);
        // The opposite default of pageOf: ascending only when asked for with "true".
        page.asc = rec.param("asc") == std::optional<std::string>("true");
        std::string xml = xmlRecent(node, account, page);
        return xmlReply(account->variedReplies ? variedReply(std::move(xml), false) : std::move(xml));
    }
    ListingPage page = pageOf(rec);
    auto listing = [&](std::string xml) {
        return xmlReply(account->variedReplies ? variedReply(std::move(xml), isTrash) : std::move(xml));
    };
    if (!node) {
        if (pieces[0] != user) return errorReply(403, "Forbidden");
        return listing(xmlAccountRoot(tree, *account));
    }
    // Must come before the switch: the Trash is itself a mount point and would be listed as an
    // ordinary folder.
    if (isTrash) return listing(xmlTrash(tree, *account, page));
    switch (node->kind) {
        case NodeKind::Device:
            return listing(xmlDevice(node));
        case NodeKind::File:
            return listing(xmlFile(node));
        default:
            return listing(xmlListing(node, page));
    }
}

// Carries out the operations that change the tree. The common checks come first, then one block
// per kind; those after "upload" need an existing node.
Reply FakeService::Impl::serveUpload(const std::string& user, const httplib::Request& req, RecordedRequest& rec,
                                     const StreamedForm* form) {
    if (rec.kind == "unknown") return errorReply(400, "Unsupported operation");
    std::string kfsPath = rec.path.substr(4);
    while (kfsPath.size() > 1 && kfsPath.back() == '/') kfsPath.pop_back();
    auto pieces = splitPath(kfsPath);
    if (pieces.size() < 2) return errorReply(400, "Not a node path");
    Account* me = tree.account(user);
    // It is the caller's own account that is tested, so a locked user cannot change a folder
    // shared by someone else either.
    if (me && me->locked) return errorReply(403, "Account locked");
    Node* node = tree.find(kfsPath);

    // Leaving a folder someone else shared with this user.
    if (rec.kind == "dlDir" && pieces[0] != user) {
        // Applies only when the path is the shared folder itself: the user leaves the member list
        // and the folder stays. Without this step the request would go on to "dlDir" and trash the
        // owner's folder. A folder deeper in the share does go on and is trashed.
        for (auto& [uuid, sh] : tree.shares) {
            auto it = std::find(sh.members.begin(), sh.members.end(), user);
            if (sh.kfsPath == kfsPath && it != sh.members.end()) {
                sh.members.erase(it);
                return node ? xmlReply(xmlNode(tree, node)) : xmlReply(xmlError(200, "Left shared folder"));
            }
        }
    }
    if (!mayAccess(user, kfsPath)) return errorReply(403, "Forbidden");
    if (!tree.account(pieces[0])) return errorReply(404, "No such user");

    const std::string& k = rec.kind;
    if (k == "mkDir") {
        // Asking for a folder that exists is no error, so a client may repeat the request.
        if (node) {
            if (node->kind == NodeKind::File) return errorReply(409, "A file has that name");
            return xmlReply(xmlNode(tree, node));  // exists: shown as it is, deleted or not
        }
        if (pieces.size() < 3) return errorReply(403, "Devices are not created here");
        // Only the last piece may be new. A missing parent is not made along with it.
        Node* parent = tree.find(joinPath(pieces, pieces.size() - 1));
        if (!parent || parent->kind == NodeKind::File) return errorReply(404, "No such folder");
        if (parent->inTrash()) return errorReply(409, "Folder is deleted");
        if (isBuiltIn(parent) && parent->name == "Trash") return errorReply(403, "Not in the Trash");
        Node* created = tree.ensure(kfsPath, NodeKind::Folder);
        if (!created) return errorReply(409, "Cannot create");
        return xmlReply(xmlNode(tree, created));
    }
    // The client offers an MD5 before sending the body. If the owner's account has that content, a
    // revision is made from it and no upload is needed.
    if (k == "cphash") {
        if (node && node->kind != NodeKind::File) return errorReply(409, "A folder has that name");
        if (pieces.size() < 4) return errorReply(400, "Not a file path");
        // The first two pieces, the user and the device, must exist; the mount point may be made
        // with the file.
        if (!tree.find(joinPath(pieces, 2))) return errorReply(404, "No such device");
        if (!folderOfFileExists(pieces)) return errorReply(404, "No such folder");
        std::string md5 = lowerCase(*rec.param("cphash"));
        Account* owner = tree.account(pieces[0]);
        // The file at the path holding the content answers at once; otherwise the
        // account's whole tree is searched.
        bool here = node && std::any_of(node->revisions.begin(), node->revisions.end(),
                                        [&](const Revision& r) { return r.md5 == md5 && r.state == "COMPLETED"; });
        // The content must belong to the owner's account. contents holds that of all accounts, so
        // a match there alone would reveal and reuse another account's file.
        bool known = owner && (here || tree.holdsContent(*owner, md5)) && contents.count(md5);
        auto modified = parseDate(rec.header("KModified")).value_or(nowSeconds());
        if (!known) {
            // A file whose last upload did not finish is shown as it is (201); otherwise
            // the content is not on the service and must be uploaded (404).
            if (node && node->current() && node->current()->state != "COMPLETED") return xmlReply(xmlFile(node), 201);
            return errorReply(404, "Content not found");
        }
        if (owner->full) return errorReply(507, "Account full");
        bool same = node && node->current() && node->current()->md5 == md5;
        // Skipped only when the current revision has this very content and the client asked for no
        // new one. Otherwise equal content still adds a revision.
        if (!(same && rec.param("noNewRevision") == std::optional<std::string>("true"))) {
            Node* file = tree.ensure(kfsPath, NodeKind::File);
            if (!file) return errorReply(409, "Cannot create");
            Revision r;
            // Numbers go on from the current revision: after 3 comes 4, and a new file starts at
            // 1.
            r.number = file->current() ? file->current()->number + 1 : 1;
            std::error_code ec;
            r.size = static_cast<int64_t>(fs::file_size(contents[md5], ec));
            r.md5 = md5;
            r.mime = mimeForName(file->name);
            r.modified = modified;
            r.updated = nowSeconds();
            file->revisions.push_back(r);
            // Writing to a trashed file brings it back.
            file->deleted = false;
            node = file;
        }
        // When no revision was added, the current one may have the right MD5 and yet not be
        // completed; that confirms nothing.
        if (node->current()->state == "COMPLETED") rec.confirmedMd5 = md5;
        return xmlReply(xmlFile(node));
    }
    if (k == "upload") return storeUpload(req, rec, kfsPath, node, form);
    if (!node) return errorReply(404, "Not found");
    if (k == "dl" || k == "dlDir") {
        if (isBuiltIn(node)) return errorReply(403, "Cannot delete a built-in folder");
        // A node already in the trash keeps its first deletion time.
        if (!node->deleted) trashNode(node);
        return xmlReply(xmlNode(tree, node));
    }
    if (k == "rs" || k == "rsDir") {
        restoreNode(node);
        return xmlReply(xmlNode(tree, node));
    }
    if (k == "rm" || k == "rmDir") {
        if (isBuiltIn(node)) return errorReply(403, "Cannot delete a built-in folder");
        // Rendered first, since removeNode destroys the node.
        std::string body = xmlNode(tree, node);
        removeNode(node);
        return xmlReply(body);
    }
    return errorReply(400, "Unsupported operation");
}

// A raw-body upload (umode=nomultipart) or a multipart one with the field "file" and
// the form fields "md5", "modified" and "created" (read as it arrived, the file part on
// disk). The content becomes a new revision: "COMPLETED" when its MD5 matches the one
// announced, "CORRUPT" otherwise.
Reply FakeService::Impl::storeUpload(const httplib::Request& req, RecordedRequest& rec, const std::string& kfsPath,
                                     Node* node, const StreamedForm* form) {
    auto pieces = splitPath(kfsPath);
    // User, device, mount point and file name are the least a file path can have.
    if (pieces.size() < 4) return errorReply(400, "Not a file path");
    if (node && node->kind != NodeKind::File) return errorReply(409, "A folder has that name");
    if (!tree.find(joinPath(pieces, 2))) return errorReply(404, "No such device");
    if (!folderOfFileExists(pieces)) return errorReply(404, "No such folder");
    Account* owner = tree.account(pieces[0]);
    // Headers give the first values; the form fields of a multipart body replace them below.
    std::string announced = lowerCase(rec.header("KMd5")), modifiedText = rec.header("KModified");
    std::string md5;
    int64_t size = 0;
    if (form) {
        if (!form->hasFile || form->filePath.empty()) return errorReply(400, "Missing file part");
        if (auto it = form->fields.find("md5"); it != form->fields.end()) announced = lowerCase(it->second);
        if (auto it = form->fields.find("modified"); it != form->fields.end()) modifiedText = it->second;
        md5 = form->fileMd5;
        size = form->fileSize;
    } else {
        md5 = md5Hex(req.body);
        size = static_cast<int64_t>(req.body.size());
    }
    // Unlike cphash, this asks for a completed revision, so sending the same bytes again can mend
    // a broken one even with noNewRevision.
    bool same = node && node->current() && node->current()->md5 == md5 && node->current()->state == "COMPLETED";
    if (same && rec.param("noNewRevision") == std::optional<std::string>("true")) {
        rec.confirmedMd5 = md5;
        return xmlReply(xmlFile(node));
    }
    // Reaching the capacity exactly is allowed: 80 used plus 20 fits 100, 81 plus 20 does not. The
    // full size counts even if the content is already stored.
    if (owner->full || tree.usage(*owner) + size > owner->capacity) return errorReply(507, "Account full");
    // The content is stored before the node is made, so a failed write leaves no file without
    // content in the tree.
    if ((form ? storeContentFile(form->filePath, md5) : storeContent(req.body)).empty())
        return errorReply(500, "Cannot store the content");
    Node* file = tree.ensure(kfsPath, NodeKind::File);
    if (!file) return errorReply(409, "Cannot create");
    Revision r;
    r.number = file->current() ? file->current()->number + 1 : 1;
    r.size = size;
    r.md5 = md5;
    r.mime = mimeForName(file->name);
    // Fewer bytes than "KSize" announced: the revision waits for the rest.
    const std::string announcedSize = rec.header("KSize");
    // Applies to raw bodies only. With 100 bytes announced and 60 received the revision is
    // incomplete; an unreadable size is ignored.
    const bool shortBody = (!form || form->raw) && !announcedSize.empty() &&
                           std::all_of(announcedSize.begin(), announcedSize.end(), ::isdigit) &&
                           announcedSize.size() < 19 && std::stoll(announcedSize) > size;
    // Shortness is tested first, because a partial body does not match the announced MD5 and would
    // be called corrupt. With no MD5 announced there is nothing to compare, and the revision is
    // completed.
    r.state = shortBody ? "INCOMPLETE" : announced.empty() || announced == md5 ? "COMPLETED" : "CORRUPT";
    r.modified = parseDate(modifiedText).value_or(nowSeconds());
    r.updated = nowSeconds();
    file->revisions.push_back(r);
    file->deleted = false;
    // Only completed content is confirmed, so sending it again after a short or corrupt upload is
    // not counted as a repeat.
    if (r.state == "COMPLETED") rec.confirmedMd5 = md5;
    return xmlReply(xmlFile(file));
}

Reply FakeService::Impl::serveDownload(const std::string& user, RecordedRequest& rec) {
    if (rec.kind == "unknown") return errorReply(400, "Unsupported request");
    if (!startsWith(rec.path, "/kfs/")) return errorReply(404, "Not found");
    std::string kfsPath = rec.path.substr(4);
    while (kfsPath.size() > 1 && kfsPath.back() == '/') kfsPath.pop_back();
    if (!mayAccess(user, kfsPath)) return errorReply(403, "Forbidden");
    const Node* node = tree.find(kfsPath);
    // Trashed files are not excluded: their content can be fetched until the node is removed.
    if (!node || node->kind != NodeKind::File || !node->current()) return errorReply(404, "No such file");
    const Revision& r = *node->current();
    if (rec.kind == "thumb") {
        std::string ts = rec.param("ts").value_or("");
        if (ts != "IOS" && ts != "IOS2" && ts != "WXL") return errorReply(400, "Unknown thumbnail size");
        if (!startsWith(r.mime, "image/") && !startsWith(r.mime, "video/"))
            return errorReply(404, "No thumbnail for this file");
        Reply reply;
        // Made from a text with the MD5 and size name, not from the picture. Files need only the
        // right type, and different contents get different texts.
        reply.body = thumbnailJpeg("kavlo-thumb md5=" + r.md5 + " ts=" + ts);
        reply.contentType = "image/jpeg";
        return reply;
    }
    auto it = contents.find(r.md5);
    if (it == contents.end()) return errorReply(404, "Content missing");
    Reply reply;
    reply.filePath = it->second;
    std::error_code ec;
    // Only the path and size are given here; handle reads the file while sending.
    reply.fileSize = static_cast<int64_t>(fs::file_size(it->second, ec));
    reply.contentType = r.mime.empty() ? "application/octet-stream" : r.mime;
    return reply;
}

// Moves a folder of the account: the source is the request's path below "/kfs", the
// destination the value of mvDir ("/<user>/..."; "%3F" stands for "?"). 404 when the
// source is missing, 409 when the destination exists.
Reply FakeService::Impl::moveFolder(const std::string& user, RecordedRequest& rec) {
    std::string from = rec.path.substr(4);
    // classify gives this kind only when mvDir is present, so the value can be read directly.
    std::string raw = *rec.param("mvDir"), to;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Only this one sequence is decoded: "a%3Fb" becomes "a?b". The step of 2 and the loop's
        // own 1 pass its three characters.
        if (raw.compare(i, 3, "%3F") == 0) {
            to += '?';
            i += 2;
        } else {
            to += raw[i];
        }
    }
    auto source = splitPath(from);
    auto target = splitPath(to);
    // Three pieces at least, so neither a device nor the root can be moved or replaced, and both
    // ends must lie in the user's own account.
    if (source.size() < 3 || target.size() < 3 || source[0] != user || target[0] != user)
        return errorReply(403, "Forbidden");
    Node* node = tree.find(from);
    if (!node || node->kind == NodeKind::File || !node->parent) return errorReply(404, "Not found");
    if (tree.find(to)) return errorReply(409, "Destination exists");
    Node* parent = tree.ensure(joinPath(target, target.size() - 1), NodeKind::Folder);
    if (!parent || parent->kind == NodeKind::File) return errorReply(409, "Cannot create");
    // Walks from the new parent up to the root. Meeting the node there means the target lies
    // inside it, and the move would cut both off from the tree.
    for (Node* p = parent; p; p = p->parent)
        if (p == node) return errorReply(409, "Cannot move a folder into itself");
    // Ownership is taken out of the old parent's map before the entry is erased, otherwise erasing
    // would destroy the node. The name changes only after that, because it is the key of the old
    // entry.
    auto owned = std::move(node->parent->children[node->name]);
    node->parent->children.erase(node->name);
    node->name = target.back();
    node->parent = parent;
    parent->children[node->name] = std::move(owned);
    return xmlReply(xmlNode(tree, node));
}

// Account creation by the API key alone: a form of username, email, password and
// countryCode. A name or address already taken answers 409 with a message naming it.
Reply FakeService::Impl::createAccount(const RecordedRequest& rec) {
    auto key = rec.param("APIKEY");
    if (!key || key->empty()) return errorReply(400, "Missing API key");
    std::map<std::string, std::string> form;
    // emplace keeps the first value of a repeated field.
    for (auto& [k, v] : parseQuery(rec.body)) form.emplace(k, v);
    for (const char* field : {"username", "email", "password", "countryCode"})
        if (!form.count(field)) return errorReply(400, std::string("Missing ") + field);
    const std::string& user = form["username"];
    // A slash in the name would split it into two path pieces.
    if (user.empty() || user.find('/') != std::string::npos || form["password"].empty())
        return errorReply(400, "Invalid username or password");
    // Tested against every login name, so a user name that is already someone's other login is
    // taken too.
    if (publicAccounts.accountForLogin(tree, user)) return errorReply(409, "Username is already in use");
    if (publicAccounts.accountForLogin(tree, form["email"])) return errorReply(409, "Email is already in use");
    addAccountLocked(user, form["password"]);
    publicAccounts.setEmail(user, form["email"]);
    return xmlReply(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<user><username>") + xmlText(user) +
                    "</username></user>\n");
}

// The first kinds work without a login and get an empty user. The order matters, because later
// ones take the third piece of the path for the user's name.
Reply FakeService::Impl::serveWeb(const std::string& user, RecordedRequest& rec) {
    const std::string& k = rec.kind;
    auto p = splitPath(rec.path);
    if (k == "linksByUsername") {
        auto key = rec.param("APIKEY");
        if (!key || key->empty()) return errorReply(400, "Missing API key");
        // If no key has been set, every non-empty one is accepted.
        if (!linksApiKey.empty() && *key != linksApiKey) return errorReply(403, "Wrong API key");
        if (!tree.account(p[3])) return errorReply(404, "No such user");
        if (links) return xmlReply(xmlLinks(*links));
        std::string web = base(Host::Web);
        return xmlReply(xmlLinks({{"host", web},
                                  {"photosHost", "/web/photos/"},
                                  {"facebookLink", web + "/facebook"},
                                  {"faqLink", web + "/faq"},
                                  {"supportLink", web + "/support"},
                                  {"homePageLink", web + "/"},
                                  {"forumLink", web + "/forum"}}));
    }
    if (k == "createAccount") return createAccount(rec);
    if (k == "linksByBrand") {
        auto key = rec.param("APIKEY");
        if (!key || key->empty()) return errorReply(400, "Missing API key");
        if (!linksApiKey.empty() && *key != linksApiKey) return errorReply(403, "Wrong API key");
        Reply r;
        r.body = nlohmann::json{{"termsURL", base(Host::Web) + "/terms/" + p[3]}}.dump();
        r.contentType = "application/json";
        return r;
    }
    if (k == "unknown") return errorReply(404, "Not found");
    // Must come before the next test: in "/kfs/user1/Laptop/..." the third piece is the device and
    // not the user.
    if (k == "mvDir") return moveFolder(user, rec);
    if (p[2] != user) return errorReply(403, "Forbidden");
    Account* account = tree.account(user);
    if (k == "createToken") {
        std::string token = randomHex(16);
        // Tokens add up and all stay valid for initFolderShare; a new one does not replace the
        // last.
        account->tokens.push_back(token);
        return xmlReply(xmlToken(token));
    }
    if (k == "listFolderShares") {
        std::vector<const Share*> list;
        for (auto& [uuid, sh] : tree.shares) {
            bool member = std::find(sh.members.begin(), sh.members.end(), user) != sh.members.end();
            // Lists the folders the user shares and those shared with the user.
            if (sh.owner != user && !member) continue;
            const Node* n = tree.find(sh.kfsPath);
            // A share whose folder is in the trash is left out but not ended, so it shows again
            // after a restore.
            if (!n || n->inTrash()) continue;
            list.push_back(&sh);
        }
        return xmlReply(xmlSharedFolders(list));
    }
    if (k == "initFolderShare") {
        if (account->locked) return errorReply(403, "Account locked");
        auto token = rec.param("authToken");
        // The token must come from this user's own createToken calls, in addition to the normal
        // login.
        if (!token || std::find(account->tokens.begin(), account->tokens.end(), *token) == account->tokens.end())
            return errorReply(403, "Invalid token");
        std::optional<std::string> path;
        for (auto& [fk, fv] : parseQuery(rec.body))
            if (fk == "path") path = fv;
        if (!path) return errorReply(400, "Missing path");
        Node* n = tree.find(*path);
        // splitPath cannot be empty here, since a node was found at the path. Only the owner can
        // start a share.
        if (!n || splitPath(*path)[0] != user || n->inTrash() ||
            (n->kind != NodeKind::Folder && n->kind != NodeKind::MountPoint))
            return errorReply(404, "No such folder");
        // Asking again reuses the share, so the link keeps its uuid. A new one is made only if
        // there is none or the noted one no longer exists.
        if (n->shareUuid.empty() || !tree.shares.count(n->shareUuid)) {
            Share sh;
            sh.uuid = randomUuid();
            sh.owner = user;
            sh.kfsPath = Tree::pathOf(n);
            sh.title = n->name;
            n->shareUuid = sh.uuid;
            tree.shares[sh.uuid] = sh;
        }
        std::string url = base(Host::Web) + "/web/sharefolder?uuid=" + n->shareUuid + "&token=" + *token;
        return xmlReply(xmlShareRedirect(url));
    }
    return errorReply(404, "Not found");
}

// ---------------------------------------------------------------------------

FakeService::FakeService(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    if (impl_->options.workDir.empty()) {
        // mkdtemp writes the chosen name over the six X in place, so the text must be a modifiable
        // copy.
        std::string tmpl = (fs::temp_directory_path() / "kavlo-fake-XXXXXX").string();
        if (char* p = ::mkdtemp(tmpl.data())) {
            impl_->workDir = p;
            impl_->ownsWorkDir = true;
        }
    } else {
        impl_->workDir = impl_->options.workDir;
        std::error_code ec;
        fs::create_directories(impl_->workDir, ec);
    }
}

// The servers are stopped first, so no handler is still using files when the directory is deleted.
FakeService::~FakeService() {
    stop();
    if (impl_->ownsWorkDir) {
        std::error_code ec;
        fs::remove_all(impl_->workDir, ec);
    }
}

// On failure the server object may remain; unlisten or stop clears it away.
bool FakeService::Impl::listen(Host h, int port) {
    auto& hs = servers[idx(h)];
    if (options.https)
        hs.svr = std::make_unique<httplib::SSLServer>(certPath.c_str(), keyPath.c_str());
    else
        hs.svr = std::make_unique<httplib::Server>();
    if (!hs.svr->is_valid()) return false;
    // httplib takes ownership of the queue and deletes it.
    hs.svr->new_task_queue = [] { return new ThreadPerTask(); };
    // A reply's head and body go out as separate writes: without this, the body waits
    // for the client's delayed acknowledgement (some 40 ms a request on keep-alive).
    hs.svr->set_tcp_nodelay(true);
    // A request without this instance's prefix comes from some other client (one of an
    // earlier fake, say): it is answered 404 before its body is read, and neither
    // recorded, counted nor acted on. Its connection is closed, for an unread body would
    // otherwise be taken for the next request.
    hs.svr->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (ownTarget(req.path) && ownTarget(req.target)) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 404;
        res.set_header("Connection", "close");
        res.set_content("Not found\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    auto handler = [this, h](const httplib::Request& req, httplib::Response& res) {
        Active a(*this);
        handle(h, req, res);
    };
    hs.svr->Get(".*", handler);
    // Only the upload host gets the body as a stream, so large files go to disk. Elsewhere httplib
    // reads the body into memory before the handler runs.
    if (h == Host::Upload)
        hs.svr->Post(
            ".*", [this, h](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                Active a(*this);
                handleStreamed(h, req, res, reader);
            });
    else
        hs.svr->Post(".*", handler);
    hs.svr->Put(".*", handler);
    hs.svr->Delete(".*", handler);
    hs.svr->Patch(".*", handler);
    if (port == 0) {
        hs.port = hs.svr->bind_to_any_port("127.0.0.1");
    } else {
        // After an outage the old port is asked for again, so that addresses given out earlier
        // still hold.
        hs.port = hs.svr->bind_to_port("127.0.0.1", port) ? port : 0;
    }
    if (hs.port <= 0) {
        hs.port = 0;
        return false;
    }
    httplib::Server* svr = hs.svr.get();
    // The thread keeps a plain pointer to the server, which therefore may be reset only after the
    // thread is joined.
    hs.thread = std::thread([svr] { svr->listen_after_bind(); });
    // A stop before the server marks itself running would be ignored and leave
    // the thread in accept() for good.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!svr->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return svr->is_running();
}

// The order is fixed: stop ends the accept loop, the join waits for it and its handlers, and only
// then may the server go. It does nothing for a host that never listened.
void FakeService::Impl::unlisten(Host h) {
    auto& hs = servers[idx(h)];
    if (hs.svr) hs.svr->stop();
    if (hs.thread.joinable()) hs.thread.join();
    hs.svr.reset();
}

bool FakeService::start() {
    Impl& d = *impl_;
    if (d.started) return true;
    if (d.options.https) {
        d.certPath = d.workDir + "/cert.pem";
        d.keyPath = d.workDir + "/key.pem";
        // The files must exist before listen, which passes their paths to the TLS server.
        if (!makeCertificate(d.certPath, d.keyPath)) return false;
    }
    {
        std::lock_guard<std::mutex> lock(d.m);
        // Cleared so that holds and delays work again after an earlier stop.
        d.stopping = false;
    }
    for (Host h : kAllHosts)
        if (!d.listen(h, 0)) {
            // Takes down the hosts already listening, so a failed start leaves nothing running.
            stop();
            return false;
        }
    d.started = true;
    return true;
}

// Simulates the service being unreachable: all ports close while tree and records stay. Answers
// true when there is nothing to do, and false when a port could not be taken again.
bool FakeService::setOutage(bool on) {
    Impl& d = *impl_;
    if (!d.started || d.outage == on) return true;
    d.outage = on;
    if (on) {
        auto ports = d.ports();
        // All servers stop accepting before connections are cut, so a client cannot reconnect to
        // one that is still open.
        for (Host h : kAllHosts)
            if (d.servers[idx(h)].svr) d.servers[idx(h)].svr->stop();
        shutdownConnections(ports, -1);
        // Requests held by a fault go on into their closed connections, so that the
        // servers can end.
        release(-1);
        for (Host h : kAllHosts) d.unlisten(h);
        return true;
    }
    bool ok = true;
    // listen stands before "&& ok", so every host is tried even after one has failed.
    for (Host h : kAllHosts) ok = d.listen(h, d.servers[idx(h)].port) && ok;
    return ok;
}

void FakeService::refuseContent(std::set<std::string> md5s) {
    std::lock_guard<std::mutex> lock(impl_->m);
    // Replaces the earlier set; an empty one refuses nothing.
    impl_->refused = std::move(md5s);
}

// May be called at any time and repeatedly, also after a start that failed half way.
void FakeService::stop() {
    Impl& d = *impl_;
    d.outage = false;
    {
        std::lock_guard<std::mutex> lock(d.m);
        // Set first: it ends every hold and delay, without which the joins below would wait for
        // ever.
        d.stopping = true;
        d.cv.notify_all();
    }
    auto ports = d.ports();
    for (auto& hs : d.servers)
        if (hs.svr) hs.svr->stop();
    // Idle keep-alive connections would hold the servers for seconds.
    shutdownConnections(ports, -1);
    for (auto& hs : d.servers) {
        if (hs.thread.joinable()) hs.thread.join();
        hs.svr.reset();
        // A later start takes free ports again, so addresses given out before no longer apply.
        hs.port = 0;
    }
    d.started = false;
}

bool FakeService::running() const {
    // Stays true during an outage, for only stop clears it.
    return impl_->started;
}

std::string FakeService::baseUrl(Host host) const {
    return impl_->base(host);
}

// The addresses are those of the moment, so call it after start. The two optional keys appear only
// when they have a value.
std::map<std::string, std::string> FakeService::config() const {
    std::map<std::string, std::string> out;
    for (Host h : kAllHosts) out[configKey(h)] = baseUrl(h);
    if (impl_->options.https) out["CAFile"] = impl_->certPath;
    std::lock_guard<std::mutex> lock(impl_->m);
    if (!impl_->linksApiKey.empty()) out["LinksApiKey"] = impl_->linksApiKey;
    return out;
}

bool FakeService::writeConfig(const std::string& path) const {
    nlohmann::json j = nlohmann::json::object();
    for (auto& [k, v] : config()) j[k] = v;
    std::ofstream out(path);
    out << j.dump(2) << "\n";
    return static_cast<bool>(out);
}

std::string FakeService::caFile() const {
    return impl_->options.https ? impl_->certPath : "";
}

std::string FakeService::remotePath(const std::string& kfsPath) const {
    // The path must begin with "/" and is added as it is, without encoding: "/user1/Laptop" ends
    // in "/kfs/user1/Laptop".
    return baseUrl(Host::FileSystem) + "/kfs" + kfsPath;
}

// Refuses an empty name, one with a slash, and one already taken, and then changes nothing.
bool FakeService::addAccount(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(impl_->m);
    auto& tree = impl_->tree;
    if (user.empty() || user.find('/') != std::string::npos || tree.account(user)) return false;
    impl_->addAccountLocked(user, password);
    return true;
}

bool FakeService::hasAccount(const std::string& user) const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->tree.account(user) != nullptr;
}

// Like the setters below, it silently does nothing for an unknown user. The next request is
// already checked against the new password.
void FakeService::setPassword(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(impl_->m);
    if (auto* a = impl_->tree.account(user)) a->password = password;
}

void FakeService::setCapacity(const std::string& user, int64_t bytes) {
    std::lock_guard<std::mutex> lock(impl_->m);
    if (auto* a = impl_->tree.account(user)) a->capacity = bytes;
}

void FakeService::setUsage(const std::string& user, std::optional<int64_t> bytes) {
    std::lock_guard<std::mutex> lock(impl_->m);
    if (auto* a = impl_->tree.account(user)) a->usage = bytes;
}

// A full account answers new content with 507, whatever its capacity says.
void FakeService::setAccountFull(const std::string& user, bool full) {
    std::lock_guard<std::mutex> lock(impl_->m);
    if (auto* a = impl_->tree.account(user)) a->full = full;
}

void FakeService::setVariedReplies(const std::string& user, bool varied) {
    std::lock_guard<std::mutex> lock(impl_->m);
    if (auto* a = impl_->tree.account(user)) a->variedReplies = varied;
}

// Locking stops changes on the upload host and new folder shares. Reading and downloading go on.
void FakeService::setLocked(const std::string& user, bool locked) {
    std::lock_guard<std::mutex> lock(impl_->m);
    if (auto* a = impl_->tree.account(user)) a->locked = locked;
}

// Limits are tested when a client registers a device, not by addDevice. A negative value means no
// limit.
void FakeService::setDeviceLimits(const std::string& user, int64_t maxDevices, int64_t maxMobileDevices) {
    std::lock_guard<std::mutex> lock(impl_->m);
    if (auto* a = impl_->tree.account(user)) {
        a->maxDevices = maxDevices;
        a->maxMobileDevices = maxMobileDevices;
    }
}

std::vector<std::string> FakeService::tokens(const std::string& user) const {
    std::lock_guard<std::mutex> lock(impl_->m);
    if (auto* a = impl_->tree.account(user)) return a->tokens;
    return {};
}

// Takes only paths of user and device, two pieces. The mobile and total limits are not applied.
bool FakeService::addDevice(const std::string& kfsPath, const std::string& type) {
    std::lock_guard<std::mutex> lock(impl_->m);
    if (splitPath(kfsPath).size() != 2) return false;
    Node* n = impl_->tree.ensure(kfsPath, NodeKind::Device);
    if (!n) return false;
    n->deviceType = type;
    return true;
}

bool FakeService::addMountPoint(const std::string& kfsPath) {
    std::lock_guard<std::mutex> lock(impl_->m);
    if (splitPath(kfsPath).size() != 3) return false;
    return impl_->tree.ensure(kfsPath, NodeKind::MountPoint) != nullptr;
}

bool FakeService::addFolder(const std::string& kfsPath, bool deleted) {
    std::lock_guard<std::mutex> lock(impl_->m);
    // Three pieces or more: a folder cannot stand in place of a device.
    if (splitPath(kfsPath).size() < 3) return false;
    Node* n = impl_->tree.ensure(kfsPath, NodeKind::Folder);
    if (!n || n->kind == NodeKind::File) return false;
    if (deleted) Impl::trashNode(n);
    return true;
}

// Puts a file in place directly, past capacity, faults and request records. On an existing file it
// adds a revision. Answers the MD5, or "" on failure.
std::string FakeService::addFile(const std::string& kfsPath, const FileSpec& spec) {
    std::lock_guard<std::mutex> lock(impl_->m);
    if (splitPath(kfsPath).size() < 4) return "";
    Node* existing = impl_->tree.find(kfsPath);
    if (existing && existing->kind != NodeKind::File) return "";
    std::string md5 = impl_->storeContent(spec.content);
    if (md5.empty()) return "";
    Node* n = impl_->tree.ensure(kfsPath, NodeKind::File);
    if (!n || n->kind != NodeKind::File) return "";
    Revision r;
    r.number = n->current() ? n->current()->number + 1 : 1;
    r.size = static_cast<int64_t>(spec.content.size());
    r.md5 = md5;
    r.mime = spec.mime.empty() ? mimeForName(n->name) : spec.mime;
    // Taken as given, so a test can set up an incomplete or corrupt revision without a failed
    // upload.
    r.state = spec.state;
    r.modified = spec.modified.value_or(nowSeconds());
    r.updated = spec.updated.value_or(nowSeconds());
    n->revisions.push_back(r);
    if (spec.deleted) Impl::trashNode(n);
    // The Put event gives this change a place among the requests' events.
    impl_->note(ServiceEvent::Kind::Put, kfsPath, "", md5, 0);
    return md5;
}

bool FakeService::trash(const std::string& kfsPath, uint64_t* at) {
    std::lock_guard<std::mutex> lock(impl_->m);
    // Set even when the call then fails. Trashing makes no event, so the order of the last one
    // marks the moment: events with a higher order came afterwards.
    if (at) *at = impl_->eventOrder;
    Node* n = impl_->tree.find(kfsPath);
    if (!n || isBuiltIn(n)) return false;
    Impl::trashNode(n);
    return true;
}

bool FakeService::restore(const std::string& kfsPath, uint64_t* at) {
    std::lock_guard<std::mutex> lock(impl_->m);
    if (at) *at = impl_->eventOrder;
    Node* n = impl_->tree.find(kfsPath);
    if (!n) return false;
    // Also takes the folders above out of the trash.
    Impl::restoreNode(n);
    return true;
}

// Deletes the node for good, with everything below it and the shares there. The stored contents
// remain.
bool FakeService::remove(const std::string& kfsPath, uint64_t* at) {
    std::lock_guard<std::mutex> lock(impl_->m);
    if (at) *at = impl_->eventOrder;
    Node* n = impl_->tree.find(kfsPath);
    if (!n || isBuiltIn(n)) return false;
    impl_->removeNode(n);
    return true;
}

std::optional<NodeInfo> FakeService::node(const std::string& kfsPath) const {
    std::lock_guard<std::mutex> lock(impl_->m);
    const Node* n = impl_->tree.find(kfsPath);
    if (!n) return std::nullopt;
    // A copy made under the lock, so later changes in the tree do not show in it.
    return snapshot(n);
}

std::vector<NodeInfo> FakeService::list(const std::string& kfsPath) const {
    std::lock_guard<std::mutex> lock(impl_->m);
    const Node* n = impl_->tree.find(kfsPath);
    if (!n) {
        // find gives no node for an account root, so a path of one piece is looked up among the
        // accounts.
        auto pieces = splitPath(kfsPath);
        const Account* a = pieces.size() == 1 ? impl_->tree.account(pieces[0]) : nullptr;
        if (!a) return {};
        n = &a->root;
    }
    std::vector<NodeInfo> out;
    for (auto* c : Tree::ordered(n)) out.push_back(snapshot(c));
    return out;
}

std::optional<std::string> FakeService::content(const std::string& kfsPath) const {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        const Node* n = impl_->tree.find(kfsPath);
        if (!n || !n->current()) return std::nullopt;
        auto it = impl_->contents.find(n->current()->md5);
        if (it == impl_->contents.end()) return std::nullopt;
        path = it->second;
    }
    // Read without the lock, so a large file does not hold up requests. The file stays because
    // contents are not deleted while the service exists.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Shares a folder, or adds members to a share it already has. Answers the uuid that addMember
// takes, or "" if the path is no folder.
std::string FakeService::shareFolder(const std::string& kfsPath, const std::vector<std::string>& members,
                                     const std::string& title) {
    std::lock_guard<std::mutex> lock(impl_->m);
    Node* n = impl_->tree.find(kfsPath);
    if (!n || (n->kind != NodeKind::Folder && n->kind != NodeKind::MountPoint)) return "";
    auto& shares = impl_->tree.shares;
    if (n->shareUuid.empty() || !shares.count(n->shareUuid)) {
        Share sh;
        sh.uuid = randomUuid();
        sh.owner = splitPath(kfsPath)[0];
        sh.kfsPath = Tree::pathOf(n);
        sh.title = title.empty() ? n->name : title;
        n->shareUuid = sh.uuid;
        shares[sh.uuid] = sh;
    }
    Share& sh = shares[n->shareUuid];
    // A new title replaces the old one; an empty one leaves it.
    if (!title.empty()) sh.title = title;
    for (auto& m : members)
        if (std::find(sh.members.begin(), sh.members.end(), m) == sh.members.end()) sh.members.push_back(m);
    return sh.uuid;
}

bool FakeService::addMember(const std::string& uuid, const std::string& user) {
    std::lock_guard<std::mutex> lock(impl_->m);
    auto it = impl_->tree.shares.find(uuid);
    if (it == impl_->tree.shares.end()) return false;
    auto& m = it->second.members;
    // Adding a member twice is no error and makes no second entry.
    if (std::find(m.begin(), m.end(), user) == m.end()) m.push_back(user);
    return true;
}

void FakeService::setLinks(std::vector<std::pair<std::string, std::string>> links) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->links = std::move(links);
}

void FakeService::setLinksApiKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->linksApiKey = key;
}

// The answer is the id for removeFault. Ids only grow and decide which fault is tried first, so
// add the more special fault before the general one.
int FakeService::addFault(const Fault& fault) {
    std::lock_guard<std::mutex> lock(impl_->m);
    int id = impl_->nextFaultId++;
    impl_->faults[id] = fault;
    return id;
}

void FakeService::removeFault(int id) {
    std::lock_guard<std::mutex> lock(impl_->m);
    // An id already used up or unknown is ignored.
    impl_->faults.erase(id);
}

// Also lifts unauthorizedAfter. Requests already held are not let go; that takes release.
void FakeService::clearFaults() {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->faults.clear();
    impl_->authLeft = -1;
}

void FakeService::unauthorizedAfter(int n) {
    std::lock_guard<std::mutex> lock(impl_->m);
    // 0 refuses the very next request that needs a login, and a negative number turns the limit
    // off.
    impl_->authLeft = n < 0 ? -1 : n;
}

size_t FakeService::heldCount() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    // A request released but not yet woken is no longer held: it goes on (a caller that
    // waits while requests run beyond the held ones must count it as running).
    const size_t going = impl_->releaseTokens + impl_->releasedIds.size();
    // With 3 held, one token and one chosen by id, the answer is 1. Tokens left in advance can
    // exceed the held requests, hence the floor of 0.
    return impl_->held > going ? impl_->held - going : 0;
}

bool FakeService::waitForHeld(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->m);
    // Compares the raw count, so requests released but not yet awake still count here. False means
    // the time ran out.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->held >= n; });
}

// A negative n lets go everything waiting now. A number leaves that many tokens, even if fewer are
// waiting.
void FakeService::release(int n) {
    std::lock_guard<std::mutex> lock(impl_->m);
    const size_t going = impl_->releaseTokens + impl_->releasedIds.size();
    // Requests already on their way are left out, so a second release(-1) right after the first
    // adds no spare tokens that would cancel a later hold.
    size_t waiting = impl_->held > going ? impl_->held - going : 0;
    impl_->releaseTokens += n < 0 ? waiting : static_cast<size_t>(n);
    impl_->cv.notify_all();
}

std::vector<HeldRequest> FakeService::heldRequests() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    std::vector<HeldRequest> out;
    for (const auto& [id, what] : impl_->heldById)
        if (!impl_->releasedIds.count(id)) {
            out.push_back(what);
            const auto ports = impl_->heldPorts[id];
            // Without known ports, as in the middle of a reply, the client counts as present.
            out.back().clientGone = ports.first >= 0 && peerClosed(ports.first, ports.second);
            out.back().clientPort = ports.second;
        }
    return out;
}

bool FakeService::releaseHeld(uint64_t id) {
    std::lock_guard<std::mutex> lock(impl_->m);
    // False when the id is not waiting or was already chosen; insert reports the latter.
    if (!impl_->heldById.count(id) || !impl_->releasedIds.insert(id).second) return false;
    impl_->cv.notify_all();
    return true;
}

size_t FakeService::activeRequests() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    // Handlers running, held ones included. Unlike inFlight it also covers uploads whose body is
    // still being read.
    return impl_->active;
}

uint64_t FakeService::requestsBegun() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->begun;
}

std::vector<ServiceEvent> FakeService::events() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->events;
}

uint64_t FakeService::eventOrder() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    // Take it before an action and compare later: events with a higher order happened after this
    // call.
    return impl_->eventOrder;
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->records;
}

std::vector<RecordedRequest> FakeService::requests(Host host) const {
    std::lock_guard<std::mutex> lock(impl_->m);
    std::vector<RecordedRequest> out;
    for (auto& r : impl_->records)
        if (r.host == host) out.push_back(r);
    return out;
}

size_t FakeService::requestCount() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->records.size();
}

bool FakeService::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->m);
    // Counts finished requests since the last clearRequests, not those still held.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->records.size() >= n; });
}

// Events, sequence numbers and the confirmed contents remain, so content confirmed before still
// counts as sent again afterwards.
void FakeService::clearRequests() {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->records.clear();
    impl_->afterConfirmation.clear();
}

std::map<std::string, int> FakeService::bodiesAfterConfirmation() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->afterConfirmation;
}

size_t FakeService::inFlight(Host host) const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->inflight[idx(host)];
}

size_t FakeService::maxInFlight(Host host) const {
    std::lock_guard<std::mutex> lock(impl_->m);
    // The highest number since this object was made; neither clearRequests nor stop resets it.
    return impl_->maxInflight[idx(host)];
}

void FakeService::setPhoneNumber(const std::string& user, const std::string& number) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->publicAccounts.setPhoneNumber(user, number);
}

void FakeService::setEmail(const std::string& user, const std::string& email) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->publicAccounts.setEmail(user, email);
}

void FakeService::onCodeSent(std::function<void(const std::string& number, const std::string& code)> handler) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->publicAccounts.codeSent = std::move(handler);
}

// The handler runs in the server's thread with the lock held. It must be quick and must not call
// methods of this class that lock, or the request hangs.
void FakeService::onRequest(std::function<void(const RecordedRequest&)> handler) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->requestAnswered = std::move(handler);
}

std::optional<std::string> FakeService::verificationCode(const std::string& verificationId) const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->publicAccounts.verificationCode(verificationId);
}

}  // namespace fakeservice
