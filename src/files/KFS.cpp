/*
 * Finds or creates rows of the file and shared-folder store, works on local files, turns remote
 * addresses into local paths and sorts files into types and icons. The File lookups share samePath
 * and insertFile and leave saving to the caller; ResetFileActions saves once after its loop. Types
 * and icons come from constant tables built on first use. A mapped path can be "fail" or empty, so
 * both have to be ruled out before it goes to createDirsForPath and then createFileAtPath, which
 * makes no folders itself.
 */
#include "files/KFS.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "client/KftpState.h"
#include "files/FileText.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace kavlo {

namespace fs = std::filesystem;

// ---- rows ----

namespace {

// Compares the path alone, so each lookup adds its own kind condition to keep recent-changes rows
// apart from the tree's row of the same path.
store::Predicate samePath(const std::string& url) {
    return File::kRemotePath.equals(url, store::kCaseInsensitive);
}

// New rows carry what the lookup gives every row it makes as creation values: should
// another context save a row of the same key first, the caller's values merge into it
// and these do not.
File::Ptr insertFile(store::Context& context, const std::string& url, const std::optional<std::string>& name = {}) {
    // Without a name the row's file name stays unset, and the kind is not set here. That is left
    // to the caller: getOrCreateRecentFile finds its row again only once the row has
    // kKindRecentFile.
    return context.insert<File>([&](File& f) {
        f.setIsSavedOnDisk(false);
        f.setImageIsLocal(false);
        f.setRemotePath(url);
        if (name) f.setFileName(*name);
    });
}

}  // namespace

File::Ptr KFS::getFile(const std::string& url, store::Context& context) {
    auto found = context.fetchFirst(
        store::Fetch<File>().where(samePath(url) && File::kKindOfFile != kKindRecentFile).prefetch(File::kChildren));
    return found ? *found : nullptr;
}

File::Ptr KFS::getOrCreateFile(const std::string& url, store::Context& context) {
    auto found = context.fetchFirst(
        store::Fetch<File>().where(samePath(url) && File::kKindOfFile != kKindRecentFile).prefetch(File::kChildren));
    if (found && *found) return *found;
    // A failed lookup is logged and then handled like a miss, so the caller gets a row in either
    // case.
    if (!found) KSYSLOG("Error querying for File @ {}  -- {}", url, found.error().description);
    return insertFile(context, url, lastPathComponent(url));
}

File::Ptr KFS::getOrCreateRecentFile(const std::string& url, store::Context& context) {
    auto found = context.fetchFirst(
        store::Fetch<File>().where(samePath(url) && File::kKindOfFile == kKindRecentFile).prefetch(File::kChildren));
    if (found && *found) return *found;
    return insertFile(context, url);
}

File::Ptr KFS::CreateOrGetAndClearFile(const std::string& url, store::Context& context) {
    auto found = context.fetchFirst(
        store::Fetch<File>().where(samePath(url) && File::kKindOfFile != kKindRecentFile).prefetch(File::kChildren));
    if (!found) {
        KSYSLOG("Error CreateOrGetAndClearFile {} ", found.error().description);
        return nullptr;
    }
    if (auto f = *found) {
        for (auto& child : f->get(File::kChildren)) f->removeFrom(File::kChildren, child);
        return f;
    }
    return insertFile(context, url);
}

SharedFolder::Ptr KFS::getOrCreateSharedFolder(const std::string& uuid, store::Context& context) {
    auto found = context.fetchFirst(
        store::Fetch<SharedFolder>().where(SharedFolder::kUuid == uuid).prefetch(SharedFolder::kMembers));
    if (found && *found) return *found;
    auto f = context.insert<SharedFolder>();
    f->setUuid(uuid);
    return f;
}

SharedFolderMember::Ptr KFS::getOrCreateSharedFolderMember(const std::string& username, store::Context& context) {
    auto found = context.fetchFirst(store::Fetch<SharedFolderMember>()
                                        .where(SharedFolderMember::kUsername == username)
                                        .prefetch(SharedFolderMember::kSharedFolders));
    if (found && *found) return *found;
    auto m = context.insert<SharedFolderMember>();
    m->setUsername(username);
    return m;
}

std::vector<SharedFolder::Ptr> KFS::getSharedFolderList(store::Context& context) {
    auto rows = context.fetch(store::Fetch<SharedFolder>().prefetch(SharedFolder::kMembers));
    return rows ? *rows : std::vector<SharedFolder::Ptr>{};
}

