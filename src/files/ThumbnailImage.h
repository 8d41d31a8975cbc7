#pragma once
// An image made from a thumbnail reply: the bytes as the service sent them and their
// pixel size. Only bytes that decode as a whole JPEG, PNG or GIF of a thumbnail's size
// make one, so an error page or a cut-off body never passes for a thumbnail.
#include <memory>

#include "platform/Value.h"

namespace kavlo {

class ThumbnailImage {
public:
    // Thumbnails are at most a few hundred pixels a side; this bounds what one reply can
    // make us allocate (2048 x 2048 x 4 bytes).
    static constexpr int kMaxSide = 2048;
    // A progressive JPEG is decoded once per scan, so its cost grows with the scan count:
    // common encoders write about 10, and an image with more than this is refused.
    static constexpr int kMaxScans = 32;

    static std::shared_ptr<const ThumbnailImage> fromData(const platform::Bytes& data);

    const platform::Bytes& data() const { return data_; }
    int width() const { return width_; }
    int height() const { return height_; }

    ThumbnailImage(platform::Bytes data, int width, int height)
        : data_(std::move(data)), width_(width), height_(height) {}

private:
    platform::Bytes data_;
    int width_;
    int height_;
};

}  // namespace kavlo
