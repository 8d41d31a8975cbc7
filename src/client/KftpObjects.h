#pragma once
// The older object model of the remote tree: plain objects for user, device, mount
// point, folder, file and revision, read from the file-system interface's XML replies
// by their own reader, a node cache and a dictionary view of each node. The live tree
// is the object store's; nothing in the product depends on these classes.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"

namespace kavlo {

class KftpBase {
public:
    virtual ~KftpBase() = default;
    virtual std::string toString() const { return ""; }
};

class KftpRevision : public KftpBase {
public:
    std::int64_t number = 0;
    std::int64_t size = 0;
    std::string mime;
    std::string state;
    std::string checksum;
    std::optional<platform::Date> modified;
    // "Revision <n> mime:<mime> state:<state> checksum:<md5> modified:<date> "
    std::string toString() const override;
};

class KftpFile : public KftpBase {
public:
    std::string name;
    std::string remotePath;
    std::shared_ptr<KftpRevision> revision;
    std::string toString() const override;  // "File : <name> - <revision text>"
};

class KftpFolder : public KftpBase {
public:
    std::string name;
    std::string remotePath;
    std::vector<std::shared_ptr<KftpFolder>> folders;
    std::vector<std::shared_ptr<KftpFile>> files;
    std::string toString() const override;  // "Folder : <name> - <n> folders - <n> files"
};

class KftpMountpoint : public KftpBase {
public:
    std::string name;
    std::string remotePath;
    std::vector<std::shared_ptr<KftpFolder>> folders;
    std::vector<std::shared_ptr<KftpFile>> files;
    std::string toString() const override;  // "Mountpoint : <name> - <n> folders - <n> files"
};

class KftpDevice : public KftpBase {
public:
    std::string name;
    std::string remotePath;
    std::string type;
    std::vector<std::shared_ptr<KftpMountpoint>> mountpoints;
    std::string toString() const override;  // "Device : <name> : <type> - <n> mountpoints"
};

class KftpUser : public KftpBase {
public:
    std::string username;
    std::string name;
    std::string remotePath;
    std::int64_t capacity = 0;
    std::int64_t usage = 0;
    bool locked = false;
    std::vector<std::shared_ptr<KftpDevice>> devices;
};

// One node of a reply: at most one part is set.
class KftpObject : public KftpBase {
public:
    bool deleted = false;
    std::string name;
    std::string remotePath;
    std::shared_ptr<KftpUser> user;
    std::shared_ptr<KftpDevice> device;
    std::shared_ptr<KftpMountpoint> mountpoint;
    std::shared_ptr<KftpFolder> folder;
    std::shared_ptr<KftpFile> file;
    const std::vector<std::shared_ptr<KftpObject>>& children() const { return children_; }  // never filled

private:
    std::vector<std::shared_ptr<KftpObject>> children_;
};

// Reads one reply for the requested remote path when constructed.
class KftpXmlReader {
public:
    static constexpr const char* kErrorDomain = "KavloXmlParserError";
    static constexpr long kErrorCode = -46;

    KftpXmlReader(const platform::Bytes& data, const std::string& remotePath);  // initWithData:and:

    std::shared_ptr<KftpObject> result() const { return result_; }
    bool success() const { return !error_; }
    const platform::OptError& error() const { return error_; }

private:
    platform::Bytes data_;
    std::string path_;
    platform::OptError error_;
    std::shared_ptr<KftpObject> result_;
};

// A dictionary view of one node: "remotePath", "name", "type" (number), "children"
// (list of views) and, by kind, "mime", "size", "checksum", "modified", "revision",
// "username", "device.type".
class KftpObjectQuerier : public KftpBase {
public:
    explicit KftpObjectQuerier(const std::shared_ptr<KftpObject>& object);  // initWithKftpObject:
    static std::shared_ptr<KftpObjectQuerier> initWithFile(const std::shared_ptr<KftpFile>& file);
    static std::shared_ptr<KftpObjectQuerier> initWithFolder(const std::shared_ptr<KftpFolder>& folder);
    static std::shared_ptr<KftpObjectQuerier> initWithMountpoint(const std::shared_ptr<KftpMountpoint>& mountpoint);
    static std::shared_ptr<KftpObjectQuerier> initWithDevice(const std::shared_ptr<KftpDevice>& device);
    static std::shared_ptr<KftpObjectQuerier> initWithUser(const std::shared_ptr<KftpUser>& user);

    platform::ValuePtr valueForKey(const std::string& key) const;  // none without a dictionary
    platform::ValuePtr children() const { return valueForKey("children"); }
    bool hasDictionary() const { return dict_.has_value(); }
    const std::optional<platform::Value::Dict>& dictionary() const { return dict_; }

private:
    KftpObjectQuerier() = default;
    std::optional<platform::Value::Dict> dict_;
};

class KftpObjectPersistantStore {
public:
    virtual ~KftpObjectPersistantStore() = default;
    virtual std::shared_ptr<KftpObjectQuerier> Contains(const std::string& path) = 0;
    virtual void Set(const std::shared_ptr<KftpObject>& object, const std::string& path) = 0;
};

// A process-wide path store over a dictionary of views.
class KftpObjectPersistateStoreTest : public KftpObjectPersistantStore {
public:
    static KftpObjectPersistateStoreTest& sharedStore();
    std::shared_ptr<KftpObjectQuerier> Contains(const std::string& path) override;
    void Set(const std::shared_ptr<KftpObject>& object, const std::string& path) override;

private:
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<KftpObjectQuerier>> views_;
};

// The process-wide node cache. Its tree and store are never assigned, so lookups answer
// none and updates store nothing; an update still runs the tree GET and reports.
class KftpObjectManager {
public:
    using Block = std::function<void(std::shared_ptr<KftpObject> result, const platform::OptError& error)>;
    static KftpObjectManager& sharedManager();
    // Starts an update of the path and answers the cached node (a KftpObject from the
    // tree or a KftpObjectQuerier from the store), or none.
    std::shared_ptr<KftpBase> GET(const std::string& path, Block block);
    void update(const std::string& path, Block block);

private:
    std::mutex lock_;
    std::shared_ptr<std::map<std::string, std::shared_ptr<KftpObject>>> tree_;
    std::shared_ptr<KftpObjectPersistantStore> store_;
};

}  // namespace kavlo
