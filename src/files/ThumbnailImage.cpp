#include "files/ThumbnailImage.h"

#include <turbojpeg.h>

#include <climits>
#include <memory>
#include <vector>

// PNG and GIF go through stb_image, compiled here and only here and kept to those two
// formats; JPEG goes through libjpeg-turbo, whose decoder holds up against damaged
// tables that stb_image's does not. stb_image also refuses any side above kMaxSide
// before it allocates pixels for it (checked again below for both decoders).
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 2048
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"  // the parts of the decoder not called here
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace kavlo {

static_assert(ThumbnailImage::kMaxSide == STBI_MAX_DIMENSIONS);

namespace {

bool thumbnailSized(int width, int height) {
    return width > 0 && height > 0 && width <= ThumbnailImage::kMaxSide && height <= ThumbnailImage::kMaxSide;
}

// Answers whether the bytes decode whole as a JPEG of a thumbnail's size, and its size.
bool decodeJpeg(const platform::Bytes& data, int& width, int& height) {
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), &tjDestroy);
    if (!tj) return false;
    int subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), data.data(), static_cast<unsigned long>(data.size()), &width, &height,
                            &subsampling, &colorspace) != 0)
        return false;
    if (!thumbnailSized(width, height)) return false;
    // A warning (a cut-off body, damaged data) counts as a failure, and a progressive
    // image with an absurd number of scans is refused rather than decoded at length.
    const int format = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK ? TJPF_CMYK : TJPF_RGB;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * tjPixelSize[format]);
    return tjDecompress2(tj.get(), data.data(), static_cast<unsigned long>(data.size()), pixels.data(), width, 0,
                         height, format, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) == 0;
}

bool decodeOther(const platform::Bytes& data, int& width, int& height) {
    const int length = static_cast<int>(data.size());
    int components = 0;
    // The header first: a declared size out of bounds is refused before any decoding.
    if (!stbi_info_from_memory(data.data(), length, &width, &height, &components)) return false;
    if (!thumbnailSized(width, height)) return false;
    stbi_uc* pixels = stbi_load_from_memory(data.data(), length, &width, &height, &components, 0);
    if (!pixels) return false;
    stbi_image_free(pixels);
    return thumbnailSized(width, height);
}

}  // namespace

std::shared_ptr<const ThumbnailImage> ThumbnailImage::fromData(const platform::Bytes& data) {
    if (data.size() < 2 || data.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    int width = 0, height = 0;
    const bool jpeg = data[0] == 0xff && data[1] == 0xd8;
    if (!(jpeg ? decodeJpeg(data, width, height) : decodeOther(data, width, height))) return nullptr;
    return std::make_shared<const ThumbnailImage>(data, width, height);
}

}  // namespace kavlo
