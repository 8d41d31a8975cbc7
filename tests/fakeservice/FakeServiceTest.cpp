// The fake service answers like the service: listings in the service's XML vocabulary,
// Basic authentication, the POST operations changing the tree, downloads, the web
// requests, faults on demand and HTTPS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <regex>
#include <thread>

#include "fakeservice/FakeService.h"
#include "fakeservice/Fetch.h"

using namespace fakeservice;
using namespace std::chrono_literals;

namespace {

// Takes calendar values as people write them and shifts them to what std::tm expects: 2014 becomes
// 114 and March becomes 2. The fields are read as local time, and -1 for tm_isdst lets mktime work
// out whether daylight saving applies on that date.
TimePoint at(int year, int mon, int day, int h, int m, int s) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}

// The update time is set one second after the modification time, so a listing that mixed up the
// two would show: the default gives 17:04:09 and 17:04:10.
FileSpec file(std::string content, TimePoint modified = at(2014, 3, 5, 17, 4, 9)) {
    FileSpec f;
    f.content = std::move(content);
    f.modified = modified;
    f.updated = modified + 1s;
    return f;
}

// Loads the text into the caller's document and returns its root element. The node points into
// that document, so the document must outlive it, and a second call with the same document
// invalidates nodes taken from the first. Tests that reuse one document therefore finish with a
// reply before they parse the next.
pugi::xml_node parse(pugi::xml_document& doc, const std::string& body) {
    auto ok = doc.load_string(body.c_str());
    EXPECT_TRUE(ok) << body;
    return doc.document_element();
}

// Collects one attribute of each child in document order, so comparisons check the order as well
// as the content. A missing list gives an empty vector, and a child without the attribute gives an
// empty string.
std::vector<std::string> names(pugi::xml_node list, const char* attr = "name") {
    std::vector<std::string> out;
    for (auto n : list.children()) out.push_back(n.attribute(attr).value());
    return out;
}

// Each test gets a fresh service holding the same small tree, and talks to it over real HTTP
// through get and post. Tests change the tree either by requests or directly through svc, and
// compare the two views.
class FakeServiceTest : public ::testing::Test {
protected:
    // Parents are created before their children, and the server starts last, so the first request
    // already sees the finished tree. The live files hold 5, 9 and 3 bytes, which is the usage of
    // 17 that later tests count from.
    void SetUp() override {
        ASSERT_TRUE(svc.addAccount("user1", "secret"));
        ASSERT_TRUE(svc.addAccount("bob", "pw"));
        svc.addDevice("/user1/Laptop", "LAPTOP");
        svc.addMountPoint("/user1/Laptop/C");
        svc.addMountPoint("/user1/Laptop/D");
        // Gives the listings a deleted mount point, which also turns up as the first folder in the
        // Trash.
        svc.trash("/user1/Laptop/D");
        md5a = svc.addFile("/user1/Laptop/C/Docs/a.txt", file("hello"));
        svc.addFile("/user1/Laptop/C/Docs/pic.jpg", file("jpegbytes", at(2015, 1, 2, 3, 4, 5)));
        // The flag makes this folder deleted from the start, on its own and not through a parent.
        // The restore and Trash tests depend on that.
        svc.addFolder("/user1/Laptop/C/Docs/Old", true);
        svc.addFile("/user1/Laptop/C/top.txt", file("top"));
        svc.addFolder("/user1/Laptop/C/Archive2");
        ASSERT_TRUE(svc.start());
    }

    // The target goes into the URL unchanged, so callers must percent-encode it themselves.
    // Without auth no user is set, and the service sees a request without credentials.
    fetchtest::Response get(Host host, const std::string& target, bool auth = true) {
        fetchtest::Request r;
        r.url = svc.baseUrl(host) + target;
        if (auth) r.user = "user1", r.password = "secret";
        return fetchtest::fetch(r);
    }

    // Unlike get, the credentials are parameters here, so that a test can act as another account
    // or send a wrong password. Most operations are named in the query and leave the body empty.
    fetchtest::Response post(Host host, const std::string& target, std::string body = "", std::string user = "user1",
                             std::string password = "secret") {
        fetchtest::Request r;
        r.method = "POST";
        r.url = svc.baseUrl(host) + target;
        r.user = std::move(user);
        r.password = std::move(password);
        r.body = std::move(body);
        return fetchtest::fetch(r);
    }

    FakeService svc;
    // The MD5 of the five bytes "hello", as returned by addFile. Tests use it as content that the
    // account is known to hold.
    std::string md5a;
};

// Walks down the tree one level at a time, since the account, the device, the mount point, the
// folder and the single file each have their own reply format.
TEST_F(FakeServiceTest, TreeListingsUseTheServiceVocabulary) {
    pugi::xml_document doc;

    auto root = parse(doc, get(Host::FileSystem, "/kfs/user1").body);
    EXPECT_STREQ(root.name(), "user");
    EXPECT_STREQ(root.child("username").text().get(), "user1");
    EXPECT_STREQ(root.child("capacity").text().get(), "5368709120");
    // The sizes of a.txt, pic.jpg and top.txt. Deleted entries add nothing here because D and Old
    // are empty.
    EXPECT_EQ(root.child("usage").text().as_llong(), 5 + 9 + 3);
    std::vector<std::string> devices;
    for (auto d : root.child("devices").children()) {
        devices.push_back(d.child("name").text().get());
        EXPECT_TRUE(d.child("type"));
    }
    // The Kavlo device was never added by the fixture: the account has it from the start, and it
    // is listed before Laptop.
    EXPECT_EQ(devices, (std::vector<std::string>{"Kavlo", "Laptop"}));

    auto device = parse(doc, get(Host::FileSystem, "/kfs/user1/Laptop").body);
    EXPECT_STREQ(device.child("name").text().get(), "Laptop");
    EXPECT_STREQ(device.child("type").text().get(), "LAPTOP");
    auto mps = device.child("mountPoints");
    EXPECT_STREQ(mps.first_child().child("name").text().get(), "C");
    // For a mount point the presence of the element is what counts, so the test asks whether it
    // exists and does not read its text.
    EXPECT_FALSE(mps.first_child().child("deleted"));
    EXPECT_TRUE(mps.last_child().child("deleted")) << "a deleted mount point carries a child element deleted";

    auto mp = parse(doc, get(Host::FileSystem, "/kfs/user1/Laptop/C").body);
    EXPECT_STREQ(mp.child("name").text().get(), "C");
    EXPECT_STREQ(mp.child("path").text().get(), "/user1/Laptop/C");
    // Folders come back by name and not in the order they were made: Archive2 was added last but
    // is listed first.
    EXPECT_EQ(names(mp.child("folders")), (std::vector<std::string>{"Archive2", "Docs"}));
    auto top = mp.child("files").first_child();
    EXPECT_STREQ(top.attribute("name").value(), "top.txt");
    // The path element of a listed file names the folder it lies in, without the file's own name.
    EXPECT_STREQ(top.child("abspath").text().get(), "/user1/Laptop/C");

    auto folder = parse(doc, get(Host::FileSystem, "/kfs/user1/Laptop/C/Docs").body);
    EXPECT_STREQ(folder.attribute("name").value(), "Docs");
    // A live folder has no deleted attribute at all in the compact form, whereas the deleted Old
    // below carries one.
    EXPECT_FALSE(folder.attribute("deleted"));
    auto old = folder.child("folders").first_child();
    EXPECT_STREQ(old.attribute("name").value(), "Old");
    EXPECT_TRUE(old.attribute("deleted"));
    EXPECT_EQ(names(folder.child("files")), (std::vector<std::string>{"a.txt", "pic.jpg"}));
    auto rev = folder.child("files").first_child().child("currentRevision");
    EXPECT_STREQ(rev.child("number").text().get(), "1");
    EXPECT_STREQ(rev.child("size").text().get(), "5");
    EXPECT_STREQ(rev.child("state").text().get(), "COMPLETED");
    EXPECT_EQ(rev.child("md5").text().get(), md5a);
    // The literal pins the digest itself. Comparing the listing with md5a alone would also pass if
    // both came from the same wrong calculation.
    EXPECT_EQ(md5a, "5d41402abc4b2a76b9719d911017c592");
    // The service's date format has a hyphen before the T, which a plain ISO 8601 reader would not
    // accept.
    EXPECT_STREQ(rev.child("modified").text().get(), "2014-03-05-T17:04:09Z");
    EXPECT_STREQ(rev.child("updated").text().get(), "2014-03-05-T17:04:10Z");
    EXPECT_STREQ(rev.child("mime").text().get(), "text/plain");

    auto single = parse(doc, get(Host::FileSystem, "/kfs/user1/Laptop/C/Docs/a.txt").body);
    EXPECT_STREQ(single.name(), "file");
    EXPECT_STREQ(single.attribute("name").value(), "a.txt");
    EXPECT_TRUE(single.child("currentRevision"));

    EXPECT_EQ(get(Host::FileSystem, "/kfs/user1/Laptop/C/nothing").status, 404);
}

