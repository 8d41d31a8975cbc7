#pragma once
// A camera picture (the bytes of a JPEG or PNG image, as the picker gives them) encoded
// as a JPEG of the highest quality, and written into the upload cache under a name no
// other file has. Safe on any thread: it touches only the bytes and the local file.
#include <cstdint>
#include <string>

#include "platform/Error.h"
#include "platform/Value.h"

namespace kavlo {

// How the local copy of a photo taken with the app's camera is named in the upload cache
// (the prefix, then a random part and ".jpg"): a copy with this name is the photo's only
// copy until its upload ends.
inline constexpr const char* kCameraCopyPrefix = "camera-";
bool isCameraPhotoCopy(const std::string& path);

// Moves a photo's copy into the device's camera roll under `name`, or a free name there
// ("name-1.jpg", ...): for a photo of an account that ended before its upload was
// stored, the copy is its only one. Whether it is there now.
bool keepInCameraRoll(const std::string& copy, const std::string& name);

// The largest side a picture may have: a bound on what malformed bytes can make us
// allocate, far above any camera's.
inline constexpr int kMaxPictureSide = 20000;

struct PictureJpeg {
    platform::Bytes data;  // empty on failure
    platform::OptError error;
};
PictureJpeg encodePictureAsJpeg(const platform::Bytes& picture);

struct WrittenFile {
    std::int64_t size = 0;     // as the file system gives it
    platform::OptError error;  // none when the whole file is written
};
// Writes the bytes to a new file at `path` (its folder is made when missing). An
// existing file is never replaced: the write fails instead. A failed write leaves no file.
WrittenFile writeNewFile(const std::string& path, const platform::Bytes& data);

}  // namespace kavlo
