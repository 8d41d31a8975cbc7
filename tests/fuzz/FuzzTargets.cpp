#include "FuzzTargets.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "client/KAccountSettings.h"
#include "client/KFTP.h"
#include "client/KWebRequests.h"
#include "client/KftpObjects.h"
#include "files/CacheNames.h"
#include "files/KFS.h"
#include "files/MainStore.h"
#include "files/Search.h"
#include "files/ThumbnailImage.h"
#include "files/kavloXMLParser.h"
#include "numberlogin/LinksService.h"
#include "numberlogin/LoginRequest.h"
#include "numberlogin/PhoneService.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Format.h"
#include "platform/PhotoLibrary.h"
#include "platform/UserDefaults.h"
#include "platform/Xml.h"
#include "upload/AUSimplePreparer.h"
#include "upload/AUSimpleRequest.h"
#include "upload/AutoFile.h"
#include "viewcontrollers/CreateAccountAction.h"

namespace kavlofuzz {

namespace {

using kavlo::File;
using kavlo::kavloXMLParser;
namespace store = platform::store;

constexpr const char* kBase = "http://127.0.0.1:8080";

std::string url(const std::string& below) {
    return std::string(kBase) + "/kfs/user1" + below;
}

std::string storePath() {
    return platform::Sandbox::documents() + "/Fuzz.sqlite";
}

// A fresh main store for one input.
std::shared_ptr<store::Context> freshContext() {
    store::Store::destroy(storePath());
    auto s = store::Store::open(storePath(), kavlo::mainStoreModel());
    return s ? store::Context::make(*s, store::Context::Kind::Main) : nullptr;
}

// The store file after the merges: intact, and no two rows of one kind on one folded path.
std::string checkStore() {
    sqlite3* db = nullptr;
    std::string problem;
    if (sqlite3_open_v2(storePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "the store cannot be opened";
    }
    auto firstText = [&](const char* sql) -> std::string {
        sqlite3_stmt* s = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return "query failed";
        if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
            out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        return out;
    };
    if (auto ok = firstText("PRAGMA integrity_check"); ok != "ok") problem = "integrity: " + ok;
    if (problem.empty()) {
        auto dup = firstText(
            "SELECT \"remotePath__folded\" FROM \"File\" GROUP BY \"kindOfFile\", \"remotePath__folded\" "
            "HAVING COUNT(*) > 1");
        if (!dup.empty()) problem = "two rows of one kind on " + dup;
    }
    if (problem.empty() && !firstText("PRAGMA foreign_key_check").empty()) problem = "dangling link rows";
    // However the account's name is written in a reply, the account keeps one root row.
    if (problem.empty() &&
        !firstText("SELECT COUNT(*) FROM \"File\" WHERE \"kindOfFile\" = 3 HAVING COUNT(*) > 1").empty())
        problem = "more than one account-root row";
    // A name that is not one path component would alias another row's path.
    if (problem.empty()) {
        auto name = firstText(
            "SELECT \"fileName\" FROM \"File\" WHERE instr(\"fileName\", '/') > 0 "
            "OR \"fileName\" IN ('.', '..') LIMIT 1");
        if (!name.empty()) problem = "a row named " + name;
    }
    sqlite3_close(db);
    return problem;
}

// Every tree merge on one input, one after the other on one store, then the checks.
std::string treeMerges(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    std::string problem;
    {
        auto ctx = freshContext();
        if (!ctx) return "no store";
        kavloXMLParser parser;
        parser.setManagedObjectContext(ctx);
        parser.setRootURI(kBase);
        struct Listing {
            std::int32_t type;
            const char* below;
        };
        for (const Listing& l :
             {Listing{kavlo::kKindAccountRoot, ""}, Listing{kavlo::kKindDevice, "/Laptop"},
              Listing{kavlo::kKindMountPoint, "/Laptop/C"}, Listing{kavlo::kKindMountPoint, "/Kavlo/Trash"},
              Listing{kavlo::kKindFolder, "/Laptop/C/D"}, Listing{kavlo::kKindFile, "/Laptop/C/a"},
              Listing{kavlo::kKindSearchRoot, "?search=a"}})
            (void)parser.kftpParse(reply, l.type, url(l.below));
        if (auto doc = platform::xml::Document::parse(reply)) {
            (void)parser.parsePartialMountpoint(reply, url("/Laptop/C"), *doc, doc->root(), false);
            (void)parser.parsePartialMountpoint(reply, url("/Kavlo/Trash"), *doc, doc->root(), true);
            (void)parser.parseLatest(reply, url("/Laptop"), *doc, doc->root(), false);
            (void)parser.parseLatest(reply, url("/Laptop"), *doc, doc->root(), true);
        }
        // The same reply again: merges over rows they made themselves (an account root listed
        // again by the name the request used, as a login by e-mail does).
        (void)parser.kftpParse(reply, kavlo::kKindAccountRoot, url(""));
        (void)parser.kftpParse(reply, kavlo::kKindMountPoint, url("/Laptop/C"));
        (void)parser.kftpParse(reply, kavlo::kKindFolder, url("/Laptop/C/D"));
        if (!kavlo::SaveShit(*ctx)) problem = "the merged rows could not be saved";
    }
    platform::MainLoop::main().pump();
    if (problem.empty()) problem = checkStore();
    return problem;
}

std::string xmlText(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The account's user name: the input is the name, written as the text of an account-root
// reply's "username" and merged over an account with a Laptop device. The store keeps one
// account-root row, the device row stays a device, the reader and the login's check take
// the same names (account names only), and the settings write whatever name they are
// given without throwing.
std::string accountName(const std::uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    const std::string devices = "<devices><device><name>Laptop</name><type>LAPTOP</type></device></devices>";
    const std::string reply = "<user><username>" + xmlText(name) +
                              "</username><capacity>1</capacity>"
                              "<usage>1</usage>" +
                              devices + "</user>";
    std::string problem;
    {
        auto ctx = freshContext();
        if (!ctx) return "no store";
        kavloXMLParser parser;
        parser.setManagedObjectContext(ctx);
        parser.setRootURI(kBase);
        if (!parser.kftpParse(
                "<user><username>user1</username><capacity>1</capacity><usage>1</usage>" + devices + "</user>",
                kavlo::kKindAccountRoot, url("")))
            return "the plain account root was not read";
        if (!kavlo::SaveShit(*ctx)) return "the account root could not be saved";
        auto node = parser.kftpParse(reply, kavlo::kKindAccountRoot, url(""));
        if (node && !kavlo::isAccountName(node->fileName())) problem = "took the user name " + node->fileName();
        // The login takes exactly the names the reader takes.
        const auto read = kavlo::LoginRequest::accountName(platform::Bytes(reply.begin(), reply.end()));
        const bool loginTakes = read && kavlo::isAccountName(*read);
        if (problem.empty() && loginTakes != static_cast<bool>(node))
            problem =
                loginTakes ? "the login takes a name the reader refuses" : "the reader takes a name the login refuses";
        if (problem.empty()) {
            auto laptop = kavlo::KFS::getFile(url("/Laptop"), *ctx);
            if (laptop && laptop->kindOfFile() != kavlo::kKindDevice) problem = "the Laptop row is no device";
        }
        if (!kavlo::SaveShit(*ctx)) problem = "the merged rows could not be saved";
    }
    platform::MainLoop::main().pump();
    if (problem.empty()) problem = checkStore();
    // The settings take any text: one that is not UTF-8 is written with U+FFFD.
    platform::UserDefaults defaults(platform::Sandbox::documents() + "/fuzz-defaults.json");
    defaults.setObject(platform::Value::text(name), "username");
    defaults.setObject(platform::Value::dict({{name, platform::Value::boolean(true)}}), "names");
    if (!defaults.synchronize() && problem.empty()) problem = "the settings were not written";
    return problem;
}

std::string searchResults(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    {
        auto ctx = freshContext();
        if (!ctx) return "no store";
        auto search = ctx->insert<kavlo::Search>();
        search->setQuery("a");
        platform::OptError error;
        (void)kavloXMLParser::ParseResults(reply, search, ctx, &error);
        (void)kavlo::SaveShit(*ctx);
    }
    platform::MainLoop::main().pump();
    return checkStore();
}

std::string sharedFolders(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    {
        auto ctx = freshContext();
        if (!ctx) return "no store";
        kavloXMLParser parser;
        parser.setManagedObjectContext(ctx);
        (void)parser.kftpParseShared(reply);
        (void)parser.kftpParseShared(reply);
        if (!kavlo::SaveShit(*ctx)) return "the shared folders could not be saved";
    }
    platform::MainLoop::main().pump();
    return checkStore();
}

// The readers that touch no store.
std::string plainReaders(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)kavloXMLParser::ParseToken(text);  // token
    platform::OptError error;
    if (auto r = kavloXMLParser::ParseShareRedirect(text, &error)) (void)r->dictionary();  // folder share
    if (auto info = kavloXMLParser().kftpParse(std::string_view(text), kavloXMLParser::kReplyFileShare))
        (void)info->dictionary();                                      // public link
    (void)kavlo::SimpleParser::ParseCapacityFromUserObjectData(text);  // usage
    auto links = kavlo::GetLinksForUser::create();                     // links
    links->Data = text;
    links->StatusCode = 200;
    links->didFinishLoading(nullptr);
    platform::MainLoop::main().pump();
    // The object reader of the file-system replies: a result or an error, never both.
    kavlo::KftpXmlReader objects(platform::Bytes(text.begin(), text.end()), "/user1/Laptop");
    if (static_cast<bool>(objects.result()) == static_cast<bool>(objects.error()))
        return "the object reader gave both a result and an error, or neither";
    if (auto r = objects.result()) (void)kavlo::KftpObjectQuerier(r).children();
    return "";
}

// The thumbnail decoder: an accepted body is kept whole, with a size it may hold.
std::string thumbnailImage(const std::uint8_t* data, std::size_t size) {
    auto image = kavlo::ThumbnailImage::fromData(platform::Bytes(data, data + size));
    if (!image) return "";
    if (image->width() <= 0 || image->height() <= 0 || image->width() > kavlo::ThumbnailImage::kMaxSide ||
        image->height() > kavlo::ThumbnailImage::kMaxSide)
        return "a thumbnail of " + std::to_string(image->width()) + "x" + std::to_string(image->height());
    if (image->data().size() != size) return "the thumbnail does not keep its bytes";
    return "";
}

// The camera roll's date readers: the input's first 8 bytes (little-endian, signed) are
// a file's modification time in seconds, the rest its content. The library reads the
// file's EXIF original date (libexif, then the strict date reader) and falls back to
// the file time; the strict reader also gets the content as text directly.
std::string cameraRollDates(const std::uint8_t* data, std::size_t size) {
    constexpr const char* kExif = "yyyy:MM:dd HH:mm:ss";
    if (size < 8) return "";
    std::int64_t seconds = 0;
    for (int i = 7; i >= 0; --i)
        seconds = static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) << 8 | data[i]);
    const std::string content(reinterpret_cast<const char*>(data + 8), size - 8);
    if (auto d = platform::parseDate(content, kExif); d && platform::formatDate(*d, kExif) != content)
        return "the date reader accepted a text it does not write";

