#include "platform/PhotoLibrary.h"

#include <fcntl.h>
#include <libexif/exif-data.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/Notifications.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

// An asset identifier (UUID-shaped hex) as two numbers, the key of what the library
// remembers of each file.
struct AssetKey {
    std::uint64_t high = 0, low = 0;
    bool operator==(const AssetKey&) const = default;
};
struct AssetKeyHash {
    std::size_t operator()(const AssetKey& k) const {
        return std::hash<std::uint64_t>()(k.high ^ (k.low * 0x9E3779B97F4A7C15ull));
    }
};
// The key of an identifier of that shape ("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case
// hex), or none.
std::optional<AssetKey> keyOf(const std::string& identifier) {
    if (identifier.size() != 36) return std::nullopt;
    AssetKey k;
    int digits = 0;
    for (std::size_t i = 0; i < identifier.size(); ++i) {
        const char c = identifier[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return std::nullopt;
            continue;
        }
        unsigned v = 0;
        if (c >= '0' && c <= '9')
            v = unsigned(c - '0');
        else if (c >= 'A' && c <= 'F')
            v = unsigned(c - 'A' + 10);
        else
            return std::nullopt;
        std::uint64_t& word = digits < 16 ? k.high : k.low;
        word = (word << 4) | v;
        ++digits;
    }
    return k;
}

struct LibraryState {
    std::mutex mu;
    AuthorizationStatus status = AuthorizationStatus::Authorized;
    std::string groupName = "Camera Roll";
    // What the latest full read found of each asset, by identifier: where the file is
    // below the folder (so that a lookup by URL reads one file instead of the whole
    // folder) and its date, valid while modification time and size stay (so that a read
    // does not open every photo again). Kept small: a camera roll may hold many files.
    struct Known {
        std::string relative;
        std::int64_t mtimeSec = 0;
        std::int64_t mtimeNsec = 0;
        std::int64_t size = 0;
        Date date;
        std::uint64_t seenIn = 0;  // the read that last found it
    };
    std::string knownRoot;  // the folder `known` describes
    std::unordered_map<AssetKey, Known, AssetKeyHash> known;
    std::uint64_t reads = 0;
};
LibraryState& state() {
    static auto* s = new LibraryState();
    return *s;
}

// The thread on which the library reports; never one a caller waits on.
SerialQueue& callbackQueue() {
    static auto* q = new SerialQueue("photolibrary.callbacks");
    return *q;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

const char* const kPhotoExtensions[] = {"JPG", "JPEG", "PNG", "HEIC", "GIF", "TIF", "TIFF", "BMP"};
const char* const kVideoExtensions[] = {"MOV", "MP4", "M4V", "3GP", "AVI"};

std::string typeForExtension(const std::string& ext) {
    const auto& photos = kPhotoExtensions;
    const auto& videos = kVideoExtensions;
    for (auto* p : photos)
        if (ext == p) return kAssetTypePhoto;
    for (auto* v : videos)
        if (ext == v) return kAssetTypeVideo;
    return "";
}

// UUID-shaped upper-case text of the MD5 of a text.
std::string identifierFor(const std::string& text) {
    std::string hex = upper(crypto::md5Hex(text));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// ---- asset identity ----
//
// A file is the same asset while it stays at its path with the same inode, size and
// modification time. A file that replaces another at its path (written anew, written
// in place over it, renamed over it) differs in at least one of them, so it is a new
// asset, as a new photo is on the phone. The identifier is the MD5 of the path and
// those three values: it needs no stored state and survives restarts.
//
// Earlier versions named every asset by the MD5 of its path alone, and the checksum
// store's known-asset keys hold those identifiers. So that an update does not list (and
// upload again under new names) every photo of the roll, the files present when the
// library first reads a folder keep that identifier; the library records them (path and
// the three values) in Library/PhotoLibrary/<MD5 of the folder path>. Such a file keeps
// it until it changes; every file that comes or changes later gets the new identifier.
// The change time is not part of identity: it also moves on a change of mode, a hard
// link or a rename of the file itself, which would make an untouched photo new.

struct FileStamp {
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeSec = 0;
    std::int64_t mtimeNsec = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

struct IdentityIndex {
    std::mutex mu;
    std::string key;   // the folder and sandbox loaded ("" before the first load)
    std::string file;  // their record
    // Files that keep their path-only identifier, by path below the folder.
    struct Earlier {
        FileStamp stamp;
        std::uint64_t seenIn = 0;  // the full read that last found the file
    };
    std::unordered_map<std::string, Earlier> earlier;
    std::uint64_t reads = 0;  // full reads of the folder begun
    bool firstRead = false;   // the folder was never read: its files keep path identifiers
    bool dirty = false;
    bool warned = false;
};
IdentityIndex& identities() {
    static auto* i = new IdentityIndex();
    return *i;
}

constexpr const char* kIdentityHeader = "kavlo photo identities 1";

std::string identityFileFor(const std::string& root) {
    return Sandbox::library() + "/PhotoLibrary/" + crypto::md5Hex(root);
}

// Paths are kept one a line: '%', tab, line feed and carriage return are escaped.
std::string escapePath(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r')
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out;
}
std::optional<std::string> unescapePath(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        unsigned v = 0;
        for (std::size_t k = 1; k <= 2; ++k) {
            char h = text[i + k];
            v <<= 4;
            if (h >= '0' && h <= '9')
                v |= unsigned(h - '0');
            else if (h >= 'A' && h <= 'F')
                v |= unsigned(h - 'A' + 10);
            else
                return std::nullopt;
        }
        out += static_cast<char>(v);
        i += 2;
    }
    return out;
}

// Makes the index that of `root`, reading its record when another folder's (or none)
// was loaded. Called with the index locked.
void loadIdentities(IdentityIndex& index, const std::string& root) {
    std::string key = root + "\n" + Sandbox::library();
    if (index.key == key) return;
    index.key = std::move(key);
    const std::string file = identityFileFor(root);
    index.file = file;
    index.earlier.clear();
    index.dirty = false;
    index.warned = false;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line) || line != kIdentityHeader) {
        // Never read (or a record this version cannot read): the files there now are
        // taken as those the earlier identifiers name.
        index.firstRead = true;
        if (in) KSYSLOG("Photo library: the identity record {} is not readable; starting it again", file);
        return;
    }
    index.firstRead = false;
    while (std::getline(in, line)) {
        FileStamp st;
        char sep = 0;
        std::istringstream fields(line);
        fields >> st.inode >> st.size >> st.mtimeSec >> st.mtimeNsec;
        if (!fields || !fields.get(sep) || sep != ' ') continue;
        std::string rest;
        std::getline(fields, rest);
        if (auto path = unescapePath(rest); path && !path->empty()) index.earlier[*path] = {st, 0};
    }
}

