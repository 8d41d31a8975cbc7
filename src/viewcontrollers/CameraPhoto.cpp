/*
 * Decodes picture bytes to packed RGB pixels, compresses those into a new JPEG, and separately
 * puts bytes on disk as a newly created file. Both entry points report failure in the returned
 * struct's error: encoding uses codes 1 and 2, writing uses the errno value. They share no state,
 * so a caller checks the first error before passing the data on.
 */
#include "viewcontrollers/CameraPhoto.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "files/KFS.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/PhotoLibrary.h"

namespace kavlo {

namespace {

constexpr const char* kDomain = "KavloCameraPhoto";

platform::Error failure(long code, std::string description) {
    return platform::Error{kDomain, code, std::move(description), {}};
}

struct Pixels {
    std::vector<unsigned char> rgb;
    int width = 0;
    int height = 0;
};

// Takes long long so that libpng's unsigned 32-bit sides are not turned negative before the check.
// At the limit a picture needs 20000 * 20000 * 3 = 1.2 billion bytes.
bool sideOk(long long w, long long h) {
    return w > 0 && h > 0 && w <= kMaxPictureSide && h <= kMaxPictureSide;
}

bool decodeJpeg(const platform::Bytes& data, Pixels& out) {
    std::unique_ptr<void, int (*)(tjhandle)> h(tjInitDecompress(), tjDestroy);
    if (!h) return false;
    int w = 0, ht = 0, sub = 0, space = 0;
    if (tjDecompressHeader3(h.get(), data.data(), static_cast<unsigned long>(data.size()), &w, &ht, &sub, &space) != 0)
        return false;
    // Must come before the resize, since the header's sides decide how much is allocated.
    if (!sideOk(w, ht)) return false;
    out.width = w;
    out.height = ht;
    out.rgb.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(ht) * 3);
    return tjDecompress2(h.get(), data.data(), static_cast<unsigned long>(data.size()), out.rgb.data(), w, 0, ht,
                         TJPF_RGB, 0) == 0;
}

bool decodePng(const platform::Bytes& data, Pixels& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return false;
    if (!sideOk(image.width, image.height)) {
        // Needed only on this early return: libpng frees its own state when the begin call fails
        // and when the finish call ends.
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    // With no background given, transparent pixels are blended onto what the buffer already holds.
    return png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) != 0;
}

}  // namespace

PictureJpeg encodePictureAsJpeg(const platform::Bytes& picture) {
    Pixels pixels;
    // JPEG is tried first; the PNG attempt sets the sides and buffer size again, so a failed first
    // try may leave values in pixels.
    if (!decodeJpeg(picture, pixels) && !decodePng(picture, pixels))
        return {{}, failure(1, "The picture could not be read")};
    std::unique_ptr<void, int (*)(tjhandle)> h(tjInitCompress(), tjDestroy);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // TurboJPEG allocates the output because jpeg starts null, so both paths below release it with
    // tjFree. 4:4:4 keeps colour at full resolution.
    if (!h || tjCompress2(h.get(), pixels.rgb.data(), pixels.width, 0, pixels.height, TJPF_RGB, &jpeg, &size,
                          TJSAMP_444, 100, 0) != 0) {
        if (jpeg) tjFree(jpeg);
        return {{}, failure(2, "The picture could not be encoded")};
    }
    PictureJpeg out{platform::Bytes(jpeg, jpeg + size), std::nullopt};
    tjFree(jpeg);
    return out;
}

WrittenFile writeNewFile(const std::string& path, const platform::Bytes& data) {
    WrittenFile out;
    const std::string folder = KFS::stripFileNameFromPath(path);
    // A folder that cannot be made is only logged; the open below then fails and supplies the
    // error.
    if (!std::filesystem::is_directory(folder) && !KFS::createDirsForPath(path))
        KSYSLOG("Failed to create dir {}", folder);
    // O_EXCL makes an existing path fail with EEXIST and return before the unlink below, which
    // therefore removes only a file this call created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        KSYSLOG("Error creating file at path {}", path);
        out.error = failure(err, std::string("The photo could not be saved: ") + std::strerror(err));
        return out;
    }
    const bool written = platform::files::writeAll(fd, data.data(), data.size());
    // Saved at once, because fstat and close may overwrite errno.
    const int writeErr = errno;
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || !statted) {
        const int err = !written ? writeErr : errno;
        KSYSLOG("Error creating file at path {}", path);
        ::unlink(path.c_str());
        out.error = failure(err, std::string("The photo could not be saved: ") + std::strerror(err));
        return out;
    }
    out.size = static_cast<std::int64_t>(st.st_size);
    return out;
}

}  // namespace kavlo
