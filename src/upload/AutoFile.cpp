/*
 * Stores and finds the rows of camera upload and turns a row into the request that sends its file.
 * A row made from a listed asset starts without a checksum, one made from a prepared asset already
 * has it, and that checksum later names the cached copy and identifies the content to the service.
 * createPostRequest takes the address from Url and the metadata from Headers, and the address
 * depends on the row's state, so the state must be set before the request is built. Creating a row
 * does not look for an existing one with the same remote path; callers check first.
 */
#include "upload/AutoFile.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "client/KavloUtil.h"
#include "client/QueryParams.h"
#include "client/ServiceRequest.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "upload/AssetRecords.h"
#include "upload/Upload.h"

namespace kavlo {

namespace fs = std::filesystem;

const store::Entity& AutoFile::entity() {
    // Built once, on the first call, and shared by all rows. The attributes stand in the order of
    // their index numbers in the header.
    static const store::Entity e(
        "AutoFile", []() -> std::shared_ptr<store::Object> { return std::make_shared<AutoFile>(); },
        {kName, kRemotePath, kLastmodified, kSize, kState, kChecksum, kCompleted, kAttempts}, {});
    return e;
}
AutoFile::AutoFile() : Object(entity()) {}

// Null means either that no row has this path or that the fetch failed; only the log line tells
// the two apart.
AutoFile::Ptr AutoFile::getFile(const std::string& remotePath, store::Context& context) {
    auto r = context.fetchFirst(store::Fetch<AutoFile>().where(kRemotePath == remotePath));
    if (!r) {
        KSYSLOG("Exception {}", r.error().description);
        return nullptr;
    }
    return *r;
}

bool AutoFile::exists(const std::string& remotePath, store::Context& context) {
    auto r = context.fetchFirst(store::Fetch<AutoFile>().where(kRemotePath == remotePath));
    if (!r) {
        KSYSLOG("{} Error {} - {}", __func__, remotePath, r.error().description);
        // A failed fetch also answers false, so false alone does not prove that the path is
        // unused.
        return false;
    }
    return *r != nullptr;
}

AutoFile::Ptr AutoFile::CreateFromListedAsset(const ListedAsset& asset, store::Context& context) {
    auto f = context.insert<AutoFile>();
    f->set(kName, asset.Name);
    f->set(kLastmodified, asset.Date);
    f->set(kSize, asset.Size);
    // No checksum is set here, so the member exists() answers false for this row until setChecksum
    // has been called.
    f->set(kState, std::string(AutoFileState::checksumming));
    f->set(kRemotePath, asset.remotePath);
    f->set(kCompleted, false);
    return f;
}

AutoFile::Ptr AutoFile::CreateFromPreparedAsset(const ProcessedAsset& asset, store::Context& context) {
    auto f = context.insert<AutoFile>();
    f->set(kName, asset.name);
    f->set(kLastmodified, asset.lastmodified);
    f->set(kSize, asset.size);
    f->set(kRemotePath, asset.remotePath);
    f->set(kChecksum, asset.checksum);
    f->set(kState, std::string(AutoFileState::checksummed));
    f->set(kCompleted, false);
    return f;
}

std::string AutoFile::basepath() {
    return fmt::format("{}/{}", platform::Sandbox::caches(), KavloUtil::kUploadCacheFolder);
}

std::string AutoFile::filePath() const {
    return fmt::format("{}/{}", basepath(), checksum());
}

bool AutoFile::exists() const {
    // A row without checksum has no copy of its own (the path would be the folder).
    if (checksum().empty()) return false;
    const std::string path = filePath();
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link passes this test, fails in
    // file_size and is removed below.
    if (!fs::exists(fs::symlink_status(path, ec))) return false;
    const auto n = fs::file_size(path, ec);
    // The error is tested first because file_size returns the largest unsigned value on failure,
    // which the cast would turn into -1.
    if (!ec && static_cast<std::int64_t>(n) == size()) return true;
    // Rows with equal checksums share this file, so removing it takes the copy from them as well.
    fs::remove(path, ec);
    return false;
}

std::optional<std::string> AutoFile::Url() const {
    if (checksum().empty()) KSYSLOG("{} Zero checksum fail {}", __func__, remotePath());
    platform::Value::Dict params;
    if (inState(AutoFileState::posting)) {
        params["cphash"] = platform::Value::text(checksum());
    } else {
        params["umode"] = platform::Value::text("nomultipart");
    }
    params["noNewRevision"] = platform::Value::text("true");
    auto url = KavloUtil::urlFromPath(remotePath());
    if (!url) return std::nullopt;
    std::string path = url->absoluteString();
    // The first "?" must be the one that starts the query, so those in the path are escaped: "a?b"
    // becomes "a%3Fb". The search resumes three characters on, just past the inserted "%3F".
    for (auto at = path.find('?'); at != std::string::npos; at = path.find('?', at + 3)) path.replace(at, 1, "%3F");
    return path + "?" + toQueryParams(params);
}

platform::HeaderList AutoFile::Headers() const {
    const std::string date = uploadDateText(lastmodified());
    // The row keeps a single date, so created and modified carry the same text.
    return {{"KSize", std::to_string(size())}, {"KCreated", date}, {"KModified", date}, {"KMd5", checksum()}};
}

std::optional<platform::HttpRequest> AutoFile::createPostRequest() const {
    auto url = Url();
    if (!url) return std::nullopt;
    // Camera upload's work outlives a plain logout; a user change ends it.
    auto request = accountRequest(*url, platform::AccountSession::currentAccount(), "POST");
    for (const auto& [k, v] : Headers()) request.addValue(v, k);
    request.addValue(KDeviceSettings::deviceInfo(), "X-Kfs-DeviceName");
    return request;
}

std::optional<std::string> AutoFile::albumname() const {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    const std::string& p = remotePath();
    for (;;) {
        auto at = p.find('/', start);
        pieces.push_back(p.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    // A leading "/" yields an empty first piece, which counts: "/a/b/c/d/e/f/Trip/x.jpg" has nine
    // pieces and piece 7, counted from zero, is "Trip". Shorter paths have no album.
    if (pieces.size() < 8) return std::nullopt;
    return pieces[7];
}

std::shared_ptr<const store::Model> autoFileStoreModel() {
    // The static runs the lambda once, so the model is registered under its name on the first call
    // and not before.
    static const auto model = [] {
        auto m = std::make_shared<const store::Model>(store::Model{&AutoFile::entity()});
        store::Model::registerNamed("auModel", m);
        return m;
    }();
    return model;
}

}  // namespace kavlo