// Writes the record when it changed: a temporary file, synced, renamed over the old.
void saveIdentities(IdentityIndex& index) {
    if (!index.dirty || index.file.empty()) return;
    std::string text = std::string(kIdentityHeader) + "\n";
    for (const auto& [path, e] : index.earlier)
        text += fmt::format("{} {} {} {} {}\n", e.stamp.inode, e.stamp.size, e.stamp.mtimeSec, e.stamp.mtimeNsec,
                            escapePath(path));
    if (files::writeAtomically(index.file, text, 0600)) {
        index.dirty = false;
    } else if (!index.warned) {
        // Kept in memory: identifiers stay right for this run and are written next time.
        index.warned = true;
        KSYSLOG("Photo library: cannot write the identity record {} ({})", index.file, std::strerror(errno));
    }
}

// The identifier of the file at `relative` (path below the folder); on the folder's
// first read its files keep their path identifiers. Called with the index locked.
std::string identityOf(IdentityIndex& index, const std::string& relative, const struct stat& st) {
    const FileStamp now = stampOf(st);
    if (auto it = index.earlier.find(relative); it != index.earlier.end()) {
        if (it->second.stamp == now) {
            it->second.seenIn = index.reads;
            return identifierFor(relative);
        }
        index.earlier.erase(it);  // another file now, or this one changed
        index.dirty = true;
    } else if (index.firstRead) {
        index.earlier.emplace(relative, IdentityIndex::Earlier{now, index.reads});
        index.dirty = true;
        return identifierFor(relative);
    }
    return identifierFor(fmt::format("{}\n{} {} {} {}", relative, now.inode, now.size, now.mtimeSec, now.mtimeNsec));
}

std::optional<Date> exifOriginalDate(const std::string& path) {
    ExifData* data = exif_data_new_from_file(path.c_str());
    if (!data) return std::nullopt;
    std::optional<Date> out;
    if (ExifEntry* e = exif_data_get_entry(data, EXIF_TAG_DATE_TIME_ORIGINAL)) {
        char buf[64] = {};
        exif_entry_get_value(e, buf, sizeof buf);
        out = parseDate(buf, "yyyy:MM:dd HH:mm:ss");
    }
    exif_data_unref(data);
    return out;
}

