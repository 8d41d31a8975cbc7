#pragma once
// A photo taken with the app's camera has one copy until its upload ends: the one in the
// upload cache, named with a prefix of its own. Whenever no upload is left to take such a
// copy (another account signs in, a forced logout, the main store that named it was set
// aside as damaged, no entry names it), the copy goes into the device's camera roll, never
// away. Main thread or any one thread at a time: it touches only the two folders.
#include <string>

namespace kavlo {

// How the local copy of a photo taken with the app's camera is named in the upload cache
// (the prefix, then a random part and ".jpg").
inline constexpr const char* kCameraCopyPrefix = "camera-";
bool isCameraPhotoCopy(const std::string& path);

// Moves the copy into the camera roll under the name (or "name-1.ext", ... when taken);
// copies it, then removes it, when it cannot be moved (another file system). True when the
// photo is in the camera roll; otherwise the copy stays where it was, and `why` (when
// given) says what went wrong. The caller tells the photo library of the change
// (platform::PhotoLibrary::notifyChanged) once it has kept what it keeps.
bool keepInCameraRoll(const std::string& copy, const std::string& name, std::string* why = nullptr);

}  // namespace kavlo
