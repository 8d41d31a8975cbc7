#pragma once
// Camera-roll fixtures made on the spot: tiny JPEGs (with or without an EXIF original
// date) and files of a given size and modification time.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace testsupport {

// A 16x16 grey JPEG; with `exifDate` ("2021:06:15 10:20:30") it carries an EXIF block
// with that DateTimeOriginal. Answers the bytes ("" on failure).
std::string makeJpeg(const std::optional<std::string>& exifDate);
// Writes the bytes to the path (creating folders) and sets its modification time.
bool writePhoto(const std::string& path, const std::string& bytes, platform::Date modified);

}  // namespace testsupport
