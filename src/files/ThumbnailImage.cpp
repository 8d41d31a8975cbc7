#include "files/ThumbnailImage.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdio>  // jpeglib.h names FILE
#include <memory>
#include <vector>

// Each format goes through a well-kept decoder that holds up against damaged input:
// JPEG through libjpeg-turbo's libjpeg interface, PNG through libpng, GIF through
// stb_image (compiled here and only here, and kept to GIF: its JPEG decoder overruns its
// Huffman tables on a damaged table segment, and its PNG decoder allocates whatever a
// chunk length claims).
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

// JPEG: libjpeg with its errors and warnings turned into a jump back here (a warning,
// such as a cut-off body or damaged data, counts as a failure), and a progress monitor
// that stops a progressive image at its (kMaxScans + 1)th scan. TurboJPEG's own scan
// limit is fixed at 500 in this libjpeg-turbo, and 500 scans of a 2048 x 2048 image
// take over half a second.
//
// The jumps land in the two small functions below that call setjmp; they hold nothing
// with a destructor and read nothing they changed after setjmp, so a jump skips no
// clean-up. Everything that needs one lives in decodeJpeg.
struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void failJpeg(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegFailure*>(cinfo->err)->jump, 1);
}

void jpegMessage(j_common_ptr cinfo, int level) {
    if (level < 0) failJpeg(cinfo);  // a warning; higher levels are trace messages
}

void jpegOutput(j_common_ptr) {}

void countScans(j_common_ptr cinfo) {
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > ThumbnailImage::kMaxScans) failJpeg(cinfo);
}

// The header, and the output size for RGB (CMYK for CMYK and YCCK images).
bool readJpegHeader(jpeg_decompress_struct& cinfo, JpegFailure& failure) {
    if (setjmp(failure.jump)) return false;
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return false;
    cinfo.out_color_space =
        cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK ? JCS_CMYK : JCS_RGB;
    jpeg_calc_output_dimensions(&cinfo);
    return true;
}

// Every scan and every output row, one row at a time into `row`.
bool readJpegRows(jpeg_decompress_struct& cinfo, JpegFailure& failure, JSAMPLE* row) {
    if (setjmp(failure.jump)) return false;
    if (!jpeg_start_decompress(&cinfo)) return false;
    JSAMPROW rows[1] = {row};
    while (cinfo.output_scanline < cinfo.output_height)
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) return false;
    return jpeg_finish_decompress(&cinfo) == TRUE;
}

// Answers whether the bytes decode whole as a JPEG of a thumbnail's size, and its size.
bool decodeJpeg(const platform::Bytes& data, int& width, int& height) {
    jpeg_decompress_struct cinfo{};
    JpegFailure failure{};
    cinfo.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = failJpeg;
    failure.manager.emit_message = jpegMessage;
    failure.manager.output_message = jpegOutput;
    jpeg_create_decompress(&cinfo);
    std::unique_ptr<jpeg_decompress_struct, void (*)(jpeg_decompress_struct*)> owned(
        &cinfo, [](jpeg_decompress_struct* c) { jpeg_destroy_decompress(c); });
    jpeg_progress_mgr progress{};
    progress.progress_monitor = countScans;
    cinfo.progress = &progress;
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));

    if (!readJpegHeader(cinfo, failure)) return false;
    width = static_cast<int>(cinfo.image_width);
    height = static_cast<int>(cinfo.image_height);
    // The declared size is checked before any pixels are allocated.
    if (cinfo.image_width > static_cast<JDIMENSION>(ThumbnailImage::kMaxSide) ||
        cinfo.image_height > static_cast<JDIMENSION>(ThumbnailImage::kMaxSide) || !thumbnailSized(width, height))
        return false;
    std::vector<JSAMPLE> row(static_cast<std::size_t>(cinfo.output_width) *
                             static_cast<std::size_t>(cinfo.output_components));
    return readJpegRows(cinfo, failure, row.data());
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