std::vector<File::Ptr> KFS::getDeviceList(store::Context& context) {
    auto rows =
        context.fetch(store::Fetch<File>().where(File::kKindOfFile == kKindDevice && !File::kDeviceType.isNil() &&
                                                 File::kDeviceType != "" && File::kFileName != "Kavlo"));
    if (!rows) {
        KSYSLOG("Error getting device list {}", rows.error().description);
        return {};
    }
    return *rows;
}

void KFS::ResetFileActions(store::Context& context) {
    // The account root is left out even with a pending code. The loop writes to the registry by
    // remote path, not to the rows directly.
    auto rows = context.fetch(store::Fetch<File>().where(File::kUsage != 0 && File::kKindOfFile != kKindAccountRoot));
    if (!rows) {
        KSYSLOG("Error getting items for reset {}", rows.error().description);
        return;
    }
    KSYSLOG("Found {} items with none 0", rows->size());
    for (auto& f : *rows) {
        KftpState::sharedManager().setState(kStateCreating, f->remotePath());
        KSYSLOG("Updating {} {}", f->fileName(), f->usage());
    }
    if (!SaveShit(context)) KSYSLOG("Error saving context after reset of");
}

void KFS::listAllFiles(store::Context& context) {
    auto rows = context.fetch(store::Fetch<File>());
    if (!rows) return;
    for (auto& f : *rows) KSYSLOG(" -  {}", f->debugDescription());
}

SharedFolder::Ptr KFS::getSharedFolderMatchingPath(const std::string& path, store::Context& context) {
    auto rows =
        context.fetch(store::Fetch<SharedFolder>().where(SharedFolder::kPath.equals(path, store::kCaseInsensitive)));
    // Exactly one match counts. Two folders whose paths differ only in case, or a failed fetch,
    // give nullptr as well, because no single folder can be named then.
    if (rows && rows->size() == 1) return rows->front();
    KSYSLOG("No such shared folder {}", path);
    return nullptr;
}

// ---- local file system ----

bool KFS::doesFileExist(const std::string& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still exists here.
    // With an error code it doesn't throw for an unreadable path.
    return fs::exists(fs::symlink_status(path, ec));
}

bool KFS::deleteFile(const std::string& path, platform::Error* error) {
    auto err = platform::files::removeItem(path);
    if (err && error) *error = *err;
    return !err;
}

