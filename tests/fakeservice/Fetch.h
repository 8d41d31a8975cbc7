/*
 * Performs one blocking HTTP request per call and hands back everything the server sent. fetch()
 * copies the Request's fields into a fresh curl handle, and while the transfer runs the two
 * callbacks fill the Response's body and headers through the pointers given to curl. No state is
 * shared between calls.
 */
#pragma once
// A bare libcurl request for the fake service's own tests (the client's HTTP layer is
// tested elsewhere; these tests check the fake against the service's wire format).
#include <curl/curl.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fetchtest {

struct Request {
    std::string method = "GET";
    std::string url;
    std::string user, password;  // Basic credentials when user is not empty
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    std::string caFile;
};

struct Response {
    // The transfer's own result, apart from the HTTP status: a 404 still gives CURLE_OK, and a
    // refused connection leaves status at 0.
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
};

// Appends because curl may deliver a body in several pieces; returning a count other than s * n
// would abort the transfer.
inline size_t onBody(char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
}

// Runs once per header line: "ETag: abc\r\n" is stored as "etag" -> "abc". The status line and
// closing blank line have no colon and are skipped; a repeated name keeps its last value.
inline size_t onHeader(char* p, size_t s, size_t n, void* out) {
    std::string line(p, s * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return s * n;
}

inline Response fetch(const Request& r) {
    Response out;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // The body is sent for POST only; other methods ignore it.
    if (r.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.c_str());
        // The explicit size lets the body hold zero bytes. Curl keeps only the pointer, so r.body
        // must stay unchanged until the transfer ends.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
    }
    if (!r.user.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(c, CURLOPT_USERNAME, r.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, r.password.c_str());
    }
    curl_slist* list = nullptr;
    for (auto& h : r.headers) list = curl_slist_append(list, h.c_str());
    if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    if (!r.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, r.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    out.code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    // Curl does not copy the list, so it is freed only after the transfer.
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return out;
}

}  // namespace fetchtest
