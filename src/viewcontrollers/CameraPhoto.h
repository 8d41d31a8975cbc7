#pragma once
// A camera picture (the bytes of a JPEG or PNG image, as the picker gives them) encoded
// as a JPEG of the highest quality, and written into the upload cache under a name no
// other file has. Safe on any thread: it touches only the bytes and the local file.
#include <cstdint>
#include <string>

#include "platform/Error.h"
#include "platform/Value.h"
#include "upload/CameraRollKeep.h"

namespace kavlo {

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