std::string KFS::stripFileNameFromPath(const std::string& path) {
    // The slash stays: "/a/b/c.txt" gives "/a/b/", "/a/b/" gives itself, and "c.txt" gives the
    // empty text.
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

bool KFS::createFileAtPath(const std::string& path) {
    std::error_code ec;
    // Whatever stands at the path goes first, a whole folder tree included, so the new file starts
    // empty. A missing parent folder makes the open fail and the result false.
    fs::remove_all(path, ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    return static_cast<bool>(out);
}

bool KFS::createDirsForPath(const std::string& path) {
    std::string dir = stripFileNameFromPath(path);
    std::error_code ec;
    if (!dir.empty()) fs::create_directories(dir, ec);
    // The result rests on the folder being there, not on the value of create_directories, which is
    // false for a folder that already existed. A path without a slash has no folder part and
    // fails.
    if (dir.empty() || !fs::is_directory(dir)) {
        KSYSLOG("Error creating directory {}", ec ? ec.message() : dir);
        return false;
    }
    return true;
}

std::string KFS::stripModeBinaryFromFilePath(const std::string& text) {
    return replaceAll(text, "?mode=bin", "");
}

namespace {

// The local-path rule under a base folder. The remote text comes from service replies,
// so the result must stay below the base: ".." components, NUL and an empty remainder
// are refused (the empty text), and empty or "." components are dropped.
std::string localPathUnder(const std::string& base, const std::optional<std::string>& remote) {
    if (!remote) return "fail";
    const std::string text = KFS::stripModeBinaryFromFilePath(*remote);
    // Drop the first 25 characters (code points; the fixed length of the base address).
    std::size_t cut = 0;
    // Each turn takes one lead byte and then its UTF-8 continuation bytes (10xxxxxx), so a
    // character isn't split: 24 ASCII characters and one of two bytes set cut to 26. A text of 25
    // characters or fewer leaves cut at its end, and the result is empty.
    for (int chars = 0; chars < 25 && cut < text.size(); ++chars) {
        ++cut;
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    }
    std::string out = base;
    bool any = false;
    std::size_t from = cut;
    // The test is <= because after a trailing slash from equals the size; that last part is empty
    // and gets dropped. With base "/d" a remainder "a//./b/" gives "/d/a/b".
    while (from <= text.size()) {
        std::size_t slash = text.find('/', from);
        std::string part = text.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        // Whole components are compared, so a name such as "a..b" passes. A ".." is refused rather
        // than resolved, even where it would stay below the base, as in "a/../b".
        if (part == ".." || part.find('\0') != std::string::npos) {
            KSYSLOG("Refusing a local path outside Documents for {}", *remote);
            return "";
        }
        if (!part.empty() && part != ".") {
            out += "/" + part;
            any = true;
        }
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    // Without this flag a remainder of only slashes and single dots would return the base folder
    // itself, and a caller that deletes the path would empty it.
    return any ? out : "";
}

}  // namespace

std::string KFS::fileBaseLocationWithFilePathLocal(const std::optional<std::string>& path) {
    return localPathUnder(platform::Sandbox::documents(), path);
}

std::string KFS::fileBaseLocationWithFilePath(const std::optional<std::string>& path) {
    return localPathUnder(fileBaseLocation(), path);
}

std::string KFS::fileBaseLocation() {
    return platform::Sandbox::tmp();
}

bool KFS::isPathRootPath(const std::optional<std::string>& path) {
    if (!path) return true;
    std::size_t parts = 1;
    for (char c : *path)
        if (c == '/') ++parts;
    return parts == 5;
}

std::string KFS::getFileNameFromPhotoLibraryURI(const std::string& url) {
    auto afterLast = [](const std::string& s, char c) {
        auto at = s.rfind(c);
        return at == std::string::npos ? s : s.substr(at + 1);
    };
    auto firstOf = [](const std::string& s, char c) { return s.substr(0, s.find(c)); };
    // The query's first value ...
    std::string query = afterLast(url, '?');
    std::string firstPair = firstOf(query, '&');
    auto eq = firstPair.find('=');
    std::string value = eq == std::string::npos ? "" : firstPair.substr(eq + 1);
    // ... and the extension of the address's path.
    std::string path = firstOf(firstOf(url, '?'), '#');
    auto scheme = path.find("://");
    if (scheme != std::string::npos) {
        auto slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "" : path.substr(slash);
    }
    std::string last = lastPathComponent(path);
    auto dot = last.rfind('.');
    std::string ext = dot == std::string::npos ? "" : last.substr(dot + 1);
    return value + "." + ext;
}

// ---- file types and icons ----

const std::map<std::string, std::string>& KFS::codeFileTypes() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> t;
        for (const char* s : {"py", "cpp", "h", "m", "c", "xml", "java", "pl", "sh", "txt", "bat", "html", "htm", "go"})
            t[s] = "yes";
        return t;
    }();
    return table;
}

const std::map<std::string, std::string>& KFS::iconFileNameFromMimeOrSuffix() {
    // Keys match exactly and mix suffixes with MIME types. iconNameFromFile lowercases the suffix,
    // so a file name doesn't reach a key such as "JPG"; a new suffix needs lower case. Values lack
    // ".png", which that method appends.
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> t;
        auto put = [&](std::initializer_list<const char*> keys, const char* icon) {
            for (const char* k : keys) t[k] = icon;
        };
        // "image/gif" is listed for both photo icons; it takes the ordinary one.
        put({"image/png", "image/jpeg", "JPG", "jpg", "jpeg", "JPEG", "image/gif"}, "mime_photo");
        put({"image/tif", "image/TIF", "image/tiff", "image/TIFF", "image/GIF"}, "mimi_photo");
        put({"text/plain"}, "mime_txt");
        put({"unknown"}, "mime_program");
        put({"application/rtf"}, "mime_rtf");
        put({"xml"}, "mime_xml");
        put({"audio", "mp3", "m4p", "m4a"}, "mime_sound");
        put({"zip"}, "mime_zip");
        put({"application/vnd.ms-excel", "xls", "xlsx"}, "mime_excel");
        put({"key", "ppt", "pptx"}, "mime_presentation");
        put({"doc", "docx"}, "mime_word");
        put({"pdf"}, "mime_pdf");
        put({"mov", "m4v", "mp4"}, "mime_video");
        return t;
    }();
    return table;
}

