// The XML replies of the fake service, in the service's vocabulary.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <regex>

#include "fakeservice/Support.h"

namespace fakeservice {

// The text has a dash before the T, as in "2024-03-05-T14:07:09Z". That is 21 characters, so the
// 40-byte buffer leaves room to spare.
std::string formatDate(TimePoint t) {
    std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d-T%H:%M:%SZ", &tm);
    return buf;
}

// Both hex digits of a byte are written even when the first is zero, so 0x0a gives "0a" and the 16
// bytes of an MD5 give 32 characters.
std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

namespace detail {

namespace {

// Starts each whole document below. The item helpers leave it out because their output is embedded
// in another reply.
const char* kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// inTrash looks at the ancestors too, so an item inside a deleted folder carries the attribute
// although its own flag is not set. The leading blank lets callers append the result straight
// after another attribute.
std::string deletedAttr(const Node* n) {
    return n->inTrash() ? " deleted=\"true\"" : "";
}

std::string revisionXml(const Revision& r) {
    std::string s = "<currentRevision>";
    s += "<number>" + std::to_string(r.number) + "</number>";
    s += "<size>" + std::to_string(r.size) + "</size>";
    s += "<state>" + xmlText(r.state) + "</state>";
    s += "<md5>" + xmlText(r.md5) + "</md5>";
    s += "<modified>" + formatDate(r.modified) + "</modified>";
    s += "<updated>" + formatDate(r.updated) + "</updated>";
    s += "<mime>" + xmlText(r.mime) + "</mime>";
    s += "</currentRevision>";
    return s;
}

// The abspath is that of the parent, without the item's own name: a folder "b" in "/u/PC/Sync/a"
// reports "/u/PC/Sync/a". The share attribute appears only for a folder that has a share
// identifier.
std::string folderItem(const Node* n) {
    std::string s = "<folder name=\"" + xmlAttr(n->name) + "\"" + deletedAttr(n);
    if (!n->shareUuid.empty()) s += " foldershareUUID=\"" + xmlAttr(n->shareUuid) + "\"";
    s += "><abspath>" + xmlText(Tree::pathOf(n->parent)) + "</abspath></folder>";
    return s;
}

// A file without a current revision keeps its name and abspath and just lacks the currentRevision
// element.
std::string fileItem(const Node* n) {
    std::string s = "<file name=\"" + xmlAttr(n->name) + "\"" + deletedAttr(n) + ">";
    s += "<abspath>" + xmlText(Tree::pathOf(n->parent)) + "</abspath>";
    if (auto* r = n->current()) s += revisionXml(*r);
    s += "</file>";
    return s;
}

// Folders and files of a list, the page's window applied; answers the total.
std::string itemsXml(std::vector<const Node*> items, const ListingPage& page, size_t* total) {
    // The list arrives ascending, so reversing it gives the descending order. Containers and files
    // are reversed apart, since one reversal of the whole list would put the files first.
    if (!page.asc) {
        // Descending by name keeps containers before files.
        auto split =
            std::stable_partition(items.begin(), items.end(), [](const Node* n) { return n->kind != NodeKind::File; });
        std::reverse(items.begin(), split);
        std::reverse(split, items.end());
    }
    *total = items.size();
    // A start beyond the end is cut back to the size and yields an empty page. With 10 items,
    // first 8 and max 5, the end is min(10, 13) = 10 and items 8 and 9 are written.
    size_t first = std::min(page.first, items.size());
    size_t end = page.max ? std::min(items.size(), first + page.max) : items.size();
    std::string folders, files;
    // The window runs over containers and files as one list. With 3 folders and 5 files, first 2
    // and max 3 give one folder and two files. Whatever is not a file, a deleted device in the
    // Trash for instance, is written as a folder.
    for (size_t i = first; i < end; ++i)
        (items[i]->kind == NodeKind::File ? files : folders) +=
            items[i]->kind == NodeKind::File ? fileItem(items[i]) : folderItem(items[i]);
    return "<folders>" + folders + "</folders><files>" + files + "</files>";
}

// The total counts the items before the window was applied, so a client can tell how many pages
// remain. A request without paging gets no element.
std::string metadata(const ListingPage& page, size_t total) {
    return page.paged ? "<metadata total=\"" + std::to_string(total) + "\"/>" : "";
}

}  // namespace

// A percent sign that is not followed by two hex digits is kept as it stands, so malformed input
// never fails: "100%" stays "100%", while "%41" gives 4 * 16 + 1 = 65, the letter A. The result is
// raw bytes; whether they form UTF-8 is not checked.
std::string urlDecode(const std::string& text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && hexval(text[i + 1]) >= 0 && hexval(text[i + 2]) >= 0) {
            out += static_cast<char>(hexval(text[i + 1]) * 16 + hexval(text[i + 2]));
            // The two digits are used up here and the loop steps over the sign itself. Without
            // this they would be copied again as plain text.
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// The text is cut at "&" and "=" before anything is decoded, so an encoded "%26" or "%3D" ends up
// inside a value and does not split it. Repeated names each keep their own pair.
std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t amp = text.find('&', i);
        if (amp == std::string::npos) amp = text.size();
        std::string piece = text.substr(i, amp - i);
        // Empty pieces are dropped, so "a=1&&b" gives ("a", "1") and ("b", "").
        if (!piece.empty()) {
            // Only the first "=" separates: "a=b=c" is the name "a" with the value "b=c".
            size_t eq = piece.find('=');
            if (eq == std::string::npos)
                out.emplace_back(urlDecode(piece, true), "");
            else
                out.emplace_back(urlDecode(piece.substr(0, eq), true), urlDecode(piece.substr(eq + 1), true));
        }
        i = amp + 1;
    }
    return out;
}

// Works byte by byte; the entity cases use "continue" to go on with the next byte of the loop, and
// only other bytes reach the UTF-8 part below the switch.
std::string xmlText(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '&':
                out += "&amp;";
                continue;
            case '<':
                out += "&lt;";
                continue;
            case '>':
                out += "&gt;";
                continue;
            case '"':
                out += "&quot;";
                continue;
            case '\'':
                out += "&apos;";
                continue;
            default:
                break;
        }
        // A character beyond ASCII goes as its numeric reference; bytes that are no
        // UTF-8 sequence go as they are.
        const int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // ASCII, stray continuation bytes and a sequence cut off by the end of the text are copied
        // as single bytes. This check also keeps the loop below from reading past the end.
        if (c < 0x80 || extra == 0 || i + extra >= s.size()) {
            out += static_cast<char>(c);
            continue;
        }
        // The mask keeps the payload bits of the lead byte, five, four or three of them for one,
        // two or three following bytes. For C3 A9 that is 3, then 3 * 64 + 41 = 233, written as
        // "&#233;".
        std::uint32_t code = c & (0x3F >> extra);
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) ok = false;
            code = (code << 6) | (b & 0x3F);
        }
        // Only the lead byte is copied and the next byte is looked at afresh, so a "<" after a
        // broken lead byte is still escaped.
        if (!ok) {
            out += static_cast<char>(c);
            continue;
        }
        out += "&#" + std::to_string(code) + ";";
        i += extra;
    }
    return out;
}

