#pragma once
// Request bodies of the upload host read as they arrive: a multipart form part by part,
// its "file" part written straight to a file while its MD5 is computed (so an upload of
// any size costs the fake no memory), other bodies whole.
#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace fakeservice::detail {

struct StreamedForm {
    std::map<std::string, std::string> fields;  // parts other than "file", by name
    bool hasFile = false;
    std::string fileName;         // the "file" part's filename parameter, as sent
    std::string fileContentType;  // its Content-Type
    std::string filePath;         // where its bytes were written ("" when there was no file part)
    int64_t fileSize = 0;
    std::string fileMd5;
    bool raw = false;  // the whole body of a raw upload (umode=nomultipart) is the file
};

// Reads the body. A multipart body fills `form` (the file part goes to a new file in
// `dir`, which the caller owns afterwards), and so does a raw upload's body (`raw`, no
// fields); any other body is appended to `body`.
// `progress`, when given, hears the bytes of the file read so far after each piece.
// False when the body could not be read or stored.
bool readStreamedBody(const httplib::Request& req, const httplib::ContentReader& reader, const std::string& dir,
                      std::string& body, StreamedForm& form, const std::function<void(int64_t)>& progress = {});

}  // namespace fakeservice::detail