TEST_F(FakeServiceTest, VariedRepliesVaryAsAServiceMayForTheirAccountOnly) {
    // Taken before the switch is turned on, as the reference that the replies must return to byte
    // for byte once it is off again.
    const std::string compact = get(Host::FileSystem, "/kfs/user1/Laptop/C/Docs").body;
    svc.setVariedReplies("user1", true);
    const std::string varied = get(Host::FileSystem, "/kfs/user1/Laptop/C/Docs").body;
    EXPECT_EQ(get(Host::FileSystem, "/kfs/user1/Laptop/C/Docs").body, varied);  // the same every time
    EXPECT_NE(varied.find(">\n  <"), std::string::npos);                        // indented

    pugi::xml_document doc;
    auto folder = parse(doc, varied);
    auto old = folder.child("folders").first_child();
    EXPECT_STREQ(old.attribute("deleted").value(), "false");
    EXPECT_FALSE(old.child("abspath"));
    auto files = folder.child("files");
    // The varied listing has one more file than the tree holds. It stands last and lacks a
    // currentRevision, so a client must cope with a file that has no finished revision.
    EXPECT_EQ(names(files), (std::vector<std::string>{"a.txt", "pic.jpg", "partial upload.tmp"}));
    // Asking a missing element for a child is allowed and yields an empty node, so the file
    // without a revision simply counts as 0. One of the two real files must have lost its state
    // element for the sum to be 1.
    int withState = 0;
    for (auto f : files.children()) withState += f.child("currentRevision").child("state") ? 1 : 0;
    EXPECT_EQ(withState, 1);
    EXPECT_FALSE(files.last_child().child("currentRevision"));

    // Off again, and never for another account: compact, with every optional element.
    svc.setVariedReplies("user1", false);
    EXPECT_EQ(get(Host::FileSystem, "/kfs/user1/Laptop/C/Docs").body, compact);
    // The switch belongs to an account, so turning it on for bob must leave user1's reply
    // identical to the reference.
    svc.setVariedReplies("bob", true);
    EXPECT_EQ(get(Host::FileSystem, "/kfs/user1/Laptop/C/Docs").body, compact);
    auto plain = parse(doc, compact).child("folders").first_child();
    EXPECT_STREQ(plain.attribute("deleted").value(), "true");
    EXPECT_TRUE(plain.child("abspath"));
}

// Folders and files are paged as one sequence with the folders first, and the total in the
// metadata counts all the entries and not just those on the page.
TEST_F(FakeServiceTest, PagesRecentChangesTrashAndSearch) {
    pugi::xml_document doc;
    // The Trash as the list screen asks for it: first page, then the next.
    svc.trash("/user1/Laptop/C/top.txt");
    // The Trash holds D, Old and now top.txt. With max=2 the first page is filled by the two
    // folders, and the page starting at 2 holds the file alone.
    auto trash = parse(doc, get(Host::FileSystem, "/kfs/user1/Kavlo/Trash?web=true&max=2&sort=name&asc=true").body);
    EXPECT_STREQ(trash.child("name").text().get(), "Trash");
    EXPECT_STREQ(trash.child("path").text().get(), "/user1/Kavlo/Trash");
    EXPECT_STREQ(trash.child("metadata").attribute("total").value(), "3");
    EXPECT_EQ(names(trash.child("folders")), (std::vector<std::string>{"D", "Old"}));
    auto oldItem = trash.child("folders").last_child();
    EXPECT_TRUE(oldItem.attribute("deleted"));
    // An entry in the Trash still tells where it came from, here the folder that held Old, which
    // is what a restore needs.
    EXPECT_STREQ(oldItem.child("abspath").text().get(), "/user1/Laptop/C/Docs");
    auto next =
        parse(doc, get(Host::FileSystem, "/kfs/user1/Kavlo/Trash?web=true&first=2&max=2&sort=name&asc=true").body);
    EXPECT_EQ(names(next.child("folders")), std::vector<std::string>{});
    EXPECT_EQ(names(next.child("files")), (std::vector<std::string>{"top.txt"}));
    EXPECT_STREQ(next.child("files").first_child().child("abspath").text().get(), "/user1/Laptop/C");

    // Docs lists Old, a.txt and pic.jpg at the positions 0, 1 and 2, so first=1 with max=1 returns
    // a.txt and the total stays 3.
    auto page = parse(doc, get(Host::FileSystem, "/kfs/user1/Laptop/C/Docs?first=1&max=1").body);
    EXPECT_EQ(names(page.child("files")), (std::vector<std::string>{"a.txt"}));
    EXPECT_STREQ(page.child("metadata").attribute("total").value(), "3");

    // Sorting by update time puts the newest first: pic.jpg is from 2015, a.txt from 2014. The
    // total is 2 and not 3 because top.txt went to the Trash at the start of this test.
    auto recent = parse(doc, get(Host::FileSystem, "/kfs/user1/Laptop?sort=updated&max=10").body);
    EXPECT_STREQ(recent.name(), "searchresult");
    EXPECT_EQ(names(recent.child("files")), (std::vector<std::string>{"pic.jpg", "a.txt"}));
    EXPECT_STREQ(recent.child("files").first_child().child("abspath").text().get(), "/user1/Laptop/C/Docs");
    EXPECT_STREQ(recent.child("metadata").attribute("total").value(), "2");

    // The search ignores case and matches part of a name, so "A.T" finds a.txt. It starts from the
    // account root and therefore covers the whole tree.
    auto rec = get(Host::FileSystem, "/kfs/user1?max=50&search=A.T&sort=asc&web=true");
    auto search = parse(doc, rec.body);
    ASSERT_EQ(names(search.child("files")), (std::vector<std::string>{"a.txt"}));
    EXPECT_STREQ(search.child("files").first_child().child("path").text().get(), "/user1/Laptop/C/Docs");
    EXPECT_EQ(svc.requests().back().kind, "search");
}

