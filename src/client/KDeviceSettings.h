#pragma once
// Settings that belong to this device: automatic login, the camera-upload switch and
// its cellular option, the camera-upload device folder, once-flags, repaired album
// names, suppressed error alerts and the last background time; and the value of the
// "X-Kfs-DeviceName" header. The camera-upload operations run under the settings
// store's recursive monitor so that they are read and changed as a unit.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace kavlo {

class KDeviceSettings {
public:
    static bool AutoLogin();
    static void SetAutoLogin(bool on);

    static bool AutoUpload();
    // Stores, always saves, then tells the upload status model.
    static void SetAutoUpload(bool on);
    static bool WifiAndCellular();
    // Stores, tells the upload status model, then saves.
    static void SetWifiAndCellular(bool on);

    static std::optional<std::string> AutoUploadDeviceName();
    static void setAutoUploadDeviceName(const std::string& name);
    static bool AutoUploadCompletedOnce();
    static void SetAutoUploadCompletedOnce(bool on);
    static bool AutoUploadViewShownOnce();
    static void SetAutoUploadViewShownOnce(bool on);

    static bool hasFixedEmojiiForAlbum(const std::string& album);
    static void addFixForEmojiiForAlbum(const std::string& album);
    static bool dontShowErrorAgain(long code);
    static void addDontShowErrorAgain(long code);

    // Whole minutes since the last background time, rounded away from zero; -1 when never set.
    static double TimeSinceLastBackgroundTime();
    static void SetLastBackgroundTimeNow();

    static std::string deviceInfo();                // "iPhone - 3.1 (42)" or "iPad - ..."
    static std::string versionString();             // the printable version
    static std::int64_t CurrentDeviceBytesUsage();  // the download cache's total

    static std::int64_t MaxDeviceBytesUsage();  // -1 when never set
    static void SetMaxDeviceBytesUsage(std::int64_t bytes);
    static platform::ValuePtr LastChooseFolderLocation();
    static void SetLastChoseFolderLocation(platform::ValuePtr location);

    // Installed by the upload status model: told of every change of the camera-upload
    // switch and of the cellular option.
    struct UploadStatsHooks {
        std::function<void(bool)> setAutoUploadEnabled;
        std::function<void(bool)> setWifiAndCellularEnabled;
    };
    static void installUploadStatsHooks(UploadStatsHooks hooks);
    // Installed by the download cache: its total size in bytes.
    static void installCacheUsageProvider(std::function<std::int64_t()> provider);
};

}  // namespace kavlo
