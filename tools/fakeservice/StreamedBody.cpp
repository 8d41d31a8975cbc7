/*
 * Takes in a request body piece by piece and chooses among three ways: a plain body is gathered in
 * memory, a raw upload goes whole to a new file, and a multipart form is split into fields and one
 * file. Both file routes share the same open and write steps, which keep size, MD5 and a success
 * flag up to date. The digest is read once the file is closed, and a failure removes the file.
 */
#include "fakeservice/StreamedBody.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace fakeservice::detail {

namespace {

std::string hex(const unsigned char* d, unsigned n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

// The process number and a counter shared by all threads keep simultaneous uploads into one
// directory apart; opening for "wb" would otherwise empty another upload's file.
std::string incomingPath(const std::string& dir) {
    static std::atomic<uint64_t> next{1};
    return dir + "/incoming-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

}  // namespace

bool readStreamedBody(const httplib::Request& req, const httplib::ContentReader& reader, const std::string& dir,
                      std::string& body, StreamedForm& form, const std::function<void(int64_t)>& progress) {
    const bool raw = !req.is_multipart_form_data() && req.get_param_value("umode") == "nomultipart";
    if (!req.is_multipart_form_data() && !raw)
        return reader([&](const char* data, size_t n) {
            body.append(data, n);
            return true;
        });

    // An error here is not examined, because opening the file then fails and reports it.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    FILE* out = nullptr;
    std::string current;
    bool ok = true;
    auto openFile = [&] {
        form.hasFile = true;
        // Set before the open, so the cleanup below knows the path.
        form.filePath = incomingPath(dir);
        out = std::fopen(form.filePath.c_str(), "wb");
        if (!out || !md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) ok = false;
        return ok;
    };
    auto writeFile = [&](const char* data, size_t n) {
        form.fileSize += static_cast<int64_t>(n);
        if (std::fwrite(data, 1, n, out) != n || EVP_DigestUpdate(md.get(), data, n) != 1) ok = false;
        if (ok && progress) progress(form.fileSize);
        return ok;
    };
    bool read = false;
    if (raw) {
        form.raw = true;
        read = openFile() && reader(writeFile);
    } else {
        read = reader(
            [&](const httplib::MultipartFormData& part) {
                current = part.name;
                if (current != "file") {
                    // Registers a field even if no data follows; a repeated name starts over, so
                    // the last one counts.
                    form.fields[current].clear();
                    return true;
                }
                if (form.hasFile) return false;  // one file part only
                form.fileName = part.filename;
                form.fileContentType = part.content_type;
                return openFile();
            },
            [&](const char* data, size_t n) {
                if (current != "file") {
                    if (form.fields[current].size() + n > 64 * 1024) return false;  // form fields are short
                    form.fields[current].append(data, n);
                    return true;
                }
                return writeFile(data, n);
            });
    }
    // Closing flushes buffered bytes, so a full disk may show only here.
    if (out && std::fclose(out) != 0) ok = false;
    if (form.hasFile && ok) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        if (EVP_DigestFinal_ex(md.get(), digest, &len) == 1)
            form.fileMd5 = hex(digest, len);
        else
            ok = false;
    }
    if ((!read || !ok) && !form.filePath.empty()) {
        std::filesystem::remove(form.filePath, ec);
        // An empty path tells the caller there is no file to own.
        form.filePath.clear();
    }
    return read && ok;
}

}  // namespace fakeservice::detail
