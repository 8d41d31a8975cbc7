/*
 * Wraps OpenSSL's EVP calls for MD5, AES and Base64 behind plain byte containers. The one-shot
 * digest helpers run a temporary Md5 and print its result through toHex(). Both AES directions
 * share one routine, which reports failure as an empty optional plus a status the caller may leave
 * out.
 */
#include "platform/Crypto.h"

#include <openssl/evp.h>

namespace platform::crypto {

struct Md5::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(impl_->ctx, EVP_md5(), nullptr);
}

Md5::~Md5() {
    EVP_MD_CTX_free(impl_->ctx);
}

void Md5::update(const void* data, std::size_t n) {
    if (n) EVP_DigestUpdate(impl_->ctx, data, n);
}

Digest Md5::finish() {
    Digest d{};
    unsigned len = 0;
    EVP_DigestFinal_ex(impl_->ctx, d.data(), &len);
    EVP_DigestInit_ex(impl_->ctx, EVP_md5(), nullptr);  // ready for another run
    return d;
}

std::string Md5::finishHex() {
    auto d = finish();
    return toHex(d.data(), d.size());
}

Digest md5(const void* data, std::size_t n) {
    Md5 m;
    m.update(data, n);
    return m.finish();
}

std::string md5Hex(std::string_view data) {
    auto d = md5(data.data(), data.size());
    return toHex(d.data(), d.size());
}

std::string md5Hex(const Bytes& data) {
    auto d = md5(data.data(), data.size());
    return toHex(d.data(), d.size());
}

std::string toHex(const std::uint8_t* data, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // The high half goes first and a leading zero is kept: 0x0f gives "0f", so the text has
        // exactly 2n characters.
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

namespace {

std::optional<Bytes> aes(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in, int* status) {
    if (status) *status = 0;
    if (key.size() != 32 || iv.size() != 16) {
        if (status) *status = -4300;  // parameter error
        return std::nullopt;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) {
        if (status) *status = -4302;
        return std::nullopt;
    }
    // Padding adds 1 to 16 bytes, so 16 bytes of plain text become 32. The buffer has room for
    // that in either direction and is cut to the real length at the end.
    Bytes out(in.size() + 32);
    int len1 = 0, len2 = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &len1, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + len1, &len2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        if (status) *status = encrypt ? -4300 : -4304;  // decode error (bad padding or key)
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(len1 + len2));
    return out;
}

}  // namespace

std::optional<Bytes> aes256CbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain, int* status) {
    return aes(true, key, iv, plain, status);
}

std::optional<Bytes> aes256CbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& cipher, int* status) {
    return aes(false, key, iv, cipher, status);
}

std::string base64Encode(const void* data, std::size_t n) {
    // Every started group of three bytes takes four characters: n = 4 gives 8. The NUL that
    // EVP_EncodeBlock adds lands on the string's own terminator.
    std::string out(4 * ((n + 2) / 3), '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), static_cast<const unsigned char*>(data),
                              static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

std::optional<Bytes> base64Decode(std::string_view s) {
    if (s.size() % 4 != 0) return std::nullopt;
    Bytes out(s.size() / 4 * 3);
    int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    if (len < 0) return std::nullopt;
    // EVP_DecodeBlock counts three bytes for each four characters, padding included. "QQ=="
    // therefore answers 3, and the two "=" take it down to the single real byte.
    std::size_t pad = 0;
    if (!s.empty() && s.back() == '=') ++pad;
    if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(len) - pad);
    return out;
}

}  // namespace platform::crypto
