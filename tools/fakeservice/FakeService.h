#pragma once
// A fake of the Kavlocloud service on 127.0.0.1 for tests and for the run command.
//
// One listening port per service base (file system, upload, download, web, public
// account interface, account web), so a test sees which host a request went to.
// Accounts live in memory; file contents live in a temporary folder keyed by MD5.
// Every request is recorded; faults can be switched on per host, path or kind. Only
// this instance's clients are served: its base addresses carry a random path prefix,
// and requests without it are refused unrecorded.
//
// Paths given to the tree API are "kfs paths": the path below "/kfs" on the
// file-system host, beginning with the user name: "/user1/Laptop/C/Docs/a.txt".
// All members are safe to call from any thread while the servers run.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fakeservice {

enum class Host { FileSystem, Upload, Download, Web, PublicApi, AccountWeb };
inline constexpr Host kAllHosts[] = {Host::FileSystem, Host::Upload,    Host::Download,
                                     Host::Web,        Host::PublicApi, Host::AccountWeb};

// The client's configuration key of a host: "FileSystemBaseUrl", "UploadBaseUrl", ...
const char* configKey(Host host);

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Writes a time as the service does: "yyyy-MM-dd-'T'HH:mm:ss'Z'" in the local time zone.
std::string formatDate(TimePoint t);
// Lowercase hexadecimal MD5 of bytes.
std::string md5Hex(const std::string& bytes);

// One request as the fake received it.
struct RecordedRequest {
    uint64_t seq = 0;  // 1, 2, ... in arrival order over all hosts
    Host host = Host::FileSystem;
    std::string method;    // "GET", "POST", ...
    std::string path;      // decoded path, "/kfs/user1/Laptop/a+b.txt"
    std::string target;    // raw request target as sent: escaped path, "?" and raw query
    std::string rawQuery;  // the raw text after the first "?" ("" when none)
    std::vector<std::pair<std::string, std::string>> params;   // decoded query pairs, in order
    std::vector<std::pair<std::string, std::string>> headers;  // as httplib keeps them (sorted by name)
    std::string body;
    std::string user;  // the user the Basic credentials identified ("" when none or wrong)
    std::string kind;  // request kind, see Fault::kind
    int status = 0;    // the status answered; 0 when the connection was dropped
    // A multipart body (upload host) is read as it arrives and not kept in `body`: its
    // fields by name, and the file part's filename parameter, Content-Type, size and MD5.
    // A raw upload's body (umode=nomultipart) likewise: its size and MD5 only.
    std::map<std::string, std::string> formFields;
    std::string formFileName;
    std::string formFileType;
    int64_t formFileSize = -1;  // -1 when there was no file part
    std::string formFileMd5;
    // The content this request's reply confirmed the service holds ("" when none): a
    // pre-check ("cphash") answered whole with a completed revision, or an upload stored
    // (or found stored) as a completed revision and not answered with a failure status,
    // even when its reply was then lost.
    std::string confirmedMd5;
    // An upload body received in full whose content the service had confirmed before.
    bool afterConfirmation = false;
    // On the order of events() (see ServiceEvent): a listing's Listed event, the last event
    // before the request was answered (or dropped), and an upload's or a pre-check's arrival.
    uint64_t listedAt = 0;
    uint64_t answeredAt = 0;
    uint64_t arrivedAt = 0;  // an upload's or a pre-check's Arrived event
    uint64_t held = 0;       // the id of the hold it waited on, before or after serving (0: none)

    // First header of that name (case-insensitive); "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    // First decoded query value of that key.
    std::optional<std::string> param(const std::string& key) const;
};

// Node kinds of the tree. The account root is not a node: it is the account itself.
enum class NodeKind { Device, MountPoint, Folder, File };

struct Revision {
    int64_t number = 1;
    int64_t size = 0;
    std::string md5;
    std::string mime;
    std::string state = "COMPLETED";
    TimePoint modified{};
    TimePoint updated{};
};

// A snapshot of one node.
struct NodeInfo {
    std::string kfsPath;  // "/user1/Laptop/C/a.txt"
    std::string name;
    NodeKind kind = NodeKind::Folder;
    bool deleted = false;               // the node itself was deleted to the Trash
    bool inTrash = false;               // it or a node above it was deleted to the Trash
    std::string deviceType;             // devices
    std::vector<Revision> revisions;    // files: oldest first; the last is the current one
    std::string shareUuid;              // folders shared with other users
    std::string publicUri;              // files whose public link was enabled
    std::vector<std::string> children;  // names, in listing order (folders first, by name)
    const Revision* current() const { return revisions.empty() ? nullptr : &revisions.back(); }
};

