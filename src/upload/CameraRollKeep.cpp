#include "upload/CameraRollKeep.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/PhotoLibrary.h"

namespace kavlo {

namespace fs = std::filesystem;

namespace {

// A name in the folder that no file has yet: the name itself, else "name-1.ext", ...
fs::path freeNameIn(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    fs::path candidate = folder / name;
    const auto stem = fs::path(name).stem().string(), ext = fs::path(name).extension().string();
    for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n)
        candidate = folder / fmt::format("{}-{}{}", stem, n, ext);
    return candidate;
}

}  // namespace

bool isCameraPhotoCopy(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.rfind(kCameraCopyPrefix, 0) == 0;
}

bool keepInCameraRoll(const std::string& copy, const std::string& name, std::string* why) {
    std::error_code ec;
    if (!fs::is_regular_file(copy, ec)) {
        if (why) *why = ec ? ec.message() : "the photo is not there";
        return false;
    }
    const fs::path roll = platform::PhotoLibrary::root();
    fs::create_directories(roll, ec);
    const auto target = freeNameIn(roll, name.empty() ? fs::path(copy).filename().string() : name);
    // On another file system it is copied, and the cache's copy goes once the roll has it.
    if (auto error = platform::files::moveFile(copy, target.string())) {
        KSYSLOG("The unsent photo {} could not be kept: {}", copy, error->description);
        if (why) *why = error->description;
        return false;
    }
    KLOG("Kept the unsent photo {} as {}", copy, target.string());
    return true;
}

}  // namespace kavlo