// The file's modification time, or none when the date type cannot hold it.
std::optional<Date> fileTime(const struct timespec& t) {
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(t.tv_sec), std::int64_t{1000000000}, &ns) ||
        __builtin_add_overflow(ns, static_cast<std::int64_t>(t.tv_nsec), &ns))
        return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(ns)));
}

// The photo's EXIF original date, else the file's modification time; a file time out
// of the date type's range gives the epoch (1970-01-01 00:00:00 UTC). The date the latest
// read found for the asset is taken while the file keeps its modification time and size.
Date dateOf(const std::string& identifier, const std::string& path, const std::string& type, const struct stat& st) {
    const std::int64_t sec = st.st_mtim.tv_sec, nsec = st.st_mtim.tv_nsec;
    if (auto key = keyOf(identifier)) {
        auto& s = state();
        std::lock_guard lk(s.mu);
        auto it = s.known.find(*key);
        if (it != s.known.end() && it->second.mtimeSec == sec && it->second.mtimeNsec == nsec &&
            it->second.size == st.st_size)
            return it->second.date;
    }
    std::optional<Date> date;
    if (type == kAssetTypePhoto) date = exifOriginalDate(path);
    if (!date) {
        date = fileTime(st.st_mtim);
        if (!date) {
            KSYSLOG("Photo library: the modification time of {} is out of range ({} s); its date is the epoch", path,
                    sec);
            date = Date{};
        }
    }
    return *date;
}

// The path of `p` below the folder `root`. The folder's files are named from its path,
// so the text after it is that path, with no file system call; a link is named by what
// it resolves to, as before, and so is anything not named from the folder's path.
std::string pathBelow(const fs::path& p, const std::string& root, bool link) {
    const std::string& text = p.native();
    if (!link && !root.empty() && text.size() > root.size() && text.compare(0, root.size(), root) == 0 &&
        (root.back() == '/' || text[root.size()] == '/')) {
        std::size_t from = root.size();
        while (from < text.size() && text[from] == '/') ++from;
        if (from < text.size() && text.find("/./", from - 1) == std::string::npos &&
            text.find("/../", from - 1) == std::string::npos)
            return text.substr(from);
    }
    std::error_code ec;
    return fs::relative(p, root, ec).string();
}

// The asset of one file below the folder; none for anything but a photo or video.
// `relative` receives its path below the folder, `stat` what the file system told of it.
AssetPtr readAsset(const fs::path& p, const std::string& root, std::string* relative = nullptr,
                   struct stat* stat = nullptr) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return nullptr;
    const bool link = S_ISLNK(st.st_mode);
    if ((link && ::stat(p.c_str(), &st) != 0) || !S_ISREG(st.st_mode)) return nullptr;
    std::string ext = upper(p.extension().string());
    if (!ext.empty()) ext.erase(0, 1);
    std::string type = typeForExtension(ext);
    if (type.empty()) return nullptr;
    Asset::Info info;
    info.path = p.string();
    {
        auto& index = identities();
        std::lock_guard lk(index.mu);
        loadIdentities(index, root);
        std::string below = pathBelow(p, root, link);
        info.identifier = identityOf(index, below, st);
        if (relative) *relative = std::move(below);
    }
    info.filename = p.filename().string();
    info.extension = ext;
    info.type = type;
    info.size = static_cast<std::int64_t>(st.st_size);
    info.date = dateOf(info.identifier, info.path, type, st);
    if (stat) *stat = st;
    return std::make_shared<Asset>(std::move(info));
}

