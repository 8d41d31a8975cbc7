#include "client/KavloText.h"

#include "platform/Crypto.h"
#include "platform/Url.h"

namespace kavlo {

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (auto hit = s.find(from); hit != std::string::npos; hit = s.find(from, pos)) {
        out.append(s, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

}  // namespace

std::string stringByFixingXmlFail(std::string_view text) {
    std::string s(text);
    if (s.find('&') == std::string::npos) return s;
    replaceAll(s, "&gt;", ">");
    replaceAll(s, "&amp;", "&");
    replaceAll(s, "&lt;", "<");
    return s;
}

std::string stringByDeletingLastURLStringComponent(std::string_view text) {
    auto slash = text.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(text.substr(0, slash));
}

std::optional<std::string> stringByAppendingURLStringComponent(std::string_view text, std::string_view component) {
    auto url = platform::Url::parse(platform::percentEscape(text, platform::EscapeSet::WholeAddress));
    if (!url) return std::nullopt;
    // The component is one path segment: a "/" or "?" in it must not start a new one.
    std::string segment = platform::percentEscape(component, platform::EscapeSet::WholeAddress);
    replaceAll(segment, "/", "%2F");
    replaceAll(segment, "?", "%3F");
    std::string out = url->withoutQuery();
    if (out.empty() || out.back() != '/') out += '/';
    out += segment;
    if (url->query()) out += "?" + *url->query();
    return out;
}

std::string MD5(const platform::Bytes& data) {
    return platform::crypto::md5Hex(data);
}
std::string MD5(std::string_view data) {
    return platform::crypto::md5Hex(data);
}

}  // namespace kavlo