TEST_F(FakeServiceTest, RequiresBasicCredentialsExceptForLinks) {
    auto none = get(Host::FileSystem, "/kfs/user1", false);
    EXPECT_EQ(none.status, 401);
    // The header name is looked up in lower case, whichever way the server wrote it.
    EXPECT_EQ(none.headers["www-authenticate"], "Basic realm=\"Kavlocloud\"");
    pugi::xml_document doc;
    EXPECT_STREQ(parse(doc, none.body).name(), "error");

    fetchtest::Request wrong;
    wrong.url = svc.baseUrl(Host::Download) + "/kfs/user1/Laptop/C/top.txt/?mode=bin";
    wrong.user = "user1";
    wrong.password = "nope";
    EXPECT_EQ(fetchtest::fetch(wrong).status, 401);
    // A refused request must not take effect either; the check for the folder New below confirms
    // that nothing was created.
    EXPECT_EQ(post(Host::Upload, "/kfs/user1/Laptop/C/New?mkDir=true", "", "user1", "bad").status, 401);
    EXPECT_EQ(get(Host::Web, "/rest/token/user1/createToken", false).status, 401);
    EXPECT_FALSE(svc.node("/user1/Laptop/C/New"));

    // Another account's tree is out of reach.
    fetchtest::Request other;
    other.url = svc.baseUrl(Host::FileSystem) + "/kfs/user1/Laptop";
    other.user = "bob";
    other.password = "pw";
    // The credentials are right but the tree belongs to someone else, so the answer is 403 and not
    // 401. A client should not ask for the password again in that case.
    EXPECT_EQ(fetchtest::fetch(other).status, 403);

    // The links request is admitted by its key and not by credentials: the right key gives 200, a
    // wrong one 403 and a missing one 400.
    svc.setLinksApiKey("ABCDEFGH");
    auto links = get(Host::Web, "/rest/info/linksByUsername/user1?APIKEY=ABCDEFGH&links_request_version=42", false);
    EXPECT_EQ(links.status, 200);
    auto root = parse(doc, links.body);
    EXPECT_STREQ(root.child("photosHost").text().get(), "/web/photos/");
    EXPECT_EQ(std::string(root.child("host").text().get()), svc.baseUrl(Host::Web));
    EXPECT_EQ(get(Host::Web, "/rest/info/linksByUsername/user1?APIKEY=WRONGKEY", false).status, 403);
    EXPECT_EQ(get(Host::Web, "/rest/info/linksByUsername/user1", false).status, 400);
    // A request without credentials is recorded with an empty user, even though the path names
    // user1.
    EXPECT_EQ(svc.requests().back().user, "");
}

TEST_F(FakeServiceTest, PasswordResetOnThePublicAndTheAccountWebHost) {
    svc.setEmail("user1", "User.One@Example.com");
    svc.setEmail("bob", "a/b@example.com");
    struct Case {
        Host host;
        std::string target;
        long status;
    };
    // Addresses are compared without case and after percent-decoding. The encoded slash in a%2Fb
    // must stay part of the address and not split the path, and an empty address is not found.
    for (const Case& c : std::vector<Case>{
             {Host::AccountWeb, "/opin/public/forgot_password/user.one%40example.com", 200},
             {Host::PublicApi, "/opin/public/forgot_password/User.One@Example.com", 200},
             {Host::AccountWeb, "/opin/public/forgot_password/a%2Fb%40example.com", 200},
             {Host::AccountWeb, "/opin/public/forgot_password/nobody%40example.com", 404},
             {Host::PublicApi, "/opin/public/forgot_password/user1", 404},  // a user name is no address
             {Host::AccountWeb, "/opin/public/forgot_password/", 404},
             {Host::AccountWeb, "/opin/public/phone/find/0047", 404},  // only the reset on this host
         }) {
        auto r = get(c.host, c.target, false);
        EXPECT_EQ(r.status, c.status) << c.target;
        auto rec = svc.requests().back();
        // The expected kind follows from the target: the phone lookup is recorded as unknown on
        // this host, while each reset counts as forgotPassword even when it ends in 404.
        EXPECT_EQ(rec.kind, c.target.find("forgot") != std::string::npos ? "forgotPassword" : "unknown");
        EXPECT_EQ(rec.user, "");
    }
    // No credentials needed, and wrong ones change nothing.
    fetchtest::Request wrong;
    wrong.url = svc.baseUrl(Host::AccountWeb) + "/opin/public/forgot_password/user.one%40example.com";
    wrong.user = "user1";
    wrong.password = "bad";
    EXPECT_EQ(fetchtest::fetch(wrong).status, 200);
}

TEST_F(FakeServiceTest, RecordsTheRawTargetAndDecodedPath) {
    // The name holds three characters that are easily mangled: a plus sign must not turn into a
    // space, a question mark must not start the query, and the space itself has to be encoded.
    svc.addFile("/user1/Laptop/C/a+b?c d.txt", file("x"));
    auto r = get(Host::FileSystem, "/kfs/user1/Laptop/C/a%2Bb%3Fc%20d.txt?web=true");
    EXPECT_EQ(r.status, 200) << r.body;
    auto rec = svc.requests().back();
    EXPECT_EQ(rec.host, Host::FileSystem);
    EXPECT_EQ(rec.method, "GET");
    // The record keeps both forms. path is decoded and has no query, for comparing with names in
    // the tree; target is exactly what the client sent, for checking its encoding.
    EXPECT_EQ(rec.path, "/kfs/user1/Laptop/C/a+b?c d.txt");
    EXPECT_EQ(rec.target, "/kfs/user1/Laptop/C/a%2Bb%3Fc%20d.txt?web=true");
    EXPECT_EQ(rec.rawQuery, "web=true");
    EXPECT_EQ(rec.param("web"), std::optional<std::string>("true"));
    EXPECT_TRUE(rec.header("authorization").rfind("Basic ", 0) == 0);
    EXPECT_EQ(rec.user, "user1");
    EXPECT_EQ(rec.kind, "file");
    EXPECT_EQ(rec.status, 200);
}