    const std::string roll = platform::PhotoLibrary::root();
    std::filesystem::create_directories(roll);
    const std::string path = roll + "/IMG_0001.JPG";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);  // a time the file system refuses stays as it was

    struct Read {
        std::mutex mu;
        std::size_t assets = 0;
        bool failed = false;
        platform::Semaphore done;
    };
    auto read = std::make_shared<Read>();
    platform::AssetsLibrary::create()->enumerateGroups(
        platform::AssetsGroup::kGroupSavedPhotos,
        [read](const platform::GroupPtr& group, bool*) {
            if (!group) return read->done.signal();
            group->enumerateAssets(false, [&](const platform::AssetPtr& asset, std::size_t, bool*) {
                std::lock_guard lock(read->mu);
                ++read->assets;
                (void)platform::formatDate(asset->date(), kExif);
            });
        },
        [read](const platform::Error&) {
            read->failed = true;
            read->done.signal();
        });
    read->done.wait();
    std::lock_guard lock(read->mu);
    if (read->failed) return "the camera roll could not be read";
    if (read->assets != 1) return "the camera roll lists " + std::to_string(read->assets) + " assets for one file";
    return "";
}

// The replies of an upload. Manual upload reads the service's file reply into the tree
// under the uploaded file's path; camera upload reads the revision's state and MD5 and
// trusts a COMPLETED only for the row's own content; the device registration takes the
// reply only when it names the device exactly.
std::string uploadReplies(const std::uint8_t* data, std::size_t size) {
    const platform::Bytes body(data, data + size);
    const std::string text(body.begin(), body.end());
    std::string problem;
    {
        auto ctx = freshContext();
        if (!ctx) return "no store";
        kavlo::KFTPXmlParser parser;
        parser.setRootURI(kBase);
        parser.setContext(ctx);
        platform::OptError error;
        auto node = parser.ParseFileDate(body, url("/Laptop/C/a.jpg"), &error);
        if (node && error) problem = "a file read with an error";
        if (!kavlo::SaveShit(*ctx) && problem.empty()) problem = "the uploaded file could not be saved";
    }
    platform::MainLoop::main().pump();
    if (problem.empty()) problem = checkStore();
    if (!problem.empty()) return problem;

    store::Store::destroy(platform::Sandbox::documents() + "/FuzzAU.sqlite");
    auto opened = store::Store::open(platform::Sandbox::documents() + "/FuzzAU.sqlite", kavlo::autoFileStoreModel());
    if (!opened) return "no camera-upload store";
    auto ctx = store::Context::make(*opened, store::Context::Kind::Main);
    auto row = ctx->insert<kavlo::AutoFile>();
    row->setChecksum("0123456789abcdef0123456789abcdef");
    kavlo::AUSimpleRequest request;
    request.File = row;
    request.Data = text;
    const std::string state = request.StateFromData();
    const std::string md5 = request.RevisionMD5();
    for (char c : md5)
        if (c >= 'A' && c <= 'Z') return "an MD5 read with capitals";
    const bool confirms = request.ConfirmsContent();
    if (confirms !=
        (state == kavlo::UploadRevisionState::COMPLETED && md5 == row->checksum() && request.NamesOwnFile()))
        return "a reply confirms content it does not carry";
    request.Data.reset();
    if (request.StateFromData() != kavlo::UploadRevisionState::NoData || request.ConfirmsContent())
        return "a missing reply confirms something";

    if (kavlo::PrepareResponse::parseData(body, "Phone") && kavlo::PrepareResponse::parseData(body, "Phone 2"))
        return "one reply registers two device names";
    if (kavlo::PrepareResponse::parseData(std::nullopt, "Phone")) return "no reply registers a device";
    return "";
}

