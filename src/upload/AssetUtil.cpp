/*
 * Finds assets in the photo library and copies them into local files, computing the MD5 from the
 * same bytes that are written. A copy first makes sure of its folder, then resolves the URL, falls
 * back to searching the saved-photos groups, streams the bytes and finally renames the file if a
 * rename block is given. The library answers through callbacks, which the code turns into plain
 * return values by waiting on a semaphore. The string helpers at the end build the escaped and
 * Base64 forms of album names that the folder repair relies on.
 */
#include "upload/AssetUtil.h"

#include <fcntl.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "upload/ChecksumItem.h"

namespace fs = std::filesystem;

namespace kavlo {

using platform::AssetPtr;
using platform::AssetsLibrary;
using platform::Error;
using platform::GroupPtr;

namespace {

Error fsError(long code, const char* description) {
    return platform::makeError(kFileSystemErrorDomain, code, description);
}

Error posixError(int err, const std::string& what, const std::string& path) {
    // Out of space keeps the platform's own code, so callers can tell it apart.
    long code = err == ENOSPC ? 640 : 512;
    return platform::makeError(platform::files::kDomain, code, what + " " + path + ": " + std::strerror(err),
                               {{"errno", platform::Value::integer(err)}});
}

// Unlike posixError, this uses code 512 for any cause; the underlying number is found under
// "errno".
Error errorFrom(const std::error_code& ec, const std::string& what, const std::string& path) {
    return platform::makeError(platform::files::kDomain, 512, what + " " + path + ": " + ec.message(),
                               {{"errno", platform::Value::integer(ec.value())}});
}

// Moves the copy to the path the block answers, replacing an older file there (a
// rename replaces a file at once; anything else there is removed first).
void renameStep(ChecksumResult& result, const std::string& file, const AssetUtil::RenameBlock& rename) {
    // Without a block, or when it answers the same path, the copy stays where it was written.
    std::string target = rename ? rename(file, result.checksum) : file;
    if (target == file) return;
    // The usual case ends here, with an existing file replaced in one step. The slower path below
    // deals with targets a plain rename refuses, such as a directory.
    if (::rename(file.c_str(), target.c_str()) == 0) return;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and is the thing removed.
    bool present = fs::exists(fs::symlink_status(target, ec));
    ec.clear();  // a missing target is no error
    // This removes a file, a link or an empty directory. A directory with contents gives an error,
    // and then the move is not tried.
    if (present) fs::remove(target, ec);
    if (!ec) fs::rename(file, target, ec);
    if (ec) {
        // The checksum and size stay in the result, and the copy stays at its first path.
        result.ok = false;
        result.error = errorFrom(ec, "Cannot move the copy to", target);
    }
}

}  // namespace

// `ok` keeps its default of false, and the checksum stays empty because no bytes were read.
ChecksumResult ChecksumResult::initWithError(Error error) {
    ChecksumResult r;
    r.error = std::move(error);
    return r;
}

// Returns the last saved-photos group the library reports, or null when there was none or the
// library failed; the error itself is not passed on. The callbacks write to locals of this
// function, so it must not return before the wait is over.
GroupPtr AssetUtil::CameraRollForAssetLibrary(const std::shared_ptr<AssetsLibrary>& library) {
    platform::Semaphore done;
    GroupPtr kept;  // written by the callbacks only, read after the wait
    library->enumerateGroups(
        platform::AssetsGroup::kGroupSavedPhotos,
        [&](const GroupPtr& group, bool*) {
            if (group && group->type() == platform::AssetsGroup::kGroupSavedPhotos) {
                KSYSLOG("Camera roll {} {}", group->name(), group->persistentID());
                kept = group;
                return;
            }
            done.signal();
        },
        [&](const Error&) { done.signal(); });
    done.wait();
    return kept;
}

std::vector<AssetPtr> AssetUtil::FilesForAssetGroup(const GroupPtr& group, std::int64_t /*estimated*/) {
    std::vector<AssetPtr> out;
    if (!group) return out;
    out.reserve(static_cast<std::size_t>(group->numberOfAssets()));
    // The list is returned straight after this call, so it relies on the enumeration having
    // finished by then.
    group->enumerateAssets(true, [&](const AssetPtr& a, std::size_t, bool*) { out.push_back(a); });
    return out;
}

std::unordered_set<std::string> AssetUtil::GetCache(platform::store::Context& context) {
    std::unordered_set<std::string> keys;
    // The keys are copied out as strings on the context's queue, so no row is touched outside it.
    // After a failed fetch the set is empty, which a caller cannot tell from a store with no rows.
    context.performAndWait([&] {
        auto rows = context.fetch(platform::store::Fetch<KnownAsset>());
        if (!rows) return;
        keys.reserve(rows->size());
        for (auto& r : *rows) keys.insert(r->uti());
    });
    return keys;
}

// For "a.JPG?id=ABC&ext=JPG" the text after "?id=" is "ABC&ext=JPG", cut at "&ext" to "ABC".
// Without "&ext" the whole rest is the identifier; without "?id=" the result is empty, which
// callers take as a sign to use an MD5 instead.
std::string AssetUtil::AssetIdentifier(const std::string& assetUrl) {
    auto at = assetUrl.rfind("?id=");
    if (at == std::string::npos) return "";
    std::string rest = assetUrl.substr(at + 4);
    return rest.substr(0, rest.find("&ext"));
}

// The same URL and prefix give the same path each time, so a new copy can meet the file of an
// earlier one; StreamAsset replaces it.
std::string AssetUtil::TempFileNameFromAssetId(const std::string& assetUrl, const std::string& prefix) {
    std::string id = AssetIdentifier(assetUrl);
    // The identifier names a file in the cache folder: anything that is not one plain
    // name is replaced by the MD5 of the URL text, so no path leaves the folder.
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
        id.find('\0') != std::string::npos)
        id = platform::crypto::md5Hex(assetUrl);
    return platform::Sandbox::caches() + "/" + prefix + "/" + id;
}