// What a new file holds. Dates default to the time of the call.
struct FileSpec {
    std::string content{};
    std::string mime{};  // "" = from the name's extension
    std::optional<TimePoint> modified{};
    std::optional<TimePoint> updated{};
    std::string state = "COMPLETED";
    bool deleted = false;  // created already deleted to the Trash
};

// Request kinds (RecordedRequest::kind and Fault::kind):
//  file-system host GET: "root", "device", "mountpoint", "folder", "file" (full listings
//    and single file), "page" (with first or max), "recent" (sort=updated), "search",
//    "enableShare"; POST "/kfs/<user>/<name>": "createDevice" (device registration);
//  upload host POST: "mkDir", "rm", "rmDir", "dl", "dlDir", "rs", "rsDir", "cphash",
//    "upload" (umode=nomultipart raw body, or multipart/form-data without query);
//  download host GET: "bin", "thumb";
//  web host: "listFolderShares", "createToken", "linksByUsername", "initFolderShare",
//    "mvDir" (POST below /kfs: moves a folder of the account), "createAccount" (POST
//    "/api/rest/mobile?APIKEY=...", no credentials: a form of username, email, password
//    and countryCode; 200 adds the account with that e-mail address, 409 with an XML
//    "message" naming the user name or the e-mail address that is taken, 400 without
//    a key or a field);
//  public account host: "find" (GET), "verify", "validateCode", "signup" (POST);
//  public account host and account web host: "forgotPassword" (GET);
//  anything else: "unknown". A request refused before routing (401) keeps its kind.
struct Fault {
    std::optional<Host> host{};  // any host when absent
    std::string method{};        // any method when empty
    std::string path{};          // decoded path; exact, or a prefix when it ends with "*"; any when empty
    std::string kind{};          // any kind when empty
    int times = -1;              // requests it applies to; -1 = until removed

    int status = 0;                     // answer this status (0 = keep the normal status)
    std::optional<std::string> body{};  // with status: this body (default: an XML error document)
    std::string contentType = "application/xml";
    std::vector<std::pair<std::string, std::string>> headers{};  // extra reply headers
    bool passThrough = false;            // run the normal handler (tree changes, body) and only then
                                         // replace the status (and the body when given)
    std::chrono::milliseconds delay{0};  // wait before answering
    bool drop = false;                   // close the connection without any reply
    int64_t dropAfterBytes = -1;         // send the headers and this many body bytes, then close
    // Run the normal handler (an upload's content is stored), then close the connection
    // before any byte of the reply. On a kept-alive connection a client's transport may
    // take this for a connection that died idle and send the request again.
    bool dropAfterServing = false;
    bool hold = false;  // wait until release() (or stop) before answering
    // Run the normal handler (an upload's content is stored), then wait until release()
    // (or stop) before answering: the service holds the file while the client waits.
    bool holdAfterServing = false;
    // Streamed upload bodies only: once this many bytes of the body have been read, wait
    // until release() (or stop), then read the rest. Shows a client stopped mid-body.
    int64_t holdAfterBodyBytes = -1;
    // Replies of stored content (downloads) only: once this many bytes of the reply body
    // have been sent, wait until release() (or stop), then send the rest. Shows a client
    // stopped mid-download.
    int64_t holdAfterReplyBytes = -1;
};

// A request waiting on a hold fault, as heldRequests() lists it.
struct HeldRequest {
    uint64_t id = 0;  // 1, 2, ... in the order the holds began
    Host host = Host::FileSystem;
    std::string method;
    std::string kind;
    std::string path;   // decoded path
    std::string stage;  // "before serving", "after serving", "mid-body" or "mid-reply"
    // The client's side of its connection has closed (it gave the request up, or its
    // process ended): read from the socket when heldRequests() is called.
    bool clientGone = false;
    int clientPort = -1;  // the client's port of its connection (-1: not known)
    uint64_t seq = 0;     // the request's arrival order (RecordedRequest::seq)
};

// What the service did, in one order (see events()).
struct ServiceEvent {
    enum class Kind {
        Listed,   // a listing's reply was made (of the folder at kfsPath), holding the tree as it was then
        Put,      // addFile put a revision at kfsPath (another device, through the tree API)
        Arrived,  // an upload or a pre-check at kfsPath began to arrive (its headers were read)
        Served,   // an upload or a pre-check at kfsPath was acted on (its content stored or copied when it
                  // succeeded): the moment the service read its body, not when it arrived
    };
    uint64_t order = 0;  // one counter over every kind
    Kind kind = Kind::Listed;
    std::string kfsPath;
    std::string requestKind;  // Served: "upload" or "cphash"
    std::string md5;          // Put: its content; Served: the upload's body, or the pre-check's MD5
    int status = 0;           // Listed, Served: the status of the reply made
    uint64_t arrival = 0;     // Arrived, Served: the order of the request's Arrived event
    uint64_t held = 0;        // Served: the id of the hold it waited on before it was acted on (0: none)
};