const std::map<std::string, std::string>& KFS::downloadFiles() {
    static const std::map<std::string, std::string> table = {{"image/jpeg", "img"},
                                                             {"image/png", "img"},
                                                             {"image/gif", "img"},
                                                             {"text/plain", "txt"},
                                                             {"application/pdf", "pdf"},
                                                             {"application/msword", "doc"},
                                                             {"application/vnd.ms-excel", "xls"},
                                                             {"application/vnd.ms-powerpoint", "ppt"}};
    return table;
}

namespace {

std::string suffixOf(const std::string& name) {
    // A name without a dot is its own suffix: "README" gives "readme", and a file called just
    // "pdf" gets the PDF icon.
    auto dot = name.rfind('.');
    return lowercased(dot == std::string::npos ? name : name.substr(dot + 1));
}

}  // namespace

FileTypeCode KFS::identifyFileByName(const std::string& name) {
    // Suffix lists run first and the code table last; the name is lowercased once, so "Notes.TXT"
    // is code by way of "txt". Images and ".mp3" aren't recognised here: identifyFileType finds
    // them with the MIME type first.
    const std::string lower = lowercased(name);
    for (const char* s : {".pdf", ".doc", ".xls", ".xlsx", ".ppt", ".pptx", ".docx"})
        if (endsWith(lower, s)) return kFileTypeDocument;
    for (const char* s : {".mov", ".m4v", ".mp4"})
        if (endsWith(lower, s)) return kFileTypeVideo;
    for (const char* s : {".m4a", ".m4p"})
        if (endsWith(lower, s)) return kFileTypeAudio;
    if (codeFileTypes().count(suffixOf(lower))) return kFileTypeCode;
    return kFileTypeUnknown;
}

FileTypeCode KFS::identifyFileType(const File* file) {
    if (!file || !file->isValid()) return kFileTypeUnknown;
    const std::string& mime = file->mime();
    // rfind with position 0 is a prefix test, so "image/png" ends here without a look at the name.
    // Audio needs MIME type and suffix together; a miss goes on to the name lists.
    if (mime.rfind("image", 0) == 0) return kFileTypeImage;
    if (mime.rfind("audio", 0) == 0 && endsWith(file->fileName(), ".mp3")) return kFileTypeAudio;
    return identifyFileByName(file->fileName());
}

std::string KFS::iconNameFromFile(const File* file) {
    if (!file) return "mime_unknown.png";
    switch (file->kindOfFile()) {
        case kKindDevice: {
            static const std::map<std::string, std::string> devices = {
                {"WORKSTATION", "workstation.png"}, {"LAPTOP", "laptop.png"},   {"IMAC", "imac.png"},
                {"MACPRO", "macpro.png"},           {"MACBOOK", "macbook.png"}, {"ANDROID", "android.png"},
                {"IPHONE", "android.png"},          {"IPAD", "list-iPad.png"}};
            auto it = file->has(File::kDeviceType) ? devices.find(file->deviceType()) : devices.end();
            if (it != devices.end()) return it->second;
            KSYSLOG("{} Unknown device type {}", __func__,
                    file->has(File::kDeviceType) ? file->deviceType() : std::string("(null)"));
            return "mime_unknown.png";
        }
        case kKindFolder:
        case kKindMountPoint:
            return "list-folder.png";
        case kKindFile:
        case kKindRecentFile:
            break;
        default:
            return "mime_unknown.png";
    }
    if (!file->has(File::kFileName)) return "mime_unknown.png";
    const std::string suffix = suffixOf(file->fileName());
    const auto& icons = iconFileNameFromMimeOrSuffix();
    auto it = icons.find(suffix);
    // The suffix wins, the MIME type is asked only after a miss, and the code table comes last:
    // "a.txt" with "text/plain" gets mime_txt.png, without a MIME type mime_xml.png.
    if (it == icons.end() && file->has(File::kMime)) it = icons.find(file->mime());
    if (it != icons.end()) return it->second + ".png";
    return codeFileTypes().count(suffix) ? "mime_xml.png" : "mime_unknown.png";
}

std::string KFS::iconNameFromFileHighlighted(const File* file) {
    // Relies on the names ending in ".png": "mime_pdf.png" becomes "mime_pdf_white.png".
    return replaceAll(iconNameFromFile(file), ".png", "_white.png");
}