// Attribute values are escaped as texts are: quotes and apostrophes included.
std::string xmlAttr(const std::string& s) {
    return xmlText(s);
}

std::string xmlError(int code, const std::string& message) {
    return std::string(kHeader) + "<error><code>" + std::to_string(code) + "</code><message>" + xmlText(message) +
           "</message></error>\n";
}

// The usage comes from the tree, which answers a fixed figure if the account has one. The locked
// element is present only for a locked account.
std::string xmlAccountRoot(const Tree& tree, const Account& account) {
    std::string s = kHeader;
    s += "<user><username>" + xmlText(account.user) + "</username>";
    s += "<capacity>" + std::to_string(account.capacity) + "</capacity>";
    s += "<usage>" + std::to_string(tree.usage(account)) + "</usage>";
    if (account.locked) s += "<locked>true</locked>";
    s += "<max-devices>" + std::to_string(account.maxDevices) + "</max-devices>";
    s += "<max-mobile-devices>" + std::to_string(account.maxMobileDevices) + "</max-mobile-devices>";
    s += "<devices>";
    for (auto* d : Tree::ordered(&account.root)) {
        // Deleted devices vanish from the account document, whereas xmlDevice still lists deleted
        // mount points and marks them.
        if (d->inTrash()) continue;
        s += "<device><name>" + xmlText(d->name) + "</name><type>" + xmlText(d->deviceType) + "</type></device>";
    }
    s += "</devices></user>\n";
    return s;
}

std::string xmlDevice(const Node* device) {
    std::string s = kHeader;
    s += "<device><name>" + xmlText(device->name) + "</name><type>" + xmlText(device->deviceType) + "</type>";
    s += "<mountPoints>";
    for (auto* m : Tree::ordered(device)) {
        s += "<mountPoint><name>" + xmlText(m->name) + "</name>";
        if (m->inTrash()) s += "<deleted/>";
        s += "</mountPoint>";
    }
    s += "</mountPoints></device>\n";
    return s;
}