// The identifier of a key, as identifierFor writes it.
std::string identifierOf(const AssetKey& k) {
    const std::string hex = fmt::format("{:016X}{:016X}", k.high, k.low);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace

struct AssetsGroup::Listing {
    struct Entry {
        std::string tail;  // the path after `root`, or the whole path when `whole`
        AssetKey key;
        Date date;
        std::int64_t size = 0;
        bool whole = false;
    };
    std::string root;
    std::vector<Entry> entries;
    std::size_t beingWritten = 0;  // files left out as still being written

    AssetPtr asset(std::size_t index) const {
        if (index >= entries.size()) return nullptr;
        const Entry& e = entries[index];
        Asset::Info info;
        info.path = e.whole ? e.tail : root + e.tail;
        const fs::path p(info.path);
        info.identifier = identifierOf(e.key);
        info.filename = p.filename().string();
        info.extension = upper(p.extension().string());
        if (!info.extension.empty()) info.extension.erase(0, 1);
        info.type = typeForExtension(info.extension);
        info.date = e.date;
        info.size = e.size;
        return std::make_shared<Asset>(std::move(info));
    }
};

namespace {

// ---- watcher ----

// What the watcher tells the scan: the folder it watches and the files a writer has open.
struct Watcher {
    std::mutex mu;
    std::thread thread;
    int stopPipe[2] = {-1, -1};
    // Guarded by heldMu: the watched folder ("" while not watching), the files written
    // to since their writer last closed them, and, for files whose writers the system
    // cannot tell, the size and change time a read found and when it first found them.
    std::mutex heldMu;
    std::string root;
    std::unordered_set<std::string> held;
    struct Seen {
        std::int64_t size = 0;
        struct timespec ctime {};
        std::chrono::steady_clock::time_point since;
        std::uint64_t read = 0;
    };
    std::unordered_map<std::string, Seen> seen;
};
Watcher& watcher() {
    static auto* w = new Watcher();
    return *w;
}

std::atomic<std::int64_t>& settleMs() {
    static std::atomic<std::int64_t> ms{PhotoLibrary::kSettleTime.count()};
    return ms;
}

constexpr char kStopByte = 1;
constexpr char kAnnounceByte = 2;  // announce again after the settle time
constexpr char kRecheckByte = 3;   // announce again after kRecheckSettles settle times
// A file held back because a writer has it open comes with the watcher's report of its
// close; it is looked at again now and then all the same, as events can be lost.
constexpr int kRecheckSettles = 5;
constexpr auto kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY;

// Watches `dir` and the folders below it; records each watch's folder.
void addWatches(int fd, const std::string& dir, std::unordered_map<int, std::string>& folders) {
    int wd = ::inotify_add_watch(fd, dir.c_str(), kWatchMask);
    if (wd >= 0) folders[wd] = dir;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
        if (it->is_directory(ec)) {
            int sub = ::inotify_add_watch(fd, it->path().c_str(), kWatchMask);
            if (sub >= 0) folders[sub] = it->path().string();
        }
}

void watchLoop(int fd, int stopFd, std::unordered_map<int, std::string> folders) {
    using Steady = std::chrono::steady_clock;
    alignas(struct inotify_event) char buf[8192];
    auto& w = watcher();
    // Each changed file is announced once it has been quiet for the settle time, so a
    // file written in a burst is announced once, when it is whole, and one file written
    // on and on (a recording) holds back no other. A file a writer keeps open is held
    // back by the scan until it is closed, however long the writer pauses: its first
    // write is announced (so the file is counted as waiting), further writes are not,
    // and its close is a change like any other. "" stands for the folder as a whole
    // (folders added, lost events, a read that held a file back).
    std::unordered_map<std::string, Steady::time_point> due;
    auto settle = [] { return std::chrono::milliseconds(settleMs().load()); };
    auto atMost = [&](const std::string& key, Steady::time_point t) {
        auto [it, added] = due.emplace(key, t);
        if (!added && t < it->second) it->second = t;
    };
    for (;;) {
        int timeout = -1;
        if (!due.empty()) {
            auto first = due.begin()->second;
            for (const auto& [key, t] : due) first = std::min(first, t);
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Steady::now()).count();
            timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60 * 60 * 1000));
        }
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (fds[1].revents & POLLIN) {
            char c = kStopByte;
            if (::read(stopFd, &c, 1) != 1 || c == kStopByte) break;
            // The scan held a file back: look again later.
            atMost("", Steady::now() + settle() * (c == kRecheckByte ? kRecheckSettles : 1));
            continue;
        }
        if (n == 0 || !(fds[0].revents & POLLIN)) {
            const auto now = Steady::now();
            const auto before = due.size();
            std::erase_if(due, [now](const auto& entry) { return entry.second <= now; });
            if (due.size() != before) PhotoLibrary::notifyChanged();
            continue;
        }
        ssize_t len = ::read(fd, buf, sizeof buf);
        if (len <= 0) continue;
        const auto quietUntil = Steady::now() + settle();
        std::lock_guard lk(w.heldMu);
        for (char* p = buf; p < buf + len;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                // Events were lost: nothing is known of writers now (the scan asks the
                // system); the whole folder is read again once quiet.
                w.held.clear();
                due[""] = quietUntil;
                continue;
            }
            if (ev->mask & IN_IGNORED) {
                folders.erase(ev->wd);
                continue;
            }
            if (ev->len == 0 || ev->name[0] == '.') continue;
            auto folder = folders.find(ev->wd);
            if (folder == folders.end()) continue;
            const std::string path = (fs::path(folder->second) / ev->name).string();
            if (ev->mask & IN_ISDIR) {
                // A folder made while watching is watched too (and what it holds already).
                if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
                    addWatches(fd, path, folders);
                    due[""] = quietUntil;
                }
                continue;
            }
            if (ev->mask & (IN_CREATE | IN_MODIFY)) {
                // Announced a settle time after its first write, not pushed back by more.
                if (w.held.insert(path).second) atMost(path, quietUntil);
            } else {
                w.held.erase(path);  // closed after writing, moved in whole, moved away or removed
                due[path] = quietUntil;
            }
        }
    }
    {
        std::lock_guard lk(w.heldMu);
        w.root.clear();
        w.held.clear();
        w.seen.clear();
    }
    ::close(fd);
    ::close(stopFd);
}