struct Options {
    bool https = false;     // serve every host over TLS with a generated certificate
    std::string workDir{};  // contents and certificate; "" = a new temp folder removed at the end
};

class FakeService {
public:
    explicit FakeService(Options options = {});
    ~FakeService();  // stops the servers and removes its temp folder
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Binds one ephemeral port per host on 127.0.0.1 and starts serving. False on failure.
    [[nodiscard]] bool start();
    void stop();
    bool running() const;

    // "http://127.0.0.1:PORT/PREFIX" (or https): PREFIX is random for each instance, and a
    // request whose target does not begin with it is answered 404 and not recorded. The
    // recorded paths and targets leave it out ("/kfs/user1/...").
    std::string baseUrl(Host host) const;
    // The client's configuration keys of the six hosts, and "CAFile" when serving HTTPS.
    std::map<std::string, std::string> config() const;
    // Writes config() as a JSON object. False on failure.
    [[nodiscard]] bool writeConfig(const std::string& path) const;
    // PEM certificate to trust when serving HTTPS ("" otherwise). Self-signed, SAN IP 127.0.0.1.
    std::string caFile() const;
    // FileSystemBaseUrl + "/kfs" + kfsPath, unescaped: the client's remote path of a node.
    std::string remotePath(const std::string& kfsPath) const;

    // ---- accounts ----
    // Adds an account (capacity 5 GiB) with the built-in device "Kavlo" holding the mount
    // points Sync, Archive, Trash and Links. False when the user exists.
    bool addAccount(const std::string& user, const std::string& password);
    bool hasAccount(const std::string& user) const;
    void setPassword(const std::string& user, const std::string& password);
    void setCapacity(const std::string& user, int64_t bytes);
    // The usage the account root reports; absent = the sum of the current revisions' sizes.
    void setUsage(const std::string& user, std::optional<int64_t> bytes);
    // A full account answers 507 to every POST that would add content (an upload, or a
    // cphash with known content); uploads past the capacity are refused the same way.
    void setAccountFull(const std::string& user, bool full);
    // A locked account answers 403 to every POST on the upload host and to the web
    // requests that change anything; its account root carries <locked>true</locked>.
    void setLocked(const std::string& user, bool locked);
    // The limits the account root reports as "max-devices" and "max-mobile-devices"
    // (-1 = no limit, the default) and that device registration enforces.
    void setDeviceLimits(const std::string& user, int64_t maxDevices, int64_t maxMobileDevices);
    // Off by default. When on, the account's listings vary the way a real service's may,
    // the same way every time: indented, deleted items marked deleted="false", some
    // revisions without their state, a file item without a revision in each list, and
    // abspath left off folder items outside the Trash.
    void setVariedReplies(const std::string& user, bool varied);
    // Tokens handed out by createToken, oldest first.
    std::vector<std::string> tokens(const std::string& user) const;

    // ---- tree (missing devices, mount points and folders above are created) ----
    bool addDevice(const std::string& kfsPath, const std::string& type = "PC");
    bool addMountPoint(const std::string& kfsPath);
    bool addFolder(const std::string& kfsPath, bool deleted = false);
    // Adds a file, or a new revision when the file exists. Answers the content's MD5 ("" on failure).
    std::string addFile(const std::string& kfsPath, const FileSpec& spec);
    // Deletes to the Trash / restores / removes for good, as the service's operations do.
    // `at`, when given, gets the event order the change came after (read under the same
    // lock: an event of a higher order came after the change, one of that order or lower
    // before it).
    bool trash(const std::string& kfsPath, uint64_t* at = nullptr);
    bool restore(const std::string& kfsPath, uint64_t* at = nullptr);
    bool remove(const std::string& kfsPath, uint64_t* at = nullptr);
    std::optional<NodeInfo> node(const std::string& kfsPath) const;
    // Snapshots of the children of a node (user name alone = the devices of the account).
    std::vector<NodeInfo> list(const std::string& kfsPath) const;
    // Content of a file's current revision (nullopt when not a file).
    std::optional<std::string> content(const std::string& kfsPath) const;

