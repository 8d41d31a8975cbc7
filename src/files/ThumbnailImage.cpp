#include "files/ThumbnailImage.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace kavlo {

namespace {

using Size = std::pair<int, int>;

unsigned be16(const platform::Bytes& d, std::size_t at) {
    return (unsigned{d[at]} << 8) | d[at + 1];
}
unsigned le16(const platform::Bytes& d, std::size_t at) {
    return unsigned{d[at]} | (unsigned{d[at + 1]} << 8);
}
std::uint32_t be32(const platform::Bytes& d, std::size_t at) {
    return (std::uint32_t{be16(d, at)} << 16) | be16(d, at + 2);
}

// Walks the JPEG segments up to the first frame header.
std::optional<Size> jpegSize(const platform::Bytes& d) {
    if (d.size() < 4 || d[0] != 0xff || d[1] != 0xd8) return std::nullopt;
    std::size_t at = 2;
    while (at + 4 <= d.size()) {
        if (d[at] != 0xff) return std::nullopt;
        std::uint8_t marker = d[at + 1];
        if (marker == 0xff) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
            at += 2;
            continue;
        }
        if (marker == 0xd9 || marker == 0xda) return std::nullopt;  // no frame header before the data
        std::size_t length = be16(d, at + 2);
        if (length < 2 || at + 2 + length > d.size()) return std::nullopt;
        bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            if (length < 7) return std::nullopt;
            return Size{static_cast<int>(be16(d, at + 7)), static_cast<int>(be16(d, at + 5))};
        }
        at += 2 + length;
    }
    return std::nullopt;
}

std::optional<Size> pngSize(const platform::Bytes& d) {
    static const std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (d.size() < 24 || std::memcmp(d.data(), kSignature, 8) != 0 || std::memcmp(d.data() + 12, "IHDR", 4) != 0)
        return std::nullopt;
    std::uint32_t w = be32(d, 16), h = be32(d, 20);
    if (w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
    return Size{static_cast<int>(w), static_cast<int>(h)};
}

std::optional<Size> gifSize(const platform::Bytes& d) {
    if (d.size() < 10 || (std::memcmp(d.data(), "GIF87a", 6) != 0 && std::memcmp(d.data(), "GIF89a", 6) != 0))
        return std::nullopt;
    return Size{static_cast<int>(le16(d, 6)), static_cast<int>(le16(d, 8))};
}

}  // namespace

std::shared_ptr<const ThumbnailImage> ThumbnailImage::fromData(const platform::Bytes& data) {
    std::optional<Size> size = jpegSize(data);
    if (!size) size = pngSize(data);
    if (!size) size = gifSize(data);
    if (!size || size->first <= 0 || size->second <= 0) return nullptr;
    return std::make_shared<const ThumbnailImage>(data, size->first, size->second);
}

}  // namespace kavlo
