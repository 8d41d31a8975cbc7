#pragma once
// Shared helpers without state: one-button alerts, request addresses built from
// remote paths, byte-count texts, file removal, the upload-cache walk, backup
// exclusion, free space, idiom and screen scale. Everything but the alerts may run on
// any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/Image.h"
#include "platform/Url.h"
#include "platform/Value.h"
#include "platform/ui/Geometry.h"

namespace ui {
class ViewController;
class TableView;
}  // namespace ui

namespace kavlo {

class File;

class KavloUtil {
public:
    // A one-button alert ("Ok") over the key window's root screen: from system 8.0 an
    // alert controller tinted with the edition's dialog colour, before it a block alert
    // view. Main thread.
    static void warningWithTitle(const std::string& title, const std::string& message);
    // The same over the given screen.
    static void warningWithTitle(const std::string& title, const std::string& message,
                                 const std::shared_ptr<ui::ViewController>& viewController);
    // The alert telling that the app may not read the photo library. Main thread.
    static void presentAccessToPhotosDeniedPrompt();

    // The request address of a remote path or full address text: the whole-address
    // escaping, then every "+" as "%2B" and every "?" as "%3F", so every character that
    // a path cannot hold as it is (a backslash too) is escaped once.
    // None when no address can be made of it.
    static std::optional<platform::Url> urlFromPath(const std::string& path);
    // The same address followed by "?" and the query string of the parameters (a bare
    // "?" for none).
    static std::optional<platform::Url> urlFromPath(const std::string& path, const platform::Value::Dict& params);
    // A text holding a backslash escaped with everything but letters, digits, "-_.~",
    // "/" and ":"; any other text unchanged. Only the camera-upload album move uses it
    // (its destination parameter); addresses are made by urlFromPath.
    static std::string fixUrlFail(const std::string& text);

    // "0 Bytes" for -1, "%lld Bytes" to 999, then "%.2f KB", "MB", "GB" in steps of 1000.
    static std::string formatLongLong(std::int64_t bytes);

    // Free bytes of the Documents volume (0 when they cannot be read); logs the total.
    static std::uint64_t freeDiskspace();
    // Calls the block with the full path and size of every regular file and link below
    // Caches/"uploadcache"; answers the error that stopped the walk, if any.
    static platform::OptError enumerateFilesystemCache(
        const std::function<void(const std::string& path, std::uint64_t size)>& block);
    // Removes the item at the path; a failure is logged and answered NO.
    static bool deleteFile(const std::string& path);
    // Marks a local file so the device backup leaves it out. The error is not filled.
    static bool setExcludedFromDeviceBackup(const platform::Url& fileUrl, platform::Error* error = nullptr);

    static bool isIpad();     // the device reports the tablet idiom
    static bool hasRetina();  // the main screen's scale is exactly 2.0
    // At least 5 characters, an "@", no "+", and a "." followed by two or more characters.
    static bool isEmailValid(const std::string& text);
    static bool supportsNewIcons() { return false; }

    // YES when a visible row of the table has the row number (the section is not
    // compared). Main thread.
    static bool isRowVisibleInTableview(ui::TableView& table, int row);
    // The anchor rectangle of a file's row for a popover: the given frame, unchanged.
    static ui::Rect frameForTableViewCellFromFile(const std::shared_ptr<File>& file, ui::TableView& table,
                                                  ui::Rect viewFrame, bool isPortrait);
    // Draws the image into a new bitmap of the rectangle's size and answers the result.
    platform::Image NavBarImage(const platform::Image& image, ui::Rect rect) const;
    // ---- operations kept for callers to come ----
    static bool supportsFacebookLink() { return true; }
    static bool supportsSignup() { return true; }
    static bool supportsLocale(const std::string& locale) { return locale == "en"; }
    // The shared object, made on first use from any thread.
    static KavloUtil& instance();
    // Logs "NO VERSION SET" and answers none.
    static std::optional<std::string> getApiKey();
    // The first entry of the user-defaults list "AppleLanguages" (none without one).
    static std::optional<std::string> langCode();
    // "sv" "se", "da" "dk", "fi" "fi", "de" "de"; anything else "no".
    static std::string countryCode();
    // The pairs as "k=v" joined by "&", in the dictionary's order, unescaped, as bytes
    // (texts as they are, numbers printed).
    static platform::Bytes createFormData(const platform::Value::Dict& pairs);
    // Lowercase hexadecimal MD5 of the text's bytes up to its first zero byte.
    std::string md5(const std::string& text) const;
    // Without line feeds, and without blanks and tabs at either end.
    std::string stripForExtraNewlinesAndWhiteSpaces(const std::string& text) const;

    static constexpr const char* kUploadCacheFolder = "uploadcache";
    static constexpr const char* kBackupExclusionAttribute = "com.apple.MobileBackup";
};

class KftpUtil {
public:
    // As KavloUtil::fixUrlFail.
    static std::string fixUrlFail(const std::string& text);
    // The whole-address escaping followed by "+" as "%2B" and "?" as "%3F".
    static std::string urlExtraEncode(const std::string& text);
};

}  // namespace kavlo