// The JSON replies of the public account interface: a number lookup, a verification
// and a sign-up. Only a JSON text under its key is a value.
std::string publicAccountReplies(const std::uint8_t* data, std::size_t size) {
    const platform::Bytes body(data, data + size);
    auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    auto textUnder = [&](const char* key) -> std::optional<std::string> {
        if (json.is_discarded() || !json.is_object()) return std::nullopt;
        auto it = json.find(key);
        if (it == json.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto found = kavlo::PhoneService::findReplyOf(body);
    if (found.username != textUnder("username") || found.preSubscription != textUnder("pre_subscription"))
        return "the lookup read another value than its reply holds";
    for (const char* key : {"verification_id", "username"})
        if (kavlo::PhoneService::keyedReplyText(body, key) != textUnder(key))
            return std::string("the reply's ") + key + " read wrong";
    return "";
}

// The brand links reply: the terms address is read only from a JSON text under
// "termsURL" of an object, and any other body reads as a value without keys.
std::string brandLinks(const std::uint8_t* data, std::size_t size) {
    const platform::Bytes body(data, data + size);
    const auto links = kavlo::LinksService::linksOf(body);
    if (links.is_discarded()) return "the reader passed on a body it could not read";
    auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded() && !(links.is_object() && links.empty()))
        return "a body that is not JSON read as a value with keys";
    std::optional<std::string> expected;
    if (json.is_object())
        if (auto it = json.find("termsURL"); it != json.end() && it->is_string()) expected = it->get<std::string>();
    if (kavlo::LinksService::termsUrlOf(links) != expected) return "the terms address read another value";
    return "";
}

// The message of a create-account conflict. Whatever the body, the message is one of the
// four the screens know, filled only with the action's own values, so it stays short.
// Then the input as the text of a well-formed reply's "message": the text alone, in any
// letter case, decides which value is taken.
std::string createAccountConflict(const std::uint8_t* data, std::size_t size) {
    kavlo::CreateAccountAction action("ann%@%d", "%d@example.com", "secret");
    auto filled = [](const std::string& key, const std::string& placeholder, const std::string& value) {
        std::string text = platform::localized(key);
        if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
        return text;
    };
    const std::string usernameTaken = filled("The username '%@' is in use", "%@", action.username);
    const std::string emailTaken = filled("The email '%@' is in use", "%@", action.email);
    auto lengthMessage = [&](std::size_t n) {
        return filled("Invalid response from server : Length %d", "%d", std::to_string(n));
    };
    auto lower = [](std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    };

    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string got = action.parseConflictedResponse(platform::Bytes(data, data + size));
    if (size == 0) {
        if (got != platform::localized("Invalid response from server")) return "an empty body read as " + got;
    } else if (got != usernameTaken && got != emailTaken && got != lengthMessage(size)) {
        return "a conflict read as " + got.substr(0, 200);
    }
    // An element's name is never escaped: without one called "message" nothing is taken.
    if (raw.find("message") == std::string::npos && got != lengthMessage(size) && size > 0)
        return "a body without a message named a taken value";

    std::string text = raw;
    for (char& c : text)
        if (c == '\0') c = ' ';  // a NUL would end the reply's text early
    const std::string wrapped = "<error><code>409</code><message>" + xmlText(text) + "</message></error>";
    const std::string folded = lower(text);
    const std::string expected = folded.find("username") != std::string::npos ? usernameTaken
                                 : folded.find("email") != std::string::npos  ? emailTaken
                                                                              : lengthMessage(wrapped.size());
    if (action.parseConflictedResponse(platform::Bytes(wrapped.begin(), wrapped.end())) != expected)
        return "the message's text did not decide the conflict";
    if (action.parseConflictedResponse(std::nullopt) != platform::localized("Invalid response from server"))
        return "no body read as something";
    return "";
}

}  // namespace

const std::vector<Target>& targets() {
    static const std::vector<Target> all = {
        {"tree", &treeMerges},       {"search", &searchResults},           {"shared", &sharedFolders},
        {"replies", &plainReaders},  {"thumbnail", &thumbnailImage},       {"cameraroll", &cameraRollDates},
        {"account", &accountName},   {"upload", &uploadReplies},           {"accounts", &publicAccountReplies},
        {"brandlinks", &brandLinks}, {"conflict", &createAccountConflict},
    };
    return all;
}

const Target* target(const std::string& name) {
    for (auto& t : targets())
        if (name == t.name) return &t;
    return nullptr;
}

void prepare() {
    platform::Config::set("FileSystemBaseUrl", kBase);
    kavlo::KAccountSettings::SetUsername("user1");
}

void standalone() {
    // One sandbox per process, so that targets run side by side never share a store file.
    const auto root = std::filesystem::temp_directory_path() / ("kavlo-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    platform::Sandbox::setRoot(root.string());
    platform::MainLoop::main().bindToCurrentThread();
    prepare();
}

}  // namespace kavlofuzz