// Any node that is not a mount point is written as a folder. Deleted children are included and
// carry their attribute.
std::string xmlListing(const Node* node, const ListingPage& page) {
    size_t total = 0;
    // The items are built before the frame because this call also fills in the total that metadata
    // writes further down.
    std::string items = itemsXml(Tree::ordered(node), page, &total);
    std::string s = kHeader;
    if (node->kind == NodeKind::MountPoint) {
        s += "<mountPoint><name>" + xmlText(node->name) + "</name><path>" + xmlText(Tree::pathOf(node)) + "</path>";
        if (node->inTrash()) s += "<deleted/>";
        s += items + metadata(page, total) + "</mountPoint>\n";
    } else {
        s += "<folder name=\"" + xmlAttr(node->name) + "\"" + deletedAttr(node);
        if (!node->shareUuid.empty()) s += " foldershareUUID=\"" + xmlAttr(node->shareUuid) + "\"";
        s += ">" + items + metadata(page, total) + "</folder>\n";
    }
    return s;
}

// The Trash has no node of its own in the tree, so its name and path are put together here and its
// items gathered from the whole account.
std::string xmlTrash(const Tree& tree, const Account& account, const ListingPage& page) {
    size_t total = 0;
    std::string items = itemsXml(tree.trashItems(account), page, &total);
    std::string s = kHeader;
    s += "<mountPoint><name>Trash</name><path>" + xmlText("/" + account.user + "/Kavlo/Trash") + "</path>";
    s += items + metadata(page, total) + "</mountPoint>\n";
    return s;
}

std::vector<const Node*> filesBelow(const Node* node) {
    std::vector<const Node*> out;
    // A std::function captured by reference lets the lambda call itself.
    std::function<void(const Node*)> walk = [&](const Node* n) {
        for (auto& [name, child] : n->children) {
            if (child->deleted) continue;
            if (child->kind == NodeKind::File)
                out.push_back(child.get());
            else
                walk(child.get());
        }
    };
    // The walk tests only each child's own flag. That is enough because a start node in the Trash,
    // itself or through an ancestor, gives an empty list here.
    if (!node->inTrash()) walk(node);
    return out;
}

// Without a scope the whole account is searched, so the account must be given then; with a scope
// it is not read.
std::string xmlRecent(const Node* scope, const Account* account, const ListingPage& page) {
    std::vector<const Node*> files = filesBelow(scope ? scope : &account->root);
    std::stable_sort(files.begin(), files.end(), [&](const Node* a, const Node* b) {
        // A file without a revision counts as updated at the clock's epoch and so sorts as the
        // oldest, last in descending order. The stable sort keeps files with equal times in the
        // order of the walk.
        auto ua = a->current() ? a->current()->updated : TimePoint{};
        auto ub = b->current() ? b->current()->updated : TimePoint{};
        return page.asc ? ua < ub : ub < ua;
    });
    size_t first = std::min(page.first, files.size());
    size_t end = page.max ? std::min(files.size(), first + page.max) : files.size();
    std::string s = kHeader;
    s += "<searchresult><files>";
    for (size_t i = first; i < end; ++i) s += fileItem(files[i]);
    // Unlike a folder listing, this reply states the total whether or not paging was asked for.
    s += "</files><metadata total=\"" + std::to_string(files.size()) + "\"/></searchresult>\n";
    return s;
}

// The caller passes the total apart from the hits, so it may exceed the number of files written. A
// hit names its parent in a path element, not in abspath.
std::string xmlSearch(const std::vector<const Node*>& hits, size_t total) {
    std::string s = kHeader;
    s += "<searchresult><files>";
    for (auto* n : hits) {
        s += "<file name=\"" + xmlAttr(n->name) + "\"><path>" + xmlText(Tree::pathOf(n->parent)) + "</path>";
        if (auto* r = n->current()) s += revisionXml(*r);
        s += "</file>";
    }
    s += "</files><metadata total=\"" + std::to_string(total) + "\"/></searchresult>\n";
    return s;
}

// The same element as fileItem writes, but as a document of its own with header and final line
// break.
std::string xmlFile(const Node* file) {
    std::string s = kHeader;
    s += "<file name=\"" + xmlAttr(file->name) + "\"" + deletedAttr(file) + ">";
    s += "<abspath>" + xmlText(Tree::pathOf(file->parent)) + "</abspath>";
    if (auto* r = file->current()) s += revisionXml(*r);
    s += "</file>\n";
    return s;
}