std::string AssetUtil::BaseUploadPath(const std::string& name) {
    return platform::Sandbox::caches() + "/" + name;
}

std::string AssetUtil::TempUploadPath(const platform::AssetRepresentation& representation, const std::string& folder) {
    std::string url = representation.url();
    auto at = url.find("id=");
    std::string id = at == std::string::npos ? url : url.substr(at + 3);
    id = id.substr(0, id.find("&ext"));
    return platform::Sandbox::caches() + "/" + folder + "/" + id;
}

ChecksumResult AssetUtil::StreamAsset(const platform::AssetRepresentation& representation, const std::string& file) {
    // Always a new file: whatever is at the path goes first, so nothing is written
    // through a link left there.
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    // With O_EXCL the open fails with EEXIST when anything is at the path, a symbolic link
    // included. Mode 0600 keeps the copy readable by its owner alone.
    int fd = ::open(file.c_str(), kCreate, 0600);
    if (fd < 0 && errno == EEXIST) {
        // ENOENT is accepted because the entry went away by itself in the meantime. unlink does
        // not take directories, so the call below handles an empty one.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            std::error_code ec;
            if (!fs::remove(file, ec) || ec) return ChecksumResult::initWithError(errorFrom(ec, "Cannot remove", file));
        }
        // Tried just once more: if something appears at the path again, the copy fails with the
        // create error.
        fd = ::open(file.c_str(), kCreate, 0600);
    }
    if (fd < 0) return ChecksumResult::initWithError(fsError(kUnableToCreateFile, "Unable to create file"));

    ChecksumResult result;
    platform::crypto::Md5 md5;
    // One buffer for the whole copy, no larger than the file needs (with a byte to see
    // its end), and not cleared: every byte used is read into it first.
    const auto size = representation.size();
    // A size of 1000 gives a buffer of 1001, so one read can return all 1000 bytes and still show
    // that nothing follows. From 65536 bytes on, or with a negative size, the buffer is one full
    // chunk.
    const std::size_t length =
        size >= 0 && static_cast<std::uint64_t>(size) < kChunkSize ? static_cast<std::size_t>(size) + 1 : kChunkSize;
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(length);
    std::int64_t offset = 0;
    for (;;) {
        platform::OptError readError;
        std::size_t n = representation.getBytes(buffer.get(), offset, length, readError);
        if (readError) {
            result.ok = false;
            result.error = readError;
            break;
        }
        // A read of zero bytes ends the copy whatever size was announced; an empty asset gives an
        // empty file and is a success.
        if (n == 0) {
            result.ok = true;
            break;
        }
        // The digest takes a chunk before it is written, while the offset grows after the write.
        // When a write fails, the checksum therefore covers bytes that the size does not count.
        md5.update(buffer.get(), n);
        if (!platform::files::writeAll(fd, buffer.get(), n)) {
            // A full disk or a refused write: the copy is incomplete.
            result.ok = false;
            result.error = posixError(errno, "Cannot write", file);
            break;
        }
        offset += static_cast<std::int64_t>(n);
        // Both tests are needed. A short read may also happen in the middle of the asset, and a
        // full buffer may mean that more bytes follow, so either case reads again.
        if (n < length && offset == size) {
            // Fewer bytes than asked for, and all the asset holds: the end, without
            // another read to find it.
            result.ok = true;
            break;
        }
    }
    // The loop leaves by break, not return, so the descriptor is closed on failure too. close()
    // can report a write error that came late, but it must not replace an earlier error.
    if (::close(fd) != 0 && result.ok) {
        result.ok = false;
        result.error = posixError(errno, "Cannot write", file);
    }
    // Read to its end: the copy is the asset only when the file did not change meanwhile
    // (a writer still appending to it, a file put in its place).
    if (platform::OptError changed; result.ok && !representation.unchanged(changed)) {
        result.ok = false;
        result.error = changed;
    }
    // Also set after a failure, when it covers just the part that was read, so callers must test
    // `ok` before using it. The partial file stays at the path until a later copy replaces it.
    result.checksum = md5.finishHex();
    result.size = offset;
    return result;
}

