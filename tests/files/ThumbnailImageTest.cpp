// Which reply bodies make a thumbnail: whole JPEG, PNG and GIF images of a thumbnail's
// size, and nothing else (cut-off images, bare headers, pages, oversized declarations).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "files/ThumbnailImage.h"
#include "support/Photos.h"
#include "support/ProgressiveJpeg.h"

using kavlo::ThumbnailImage;
using platform::Bytes;

namespace {

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
Bytes prefix(const Bytes& b, std::size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

// 3x2 greyscale PNG.
const Bytes kPng = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
                    0x52, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x08, 0x00, 0x00, 0x00, 0x00, 0xb8,
                    0x1f, 0x39, 0xc6, 0x00, 0x00, 0x00, 0x0e, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x10,
                    0x50, 0x30, 0x60, 0x00, 0x62, 0x00, 0x02, 0xc8, 0x00, 0xc1, 0xf2, 0xd7, 0x5b, 0x92, 0x00,
                    0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
// A whole, valid 3000x1 greyscale PNG: it decodes, but no thumbnail is that wide.
const Bytes kWidePng = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                        0x44, 0x52, 0x00, 0x00, 0x0b, 0xb8, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00,
                        0x00, 0x6b, 0xbc, 0xbc, 0xe2, 0x00, 0x00, 0x00, 0x1a, 0x49, 0x44, 0x41, 0x54, 0x78,
                        0x9c, 0xed, 0xc1, 0x21, 0x01, 0x00, 0x00, 0x00, 0x02, 0x20, 0xa7, 0x3b, 0xdd, 0x1b,
                        0x06, 0x20, 0x05, 0x00, 0x00, 0xee, 0x0d, 0x0c, 0xff, 0xdc, 0x4c, 0x16, 0x92, 0x04,
                        0x42, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
// 1x1 GIF89a with a two-colour table.
const Bytes kGif = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
                    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
// A JPEG frame header declaring 32x32 and no image data: enough for a header reader.
const Bytes kJpegHeaderOnly = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x20, 0x00, 0x20, 0x03,
                               0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xD9};

// The GIF's screen and image sizes set to 65535 a side.
Bytes hugeGif() {
    Bytes g = kGif;
    for (std::size_t at : {6u, 8u, 32u, 34u}) g[at] = g[at + 1] = 0xff;
    return g;
}

// The JPEG's frame header set to 65535 a side.
Bytes hugeJpeg(Bytes j) {
    for (std::size_t i = 2; i + 9 < j.size(); ++i)
        if (j[i] == 0xff && j[i + 1] == 0xc0) {
            for (std::size_t at : {i + 5, i + 6, i + 7, i + 8}) j[at] = 0xff;
            break;
        }
    return j;
}

TEST(ThumbnailImageTest, OnlyWholeImagesOfAThumbnailsSizeAreAccepted) {
    const Bytes jpeg = bytes(testsupport::makeJpeg(std::nullopt));
    const Bytes exifJpeg = bytes(testsupport::makeJpeg(std::string("2021:06:15 10:20:30")));
    ASSERT_FALSE(jpeg.empty());
    struct Case {
        const char* name;
        Bytes body;
        int width = 0, height = 0;  // 0: refused
    } cases[] = {
        {"JPEG", jpeg, 16, 16},
        {"JPEG with EXIF", exifJpeg, 16, 16},
        {"PNG", kPng, 3, 2},
        {"GIF", kGif, 1, 1},

        {"nothing", {}},
        {"HTML page", bytes("<html><body>Please log in</body></html>")},
        {"XML error", bytes("<?xml version=\"1.0\"?><error><code>404</code></error>")},
        {"garbage", bytes(std::string(300, '\x5a'))},
        {"JPEG header without image data", kJpegHeaderOnly},
        {"JPEG cut in half", prefix(jpeg, jpeg.size() / 2)},
        {"JPEG without its last bytes", prefix(jpeg, jpeg.size() - 4)},
        {"PNG cut inside its image data", prefix(kPng, 50)},
        {"PNG signature only", prefix(kPng, 8)},
        {"GIF without image data", prefix(kGif, 19)},
        {"JPEG declaring 65535x65535", hugeJpeg(jpeg)},
        {"PNG declaring 3000 pixels a side", kWidePng},
        {"GIF declaring 65535x65535", hugeGif()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = ThumbnailImage::fromData(c.body);
        if (c.width == 0) {
            EXPECT_FALSE(image);
            continue;
        }
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width(), c.width);
        EXPECT_EQ(image->height(), c.height);
        EXPECT_EQ(image->data(), c.body);
    }
}

// Each scan of a progressive JPEG is a pass over the whole image: an image with more
// scans than any encoder writes is refused before they are all decoded.
TEST(ThumbnailImageTest, ProgressiveJpegsWithTooManyScansAreRefused) {
    const int limit = ThumbnailImage::kMaxScans;
    struct Case {
        int scans;
        bool accepted;
    } cases[] = {{1, true}, {10, true}, {limit, true}, {limit + 1, false}, {499, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.scans) + " scans");
        const Bytes jpeg = bytes(testsupport::makeProgressiveJpeg(48, 40, c.scans));
        ASSERT_FALSE(jpeg.empty());
        auto image = ThumbnailImage::fromData(jpeg);
        EXPECT_EQ(static_cast<bool>(image), c.accepted);
        if (image) {
            EXPECT_EQ(image->width(), 48);
            EXPECT_EQ(image->height(), 40);
        }
        // Cut short, even an image of few scans is no thumbnail.
        EXPECT_FALSE(ThumbnailImage::fromData(prefix(jpeg, jpeg.size() - 10)));
    }
}

}  // namespace