// Whether some process has the file open for writing, as the system tells it (a read
// lease is refused while a writer has the file open); none when it cannot tell (a file
// of another owner, a file system without leases). The lease is let go at once; were a
// writer to open the file in between, the system's notice comes as SIGURG, which is
// ignored unless handled, rather than the default SIGIO, which would end the process.
std::optional<bool> openForWriting(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<bool> out;
    if (::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        out = false;
    } else if (errno == EAGAIN) {
        out = true;
    }
    ::close(fd);
    return out;
}

// Why the scan leaves a file out for now.
enum class HeldBack {
    No,
    Young,    // changed less than the settle time ago (or not yet seen unchanged): look again soon
    Writing,  // a writer has it open: its close is announced
};

// Whether the scan takes the file now: while the folder is watched, not while any writer
// has it open, nor before it has been left alone for the settle time (its change time
// moves with every write and every change of its times). Every candidate is asked for,
// not only those the watcher saw written: a writer may have opened the file before the
// watch began and paused since, and another program's close of the file says nothing of
// the writer. Without a watcher nobody would announce the file later, so it is taken as
// it is.
HeldBack heldBack(const std::string& root, const fs::path& p, const struct stat& st, std::uint64_t read) {
    auto& w = watcher();
    std::lock_guard lk(w.heldMu);
    if (w.root.empty() || w.root != root) return HeldBack::No;
    const auto settle = std::chrono::milliseconds(settleMs().load());
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto changed = std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
    const auto age = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(changed);
    if (age >= std::chrono::system_clock::duration::zero() && age < settle) return HeldBack::Young;
    const std::string path = p.string();
    const auto writing = openForWriting(p);
    if (writing == true) return HeldBack::Writing;
    if (writing == false) {
        w.held.erase(path);
        w.seen.erase(path);
        return HeldBack::No;
    }
    // The system cannot tell: the file is whole once two reads a settle time apart found
    // it the same size with the same change time, and, when the watcher saw it written
    // and not closed, once it has been left alone for a minute.
    auto& seen = w.seen[path];
    seen.read = read;
    const auto steady = std::chrono::steady_clock::now();
    if (seen.since == std::chrono::steady_clock::time_point{} || seen.size != st.st_size ||
        seen.ctime.tv_sec != st.st_ctim.tv_sec || seen.ctime.tv_nsec != st.st_ctim.tv_nsec) {
        seen.size = st.st_size;
        seen.ctime = st.st_ctim;
        seen.since = steady;
        return HeldBack::Young;
    }
    if (steady - seen.since < settle) return HeldBack::Young;
    if (w.held.count(path) && age < std::chrono::minutes(1)) return HeldBack::Young;
    w.held.erase(path);
    w.seen.erase(path);
    return HeldBack::No;
}

// Forgets what earlier reads saw of files this read did not find.
void forgetUnseen(std::uint64_t read) {
    auto& w = watcher();
    std::lock_guard lk(w.heldMu);
    std::erase_if(w.seen, [read](const auto& entry) { return entry.second.read != read; });
}

// Has the watcher announce the folder again later: after the settle time, or after a few
// (`recheck`) for a file a writer holds open.
void announceLater(bool recheck) {
    auto& w = watcher();
    std::lock_guard lk(w.mu);
    if (w.stopPipe[1] < 0) return;
    const char byte = recheck ? kRecheckByte : kAnnounceByte;
    [[maybe_unused]] auto n = ::write(w.stopPipe[1], &byte, 1);
}