// Runs delete, restore, create and permanent delete in sequence on one tree. Each block starts
// from what the previous one left, so the order of the blocks cannot be changed freely.
TEST_F(FakeServiceTest, PostOperationsChangeTheTree) {
    pugi::xml_document doc;
    // Delete a file to the Trash: the reply is the file, marked deleted.
    auto dl = post(Host::Upload, "/kfs/user1/Laptop/C/top.txt?dl=true");
    EXPECT_EQ(dl.status, 200);
    EXPECT_TRUE(parse(doc, dl.body).attribute("deleted"));
    EXPECT_TRUE(svc.node("/user1/Laptop/C/top.txt")->deleted);
    auto trash = parse(doc, get(Host::FileSystem, "/kfs/user1/Kavlo/Trash").body);
    EXPECT_EQ(names(trash.child("files")), (std::vector<std::string>{"top.txt"}));

    // A deleted folder lists its content as deleted.
    EXPECT_EQ(post(Host::Upload, "/kfs/user1/Laptop/C/Docs?dlDir=true").status, 200);
    auto docs = parse(doc, get(Host::FileSystem, "/kfs/user1/Laptop/C/Docs").body);
    EXPECT_TRUE(docs.attribute("deleted"));
    // a.txt was never deleted itself; it is shown as deleted because its folder is.
    EXPECT_TRUE(docs.child("files").first_child().attribute("deleted"));

    // Restore both; a restore brings back nothing that was deleted on its own.
    EXPECT_EQ(post(Host::Upload, "/kfs/user1/Laptop/C/Docs?rsDir=true").status, 200);
    EXPECT_EQ(post(Host::Upload, "/kfs/user1/Laptop/C/top.txt?rs=true").status, 200);
    // Being in the Trash and being deleted are separate marks on a node. After the restore the
    // files are out of the Trash, while Old, deleted before its parent was, keeps its own deleted
    // mark.
    EXPECT_FALSE(svc.node("/user1/Laptop/C/top.txt")->inTrash);
    EXPECT_FALSE(svc.node("/user1/Laptop/C/Docs/a.txt")->inTrash);
    EXPECT_TRUE(svc.node("/user1/Laptop/C/Docs/Old")->deleted);

    // Create a folder; creating it again shows it; a deleted one is shown deleted.
    auto mk = post(Host::Upload, "/kfs/user1/Laptop/C/Docs/New%20Folder?mkDir=true");
    EXPECT_EQ(mk.status, 200);
    EXPECT_STREQ(parse(doc, mk.body).attribute("name").value(), "New Folder");
    EXPECT_EQ(svc.node("/user1/Laptop/C/Docs/New Folder")->kind, NodeKind::Folder);
    // Creating a folder where a deleted one exists does not bring it back. The reply shows the old
    // folder, still marked deleted, and the client has to notice that.
    auto again = post(Host::Upload, "/kfs/user1/Laptop/C/Docs/Old?mkDir=true");
    EXPECT_TRUE(parse(doc, again.body).attribute("deleted"));
    // A missing parent is not created along the way.
    EXPECT_EQ(post(Host::Upload, "/kfs/user1/Laptop/C/Nowhere/X?mkDir=true").status, 404);

    // Delete permanently.
    EXPECT_EQ(post(Host::Upload, "/kfs/user1/Laptop/C/Docs/Old?rmDir=true").status, 200);
    EXPECT_FALSE(svc.node("/user1/Laptop/C/Docs/Old"));
    // The first permanent delete removed the node itself, so repeating it finds nothing.
    EXPECT_EQ(post(Host::Upload, "/kfs/user1/Laptop/C/Docs/Old?rmDir=true").status, 404);

    // The built-in folders stay.
    EXPECT_EQ(post(Host::Upload, "/kfs/user1/Kavlo/Sync?dl=true").status, 403);
    EXPECT_FALSE(svc.node("/user1/Kavlo/Sync")->deleted);

    // A listing no longer shows what was removed on the service.
    svc.remove("/user1/Laptop/C/Docs/pic.jpg");
    auto after = parse(doc, get(Host::FileSystem, "/kfs/user1/Laptop/C/Docs").body);
    EXPECT_EQ(names(after.child("files")), (std::vector<std::string>{"a.txt"}));
    // Counts each POST of this test, refused ones included: four deletes and restores, three
    // folder creations, two permanent deletes and the attempt on Sync.
    EXPECT_EQ(svc.requests(Host::Upload).size(), 10u);
    EXPECT_EQ(svc.requests(Host::Upload).front().kind, "dl");
}

// Follows a client's upload protocol: first ask by MD5 whether the content is already known, send
// the body only if it is not, and deal with corrupt, full and locked results.
TEST_F(FakeServiceTest, ContentCheckUploadsFullAndLockedAccounts) {
    pugi::xml_document doc;
    fetchtest::Request r;
    r.method = "POST";
    r.user = "user1";
    r.password = "secret";
    // The KMd5 header has to stay last, because the next step swaps it through headers.back().
    r.headers = {"KSize: 5", "KCreated: 2016-01-01-T10:00:00Z", "KModified: 2016-01-01-T10:00:00Z", "KMd5: " + md5a};

    // Content the account holds: the file is made from it at once.
    r.url = svc.baseUrl(Host::Upload) + "/kfs/user1/Laptop/C/copy.txt?cphash=" + md5a;
    // The request has no body. The service finds "hello" by its MD5 and creates copy.txt from it,
    // with the modification time taken from the headers.
    auto known = fetchtest::fetch(r);
    EXPECT_EQ(known.status, 200);
    auto node = parse(doc, known.body);
    EXPECT_STREQ(node.child("currentRevision").child("state").text().get(), "COMPLETED");
    EXPECT_STREQ(node.child("currentRevision").child("modified").text().get(), "2016-01-01-T10:00:00Z");
    EXPECT_EQ(svc.content("/user1/Laptop/C/copy.txt"), std::optional<std::string>("hello"));

    // Unknown content must be uploaded: 404, nothing stored.
    std::string fresh = md5Hex("fresh content");
    r.headers.back() = "KMd5: " + fresh;
    r.url = svc.baseUrl(Host::Upload) + "/kfs/user1/Laptop/C/new.txt?cphash=" + fresh + "&noNewRevision=true";
    // Here 404 means that the content is not known, not that the path is wrong. It tells the
    // client to send the body.
    EXPECT_EQ(fetchtest::fetch(r).status, 404);
    EXPECT_FALSE(svc.node("/user1/Laptop/C/new.txt"));

    // The raw-body upload; a wrong MD5 makes a corrupt revision, the right one a completed one.
    r.url = svc.baseUrl(Host::Upload) + "/kfs/user1/Laptop/C/new.txt?umode=nomultipart&noNewRevision=true";
    // One character differs from the announced content, so the MD5 of the body cannot match the
    // KMd5 header. The upload still answers 200, and only the state in the reply reveals the
    // problem.
    r.body = "fresh contenX";
    auto corrupt = fetchtest::fetch(r);
    EXPECT_EQ(corrupt.status, 200);
    EXPECT_STREQ(parse(doc, corrupt.body).child("currentRevision").child("state").text().get(), "CORRUPT");
    r.url = svc.baseUrl(Host::Upload) + "/kfs/user1/Laptop/C/new.txt?cphash=" + fresh + "&noNewRevision=true";
    r.body.clear();
    // The file now exists but is unfinished, so the same pre-check that gave 404 before answers
    // 201 with the corrupt revision. A client that took every 2xx status for success would miss
    // the upload.
    auto incomplete = fetchtest::fetch(r);
    EXPECT_EQ(incomplete.status, 201) << "an unfinished file is shown as it is";
    EXPECT_STREQ(parse(doc, incomplete.body).child("currentRevision").child("state").text().get(), "CORRUPT");
    r.url = svc.baseUrl(Host::Upload) + "/kfs/user1/Laptop/C/new.txt?umode=nomultipart&noNewRevision=true";
    r.body = "fresh content";
    auto done = fetchtest::fetch(r);
    auto rev = parse(doc, done.body).child("currentRevision");
    EXPECT_STREQ(rev.child("state").text().get(), "COMPLETED");
    // The corrupt body was stored as revision 1, so the completed one is number 2.
    EXPECT_STREQ(rev.child("number").text().get(), "2");
    EXPECT_EQ(svc.requests().back().kind, "upload");
    // The raw body went to a file as it came: recorded by size and MD5, not kept.
    EXPECT_EQ(svc.requests().back().formFileSize, 13);
    EXPECT_EQ(svc.requests().back().formFileMd5, fresh);
    EXPECT_TRUE(svc.requests().back().body.empty());
    // Since the record does not keep the body, the download is what proves that the right bytes
    // were stored.
    EXPECT_EQ(get(Host::Download, "/kfs/user1/Laptop/C/new.txt/?mode=bin").body, "fresh content");

    // The multipart upload of a picked file.
    fetchtest::Request m;
    m.method = "POST";
    m.user = "user1";
    m.password = "secret";
    m.url = svc.baseUrl(Host::Upload) + "/kfs/user1/Laptop/C/picked.txt";
    m.headers = {"Content-Type: multipart/form-data; boundary=XyZ"};
    // The line break before each boundary belongs to the boundary and not to the part, so the
    // stored content must be exactly the six bytes "picked".
    m.body = "--XyZ\r\nContent-Disposition: form-data; name=\"md5\"\r\n\r\n" + md5Hex("picked") +
             "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"modified\"\r\n\r\n2016-01-01-T10:00:00Z\r\n"
             "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"picked.txt\"\r\n"
             "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\npicked\r\n--XyZ--\r\n";
    auto picked = fetchtest::fetch(m);
    EXPECT_EQ(picked.status, 200) << picked.body;
    EXPECT_EQ(svc.content("/user1/Laptop/C/picked.txt"), std::optional<std::string>("picked"));
    EXPECT_EQ(svc.node("/user1/Laptop/C/picked.txt")->current()->state, "COMPLETED");

    svc.setAccountFull("user1", true);
    r.url = svc.baseUrl(Host::Upload) + "/kfs/user1/Laptop/C/copy2.txt?cphash=" + md5a;
    r.body.clear();
    // The account holds this content, so no body would be needed, yet a full account refuses the
    // new file with 507 even at the pre-check.
    EXPECT_EQ(fetchtest::fetch(r).status, 507);
    // Has to be taken back, or the check of the locked account would not show the lock alone.
    svc.setAccountFull("user1", false);

    // A lock stops changes but not reading: the delete is refused with 403 and leaves the file as
    // it was, and the account root still answers and reports the lock.
    svc.setLocked("user1", true);
    EXPECT_EQ(post(Host::Upload, "/kfs/user1/Laptop/C/top.txt?dl=true").status, 403);
    EXPECT_FALSE(svc.node("/user1/Laptop/C/top.txt")->deleted);
    EXPECT_STREQ(parse(doc, get(Host::FileSystem, "/kfs/user1").body).child("locked").text().get(), "true");
}

