// The legacy object model: its XML reader, the dictionary views and the node cache.
#include <gtest/gtest.h>

#include "client/KAccountSettings.h"
#include "client/KftpManager.h"
#include "client/KftpObjects.h"
#include "fakeservice/FakeService.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "support/TestEnv.h"

using namespace kavlo;
using namespace std::chrono_literals;
using platform::Value;

namespace {

platform::Bytes bytes(const std::string& s) {
    return platform::Bytes(s.begin(), s.end());
}

// Collects the "name" of each child in order. A null value or one that is no list gives an empty
// result, while a child without a name makes at() throw and fails the test.
std::vector<std::string> names(const platform::ValuePtr& children) {
    std::vector<std::string> out;
    if (children && children->asList())
        for (auto& c : *children->asList()) out.push_back(c->asDict()->at("name")->textValue());
    return out;
}

class KftpObjectsTest : public testsupport::TestEnv {};

TEST_F(KftpObjectsTest, ReadsAUserWithItsDevices) {
    // The text &amp;lt; must be decoded exactly once, to &lt; and not on to <. The usage "12x" is
    // read up to its first non-digit and gives 12.
    KftpXmlReader reader(bytes("<user><username>u&amp;lt;1</username><capacity>5368709120</capacity>"
                               "<usage>12x</usage><devices><device><name>Laptop</name><type>PC</type>"
                               "<mountPoints><mountPoint><name>C &gt; D</name></mountPoint></mountPoints>"
                               "</device><phone><name>Phone</name><type>IPHONE</type></phone></devices></user>"),
                         "/kfs/u");
    ASSERT_TRUE(reader.success());
    auto r = reader.result();
    ASSERT_TRUE(r && r->user);
    EXPECT_EQ(r->remotePath, "/kfs/u");
    EXPECT_EQ(r->user->username, "u&lt;1");
    // This is 5 times 2^30, which does not fit in 32 bits.
    EXPECT_EQ(r->user->capacity, 5368709120LL);
    EXPECT_EQ(r->user->usage, 12);
    EXPECT_EQ(r->user->remotePath, "/kfs/u");
    ASSERT_EQ(r->user->devices.size(), 2u);  // any element under "devices" is a device
    auto laptop = r->user->devices[0];
    EXPECT_EQ(laptop->toString(), "Device : Laptop : PC - 1 mountpoints");
    // "Laptop" is not part of the path: mount points, too, are placed directly under the path that
    // was requested, here "/kfs/u". The name is added decoded and unescaped.
    EXPECT_EQ(laptop->mountpoints[0]->remotePath, "/kfs/u/C > D");

    KftpObjectQuerier view(r);
    // "type" is a number for the kind of node, 0 for a user. The device's own type text is
    // therefore kept apart under "device.type".
    EXPECT_EQ(view.valueForKey("type")->intValue(), 0);
    EXPECT_EQ(view.valueForKey("username")->textValue(), "u&lt;1");
    EXPECT_EQ(names(view.children()), (std::vector<std::string>{"Laptop", "Phone"}));
    auto phone = view.children()->asList()->at(1)->asDict();
    EXPECT_EQ(phone->at("device.type")->textValue(), "IPHONE");
    // A device without mount points still has "children", as an empty list. Were the key missing,
    // at() would throw.
    EXPECT_TRUE(phone->at("children")->asList()->empty());
}

TEST_F(KftpObjectsTest, ReadsMountPointsFoldersAndFiles) {
    // The reader takes the modified time as local time in spite of its trailing Z. The zone must
    // be set before parsing, or the expected text below would depend on the machine.
    platform::Locale::setTimeZone("Europe/Oslo");
    // Names appear both as an attribute (Docs, a.txt) and as a child element (C, Pics), and the
    // reader has to accept either form.
    const std::string mountPoint =
        "<mountPoint><name>C</name><folders><folder name=\"Docs\"><files><file name=\"in.txt\"/></files>"
        "<folders><folder name=\"Deep\"/></folders></folder><folder><name>Pics</name></folder></folders>"
        "<files><file name=\"a.txt\"><currentRevision><number>3</number><size>10</size><mime>text/plain</mime>"
        "<state>COMPLETED</state><md5>abc</md5><modified>2014-01-02-T03:04:05Z</modified></currentRevision>"
        "</file></files></mountPoint>";
    KftpXmlReader reader(bytes(mountPoint), "/kfs/u/L/C");
    ASSERT_TRUE(reader.success());
    auto m = reader.result()->mountpoint;
    ASSERT_TRUE(m);
    EXPECT_EQ(m->toString(), "Mountpoint : C - 2 folders - 1 files");
    EXPECT_EQ(m->folders[0]->remotePath, "/kfs/u/L/C/Docs");
    EXPECT_EQ(m->folders[0]->toString(), "Folder : Docs - 1 folders - 1 files");
    EXPECT_EQ(m->folders[0]->files[0]->remotePath, "/kfs/u/L/C/in.txt") << "children hang on the requested path";
    EXPECT_EQ(m->folders[1]->name, "Pics");
    auto file = m->files[0];
    EXPECT_EQ(file->remotePath, "/kfs/u/L/C/a.txt");
    // 03:04:05 in Oslo in winter is 02:04:05 UTC.
    EXPECT_EQ(
        file->toString(),
        "File : a.txt - Revision 3 mime:text/plain state:COMPLETED checksum:abc modified:2014-01-02 02:04:05 +0000 ");

    KftpObjectQuerier view(reader.result());
    EXPECT_EQ(view.valueForKey("type")->intValue(), 4);
    // Folders come before files, and the indexes used below rely on that.
    EXPECT_EQ(names(view.children()), (std::vector<std::string>{"Docs", "Pics", "a.txt"}));
    auto docs = view.children()->asList()->at(0)->asDict();
    EXPECT_EQ(docs->at("type")->intValue(), 1);
    EXPECT_EQ(names(docs->at("children")), std::vector<std::string>{"in.txt"}) << "a folder's view lists files only";
    auto a = view.children()->asList()->at(2)->asDict();
    EXPECT_EQ(a->at("type")->intValue(), 2);
    EXPECT_EQ(a->at("mime")->textValue(), "text/plain");
    EXPECT_EQ(a->at("size")->intValue(), 10);
    EXPECT_EQ(a->at("checksum")->textValue(), "abc");
    EXPECT_EQ(a->at("revision")->intValue(), 3);
    EXPECT_TRUE(a->at("modified")->asDate());

    auto lone = KftpXmlReader(bytes("<file name=\"x\"/>"), "/kfs/u/x").result()->file;
    // Without a currentRevision the revision stays null and prints as (null).
    EXPECT_EQ(lone->toString(), "File : x - (null)");

    // A date the clock type cannot hold reads as absent; the rest of the revision stays.
    for (const char* year : {"1007", "2300"}) {
        auto far = KftpXmlReader(bytes(std::string("<file name=\"f\"><currentRevision><number>2</number><modified>") +
                                       year + "-03-05-T17:04:09Z</modified></currentRevision></file>"),
                                 "/kfs/u/f")
                       .result()
                       ->file;
        ASSERT_TRUE(far && far->revision) << year;
        EXPECT_FALSE(far->revision->modified) << year;
        EXPECT_EQ(far->revision->number, 2) << year;
    }
}

TEST_F(KftpObjectsTest, UnreadableRepliesAndUnknownRoots) {
    // The username element is closed by the wrong tag. The reader then offers an error and no
    // result, not the part it had read so far.
    KftpXmlReader bad(bytes("<user><username>u</user>"), "/kfs/u");
    EXPECT_FALSE(bad.success());
    EXPECT_FALSE(bad.result());
    ASSERT_TRUE(bad.error());
    EXPECT_EQ(bad.error()->domain, "KavloXmlParserError");
    EXPECT_EQ(bad.error()->code, -46);
    // Empty input fails as well and does not count as an empty document.
    EXPECT_FALSE(KftpXmlReader({}, "/kfs/u").success());

    // Well-formed XML with an unknown root is a success. The result exists and has its path, but
    // none of its five parts is set, so callers must check the part they need and not just
    // success().
    KftpXmlReader other(bytes("<shares><share/></shares>"), "/kfs/u");
    ASSERT_TRUE(other.success());
    auto r = other.result();
    EXPECT_EQ(r->remotePath, "/kfs/u");
    EXPECT_FALSE(r->user || r->device || r->mountpoint || r->folder || r->file);
    KftpObjectQuerier view(r);
    EXPECT_FALSE(view.hasDictionary());
    EXPECT_FALSE(view.valueForKey("name"));

    auto& store = KftpObjectPersistateStoreTest::sharedStore();
    EXPECT_FALSE(store.Contains("/kfs/u"));
    store.Set(KftpXmlReader(bytes("<device><name>L</name><type>PC</type></device>"), "/kfs/u/L").result(), "/kfs/u/L");
    ASSERT_TRUE(store.Contains("/kfs/u/L"));
    // Contains returns a view of the stored object, or null when the path is unknown, so it serves
    // as both test and lookup.
    EXPECT_EQ(store.Contains("/kfs/u/L")->valueForKey("device.type")->textValue(), "PC");
}

TEST_F(KftpObjectsTest, NodeCacheUpdatesButKeepsNothing) {
    fakeservice::FakeService fake;
    ASSERT_TRUE(fake.start());
    for (auto& [key, value] : fake.config()) platform::Config::set(key, value);
    fake.addAccount("user1", "pw");
    fake.addDevice("/user1/Laptop", "PC");
    KAccountSettings::SetUsername("user1");
    KAccountSettings::SetPassword("pw");
    KftpManager::sharedManager().setCredentials(shellCredentialsBlock);
    KftpManager::sharedManager().setUserAgent(shellUserAgentBlock);

    // The capture must exist before the GET, since the "Unknown node" message is logged during
    // that call.
    platform::log::Capture logs;
    std::string path = fake.remotePath("/user1/Laptop");
    platform::Semaphore done;
    std::shared_ptr<KftpObject> result;
    // GET answers twice: at once with what the cache knows, here nothing, and later through the
    // block with the object fetched from the service.
    auto cached = KftpObjectManager::sharedManager().GET(path, [&](auto r, auto&) {
        result = r;
        done.signal();
    });
    EXPECT_FALSE(cached);
    ASSERT_TRUE(done.waitFor(10s));
    ASSERT_TRUE(result && result->device);
    EXPECT_EQ(result->device->name, "Laptop");
    EXPECT_TRUE(logs.contains("S: KftpObjectManager::GET Unknown node : " + path));
    EXPECT_TRUE(logs.contains("Updated node : " + path));

    // The first reply was logged as an updated node, yet the immediate answer is null again, so a
    // caller cannot count on a second GET being served from the cache. The block is still called.
    EXPECT_FALSE(KftpObjectManager::sharedManager().GET(path, [&](auto, auto&) { done.signal(); }));
    // The block refers to done, so the test must not return before it has run.
    ASSERT_TRUE(done.waitFor(10s));
}

}  // namespace