// Reads the folder: every photo and video below it, in library order.
std::shared_ptr<AssetsGroup::Listing> scan(OptError& error) {
    auto listing = std::make_shared<AssetsGroup::Listing>();
    auto& out = listing->entries;
    std::string root = PhotoLibrary::root();
    listing->root = root;
    std::error_code ec;
    if (!fs::exists(root, ec)) return listing;  // no camera roll yet: an empty group
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        error = makeError(kAssetsLibraryErrorDomain, kAssetsLibraryDataUnavailable, "Cannot read the photo library");
        return listing;
    }
    auto& s = state();
    std::uint64_t read = 0;
    {
        std::lock_guard lk(s.mu);
        read = ++s.reads;
        if (s.knownRoot != root) {
            s.known.clear();
            s.knownRoot = root;
        }
    }
    auto& index = identities();
    {
        std::lock_guard lk(index.mu);
        loadIdentities(index, root);
        ++index.reads;
    }
    bool fresh = false;    // a file was held back for its age: announced again soon
    bool writing = false;  // a file was held back for its writer: its close is announced
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& p = it->path();
        std::string name = p.filename().string();
        if (!name.empty() && name[0] == '.') {
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        std::string relative;
        struct stat st {};
        auto asset = readAsset(p, root, &relative, &st);
        if (!asset) continue;
        // A file still being written is no asset yet: it is taken whole, later.
        if (auto held = heldBack(root, p, st, read); held != HeldBack::No) {
            ++listing->beingWritten;
            (held == HeldBack::Young ? fresh : writing) = true;
            continue;
        }
        auto key = keyOf(asset->identifier());
        if (!key) continue;  // identifiers are always of that shape
        {
            std::lock_guard lk(s.mu);
            auto& k = s.known[*key];
            k.relative = std::move(relative);
            k.mtimeSec = st.st_mtim.tv_sec;
            k.mtimeNsec = st.st_mtim.tv_nsec;
            k.size = static_cast<std::int64_t>(st.st_size);
            k.date = asset->date();
            k.seenIn = read;
        }
        const std::string& path = asset->info().path;
        const bool under = path.compare(0, root.size(), root) == 0;
        out.push_back({under ? path.substr(root.size()) : path, *key, asset->date(), asset->info().size, !under});
    }
    {
        // After a whole read: files no longer there are forgotten (one coming back later
        // is a new file), and the files of a first read have been recorded.
        std::lock_guard lk(index.mu);
        loadIdentities(index, root);
        if (!ec) {
            for (auto e = index.earlier.begin(); e != index.earlier.end();)
                if (e->second.seenIn != index.reads) {
                    e = index.earlier.erase(e);
                    index.dirty = true;
                } else {
                    ++e;
                }
            if (index.firstRead) {
                index.firstRead = false;
                index.dirty = true;  // a first read writes its record, even an empty one
            }
        }
        saveIdentities(index);
    }
    // Date, then identifier: the keys compare as the identifiers' fixed-width hex texts do.
    std::sort(out.begin(), out.end(), [](const AssetsGroup::Listing::Entry& a, const AssetsGroup::Listing::Entry& b) {
        if (a.date != b.date) return a.date < b.date;
        if (a.key.high != b.key.high) return a.key.high < b.key.high;
        return a.key.low < b.key.low;
    });
    out.shrink_to_fit();
    if (!ec) forgetUnseen(read);
    if (fresh || writing) announceLater(!fresh);
    std::lock_guard lk(s.mu);
    std::erase_if(s.known, [read](const auto& entry) { return entry.second.seenIn != read; });
    return listing;
}

GroupPtr savedPhotosGroup(std::shared_ptr<const AssetsGroup::Listing> listing) {
    return std::make_shared<AssetsGroup>(PhotoLibrary::groupName(), identifierFor("group:" + PhotoLibrary::root()),
                                         std::move(listing));
}

std::optional<Error> accessError() {
    auto s = PhotoLibrary::authorizationStatus();
    if (s == AuthorizationStatus::Denied || s == AuthorizationStatus::Restricted)
        return makeError(kAssetsLibraryErrorDomain, kAssetsLibraryAccessUserDenied, "User denied access");
    return std::nullopt;
}

std::string urlOf(const Asset::Info& info) {
    return "assets-library://asset/asset." + info.extension + "?id=" + info.identifier + "&ext=" + info.extension;
}

// The query value of `key` in an asset URL text ("" when absent).
std::string queryValue(const std::string& url, const std::string& key) {
    auto q = url.find('?');
    if (q == std::string::npos) return "";
    std::string query = url.substr(q + 1);
    std::size_t pos = 0;
    while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        auto eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return "";
}

}  // namespace

std::string PhotoLibrary::root() {
    if (auto configured = Config::get("CameraRollPath"); configured && !configured->empty()) return *configured;
    return Sandbox::root() + "/CameraRoll";
}

AuthorizationStatus PhotoLibrary::authorizationStatus() {
    std::lock_guard lk(state().mu);
    return state().status;
}
void PhotoLibrary::setAuthorizationStatus(AuthorizationStatus s) {
    std::lock_guard lk(state().mu);
    state().status = s;
}
std::string PhotoLibrary::groupName() {
    std::lock_guard lk(state().mu);
    return state().groupName;
}
void PhotoLibrary::setGroupName(const std::string& name) {
    std::lock_guard lk(state().mu);
    state().groupName = name;
}