// The public address takes the place of the abspath, and no deleted attribute is written.
std::string xmlFileShare(const Node* file) {
    std::string s = kHeader;
    s += "<file name=\"" + xmlAttr(file->name) + "\">";
    s += "<publicURI>" + xmlText(file->publicUri) + "</publicURI>";
    if (auto* r = file->current()) s += revisionXml(*r);
    s += "</file>\n";
    return s;
}

std::string xmlNode(const Tree& tree, const Node* node) {
    (void)tree;
    switch (node->kind) {
        case NodeKind::Device:
            return xmlDevice(node);
        case NodeKind::File:
            return xmlFile(node);
        default:
            // The default page means every item in ascending order and no metadata element.
            return xmlListing(node, ListingPage{});
    }
}

std::string xmlSharedFolders(const std::vector<const Share*>& shares) {
    std::string s = kHeader;
    s += "<sharedFolderList><sharedFolders>";
    for (auto* sh : shares) {
        s += "<sharedFolder uuid=\"" + xmlAttr(sh->uuid) + "\" title=\"" + xmlAttr(sh->title) + "\" status=\"" +
             xmlAttr(sh->status) + "\" path=\"" + xmlAttr(sh->kfsPath) + "\" owner=\"" + xmlAttr(sh->owner) +
             "\"><members>";
        for (auto& m : sh->members) s += "<member username=\"" + xmlAttr(m) + "\"/>";
        s += "</members></sharedFolder>";
    }
    s += "</sharedFolders></sharedFolderList>\n";
    return s;
}

std::string xmlToken(const std::string& token) {
    return std::string(kHeader) + "<token><authToken>" + xmlText(token) + "</authToken></token>\n";
}

std::string xmlShareRedirect(const std::string& url) {
    return std::string(kHeader) + "<folderShare><webGuiRedirUrl url=\"" + xmlAttr(url) + "\"/></folderShare>\n";
}

// The first of each pair becomes the element name and is written unescaped, so it must be a valid
// XML name. Only the second is escaped.
std::string xmlLinks(const std::vector<std::pair<std::string, std::string>>& links) {
    std::string s = kHeader;
    s += "<links>";
    for (auto& [k, v] : links) s += "<" + k + ">" + xmlText(v) + "</" + k + ">";
    s += "</links>\n";
    return s;
}

// Rewrites a finished reply as text. This relies on xmlText having escaped "<" and ">" in names
// and texts, so the patterns and searches below meet real tags only.
std::string variedReply(std::string xml, bool trash) {
    // The value of the deleted attribute is not read: its presence marks an item deleted.
    xml = std::regex_replace(xml, std::regex(" deleted=\"true\""), " deleted=\"false\"");
    if (!trash)
        xml = std::regex_replace(xml, std::regex("(<folder [^>]*>)<abspath>[^<]*</abspath>(</folder>)"), "$1$2");
    // Every second revision leaves out its state.
    std::string out;
    out.reserve(xml.size() + xml.size() / 4);
    std::size_t pos = 0;
    int revisions = 0;
    for (std::size_t at; (at = xml.find("<state>", pos)) != std::string::npos;) {
        const std::size_t end = xml.find("</state>", at);
        if (end == std::string::npos) break;
        out.append(xml, pos, at - pos);
        // The count goes up first, so the first, third and fifth states are kept and the second
        // and fourth dropped. The 8 is the length of the closing tag.
        if (++revisions % 2) out.append(xml, at, end + 8 - at);
        pos = end + 8;
    }
    // Copies what follows the last state, or the whole text if there was none.
    out.append(xml, pos, std::string::npos);
    // A file still being uploaded: no revision yet.
    const std::string partial = "<file name=\"partial upload.tmp\"></file></files>";
    // The inserted text ends in the very tag being searched for. Stepping over its full length
    // keeps the loop from finding it again and never ending.
    for (std::size_t at = 0; (at = out.find("</files>", at)) != std::string::npos; at += partial.size())
        out.replace(at, 8, partial);
    // Indented: a line break and blanks between every pair of tags.
    std::string indented;
    indented.reserve(out.size() + out.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        indented += out[i];
        // A break goes in only where a tag directly follows another, so text values stay
        // unchanged; an empty element, however, gets white space between its two tags.
        if (out[i] == '>' && i + 1 < out.size() && out[i + 1] == '<') indented += "\n  ";
    }
    return indented;
}

}  // namespace detail
}  // namespace fakeservice
