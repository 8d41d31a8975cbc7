/*
 * Wraps POSIX and std::filesystem calls so that failures come back as values: an Error built by
 * posixError, an empty optional, or false with errno set. The functions work directly on paths and
 * share no state except the free-space override, which has its own mutex. Durable writing goes
 * through a temporary file filled by writeAll and renamed into place. Damaged files are renamed
 * with a time in the name, and that name is later parsed back to decide which copies are old
 * enough to remove.
 */
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/Log.h"

namespace platform::files {

namespace fs = std::filesystem;

namespace {

// Several causes fold into one code, so the original errno travels in the user info: EIO, for one,
// arrives as 512 and can only be told apart there.
Error posixError(int err, const std::string& what, const std::string& path) {
    // Codes as the platform's file errors: 4 no such file, 513 no permission, 640 no
    // space, 512 any other failure.
    long code = err == ENOENT ? 4 : (err == EACCES || err == EPERM) ? 513 : err == ENOSPC ? 640 : 512;
    return makeError(kDomain, code, fmt::format("{} \"{}\": {}", what, path, std::strerror(err)),
                     {{"errno", Value::integer(err)}, {"path", Value::text(path)}});
}

// Links show up only when the mode comes from lstat; stat would report what the link points to.
EntryType typeOf(mode_t mode) {
    if (S_ISREG(mode)) return EntryType::Regular;
    if (S_ISDIR(mode)) return EntryType::Directory;
    if (S_ISLNK(mode)) return EntryType::SymbolicLink;
    return EntryType::Other;
}

// Depth first, entries of a folder before the folder's own descendants are visited.
OptError walkFolder(const std::string& folder, const std::function<void(const Entry&)>& visit) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return posixError(errno, "Cannot open folder", folder);
    // Names are collected and the folder closed before anything is visited. Deep trees therefore
    // hold no descriptor open per level, and a visitor may change the folder without disturbing
    // readdir.
    std::vector<std::string> names;
    while (auto* ent = ::readdir(dir)) {
        std::string name = ent->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    for (const auto& name : names) {
        std::string path = folder + "/" + name;
        struct stat st {};
        // lstat keeps a link to a folder from being entered; following one that points to a parent
        // would never end.
        if (::lstat(path.c_str(), &st) != 0) return posixError(errno, "Cannot read attributes of", path);
        Entry e{path, typeOf(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
        // An entry is visited before its contents: folder a, then a/b. The first error unwinds the
        // whole recursion, and visits already made stand.
        visit(e);
        if (e.type == EntryType::Directory)
            if (auto err = walkFolder(path, visit)) return err;
    }
    return std::nullopt;
}

}  // namespace

OptError walk(const std::string& folder, const std::function<void(const Entry&)>& visit) {
    // stat follows links, so a starting path that is itself a link to a folder is walked, unlike
    // links met below it. A path that is no folder has no entries, like a missing one.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return posixError(errno, "Cannot read attributes of", folder);
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    return walkFolder(folder, visit);
}

OptError removeItem(const std::string& path) {
    std::error_code ec;
    // remove_all does not treat a missing path as an error, so existence is checked first. The
    // link itself is examined, which lets a dangling link be removed.
    auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return posixError(ENOENT, "Cannot remove", path);
    fs::remove_all(path, ec);
    if (ec) return posixError(ec.value(), "Cannot remove", path);
    return std::nullopt;
}

OptError moveFile(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return std::nullopt;
    // Any failed rename, not just one across file systems, leads to the copy, and the error
    // reported is then the copy's.
    ec.clear();
    if (!fs::copy_file(from, to, ec) || ec) {
        std::error_code rm;
        fs::remove(to, rm);
        // A separate error code for the clean-up keeps the copy's cause intact; EIO stands in when
        // the copy failed without giving one.
        return posixError(ec ? ec.value() : EIO, "Cannot move", from);
    }
    fs::remove(from, ec);
    return std::nullopt;
}

OptError setExtendedAttribute(const std::string& path, const std::string& name, const Bytes& value) {
    std::string full = "user." + name;
    // Flags of 0 create the attribute or replace an existing one.
    if (::setxattr(path.c_str(), full.c_str(), value.data(), value.size(), 0) != 0)
        return posixError(errno, "Cannot set attribute " + full + " on", path);
    return std::nullopt;
}

std::optional<Bytes> extendedAttribute(const std::string& path, const std::string& name) {
    std::string full = "user." + name;
    // A size of 0 asks only for the length. The value may change before the second call, so the
    // buffer is cut to what that call really read. An attribute with an empty value answers empty
    // bytes, not none.
    ssize_t n = ::getxattr(path.c_str(), full.c_str(), nullptr, 0);
    if (n < 0) return std::nullopt;
    Bytes out(static_cast<std::size_t>(n));
    n = ::getxattr(path.c_str(), full.c_str(), out.data(), out.size());
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

namespace {
std::mutex g_freeSpaceMu;
std::optional<std::uint64_t> g_freeSpace;
}  // namespace

void setFreeSpaceOverride(std::optional<std::uint64_t> freeBytes) {
    std::lock_guard lk(g_freeSpaceMu);
    g_freeSpace = freeBytes;
}

std::optional<VolumeSpace> volumeSpace(const std::string& path, Error* error) {
    {
        std::lock_guard lk(g_freeSpaceMu);
        // The total is at least 2^40 bytes and never below the free figure: an override of 5 GB
        // gives a total of 1 TiB, one of 2 TiB gives 2 TiB.
        if (g_freeSpace) return VolumeSpace{std::max(*g_freeSpace, std::uint64_t{1} << 40), *g_freeSpace};
    }
    struct statvfs sv {};
    if (::statvfs(path.c_str(), &sv) != 0) {
        if (error) *error = posixError(errno, "Cannot read the volume of", path);
        return std::nullopt;
    }
    // Both counts are in units of f_frsize, and f_bavail leaves out blocks reserved for the
    // superuser. Widening before the multiplication avoids overflow where the fields are narrower.
    return VolumeSpace{static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize,
                       static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize};
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // A short write just moves the start: 1000 of 4096 bytes written leaves 3096 for the next
        // round. Zero counts as failure, since retrying it could loop forever.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAtomically(const std::string& path, std::string_view data, unsigned mode) {
    const fs::path target(path);
    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    // A name of its own: two writers of one file never write into each other's.
    std::string tmp = path + ".tmp-XXXXXX";
    // mkostemp fills in the X's within tmp, which then holds the real name for the rename or
    // unlink. Lying beside the target keeps the rename within one folder. The data is synced
    // before the rename, so the final name never refers to contents not yet flushed.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok =
        ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && writeAll(fd, data.data(), data.size()) && ::fsync(fd) == 0;
    int err = errno;
    // The close comes first in the condition so that it runs even after a failure. errno was saved
    // before it because close and unlink may overwrite it.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = err;
        return false;
    }
    // The rename itself lasts once the folder is synced.
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
    // Failure to open or sync the folder does not change the answer, as the new file is already in
    // place.
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

namespace {

// The copies kept aside for `path`, newest first: for each, its files (the copy and the
// companions kept with it, such as "<copy>-wal").
std::vector<std::vector<fs::path>> copiesAside(const std::string& path) {
    const fs::path target(path);
    // With target "a.db", the name "a.db.unreadable-170-2-wal" parses as time 170, number 2 and
    // suffix "-wal". The map's descending order compares these as numbers, not text, and puts the
    // newest first.
    const std::string prefix = target.filename().string() + ".unreadable-";
    // "<time>" or "<time>-<n>", then a companion's suffix, if any.
    std::map<std::pair<unsigned long long, unsigned long long>, std::vector<fs::path>, std::greater<>> copies;
    std::error_code ec;
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const char* p = name.c_str() + prefix.size();
        auto number = [&p](unsigned long long& out) {
            // strtoull would accept leading spaces or a sign, so a digit is demanded first.
            if (*p < '0' || *p > '9') return false;
            char* after = nullptr;
            out = std::strtoull(p, &after, 10);
            p = after;
            return true;
        };
        unsigned long long time = 0, n = 0;
        if (!number(time)) continue;
        // The dash is consumed only before a digit; otherwise it begins a companion's suffix such
        // as "-wal" and n stays 0.
        if (*p == '-' && p[1] >= '0' && p[1] <= '9') {
            ++p;
            number(n);
        }
        // Other trailing text, as in "a.db.unreadable-170.txt", marks a file that is not one of
        // these copies, so it is never offered for removal.
        if (*p != '\0' && *p != '-') continue;
        copies[{time, n}].push_back(it->path());
    }
    std::vector<std::vector<fs::path>> out;
    for (auto& [key, files] : copies) out.push_back(std::move(files));
    return out;
}

}  // namespace

std::optional<std::string> keepAside(const std::string& path) {
    // Named by the time; a file kept aside in the same instant before takes a suffix.
    const std::string base =
        fmt::format("{}.unreadable-{}", path, std::chrono::system_clock::now().time_since_epoch().count());
    std::string aside = base;
    std::error_code ec;
    // rename would silently replace an existing file, so a free name is sought first; a dangling
    // link counts as taken.
    for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n) aside = fmt::format("{}-{}", base, n);
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::nullopt;
    // A file damaged again and again leaves a few copies, not one per start.
    auto copies = copiesAside(path);
    for (std::size_t i = kCopiesKeptAside; i < copies.size(); ++i)
        for (const auto& file : copies[i]) {
            if (file.string() == aside) continue;  // named in the same instant: never the one just kept
            if (fs::remove(file, ec))
                KSYSLOG("Removed {}, an older copy of a damaged file", file.string());
            else if (ec)
                KSYSLOG("Cannot remove {}, an older copy of a damaged file: {}", file.string(), ec.message());
        }
    return aside;
}

}  // namespace platform::files
