#pragma once
// kavloXMLParser: the reader of every XML reply of the service. Tree replies (account
// root, device, mount point, folder, page, recent changes) are merged into the File
// rows under the requested node; the single-file, search, shared-folder, file-share,
// token and folder-share replies become rows or small records.
//
// The readers run on the thread that owns the context they were given (the main
// thread for the main store) and never save it, except the search-result reader.
// A reply the DOM reader cannot read changes nothing. So does an error document (a
// root named "error" or a root with an "html" child), and an account root whose user
// name is no account name (isAccountName): it is refused before any row is touched,
// and refusedErrorDocument() tells the caller so. Anything a reader needs and
// does not find reads as absent or 0 and is logged; no reply makes it crash.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/File.h"
#include "files/Search.h"
#include "files/SharedFolder.h"
#include "platform/Error.h"
#include "platform/Value.h"
#include "platform/Xml.h"

namespace kavlo {

// The public link of a file: "publicURI", "formattedSize" and "filename", filled in that
// order up to the first value the reply lacks.
struct FileShareInfo {
    std::optional<std::string> publicURI;
    std::optional<std::string> formattedSize;
    std::optional<std::string> filename;
    bool empty() const { return !publicURI; }
    platform::Value::Dict dictionary() const;
};

// The folder-share redirect: the address as sent and the values of its two query pairs.
struct ShareRedirect {
    std::string url;
    std::string uuid;
    std::string token;
    platform::Value::Dict dictionary() const;  // "url", "uuid", "token"
};

class kavloXMLParser {
public:
    using Element = platform::xml::Element;
    using Document = platform::xml::Document;
    using ContextPtr = std::shared_ptr<platform::store::Context>;

    // Reply types of kftpParse: the FileKind codes, plus these two that make no row.
    static constexpr std::int32_t kReplyFileShare = 9;
    static constexpr std::int32_t kReplySharedFolderList = 10;

    const ContextPtr& managedObjectContext() const { return context_; }
    void setManagedObjectContext(ContextPtr context) { context_ = std::move(context); }
    const std::string& rootURI() const { return rootURI_; }
    void setRootURI(std::string uri) { rootURI_ = std::move(uri); }
    // The node of the last tree reply read through kftpParse.
    const File::Ptr& rootFile() const { return rootFile_; }
    void setRootFile(File::Ptr file) { rootFile_ = std::move(file); }

    // A tree or single-file reply for the request path, read as `whichType` says.
    File::Ptr kftpParse(std::string_view data, std::int32_t whichType, const std::string& ppath);
    // One page of a paged listing (the DOM already built by the caller). Adds, never removes.
    File::Ptr parsePartialMountpoint(std::string_view data, const std::string& parentPath, const Document& parser,
                                     const Element& root, bool isTrash);
    // The recent-changes listing; `partial` keeps the rows earlier pages listed.
    File::Ptr parseLatest(std::string_view data, const std::string& parentPath, const Document& parser,
                          const Element& root, bool partial);
    // The file-share reply (type 9 only); none when unreadable or of another type.
    std::optional<FileShareInfo> kftpParse(std::string_view data, std::int32_t whichType);
    // The shared-folder list: the listed folders in reply order; the rows of folders no
    // longer listed are deleted. None when unreadable.
    std::optional<std::vector<SharedFolder::Ptr>> kftpParseShared(std::string_view data);

    static std::optional<std::string> ParseToken(std::string_view data);
    // `reportError` is left untouched.
    static std::optional<ShareRedirect> ParseShareRedirect(std::string_view data, platform::OptError* reportError);
    // The hits of a search as the children of its result root, with a Result row per
    // hit; saves the context. None without a list of hits.
    static File::Ptr ParseResults(std::string_view data, const Search::Ptr& search, const ContextPtr& context,
                                  platform::OptError* error);
    // "%lld bytes", then "%.2f KB", "MB", "GB" (single-precision arithmetic).
    static std::string getFormattedUse(std::int64_t bytes);

    // A root named "error" (logged).
    bool rootElementIsError(const Element& root) const;
    // A root named "searchresult".
    bool isRecent(const Element& root) const;
    // The child of rootFile with exactly this remote path.
    File::Ptr hasFileInSet(const std::string& path) const;

    // The registry's change mark (KftpState::changeMark) when the listing now read was
    // asked for: the merges leave every path the client changed after it as it stands.
    // None: every listed item is read.
    void setListingAskedAt(std::optional<std::uint64_t> mark) { askedMark_ = mark; }

    // Whether the last reply read was refused as an error document.
    bool refusedErrorDocument() const { return refused_; }
    // Refuses an error document (logged): answers true when `root` is one.
    bool refuseErrorDocument(const Element& root);

private:
    struct Merge;

    File::Ptr readAccountRoot(Merge& m, const Element& root, const std::string& username);
    File::Ptr readDevice(Merge& m, const Element& root);
    File::Ptr readMountPoint(Merge& m, const Element& root);
    File::Ptr readFolder(Merge& m, const Element& root);
    File::Ptr readSingleFile(const Element& root, std::string_view data);
    File::Ptr readSearchListing(const Element& root, const std::string& ppath);

    ContextPtr context_;
    std::string rootURI_;
    File::Ptr rootFile_;
    bool refused_ = false;
    std::optional<std::uint64_t> askedMark_;
};

}  // namespace kavlo
