#pragma once
// File operations the product needs beyond std::filesystem: a recursive walk that
// reads each entry's attributes, removal, extended attributes and volume space.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform::files {

// Errors of this module are in the domain "NSCocoaErrorDomain" with the POSIX errno
// in userInfo "errno" and a description naming the path.
inline constexpr const char* kDomain = "NSCocoaErrorDomain";

enum class EntryType { Regular, Directory, SymbolicLink, Other };

struct Entry {
    std::string path;  // full path
    EntryType type = EntryType::Other;
    std::uint64_t size = 0;  // of the entry itself (a link is not followed)
};

// Walks the folder recursively (links are not followed), calling `visit` for every
// entry below it. A missing folder has no entries and is no error. When an entry's
// attributes cannot be read the walk stops and answers that error.
OptError walk(const std::string& folder, const std::function<void(const Entry&)>& visit);

// Removes the file, link or folder (with its contents) at the path. A missing item is
// an error, as is one that cannot be removed.
OptError removeItem(const std::string& path);

// Moves the file to `to` (which must not exist): renamed, or, across file systems,
// copied and then removed. On failure the file stays where it was and nothing is left
// at `to`.
OptError moveFile(const std::string& from, const std::string& to);

// Writes all bytes to an open descriptor, retrying short and interrupted writes.
// Answers false on any failure (a full disk among them); errno tells why.
bool writeAll(int fd, const void* data, std::size_t size);

// Replaces the file at `path` with `data` whole or not at all: written to a temporary
// file beside it, synced, renamed over it, and the folder synced (made when missing).
// A failure (a full disk) leaves the previous file as it was and no temporary file;
// answers false with errno telling why. For every file whose loss or half-written
// state matters.
bool writeAtomically(const std::string& path, std::string_view data, unsigned mode = 0600);

// Moves a damaged file out of the way, to "<path>.unreadable-<n>" beside it, so that it
// is kept for inspection while a new one takes its place. Answers where it went; none
// when it could not be moved (it is then still at `path`, and must not be replaced).
// Only the kCopiesKeptAside newest copies of a file stay: older ones are removed with
// the companions kept beside them ("<copy>-wal"), each removal logged.
inline constexpr std::size_t kCopiesKeptAside = 3;
std::optional<std::string> keepAside(const std::string& path);

// Extended attributes in the Linux "user." namespace: the name is given without it.
OptError setExtendedAttribute(const std::string& path, const std::string& name, const Bytes& value);
std::optional<Bytes> extendedAttribute(const std::string& path, const std::string& name);

struct VolumeSpace {
    std::uint64_t total = 0;
    std::uint64_t free = 0;  // available to this user
};
// Total and free bytes of the volume holding the path.
std::optional<VolumeSpace> volumeSpace(const std::string& path, Error* error = nullptr);
// Makes volumeSpace answer this free space for every path (tests, the front end);
// none goes back to the machine's.
void setFreeSpaceOverride(std::optional<std::uint64_t> freeBytes);

}  // namespace platform::files