void PhotoLibrary::notifyChanged() {
    NotificationCenter::defaultCenter().post(kChangedNotification);
}

std::string PhotoLibrary::assetTypeForFileName(const std::string& name) {
    std::string ext = upper(fs::path(name).extension().string());
    if (!ext.empty()) ext.erase(0, 1);
    return typeForExtension(ext);
}

std::vector<std::string> PhotoLibrary::takenExtensions() {
    std::vector<std::string> out(std::begin(kPhotoExtensions), std::end(kPhotoExtensions));
    out.insert(out.end(), std::begin(kVideoExtensions), std::end(kVideoExtensions));
    return out;
}

std::chrono::milliseconds PhotoLibrary::settleTime() {
    return std::chrono::milliseconds(settleMs().load());
}
void PhotoLibrary::setSettleTime(std::chrono::milliseconds t) {
    settleMs() = std::max<std::int64_t>(t.count(), 1);
}

void PhotoLibrary::startWatching() {
    stopWatching();
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) {
        KSYSLOG("Photo library: cannot watch the folder ({})", std::strerror(errno));
        return;
    }
    // Writes count too: they keep a file being written from being announced half done,
    // and tell which files a writer has open.
    std::string root = PhotoLibrary::root();
    std::error_code ec;
    fs::create_directories(root, ec);
    std::unordered_map<int, std::string> folders;
    addWatches(fd, root, folders);
    if (folders.empty()) {
        KSYSLOG("Photo library: cannot watch {} ({})", root, std::strerror(errno));
        ::close(fd);
        return;
    }
    auto& w = watcher();
    std::lock_guard lk(w.mu);
    if (::pipe2(w.stopPipe, O_CLOEXEC) != 0) {
        ::close(fd);
        return;
    }
    {
        std::lock_guard held(w.heldMu);
        w.root = root;
        w.held.clear();
        w.seen.clear();
    }
    w.thread = std::thread(watchLoop, fd, w.stopPipe[0], std::move(folders));
}

void PhotoLibrary::stopWatching() {
    auto& w = watcher();
    std::lock_guard lk(w.mu);
    if (!w.thread.joinable()) return;
    [[maybe_unused]] auto n = ::write(w.stopPipe[1], &kStopByte, 1);
    w.thread.join();
    ::close(w.stopPipe[1]);
    w.stopPipe[0] = w.stopPipe[1] = -1;
}

// ---- representation ----

