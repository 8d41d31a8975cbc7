#include "files/ThumbnailImage.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

// Each format goes through a well-kept decoder that holds up against damaged input:
// JPEG through libjpeg-turbo, PNG through libpng, GIF through stb_image (compiled here
// and only here, and kept to GIF: its JPEG decoder overruns its Huffman tables on a
// damaged table segment, and its PNG decoder allocates whatever a chunk length claims).
// Every decoder is asked for the header first, and a size above kMaxSide is refused
// before any pixels are allocated.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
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

bool decodePng(const platform::Bytes& data, int& width, int& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return false;
    if (image.width > static_cast<png_uint_32>(ThumbnailImage::kMaxSide) ||
        image.height > static_cast<png_uint_32>(ThumbnailImage::kMaxSide) || image.width == 0 || image.height == 0) {
        png_image_free(&image);
        return false;
    }
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    image.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    // Frees the reader whether it succeeds or not.
    return png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
}

bool decodeGif(const platform::Bytes& data, int& width, int& height) {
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
    static const std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G'};
    bool decoded = false;
    if (data[0] == 0xff && data[1] == 0xd8)
        decoded = decodeJpeg(data, width, height);
    else if (data.size() >= 4 && std::equal(kPngSignature, kPngSignature + 4, data.begin()))
        decoded = decodePng(data, width, height);
    else
        decoded = decodeGif(data, width, height);
    if (!decoded) return nullptr;
    return std::make_shared<const ThumbnailImage>(data, width, height);
}

}  // namespace kavlo
