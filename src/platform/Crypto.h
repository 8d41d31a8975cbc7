#pragma once
// MD5, AES-256-CBC with PKCS#7 and Base64 on OpenSSL's libcrypto.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

namespace platform::crypto {

using Digest = std::array<std::uint8_t, 16>;

class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void update(const void* data, std::size_t n);
    Digest finish();
    std::string finishHex();  // 32 lowercase hex characters

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Digest md5(const void* data, std::size_t n);
std::string md5Hex(std::string_view data);
std::string md5Hex(const Bytes& data);
std::string toHex(const std::uint8_t* data, std::size_t n);

// AES-256-CBC with PKCS#7 padding. key and iv are used as given (32 and 16 bytes).
// Answers no data on failure with the library's status in *status.
std::optional<Bytes> aes256CbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain, int* status = nullptr);
std::optional<Bytes> aes256CbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& cipher, int* status = nullptr);

// Standard Base64 (RFC 4648, "=" padding, no line breaks).
std::string base64Encode(const void* data, std::size_t n);
inline std::string base64Encode(std::string_view s) {
    return base64Encode(s.data(), s.size());
}
std::optional<Bytes> base64Decode(std::string_view s);

}  // namespace platform::crypto