// Bodies of content the service had confirmed are counted as they arrive, whatever
// becomes of them; a confirmation the client could not read is none.
TEST_F(FakeServiceTest, CountsUploadBodiesOfContentItHadConfirmed) {
    // Sends a raw body with its true MD5. The size parameter replaces only the KSize header, so a
    // test can announce more bytes than it sends.
    auto upload = [&](const std::string& name, const std::string& body, std::string size = "") {
        fetchtest::Request r;
        r.method = "POST";
        r.user = "user1";
        r.password = "secret";
        r.url = svc.baseUrl(Host::Upload) + "/kfs/user1/Laptop/C/" + name + "?umode=nomultipart&noNewRevision=true";
        r.headers = {"KSize: " + (size.empty() ? std::to_string(body.size()) : size), "KMd5: " + md5Hex(body)};
        r.body = body;
        return fetchtest::fetch(r);
    };
    // Asks about the content by MD5 and sends no body, so it can confirm content but is never
    // itself counted.
    auto precheck = [&](const std::string& name, const std::string& md5) {
        return post(Host::Upload, "/kfs/user1/Laptop/C/" + name + "?cphash=" + md5 + "&noNewRevision=true");
    };
    const std::string fresh = "fresh content", top = md5Hex("top");
    using Counts = std::map<std::string, int>;

    // Stored by an upload: confirmed. The same body again, to the same or another name, counts.
    EXPECT_EQ(upload("new.txt", fresh).status, 200);
    EXPECT_EQ(svc.requests().back().confirmedMd5, md5Hex(fresh));
    EXPECT_TRUE(svc.bodiesAfterConfirmation().empty());
    // The first upload stored the content and its reply confirmed it. This second body was
    // therefore unnecessary and is marked in its record.
    EXPECT_EQ(upload("new.txt", fresh).status, 200);
    EXPECT_TRUE(svc.requests().back().afterConfirmation);
    upload("other.txt", fresh);
    // Two and not three: the first upload came before any confirmation, and the name the content
    // is sent to makes no difference.
    EXPECT_EQ(svc.bodiesAfterConfirmation(), (Counts{{md5Hex(fresh), 2}}));

    // Content the account holds but no reply confirmed, a pre-check reply cut short, and
    // one replaced by a failure confirm nothing.
    svc.addFault({.kind = "cphash", .times = 1, .dropAfterBytes = 10});
    // The reply breaks off after 10 bytes, before the client could have read a state from it.
    precheck("copy1.txt", top);
    svc.addFault({.kind = "cphash", .times = 1, .status = 500, .passThrough = true});
    EXPECT_EQ(precheck("copy2.txt", top).status, 500);
    // The fixture put "top" in the account, but no reply had confirmed it in readable form when
    // this body was sent, so it is not counted.
    upload("copy3.txt", "top");
    EXPECT_EQ(svc.bodiesAfterConfirmation().count(top), 0u);

    // A pre-check answered COMPLETED confirms; a body cut short (fewer bytes than announced)
    // is not received in full and does not count.
    EXPECT_EQ(precheck("copy4.txt", md5a).status, 200);
    EXPECT_EQ(svc.requests().back().confirmedMd5, md5a);
    // Announces 9 bytes and sends 5. The content was confirmed just above, so without the rule for
    // short bodies this one would be counted.
    upload("short.txt", "hello", "9");
    EXPECT_EQ(svc.bodiesAfterConfirmation().count(md5a), 0u);

    // An upload stored whose reply is lost confirms all the same: the client cannot tell.
    svc.addFault({.kind = "upload", .times = 1, .dropAfterBytes = 5});
    // The content is stored although the reply breaks off. The first call is the one that confirms
    // it, and the second is the one counted, which makes 1.
    upload("lost.txt", "lost reply");
    upload("lost.txt", "lost reply");
    EXPECT_EQ(svc.bodiesAfterConfirmation()[md5Hex("lost reply")], 1);
    // So does one stored and answered with a failure, or whose connection closes before
    // any byte of the reply: the content is on the service.
    svc.addFault({.kind = "upload", .times = 1, .status = 500, .passThrough = true});
    EXPECT_EQ(upload("failed.txt", "failed reply").status, 500);
    svc.addFault({.kind = "upload", .times = 1, .dropAfterServing = true});
    // Status 0 stands for no reply at all, both in what the client sees and in the service's
    // record.
    EXPECT_EQ(upload("dropped.txt", "dropped reply").status, 0);
    EXPECT_EQ(svc.requests().back().status, 0);
    EXPECT_EQ(svc.content("/user1/Laptop/C/dropped.txt"), std::optional<std::string>("dropped reply"));
    upload("failed.txt", "failed reply");
    upload("dropped.txt", "dropped reply");
    EXPECT_EQ(svc.bodiesAfterConfirmation()[md5Hex("failed reply")], 1);
    EXPECT_EQ(svc.bodiesAfterConfirmation()[md5Hex("dropped reply")], 1);

    // Clears the recorded requests and with them the counts. The knowledge of which contents were
    // confirmed survives, so a single further body counts at once.
    svc.clearRequests();
    EXPECT_TRUE(svc.bodiesAfterConfirmation().empty());
    upload("other.txt", fresh);
    EXPECT_EQ(svc.bodiesAfterConfirmation(), (Counts{{md5Hex(fresh), 1}})) << "the confirmations stay";
}

