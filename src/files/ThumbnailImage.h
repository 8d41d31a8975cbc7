#pragma once
// An image made from a thumbnail reply: the bytes as the service sent them and the
// pixel size read from the image header. Only bytes that are an image (JPEG, PNG or
// GIF with a readable size) make one, so an error page never passes for a thumbnail.
#include <memory>

#include "platform/Value.h"

namespace kavlo {

class ThumbnailImage {
public:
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