namespace {

// Makes the copy's folder; an error result when it cannot be made or a file is in its place.
std::optional<ChecksumResult> prepareFolder(const std::string& file) {
    fs::path folder = fs::path(file).parent_path();
    std::error_code ec;
    // status() follows links, so a link to a directory is accepted as the folder.
    auto status = fs::status(folder, ec);
    if (!fs::exists(status)) {
        bool created = fs::create_directories(folder, ec);
        if (ec) {
            if (created) return ChecksumResult::initWithError(errorFrom(ec, "Cannot create", folder.string()));
            return ChecksumResult::initWithError(fsError(kUnableToCreateDirectory, "Unable to create directory"));
        }
    } else if (!fs::is_directory(status)) {
        return ChecksumResult::initWithError(
            fsError(kDirectoryIsAFile, "Unable to create directory. file exists in place"));
    }
    return std::nullopt;
}

}  // namespace

std::vector<AssetUtil::Lookup> AssetUtil::LookUpAssets(const std::vector<std::string>& assetUrls,
                                                       const std::shared_ptr<AssetsLibrary>& library) {
    // The callbacks only keep what they got; the last one releases the wait.
    struct Pending {
        // The answers may arrive in any order and on another thread. Each is stored at the index
        // of its URL, so the result lines up with the input. The count assumes exactly one answer
        // per URL: a missing one would leave the wait hanging.
        std::mutex mu;
        std::vector<Lookup> found;
        std::size_t left = 0;
        platform::Semaphore done;
        void answer(std::size_t i, Lookup l) {
            std::lock_guard lock(mu);
            found[i] = std::move(l);
            if (--left == 0) done.signal();
        }
    };
    // The callbacks share ownership, so the state outlives this function if one of them is still
    // finishing or is kept by the library.
    auto pending = std::make_shared<Pending>();
    pending->found.resize(assetUrls.size());
    // Set in full before the first request, as an answer may come while later ones are still being
    // issued. Counting up in the loop could reach zero after the first of three and end the wait
    // early.
    pending->left = assetUrls.size();
    // With no URLs there would be no answer to end the wait.
    if (assetUrls.empty()) return {};
    for (std::size_t i = 0; i < assetUrls.size(); ++i)
        library->assetForURL(
            assetUrls[i],
            [pending, i](const AssetPtr& a) {
                pending->answer(i, {a, std::nullopt});
            },
            [pending, i](const Error& e) {
                pending->answer(i, {nullptr, e});
            });
    pending->done.wait();
    // The last answer signals while it still holds the mutex; locking here waits until it has let
    // go before the vector is moved out.
    std::lock_guard lock(pending->mu);
    return std::move(pending->found);
}

std::optional<ChecksumResult> AssetUtil::WriteAsset(const std::string& assetUrl, const std::string& file,
                                                    const RenameBlock& rename,
                                                    const std::shared_ptr<AssetsLibrary>& library) {
    // The folder comes first, so a folder that cannot be used costs no library lookup. One URL
    // gives one answer, which makes front() valid.
    if (auto failed = prepareFolder(file)) return failed;
    return copyLooked(LookUpAssets({assetUrl}, library).front(), assetUrl, file, rename, library);
}