// The account's usage and the content it holds are kept as the tree changes (no request
// walks the whole tree): each step's usage and known contents are what the tree holds.
TEST_F(FakeServiceTest, UsageAndHeldContentFollowEveryChange) {
    // Takes the MD5 separately from the body, so that a step can announce the wrong one and
    // produce a corrupt revision.
    auto upload = [&](const std::string& name, const std::string& body, const std::string& md5) {
        fetchtest::Request r;
        r.method = "POST";
        r.user = "user1";
        r.password = "secret";
        r.url = svc.baseUrl(Host::Upload) + "/kfs/user1/Laptop/C/" + name + "?umode=nomultipart";
        r.headers = {"KSize: " + std::to_string(body.size()), "KMd5: " + md5};
        r.body = body;
        EXPECT_EQ(fetchtest::fetch(r).status, 200) << name;
    };
    auto usage = [&] {
        pugi::xml_document doc;
        return parse(doc, get(Host::FileSystem, "/kfs/user1").body).child("usage").text().as_llong();
    };
    // Whether a pre-check elsewhere finds the content (the probe file is removed again).
    auto known = [&](const std::string& user, const std::string& password, const std::string& content) {
        const std::string probe = "/" + user + "/Laptop/C/probe.bin";
        const long status =
            post(Host::Upload, "/kfs" + probe + "?cphash=" + md5Hex(content), "", user, password).status;
        svc.remove(probe);
        return status == 200;
    };
    // bob needs the same device and mount point, since the probe path is built the same way for
    // both accounts. Without them his pre-check would fail for lack of a parent and prove nothing.
    svc.addDevice("/bob/Laptop", "LAPTOP");
    svc.addMountPoint("/bob/Laptop/C");
    const std::string top = "top", fresh = "fresh content", other = "other";

    // One change to the tree and what must hold after it: the total usage in bytes, the contents a
    // pre-check must find and those it must not find.
    struct Step {
        const char* what;
        std::function<void()> act;
        long long usage;
        std::vector<std::string> held, notHeld;
    };
    // The usage runs from 17 to 30 with new.txt, then to 22 once its 13 bytes are overwritten by
    // 5; the older revision stays known but no longer counts. The corrupt upload adds 3 bytes
    // without making either MD5 known. Trash and restore leave 25, and only deleting for good
    // takes off 5 and forgets both revisions. A copy of "top" gives 23, and removing the original
    // gives 20 with the content still known through the copy. Deleting Docs takes 14, which leaves
    // bad.txt and copy.txt at 3 bytes each.
    const Step steps[] = {
        {"as made", [] {}, 5 + 9 + 3, {"hello", top}, {fresh}},
        {"upload", [&] { upload("new.txt", fresh, md5Hex(fresh)); }, 17 + 13, {fresh}, {}},
        {"overwrite", [&] { upload("new.txt", other, md5Hex(other)); }, 17 + 5, {fresh, other}, {}},
        {"corrupt upload", [&] { upload("bad.txt", "bad", md5Hex("good")); }, 22 + 3, {}, {"bad", "good"}},
        {"trash", [&] { post(Host::Upload, "/kfs/user1/Laptop/C/new.txt?dl=true"); }, 25, {fresh, other}, {}},
        {"restore", [&] { post(Host::Upload, "/kfs/user1/Laptop/C/new.txt?rs=true"); }, 25, {fresh, other}, {}},
        {"delete for good", [&] { post(Host::Upload, "/kfs/user1/Laptop/C/new.txt?rm=true"); }, 20, {}, {fresh, other}},
        {"copy by pre-check",
         [&] { post(Host::Upload, "/kfs/user1/Laptop/C/copy.txt?cphash=" + md5Hex(top)); },
         23,
         {top},
         {}},
        {"remove one copy", [&] { svc.remove("/user1/Laptop/C/top.txt"); }, 20, {top}, {}},
        {"delete a folder",
         [&] { post(Host::Upload, "/kfs/user1/Laptop/C/Docs?rmDir=true"); },
         6,
         {top},
         {"hello", "jpegbytes"}},
    };
    // The steps build on each other, so their order is part of the test. The usage is read before
    // the probes, which create and remove files of their own.
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(usage(), step.usage) << step.what;
        for (const auto& c : step.held) EXPECT_TRUE(known("user1", "secret", c)) << step.what << ": " << c;
        for (const auto& c : step.notHeld) EXPECT_FALSE(known("user1", "secret", c)) << step.what << ": " << c;
    }
    // user1 still holds this content through copy.txt, so only the separation of the accounts can
    // make the pre-check fail.
    EXPECT_FALSE(known("bob", "pw", top)) << "another account's content is not held";
}

TEST_F(FakeServiceTest, AnUploadBodyCanBeHeldPartWay) {
    // The body is far larger than the point at which it is held, so the request is certain to be
    // unfinished when the service stops reading.
    svc.addFault({.kind = "upload", .times = 1, .holdAfterBodyBytes = 1000});
    const std::string body(300 * 1000, 'z');
    // The request runs on its own thread because it cannot return until release is called further
    // down.
    std::thread client([&] {
        fetchtest::Request r;
        r.method = "POST";
        r.user = "user1";
        r.password = "secret";
        r.url = svc.baseUrl(Host::Upload) + "/kfs/user1/Laptop/C/big.bin?umode=nomultipart";
        r.body = body;
        EXPECT_EQ(fetchtest::fetch(r).status, 200);
    });
    ASSERT_TRUE(svc.waitForHeld(1, 10s));
    // A request is counted only once it has arrived in full, so one that is held half way is
    // visible through waitForHeld alone.
    EXPECT_EQ(svc.requestCount(), 0u) << "held while the body arrives";
    svc.release();
    client.join();
    // Holding must not lose or repeat any of the 300,000 bytes.
    EXPECT_EQ(svc.content("/user1/Laptop/C/big.bin"), body);
}

TEST_F(FakeServiceTest, DownloadsAndThumbnailsOnTheDownloadHost) {
    // The content is addressed by the file path with a slash after it and mode=bin. The same
    // target on the file-system host gives the XML listing, so the host decides as well.
    auto bin = get(Host::Download, "/kfs/user1/Laptop/C/Docs/a.txt/?mode=bin");
    EXPECT_EQ(bin.status, 200);
    EXPECT_EQ(bin.body, "hello");
    EXPECT_EQ(bin.headers["content-type"], "text/plain");
    EXPECT_EQ(svc.requests().back().kind, "bin");
    EXPECT_EQ(get(Host::FileSystem, "/kfs/user1/Laptop/C/Docs/a.txt/?mode=bin").status, 200)
        << "the file-system host answers the listing, not the content";
    EXPECT_NE(get(Host::FileSystem, "/kfs/user1/Laptop/C/Docs/a.txt/?mode=bin").body, "hello");

    auto thumb = get(Host::Download, "/kfs/user1/Laptop/C/Docs/pic.jpg?mode=thumb&ts=IOS2");
    EXPECT_EQ(thumb.status, 200);
    EXPECT_EQ(thumb.headers["content-type"], "image/jpeg");
    ASSERT_GT(thumb.body.size(), 100u);
    // A JPEG file starts with these three bytes.
    EXPECT_EQ(thumb.body.substr(0, 3), "\xff\xd8\xff");
    // The thumbnail carries the requested size as text, so a test can tell from the image alone
    // which size was asked for.
    EXPECT_NE(thumb.body.find("ts=IOS2"), std::string::npos);
    // A text file has no thumbnail, which gives 404, while a size name the service does not know
    // is a bad request and gives 400.
    EXPECT_EQ(get(Host::Download, "/kfs/user1/Laptop/C/Docs/a.txt?mode=thumb&ts=WXL").status, 404);
    EXPECT_EQ(get(Host::Download, "/kfs/user1/Laptop/C/Docs/pic.jpg?mode=thumb&ts=XXL").status, 400);
}

