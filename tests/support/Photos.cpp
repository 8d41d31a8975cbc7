/*
 * Builds small JPEG fixtures in memory and puts them on disk with a chosen modification time. The
 * picture is compressed without a date; when one is given, an EXIF segment built separately is
 * spliced in right after the two-byte start-of-image marker.
 */
#include "support/Photos.h"

#include <libexif/exif-data.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "support/TestEnv.h"

namespace testsupport {

namespace {
std::string exifSegment(const std::string& date) {
    ExifData* ed = exif_data_new();
    exif_data_set_byte_order(ed, EXIF_BYTE_ORDER_INTEL);
    ExifEntry* e = exif_entry_new();
    // The entry joins its IFD first, because its initialization takes the byte order from the
    // parent data.
    exif_content_add_entry(ed->ifd[EXIF_IFD_EXIF], e);
    exif_entry_initialize(e, EXIF_TAG_DATE_TIME_ORIGINAL);
    // A date too long for the entry's buffer, counting the terminating zero, is not copied.
    if (e->data && e->size >= date.size() + 1) std::memcpy(e->data, date.c_str(), date.size() + 1);
    exif_entry_unref(e);
    unsigned char* buf = nullptr;
    unsigned int len = 0;
    exif_data_save_data(ed, &buf, &len);
    std::string payload(reinterpret_cast<char*>(buf), len);
    free(buf);
    exif_data_unref(ed);
    // The length counts its own two bytes but not the marker, high byte first: a 300-byte payload
    // gives 302, written 01 2E.
    std::size_t segLen = payload.size() + 2;
    std::string seg = "\xFF\xE1";
    seg += static_cast<char>((segLen >> 8) & 0xFF);
    seg += static_cast<char>(segLen & 0xFF);
    return seg + payload;
}
}  // namespace

std::string makeJpeg(const std::optional<std::string>& exifDate) {
    std::vector<unsigned char> pixels(16 * 16 * 3, 128);
    tjhandle h = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(h, pixels.data(), 16, 0, 16, TJPF_RGB, &out, &size, TJSAMP_444, 90, 0);
    std::string jpeg;
    if (rc == 0) jpeg.assign(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(h);
    if (jpeg.size() < 2 || !exifDate) return jpeg;
    return jpeg.substr(0, 2) + exifSegment(*exifDate) + jpeg.substr(2);
}

bool writePhoto(const std::string& path, const std::string& bytes, platform::Date modified) {
    if (!writeFile(path, bytes)) return false;
    std::error_code ec;
    auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(modified);
    auto ftime = std::chrono::file_clock::from_sys(sys);
    // A failure here answers false but leaves the file written.
    std::filesystem::last_write_time(path, ftime, ec);
    return !ec;
}

}  // namespace testsupport