    // ---- shared folders ----
    // Shares a folder owned by its account with the members; answers the share's uuid ("" on failure).
    std::string shareFolder(const std::string& kfsPath, const std::vector<std::string>& members,
                            const std::string& title = "");
    bool addMember(const std::string& uuid, const std::string& user);

    // ---- web host ----
    // The links reply: element name to text, in order. Default: "host" = WebBaseUrl,
    // "photosHost" = "/web/photos/", and "facebookLink", "faqLink", "supportLink",
    // "homePageLink", "forumLink" on WebBaseUrl.
    void setLinks(std::vector<std::pair<std::string, std::string>> links);
    // The API key links requests must carry as APIKEY ("" = any non-empty key).
    void setLinksApiKey(const std::string& key);

    // ---- public account interface ----
    // Login names of an account besides its user name: a mobile number ("00" form),
    // found by the number lookup and accepted by the file-system interface, and an
    // e-mail address (accepted there too; a sign-up with it answers 409; a password reset
    // GET "/opin/public/forgot_password/<e-mail>", on the public account host or the
    // account web host, answers 200 for it and 404 for any other address). User names
    // and e-mail addresses are compared without regard to ASCII case.
    void setPhoneNumber(const std::string& user, const std::string& number);
    void setEmail(const std::string& user, const std::string& email);
    // The SMS code the fake "sent" for a verification identifier.
    std::optional<std::string> verificationCode(const std::string& verificationId) const;
    // Called with the number ("00" form) and the code of each SMS the fake "sends", on
    // the serving thread under the service's lock (it must not call back into the service).
    void onCodeSent(std::function<void(const std::string& number, const std::string& code)> handler);

    // ---- faults ----
    int addFault(const Fault& fault);  // answers an id
    void removeFault(int id);
    void clearFaults();
    // Answers 401 to every authenticated request after the next n have been served.
    void unauthorizedAfter(int n);
    // Uploads of these contents (by MD5) are answered 500 and never stored, until the
    // next call; recorded like every request.
    void refuseContent(std::set<std::string> md5s);
    // On: every host stops listening (connections are refused) and drops its open
    // connections, and requests held by a fault go on (their replies are lost); off:
    // every host listens again on its port. False when a port could not be taken again.
    bool setOutage(bool on);
    // Requests waiting on a hold fault (one released is no longer counted, also before it
    // wakes); release lets n of them go on (-1 = all).
    size_t heldCount() const;
    bool waitForHeld(size_t n, std::chrono::milliseconds timeout) const;
    void release(int n = -1);
    // The requests waiting on a hold fault now, oldest first; releaseHeld lets the one of
    // that id go on (false when none is held by that id).
    std::vector<HeldRequest> heldRequests() const;
    bool releaseHeld(uint64_t id);
    // Requests whose handler runs now (held ones included), on every host: with none but
    // held ones, the service does nothing until a release.
    size_t activeRequests() const;
    // Requests whose handler has started, ever (a body is read inside its handler).
    uint64_t requestsBegun() const;

    // ---- record ----
    // Called with each request once it has been answered (or dropped), in the order
    // they are recorded, on the serving thread under the service's lock (it must not
    // call back into the service).
    void onRequest(std::function<void(const RecordedRequest&)> handler);
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(Host host) const;
    size_t requestCount() const;
    // Waits until at least n requests have been answered (or dropped).
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
    void clearRequests();
    // Upload bodies received in full (counted on arrival, whatever the reply) after the
    // service had confirmed their content (see RecordedRequest::confirmedMd5), per MD5.
    // A client that never sends confirmed content twice leaves it empty. clearRequests()
    // empties it; the confirmations stay.
    std::map<std::string, int> bodiesAfterConfirmation() const;
    // Requests being handled right now, and the most there were at once, per host.
    size_t inFlight(Host host) const;
    size_t maxInFlight(Host host) const;
    // The listings made, the files put through addFile and the uploads and pre-checks acted
    // on, in the order the service did them (clearRequests() leaves them). The order a test
    // judges a race by: whether a put came between a listing and the upload that replaced it.
    std::vector<ServiceEvent> events() const;
    // The order the next event will be numbered above: an event of a higher order came after.
    uint64_t eventOrder() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The demo account's tree below /<user>: devices with nested folders, a Sync folder, an
// Archive, a Trash with deleted items, a shared folder and a folder of 120 files.
void addDemoTree(FakeService& svc, const std::string& user);
// The second demo account's tree: one device with a few files, none named as the first
// account's.
void addSecondDemoTree(FakeService& svc, const std::string& user);

}  // namespace fakeservice