TEST_F(FakeServiceTest, TokenFolderShareAndSharedFolderList) {
    pugi::xml_document doc;
    // Two folders whose names begin alike. If the form body were decoded before it is split at
    // "&", the path would end after "a" and the wrong folder would be shared, which the check on
    // the empty shareUuid below would reveal.
    svc.addFolder("/user1/Laptop/C/a&b=c");
    svc.addFolder("/user1/Laptop/C/a");
    auto tok = get(Host::Web, "/rest/token/user1/createToken");
    EXPECT_EQ(tok.status, 200);
    std::string token = parse(doc, tok.body).child("authToken").text().get();
    // The comparison with the full list shows that the request made exactly one token and that it
    // is the one in the reply.
    EXPECT_EQ(svc.tokens("user1"), std::vector<std::string>{token});

    // The form body names the folder; "&" and "=" arrive encoded.
    auto share = post(Host::Web, "/rest/webrest/user1/action/initFolderShare?authToken=" + token,
                      "path=%2Fuser1%2FLaptop%2FC%2Fa%26b%3Dc");
    EXPECT_EQ(share.status, 200) << share.body;
    std::string url = parse(doc, share.body).child("webGuiRedirUrl").attribute("url").value();
    std::string uuid = svc.node("/user1/Laptop/C/a&b=c")->shareUuid;
    ASSERT_FALSE(uuid.empty());
    // The address joins the folder's share identifier with the token from the first request, so a
    // client can open it in a browser without logging in again.
    EXPECT_EQ(url, svc.baseUrl(Host::Web) + "/web/sharefolder?uuid=" + uuid + "&token=" + token);
    EXPECT_TRUE(svc.node("/user1/Laptop/C/a")->shareUuid.empty());
    // Only tokens the service issued are accepted, even though the credentials sent along are
    // right.
    EXPECT_EQ(
        post(Host::Web, "/rest/webrest/user1/action/initFolderShare?authToken=forged", "path=%2Fuser1%2FLaptop%2FC%2Fa")
            .status,
        403);

    // Looks for the shared folder by name in its parent's listing, where it must carry the same
    // identifier as the node.
    auto mp = parse(doc, get(Host::FileSystem, "/kfs/user1/Laptop/C").body);
    bool marked = false;
    for (auto f : mp.child("folders").children())
        if (std::string(f.attribute("name").value()) == "a&b=c")
            marked = f.attribute("foldershareUUID").value() == uuid;
    EXPECT_TRUE(marked);

    // bob is a member: he sees it in his list, can list inside it, and can leave it.
    svc.addMember(uuid, "bob");
    fetchtest::Request list;
    list.url = svc.baseUrl(Host::Web) + "/rest/webrest/bob/action/listFolderShares";
    list.user = "bob";
    list.password = "pw";
    auto root = parse(doc, fetchtest::fetch(list).body);
    auto item = root.child("sharedFolders").first_child();
    EXPECT_STREQ(item.attribute("uuid").value(), uuid.c_str());
    EXPECT_STREQ(item.attribute("title").value(), "a&b=c");
    EXPECT_STREQ(item.attribute("path").value(), "/user1/Laptop/C/a&b=c");
    EXPECT_STREQ(item.attribute("owner").value(), "user1");
    EXPECT_STREQ(item.attribute("status").value(), "ACTIVE");
    EXPECT_EQ(names(item.child("members"), "username"), std::vector<std::string>{"bob"});

    // Copied from the list request to keep bob's credentials; only the address changes.
    fetchtest::Request inside = list;
    inside.url = svc.baseUrl(Host::FileSystem) + "/kfs/user1/Laptop/C/a%26b=c";
    EXPECT_EQ(fetchtest::fetch(inside).status, 200);
    // The same request that sends a folder to the Trash for its owner ends the membership for a
    // member. Afterwards bob gets 403 for the folder, while user1's folder stays undeleted.
    EXPECT_EQ(post(Host::Upload, "/kfs/user1/Laptop/C/a%26b=c?dlDir=true", "", "bob", "pw").status, 200);
    EXPECT_EQ(fetchtest::fetch(inside).status, 403);
    EXPECT_FALSE(svc.node("/user1/Laptop/C/a&b=c")->deleted) << "leaving keeps the owner's folder";

    // Sharing a single file is done by a GET on the file with mode=enableShare. The reply is the
    // usual file element with a publicURI added.
    auto shared = parse(doc, get(Host::FileSystem, "/kfs/user1/Laptop/C/Docs/a.txt?mode=enableShare").body);
    EXPECT_STREQ(shared.attribute("name").value(), "a.txt");
    const std::string uri = shared.child("publicURI").text().get();
    EXPECT_FALSE(uri.empty());
    // publicURI holds only the link's last part, in lower-case hex digits, and not a whole
    // address.
    EXPECT_EQ(uri.find_first_not_of("0123456789abcdef"), std::string::npos) << "a link's own part: " << uri;
    EXPECT_STREQ(shared.child("currentRevision").child("size").text().get(), "5");
}

TEST_F(FakeServiceTest, FaultsOnDemand) {
    // A status for one path, once; the path answers normally afterwards.
    svc.addFault({.path = "/kfs/user1/Laptop", .times = 1, .status = 500});
    auto failed = get(Host::FileSystem, "/kfs/user1/Laptop");
    EXPECT_EQ(failed.status, 500);
    pugi::xml_document doc;
    EXPECT_STREQ(parse(doc, failed.body).name(), "error");
    EXPECT_EQ(get(Host::FileSystem, "/kfs/user1/Laptop").status, 200);

    // Pass-through: the operation happens, the status changes.
    svc.addFault({.kind = "dl", .times = 1, .status = 201, .passThrough = true});
    EXPECT_EQ(post(Host::Upload, "/kfs/user1/Laptop/C/top.txt?dl=true").status, 201);
    EXPECT_TRUE(svc.node("/user1/Laptop/C/top.txt")->deleted);

    // A dropped connection: no reply at all.
    svc.addFault({.host = Host::Download, .times = 1, .drop = true});
    auto dropped = get(Host::Download, "/kfs/user1/Laptop/C/Docs/a.txt/?mode=bin");
    // The client library reports this code when the connection closes before a single byte of the
    // reply.
    EXPECT_EQ(dropped.code, CURLE_GOT_NOTHING);
    EXPECT_EQ(svc.requests().back().status, 0);

    // A body cut after some bytes.
    svc.addFile("/user1/Laptop/C/big.bin", file(std::string(100000, 'b')));
    svc.addFault({.kind = "bin", .times = 1, .dropAfterBytes = 1000});
    auto cut = get(Host::Download, "/kfs/user1/Laptop/C/big.bin/?mode=bin");
    EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(cut.body.size(), 1000u);

    // A delay.
    svc.addFault({.kind = "root", .times = 1, .delay = 300ms});
    // A steady clock is not moved by changes to the system time, and only the lower bound is
    // checked, since a busy machine can take longer than the delay.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get(Host::FileSystem, "/kfs/user1").status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

    // 401 after n requests.
    svc.unauthorizedAfter(1);
    EXPECT_EQ(get(Host::FileSystem, "/kfs/user1").status, 200);
    auto refused = get(Host::FileSystem, "/kfs/user1");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.headers["www-authenticate"], "Basic realm=\"Kavlocloud\"");
    svc.unauthorizedAfter(-1);
    EXPECT_EQ(get(Host::FileSystem, "/kfs/user1").status, 200);
}