struct AssetRepresentation::Impl {
    Asset::Info info;
    std::mutex mu;
    int fd = -1;
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

AssetRepresentation::~AssetRepresentation() = default;

std::string AssetRepresentation::filename() const {
    return impl_->info.filename;
}
std::int64_t AssetRepresentation::size() const {
    return impl_->info.size;
}
std::string AssetRepresentation::url() const {
    return urlOf(impl_->info);
}

namespace {
// Whether the file at the asset's path is still the asset (the same file, with the size
// and time it was listed with) and, when `fd` is open, the file that `fd` reads.
bool stillTheAsset(const Asset::Info& info, int fd) {
    struct stat now {};
    auto asset = readAsset(info.path, PhotoLibrary::root(), nullptr, &now);
    if (!asset || asset->identifier() != info.identifier) return false;
    if (fd < 0) return true;
    struct stat opened {};
    return ::fstat(fd, &opened) == 0 && stampOf(opened) == stampOf(now);
}

Error changedError(const Asset::Info& info) {
    return makeError(kAssetsLibraryErrorDomain, kAssetsLibraryAssetChanged,
                     "The asset changed while it was read: " + info.filename);
}
}  // namespace

bool AssetRepresentation::unchanged(OptError& error) const {
    std::lock_guard lk(impl_->mu);
    if (stillTheAsset(impl_->info, impl_->fd)) return true;
    error = changedError(impl_->info);
    return false;
}

std::size_t AssetRepresentation::getBytes(std::uint8_t* buffer, std::int64_t offset, std::size_t length,
                                          OptError& error) const {
    std::lock_guard lk(impl_->mu);
    if (impl_->fd < 0) {
        impl_->fd = ::open(impl_->info.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (impl_->fd < 0) {
            error = makeError(kAssetsLibraryErrorDomain, kAssetsLibraryDataUnavailable,
                              std::string("Cannot read the asset: ") + std::strerror(errno));
            return 0;
        }
        // Written to (or replaced) since it was listed: these bytes are not the asset's.
        if (!stillTheAsset(impl_->info, impl_->fd)) {
            ::close(impl_->fd);
            impl_->fd = -1;
            error = changedError(impl_->info);
            return 0;
        }
    }
    for (;;) {
        ssize_t n = ::pread(impl_->fd, buffer, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = makeError(kAssetsLibraryErrorDomain, kAssetsLibraryDataUnavailable,
                              std::string("Cannot read the asset: ") + std::strerror(errno));
            return 0;
        }
        return static_cast<std::size_t>(n);
    }
}

// ---- asset and group ----

std::string Asset::url() const {
    return urlOf(info_);
}

std::shared_ptr<AssetRepresentation> Asset::defaultRepresentation() const {
    auto impl = std::make_shared<AssetRepresentation::Impl>();
    impl->info = info_;
    return std::make_shared<AssetRepresentation>(std::move(impl));
}

AssetsGroup::AssetsGroup(std::string name, std::string persistentID, std::vector<AssetPtr> assets)
    : name_(std::move(name)), persistentID_(std::move(persistentID)), assets_(std::move(assets)) {}

AssetsGroup::AssetsGroup(std::string name, std::string persistentID, std::shared_ptr<const Listing> listing)
    : name_(std::move(name)), persistentID_(std::move(persistentID)), listing_(std::move(listing)) {}

std::int64_t AssetsGroup::numberOfAssets() const {
    return static_cast<std::int64_t>(listing_ ? listing_->entries.size() : assets_.size());
}

std::size_t AssetsGroup::filesBeingWritten() const {
    return listing_ ? listing_->beingWritten : 0;
}

AssetPtr AssetsGroup::assetAtIndex(std::size_t index) const {
    if (listing_) return listing_->asset(index);
    return index < assets_.size() ? assets_[index] : nullptr;
}

std::string AssetsGroup::url() const {
    return "assets-library://group/?id=" + persistentID_;
}

void AssetsGroup::enumerateAssets(bool reverse,
                                  const std::function<void(const AssetPtr&, std::size_t, bool*)>& block) const {
    bool stop = false;
    const auto n = static_cast<std::size_t>(numberOfAssets());
    for (std::size_t i = 0; i < n && !stop; ++i) {
        std::size_t index = reverse ? n - 1 - i : i;
        block(assetAtIndex(index), index, &stop);
    }
}

// ---- library ----

namespace {
// The assets as they are now, or none after telling `failure` why not.
std::shared_ptr<const AssetsGroup::Listing> readableAssets(const AssetsLibrary::FailureBlock& failure) {
    OptError error = accessError();
    std::shared_ptr<const AssetsGroup::Listing> assets;
    if (!error) assets = scan(error);
    if (!error) return assets;
    if (failure) failure(*error);
    return nullptr;
}
}  // namespace

std::shared_ptr<AssetsLibrary> AssetsLibrary::create() {
    return std::shared_ptr<AssetsLibrary>(new AssetsLibrary());
}

void AssetsLibrary::enumerateGroups(int types, GroupBlock block, FailureBlock failure) {
    callbackQueue().async([types, block = std::move(block), failure = std::move(failure)] {
        auto assets = readableAssets(failure);
        if (!assets) return;
        bool stop = false;
        if (types & AssetsGroup::kGroupSavedPhotos) block(savedPhotosGroup(std::move(assets)), &stop);
        if (!stop) block(nullptr, &stop);
    });
}

void AssetsLibrary::assetForURL(const std::string& url, std::function<void(const AssetPtr&)> result,
                                FailureBlock failure) {
    callbackQueue().async([url, result = std::move(result), failure = std::move(failure)] {
        std::string id = queryValue(url, "id");
        // The file where the latest read found the asset, when it is still that asset.
        std::string known;
        if (auto key = keyOf(id)) {
            auto& s = state();
            std::lock_guard lk(s.mu);
            if (auto it = s.known.find(*key); it != s.known.end() && s.knownRoot == PhotoLibrary::root())
                known = s.knownRoot + "/" + it->second.relative;
        }
        if (!known.empty() && !accessError()) {
            auto asset = readAsset(known, PhotoLibrary::root());
            if (asset && asset->identifier() == id) return result(asset);
        }
        auto assets = readableAssets(failure);
        if (!assets) return;
        if (auto key = keyOf(id))
            for (std::size_t i = 0; i < assets->entries.size(); ++i)
                if (assets->entries[i].key == *key) return result(assets->asset(i));
        result(nullptr);
    });
}

}  // namespace platform
