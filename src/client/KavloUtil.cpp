/*
 * Gathers the small services the app's screens and transfers lean on: alerts, address building,
 * size texts, file and device queries, and a few text conversions. Most are static and pass
 * straight to the platform layer, turning its errors into a log line and a plain answer such as
 * false or 0. Addresses take one path: urlFromPath has KftpUtil escape the text, adds a query if
 * there is one, and parses the result. The one shared object holds no data and serves the
 * non-static methods.
 */
#include "client/KavloUtil.h"

#include <fmt/format.h>

#include "client/Dialogs.h"
#include "client/QueryParams.h"
#include "client/Whitelabel.h"
#include "platform/Crypto.h"
#include "platform/Device.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/TableView.h"
#include "platform/ui/Window.h"

namespace kavlo {

namespace {

void replaceAll(std::string& s, char from, const char* to) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == from)
            out += to;
        else
            out += c;
    }
    s = std::move(out);
}

// Fills the first "%@" of a localized format with the argument.
std::string fill(const std::string& format, const std::string& arg) {
    // A format without the placeholder comes back unchanged and the argument is dropped.
    auto at = format.find("%@");
    return at == std::string::npos ? format : format.substr(0, at) + arg + format.substr(at + 2);
}

// The backslash decides for the whole text: with one present, all of it goes through the escaping,
// otherwise none of it does.
std::string fixedPath(const std::string& text) {
    return text.find('\\') == std::string::npos ? text : platform::percentEscape(text, platform::EscapeSet::PathRepair);
}

}  // namespace

void KavloUtil::warningWithTitle(const std::string& title, const std::string& message) {
    // With no key window the controller is null, and Dialogs::alert gets to choose how to show the
    // message.
    auto window = ui::Window::keyWindow();
    warningWithTitle(title, message, window ? window->rootViewController() : nullptr);
}

void KavloUtil::warningWithTitle(const std::string& title, const std::string& message,
                                 const std::shared_ptr<ui::ViewController>& viewController) {
    // A warning is never lost: without a screen that can present it (none yet, or one
    // already presenting), it shows as a tinted alert view instead.
    Dialogs::alert(title, message, platform::localized("Ok"), viewController);
}

// The name is filled in after the lookup, so a translation can place "%@" wherever its word order
// needs it.
void KavloUtil::presentAccessToPhotosDeniedPrompt() {
    std::string name = Whitelabel::ShortName();
    Dialogs::alertView(
        fill(platform::localized("%@ needs access to Photos"), name),
        fill(platform::localized("You need to go to Settings > Privacy > Photos and enable acccess for %@"), name),
        platform::localized("Ok"));
}

std::string KavloUtil::fixUrlFail(const std::string& text) {
    return fixedPath(text);
}

// Every character of a path is escaped once, as the path needs: a backslash like any
// other, so a name reaches the service as it was typed.
std::optional<platform::Url> KavloUtil::urlFromPath(const std::string& path) {
    return platform::Url::parse(KftpUtil::urlExtraEncode(path));
}

std::optional<platform::Url> KavloUtil::urlFromPath(const std::string& path, const platform::Value::Dict& params) {
    // The "?" is added after the escaping; added before, it would turn into "%3F" and no longer
    // separate the query.
    return platform::Url::parse(KftpUtil::urlExtraEncode(path) + "?" + toQueryParams(params));
}

std::string KavloUtil::formatLongLong(std::int64_t n) {
    // Single-precision division, as the texts have always been computed.
    auto scaled = [n](float divisor) { return static_cast<double>(static_cast<float>(n) / divisor); };
    // Only -1 is treated specially; another negative number falls to the next line and prints as
    // it is, so -5 gives "-5 Bytes".
    if (n == -1) return "0 Bytes";
    if (n <= 999) return fmt::format("{} Bytes", n);
    // The unit is chosen from the exact integer, before rounding. So 999999 still counts as KB and
    // prints "1000.00 KB", while 1500000 prints "1.50 MB". A float holds about seven digits,
    // enough for the two decimals of small values but not for every byte of large ones.
    if (n <= 999999) return fmt::format("{:.2f} KB", scaled(1000.0f));
    if (n <= 999999999) return fmt::format("{:.2f} MB", scaled(1000000.0f));
    return fmt::format("{:.2f} GB", scaled(1000000000.0f));
}

std::uint64_t KavloUtil::freeDiskspace() {
    platform::Error error;
    auto space = platform::files::volumeSpace(platform::Sandbox::documents(), &error);
    // A failed query and a full volume both answer 0; only the log line tells them apart.
    if (!space) {
        KSYSLOG("Error Obtaining System Memory Info: Domain = {}, Code = {}", error.domain, error.code);
        return 0;
    }
    // Shifting right by 20 divides by 1048576, which gives whole MiB for the log; the returned
    // value stays in bytes.
    KLOG("Memory Capacity of {} MiB with {} MiB Free memory available.", space->total >> 20, space->free >> 20);
    return space->free;
}

platform::OptError KavloUtil::enumerateFilesystemCache(
    const std::function<void(const std::string& path, std::uint64_t size)>& block) {
    std::string folder = platform::Sandbox::caches() + "/" + kUploadCacheFolder;
    long files = 0;
    std::uint64_t bytes = 0;
    auto error = platform::files::walk(folder, [&](const platform::files::Entry& e) {
        // Folders and other special entries are neither counted nor reported.
        if (e.type != platform::files::EntryType::Regular && e.type != platform::files::EntryType::SymbolicLink) return;
        ++files;
        bytes += e.size;
        // The block may be empty: the walk then just counts and logs.
        if (block) block(e.path, e.size);
    });
    KSYSLOG("Enumerated files @ {}", folder);
    // The totals are logged even when the walk ended with an error, and then cover the entries
    // seen up to that point.
    KSYSLOG("Got {} files {} bytes", files, bytes);
    return error;
}