std::int32_t KFS::actionSheetDecision(FileTypeCode type, std::int32_t use) {
    // Rows are the use and columns the FileTypeCode, so a new type code needs another column and a
    // wider range test below. Use 1 with code (3) gives 3, the only 3 in the table; inputs out of
    // range give 4.
    static const std::int32_t table[6][6] = {
        {0, 2, 1, 4, 4, 4},  // use 0
        {0, 1, 2, 3, 4, 4},  // use 1
        {0, 2, 1, 4, 4, 4},  // use 2
        {0, 1, 4, 1, 1, 1},  // use 3
        {0, 1, 2, 4, 4, 4},  // use 4
        {1, 2, 4, 2, 2, 2},  // use 5
    };
    if (use < 0 || use > 5 || type < 0 || type > 5) return 4;
    return table[use][type];
}

void KFS::printTimes() {
    KSYSLOG("{}  :: {}", 0, 0);
}

// Sets result to x minus y and returns true when the difference is negative. The carry changes y,
// so a caller who needs it later passes a copy. With x = 5 s 200000 µs and y = 3 s 700000 µs, nsec
// is 1, y becomes 4 s and -300000 µs, and the result is 1 s 500000 µs.
bool KFS::timeval_subtract(struct timeval* result, struct timeval* x, struct timeval* y) {
    // Carry so that y's microseconds do not exceed x's.
    if (x->tv_usec < y->tv_usec) {
        long nsec = (y->tv_usec - x->tv_usec) / 1000000 + 1;
        y->tv_usec -= 1000000 * nsec;
        y->tv_sec += nsec;
    }
    if (x->tv_usec - y->tv_usec > 1000000) {
        long nsec = (x->tv_usec - y->tv_usec) / 1000000;
        y->tv_usec += 1000000 * nsec;
        y->tv_sec -= nsec;
    }
    result->tv_sec = x->tv_sec - y->tv_sec;
    result->tv_usec = x->tv_usec - y->tv_usec;
    return x->tv_sec < y->tv_sec;
}

// ---- KThumbUtil ----

namespace {

struct ThumbTables {
    std::vector<std::string> thumb, viewer;
    std::set<std::string> thumbSet, viewerSet;
};

const ThumbTables& thumbTables() {
    static const ThumbTables t = [] {
        ThumbTables t;
        t.thumb = {"jpg", "jpeg", "tiff", "bmp",  "gif", "png", "arw", "crw", "mrw",  "orf",  "pef",
                   "raf", "x3f",  "cr2",  "dng",  "raw", "sr2", "nrw", "erf", "3fr",  "srw",  "mef",
                   "rw2", "mos",  "kdc",  "psd",  "wmv", "avi", "3gp", "mkv", "mpg",  "mpeg", "mp4",
                   "m4v", "qt",   "mov",  "webm", "flv", "asf", "vob", "mts", "m2ts", "pdf"};
        // The viewer's list is the first 26 entries, "jpg" to "psd"; videos and "pdf" follow. A
        // new image suffix goes in before "wmv" with the 26 raised by one, or else "psd" or the
        // new suffix falls out of the viewer.
        t.viewer.assign(t.thumb.begin(), t.thumb.begin() + 26);
        t.thumbSet.insert(t.thumb.begin(), t.thumb.end());
        t.viewerSet.insert(t.viewer.begin(), t.viewer.end());
        return t;
    }();
    return t;
}

// The path extension: after the last "." of the last component; none without a ".".
std::optional<std::string> extensionOf(const std::string& path) {
    std::string last = lastPathComponent(path);
    auto dot = last.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    return lowercased(last.substr(dot + 1));
}

}  // namespace

const std::vector<std::string>& KThumbUtil::ImagesThatThumb() {
    return thumbTables().thumb;
}
const std::vector<std::string>& KThumbUtil::ImagesToImageView() {
    return thumbTables().viewer;
}

bool KThumbUtil::supportsThumbForPath(const std::optional<std::string>& path) {
    if (!path) return false;
    auto ext = extensionOf(*path);
    return ext && thumbTables().thumbSet.count(*ext);
}

bool KThumbUtil::supportsImageViewerForPath(const std::optional<std::string>& path) {
    if (!path) return false;
    auto ext = extensionOf(*path);
    return ext && thumbTables().viewerSet.count(*ext);
}

}  // namespace kavlo