// The lookup must belong to this URL: the text is used just for the fallback search, so a mismatch
// would go unnoticed when an asset is present.
std::optional<ChecksumResult> AssetUtil::WriteAsset(const Lookup& looked, const std::string& assetUrl,
                                                    const std::string& file, const RenameBlock& rename,
                                                    const std::shared_ptr<AssetsLibrary>& library) {
    if (auto failed = prepareFolder(file)) return failed;
    return copyLooked(looked, assetUrl, file, rename, library);
}

std::optional<ChecksumResult> AssetUtil::copyLooked(const Lookup& looked, const std::string& assetUrl,
                                                    const std::string& file, const RenameBlock& rename,
                                                    const std::shared_ptr<AssetsLibrary>& library) {
    // An error from the library ends the copy at once; the search below is for a lookup that
    // succeeded without finding an asset.
    if (looked.error) return ChecksumResult::initWithError(*looked.error);

    AssetPtr asset = looked.asset;
    if (!asset) {
        // Not found by URL: search the saved-photos groups, newest first.
        platform::Semaphore searched;
        platform::OptError searchError;
        library->enumerateGroups(
            platform::AssetsGroup::kGroupSavedPhotos,
            [&](const GroupPtr& group, bool* stopGroups) {
                // A null group marks the end of the enumeration: every group was searched without
                // a match.
                if (!group) {
                    searched.signal();
                    return;
                }
                group->enumerateAssets(true, [&](const AssetPtr& a, std::size_t, bool* stop) {
                    if (a->defaultRepresentation()->url() != assetUrl) return;
                    asset = a;
                    *stop = true;
                    *stopGroups = true;
                });
                // Setting the flag asks the library to stop early, so the wait is released here
                // instead of relying on the closing null group.
                if (*stopGroups) searched.signal();
            },
            [&](const Error& e) {
                searchError = e;
                searched.signal();
            });
        searched.wait();
        // No value means the asset was found nowhere, which callers can tell from a copy that was
        // tried and failed. A search that broke off returns its error instead, because the asset
        // may still exist.
        if (!asset) {
            if (searchError) return ChecksumResult::initWithError(*searchError);
            return std::nullopt;
        }
    }

    ChecksumResult result = StreamAsset(*asset->defaultRepresentation(), file);
    // The rename waits for a complete copy, so a failed one leaves an existing file at the target
    // alone.
    if (result.ok) renameStep(result, file, rename);
    return result;
}

std::optional<ChecksumResult> AssetUtil::WriteAsset(const std::string& assetUrl, const std::string& file,
                                                    const std::shared_ptr<AssetsLibrary>& library) {
    return WriteAsset(assetUrl, file, nullptr, library);
}

std::optional<ChecksumResult> AssetUtil::WriteAsset(const std::string& assetUrl, const std::string& file) {
    // Creates a library for this one call; a caller copying many assets can pass its own to the
    // other overloads.
    return WriteAsset(assetUrl, file, nullptr, AssetsLibrary::create());
}

// ---- album-name forms ----

std::string nonFuckedVersion(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    std::string out;
    out.reserve(text.size());
    for (int32_t i = 0; i < u.length(); ++i) {
        char16_t c = u.charAt(i);
        // Doubling keeps a backslash in the name distinct from one that starts an escape. It also
        // means that a name with a backslash counts as needing escapes.
        if (c == u'\\') {
            out += "\\\\";
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x100) {
            out += fmt::format("\\{:03o}", static_cast<unsigned>(c));
        } else {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        }
    }
    return out;
}

std::string fuckedButFixedVersion(const std::string& text) {
    // The escaped text is pure ASCII, so the encoding does not depend on how the name was stored:
    // U+00E9 gives "\351" and then "XDM1MQ==".
    return platform::crypto::base64Encode(nonFuckedVersion(text));
}

std::string safeVersion(const std::string& text) {
    return nonFuckedVersion(text) == text ? text : fuckedButFixedVersion(text);
}

std::string MD5String(const std::string& text) {
    std::string hex = platform::crypto::md5Hex(std::string_view(text.c_str()));
    // The cast to unsigned char is required because toupper is undefined for negative values other
    // than EOF; digits pass through unchanged.
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

}  // namespace kavlo