bool KavloUtil::deleteFile(const std::string& path) {
    // removeItem answers an error or nothing, so entering this branch means that the removal
    // failed.
    if (auto error = platform::files::removeItem(path)) {
        KSYSLOG("Error deleting file {} --> {}", path, error->description);
        return false;
    }
    return true;
}

bool KavloUtil::setExcludedFromDeviceBackup(const platform::Url& fileUrl, platform::Error*) {
    // An address that is not a file address has no local path to mark and is refused before the
    // file system is touched.
    if (!fileUrl.isFileUrl()) return false;
    return !platform::files::setExtendedAttribute(fileUrl.fileSystemPath(), kBackupExclusionAttribute, {1});
}

bool KavloUtil::isIpad() {
    return platform::Device::idiom() == platform::Idiom::Pad;
}

bool KavloUtil::hasRetina() {
    return platform::Device::screenScale() == 2.0;
}

bool KavloUtil::isEmailValid(const std::string& text) {
    // Lengths count characters, not UTF-8 bytes.
    auto characters = [](std::string_view s) {
        std::size_t n = 0;
        // UTF-8 continuation bytes have the form 10xxxxxx and are left out, so "é" with its two
        // bytes counts once.
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    };
    if (characters(text) < 5) return false;
    if (text.find('@') == std::string::npos || text.find('+') != std::string::npos) return false;
    for (auto dot = text.find('.'); dot != std::string::npos; dot = text.find('.', dot + 1))
        if (characters(std::string_view(text).substr(dot + 1)) >= 2) return true;
    return false;
}

std::string KftpUtil::fixUrlFail(const std::string& text) {
    return fixedPath(text);
}

// The two replacements follow the general escaping, so their "%" signs are not escaped in turn:
// "a+b?c" becomes "a%2Bb%3Fc". A "?" already in the text thus becomes part of the path, and
// callers that want a query must append it to the result.
std::string KftpUtil::urlExtraEncode(const std::string& text) {
    std::string s = platform::percentEscape(text, platform::EscapeSet::WholeAddress);
    replaceAll(s, '+', "%2B");
    replaceAll(s, '?', "%3F");
    return s;
}

bool KavloUtil::isRowVisibleInTableview(ui::TableView& table, int row) {
    for (auto& p : table.indexPathsForVisibleRows())
        if (p.row == row) return true;
    return false;
}

ui::Rect KavloUtil::frameForTableViewCellFromFile(const std::shared_ptr<File>&, ui::TableView&, ui::Rect viewFrame,
                                                  bool) {
    return viewFrame;
}

platform::Image KavloUtil::NavBarImage(const platform::Image& image, ui::Rect rect) const {
    KSYSLOG("Drawing in {}", rect.describe());
    KSYSLOG("Drawing image in {}", rect.describe());
    // Headless: the drawn image is the same named image.
    platform::Image out = image;
    KSYSLOG("Got image {}", out.name);
    return out;
}

// ---- operations kept for callers to come ----

KavloUtil& KavloUtil::instance() {
    static KavloUtil* shared = new KavloUtil();  // made once (thread-safe), kept for the process
    return *shared;
}

std::optional<std::string> KavloUtil::getApiKey() {
    KSYSLOG("NO VERSION SET");
    return std::nullopt;
}

std::optional<std::string> KavloUtil::langCode() {
    auto languages = platform::UserDefaults::standard().objectForKey("AppleLanguages");
    const auto* list = languages ? languages->asList() : nullptr;
    // A missing setting, one that is not a list, an empty list and a null first entry all end
    // here, so front is read only when it exists.
    if (!list || list->empty() || !list->front()) return std::nullopt;
    return list->front()->textValue();
}

// The whole code is compared, so a longer form such as "de-DE" gets the default, as does a device
// without a language setting.
std::string KavloUtil::countryCode() {
    const std::string lang = langCode().value_or("");
    if (lang == "sv") return "se";
    if (lang == "da") return "dk";
    if (lang == "fi") return "fi";
    if (lang == "de") return "de";
    return "no";
}

platform::Bytes KavloUtil::createFormData(const platform::Value::Dict& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        // Each pair writes at least its "=", so the text is empty only before the first pair and
        // no "&" leads or trails. A null value leaves "key=".
        if (!out.empty()) out += '&';
        out += key + "=" + (value ? value->textValue() : std::string());
    }
    return platform::Bytes(out.begin(), out.end());
}

std::string KavloUtil::md5(const std::string& text) const {
    return platform::crypto::md5Hex(std::string_view(text.c_str()));  // up to the first zero byte
}

std::string KavloUtil::stripForExtraNewlinesAndWhiteSpaces(const std::string& text) const {
    std::string out;
    out.reserve(text.size());
    // Line feeds go first, so blanks that stood next to one at either end are trimmed too: " \n a
    // \n" gives "a". Inside the text nothing takes their place, so "a\nb" gives "ab".
    for (char c : text)
        if (c != '\n') out += c;
    const auto first = out.find_first_not_of(" \t");
    // Past this check a character other than blank or tab exists, so the search from the end must
    // find one as well.
    if (first == std::string::npos) return "";
    return out.substr(first, out.find_last_not_of(" \t") - first + 1);
}

}  // namespace kavlo