TEST_F(FakeServiceTest, HeldRequestsCanBeCountedAndReleased) {
    // No number of times is given, so the fault applies to each request on this host until it is
    // removed by the identifier kept here.
    int hold = svc.addFault({.host = Host::FileSystem, .hold = true});
    std::vector<std::thread> clients;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<long> statuses(3);
    for (int i = 0; i < 3; ++i)
        clients.emplace_back([&, i] { statuses[i] = get(Host::FileSystem, "/kfs/user1").status; });
    ASSERT_TRUE(svc.waitForHeld(3, 10s));
    EXPECT_EQ(svc.inFlight(Host::FileSystem), 3u);
    // Held requests are in flight but not yet recorded as requests. The record appears only when
    // they are answered.
    EXPECT_EQ(svc.requestCount(), 0u);
    // Lets one of the three go on. Waiting for its record before looking at the held count avoids
    // reading the number too early.
    svc.release(1);
    ASSERT_TRUE(svc.waitForRequests(1, 10s));
    EXPECT_EQ(svc.heldCount(), 2u);
    // The fault is removed before the rest are released, so that nothing that arrives later is
    // held again.
    svc.removeFault(hold);
    svc.release();
    for (auto& t : clients) t.join();
    EXPECT_EQ(statuses, (std::vector<long>{200, 200, 200}));
    // The highest number in flight is remembered after the requests have finished, while the
    // current number returns to 0.
    EXPECT_EQ(svc.maxInFlight(Host::FileSystem), 3u);
    EXPECT_EQ(svc.inFlight(Host::FileSystem), 0u);
}

// Sends one raw HTTP/1.1 request to 127.0.0.1:port and reads until the server closes
// the connection (10 s at most): the whole reply, or "" when none came.
std::string rawExchange(int port, const std::string& request) {
    // Uses a bare socket because the test needs the bytes of the reply and its connection headers
    // as the server wrote them.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port and the address have to be in network byte order.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise the signal
    // would end the whole test program. A partial send counts as a failure and gives an empty
    // reply.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        // Ends on 0, when the server has closed, and on -1, after an error or the time-out.
        // Whatever came before that is kept.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

TEST_F(FakeServiceTest, ServesOnlyTheClientsOfItsOwnBaseAddresses) {
    // Every base address carries the instance's random prefix; another instance has its own.
    const std::string base = svc.baseUrl(Host::Upload);
    std::smatch m;
    // The match results point into base, which therefore has to be a named string that outlives
    // them. The second group includes the slash, so the prefix is nine characters long, for
    // example /0123abcd.
    ASSERT_TRUE(std::regex_match(base, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{8}))"))) << base;
    const int port = std::stoi(m[1]);
    const std::string prefix = m[2];
    // Searching from position 8 skips the two slashes of the scheme and finds the one that ends
    // the port, so the rest of the address is the prefix. Each host of the instance must share it.
    for (Host h : kAllHosts) EXPECT_EQ(svc.config()[configKey(h)].substr(svc.baseUrl(h).find('/', 8)), prefix);
    EXPECT_EQ(svc.remotePath("/user1/Laptop"), svc.baseUrl(Host::FileSystem) + "/kfs/user1/Laptop");
    // This second instance is never started; its prefix is available as soon as it is constructed.
    FakeService other;
    const std::string otherPrefix = other.baseUrl(Host::Upload).substr(other.baseUrl(Host::Upload).find('/', 8));
    ASSERT_NE(otherPrefix, prefix);

    // An upload as a client of another fake would send it: refused before its body is
    // read, on a connection then closed, and neither recorded, counted nor stored.
    const std::string body = "stray content";
    // Builds the whole request by hand so that only the part before /kfs varies. The credentials
    // and the length are right, which leaves the prefix as the sole reason for a refusal.
    auto upload = [&](const std::string& target) {
        return "POST " + target + "/kfs/user1/Laptop/C/new.txt?umode=nomultipart HTTP/1.1\r\n" +
               "Host: 127.0.0.1\r\nAuthorization: Basic dXNlcjE6c2VjcmV0\r\nContent-Type: text/plain\r\n" +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // Covers no prefix, that of another instance, one digit too few and one character too many.
    // The last two make sure that the whole first segment is compared and not just its beginning.
    for (const std::string& foreign : {std::string(""), otherPrefix, prefix.substr(0, 8), prefix + "x"}) {
        SCOPED_TRACE(foreign);
        const std::string reply = rawExchange(port, upload(foreign));
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // that the reply begins with this text.
        EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << reply;
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    }
    EXPECT_EQ(svc.requestCount(), 0u);
    EXPECT_EQ(svc.maxInFlight(Host::Upload), 0u);
    EXPECT_FALSE(svc.node("/user1/Laptop/C/new.txt"));

    // The same upload with the prefix is served, and recorded without it.
    const std::string reply = rawExchange(port, upload(prefix));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    ASSERT_EQ(svc.requestCount(), 1u);
    const auto rec = svc.requests().back();
    EXPECT_EQ(rec.kind, "upload");
    // The prefix is taken off before recording, so tests can compare paths without knowing the
    // random part.
    EXPECT_EQ(rec.path, "/kfs/user1/Laptop/C/new.txt");
    EXPECT_EQ(rec.target, "/kfs/user1/Laptop/C/new.txt?umode=nomultipart");
    EXPECT_EQ(svc.content("/user1/Laptop/C/new.txt"), body);
}

// Has no fixture because the option has to be passed to the constructor, before any address is
// made.
TEST(FakeServiceHttps, ServesWithAGeneratedCertificate) {
    Options options;
    options.https = true;
    FakeService svc(options);
    ASSERT_TRUE(svc.addAccount("user1", "secret"));
    ASSERT_TRUE(svc.start());
    ASSERT_FALSE(svc.caFile().empty());
    EXPECT_EQ(svc.baseUrl(Host::FileSystem).rfind("https://127.0.0.1:", 0), 0u);

    fetchtest::Request r;
    r.url = svc.baseUrl(Host::FileSystem) + "/kfs/user1";
    r.user = "user1";
    r.password = "secret";
    // Without the CA file the client cannot verify the generated certificate and must give up
    // before any HTTP reply. The same request then succeeds once caFile is set, so the certificate
    // is the only difference.
    auto untrusted = fetchtest::fetch(r);
    EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);

    r.caFile = svc.caFile();
    auto trusted = fetchtest::fetch(r);
    EXPECT_EQ(trusted.code, CURLE_OK);
    EXPECT_EQ(trusted.status, 200);
    EXPECT_NE(trusted.body.find("<username>user1</username>"), std::string::npos);

    // Placed next to the CA file and derived from its name, which keeps it apart from the files of
    // other instances.
    std::string path = svc.caFile() + ".json";
    ASSERT_TRUE(svc.writeConfig(path));
    std::ifstream in(path);
    auto json = nlohmann::json::parse(in);
    EXPECT_EQ(json["FileSystemBaseUrl"], svc.baseUrl(Host::FileSystem));
    EXPECT_EQ(json["AccountWebBaseUrl"], svc.baseUrl(Host::AccountWeb));
    EXPECT_EQ(json["CAFile"], svc.caFile());
    // The exact count makes the test fail when a setting is added to or dropped from the written
    // file.
    EXPECT_EQ(json.size(), 7u);
}

}  // namespace
