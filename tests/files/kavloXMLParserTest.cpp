// The service XML reader: reading rules, the tree merges and the other replies, on a
// real main store. The end-to-end road through KFTP is in tests/client/KFTPTest.cpp.
#include <algorithm>
#include <random>
#include <set>

#include "client/KftpState.h"
#include "files/CacheNames.h"
#include "files/FilesFixture.h"
#include "files/ReplyReading.h"
#include "files/Search.h"
#include "files/SharedFolder.h"
#include "files/kavloXMLParser.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/ui/Alerts.h"

namespace filestest {
namespace {

using namespace kavlo;
using platform::xml::Document;

// Adds the clock time to a whole day, so no time zone comes in: utc(2014, 3, 5, 17, 4, 9) is what
// the text 2014-03-05-T17:04:09Z has to read as.
platform::Date utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// One revision element in the form the service sends. The updated time is one second after the
// modified one, so a reader that mixed up the two fields would fail the date checks.
std::string rev(int number, int size = 10, const std::string& md5 = "0cc175b9c0f1b6a831c399e269772661") {
    return "<currentRevision><number>" + std::to_string(number) + "</number><size>" + std::to_string(size) +
           "</size><state>COMPLETED</state><md5>" + md5 +
           "</md5><modified>2014-03-05-T17:04:09Z</modified><updated>2014-03-05-T17:04:10Z</updated>"
           "<mime>text/plain</mime></currentRevision>";
}

// Binds one parser to the fixture's context and root address. A test that calls reopen() and then
// parses must bind the parser to the new context again, as the parser keeps what it was given
// here.
class ReaderTest : public FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        parser.setManagedObjectContext(ctx);
        parser.setRootURI(kBase);
    }
    // The type, not the root element's name, decides how the reply is read. The result is the node
    // for the address, or null when the reply was refused or makes no row.
    File::Ptr parse(std::int32_t type, const std::string& below, const std::string& xml) {
        return parser.kftpParse(xml, type, url(below));
    }
    // Calls the page reader directly with a document parsed here, so the text must be well-formed.
    // The document stays alive for the whole call because the root element passed along belongs to
    // it.
    File::Ptr page(const std::string& below, const std::string& xml, bool trash = false) {
        auto doc = Document::parse(xml);
        EXPECT_TRUE(doc) << xml;
        return doc ? parser.parsePartialMountpoint(xml, url(below), *doc, doc->root(), trash) : nullptr;
    }
    // With `partial` true the rows are added to those the node has; with false they replace them.
    File::Ptr latest(const std::string& below, const std::string& xml, bool partial) {
        auto doc = Document::parse(xml);
        EXPECT_TRUE(doc) << xml;
        return doc ? parser.parseLatest(xml, url(below), *doc, doc->root(), partial) : nullptr;
    }
    // Children of a set in the order the reply listed them.
    static std::vector<File::Ptr> listed(const File::Ptr& node, const store::ToMany<File>& set = File::kChildren) {
        // Sorts by idx, which holds an item's position in its reply. The sort is stable, so rows
        // with equal positions, as from two pages, keep the order in which the store gave them.
        auto rows = node->get(set);
        std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a->idx() < b->idx(); });
        return rows;
    }
    static std::vector<std::string> paths(const std::vector<File::Ptr>& rows) {
        std::vector<std::string> out;
        for (auto& r : rows) out.push_back(r->remotePath());
        return out;
    }

    kavloXMLParser parser;
};

TEST_F(ReaderTest, AccountRootListsTheDevicesButTheBuiltInOne) {
    const std::string reply =
        "<user><username>user1</username><capacity>5368709120</capacity><usage>1048576</usage><devices>"
        "<device><name>Laptop</name><type>LAPTOP</type></device><device><name>Kavlo</name><type>X</type></device>"
        "<d><name>kavlo</name><type>IPHONE</type></d></devices></user>";
    // The third device is written as <d>, so items are found by their place under <devices> and
    // not by element name. "Kavlo" is dropped and "kavlo" kept, so that comparison minds the case.
    auto root = parse(kKindAccountRoot, "", reply);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->kindOfFile(), kKindAccountRoot);
    EXPECT_EQ(root->fileName(), "user1");
    EXPECT_EQ(root->remotePath(), url(""));
    // 5368709120 is 5 x 1024 x 1024 x 1024 and does not fit in 32 bits, so a narrowed capacity
    // would show here.
    EXPECT_EQ(root->capacity(), 5368709120);
    EXPECT_EQ(root->usage(), 1048576);
    auto devices = listed(root);
    EXPECT_EQ(names(devices), (std::vector<std::string>{"Laptop", "kavlo"}));
    // The dropped device takes no position: Laptop is 0 and kavlo is 1, although kavlo stood third
    // in the reply.
    EXPECT_EQ(devices[1]->idx(), 1);
    EXPECT_EQ(devices[1]->deviceType(), "IPHONE");
    EXPECT_EQ(devices[0]->remotePath(), url("/Laptop"));
    EXPECT_EQ(devices[0]->kindOfFile(), kKindDevice);
    EXPECT_EQ(devices[0]->parent(), root);

    // A device no longer listed goes, whatever the registry says of its path.
    KftpState::sharedManager().setState(kStateUploading, url("/Laptop"));
    root = parse(kKindAccountRoot, "",
                 "<user><username>user1</username><capacity>1</capacity><usage>2</usage><devices>"
                 "<d><name>kavlo</name><type>IPHONE</type></d></devices></user>");
    EXPECT_EQ(names(listed(root)), std::vector<std::string>{"kavlo"});
    EXPECT_FALSE(KFS::getFile(url("/Laptop"), *ctx));

    platform::log::Capture logs;
    // Without a user name there is no account root: the reader logs the address and returns null,
    // and the devices from the reply before stay as they were.
    EXPECT_FALSE(parse(kKindAccountRoot, "", "<user><capacity>1</capacity></user>"));
    EXPECT_TRUE(logs.contains("Missing username for " + url("")));
    EXPECT_EQ(names(listed(root)), std::vector<std::string>{"kavlo"});
}

TEST_F(ReaderTest, DeviceListsItsMountPointsButDeletedOnes) {
    auto dev = parse(kKindDevice, "/Laptop",
                     "<device><name>Laptop</name><type>LAPTOP</type><mountPoints><m><name>C</name></m>"
                     "<m><name>D</name><deleted/></m><m><name>E</name></m></mountPoints></device>");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->kindOfFile(), kKindDevice);
    EXPECT_EQ(dev->deviceType(), "LAPTOP");
    auto mounts = listed(dev);
    EXPECT_EQ(names(mounts), (std::vector<std::string>{"C", "E"}));
    // The deleted mount point D takes no position, so E follows C as 1 and not 2.
    EXPECT_EQ(mounts[1]->idx(), 1);
    EXPECT_EQ(mounts[1]->kindOfFile(), kKindMountPoint);
    EXPECT_EQ(mounts[1]->remotePath(), url("/Laptop/E"));

    // An absent name and an absent type are treated differently: the name falls back to UNKNOWN,
    // while the type keeps the row's old value. The empty mount point list is still a full listing
    // and removes C and E.
    dev = parse(kKindDevice, "/Laptop", "<device><mountPoints/></device>");
    EXPECT_EQ(dev->fileName(), "UNKNOWN");
    EXPECT_EQ(dev->deviceType(), "LAPTOP");  // kept when the reply has no type
    EXPECT_TRUE(dev->get(File::kChildren).empty());
}

TEST_F(ReaderTest, ListingItemsFollowTheReadingRules) {
    // The reply mixes the rules: references in names, an element called <anything>, a file without
    // a revision, and deleted="false". Names are decoded before the path is built, so "A
    // &lt;1&gt;" gives a row at ".../A <1>".
    auto folder = parse(kKindFolder, "/Laptop/C/Docs",
                        "<folder name=\"Docs &amp; more\"><folders><folder name=\"A &lt;1&gt;\" "
                        "foldershareUUID=\"u-1\"/></folders><files>"
                        "<file name=\"skipped.txt\"/>"
                        "<anything name=\"b.txt\">" +
                            rev(3, 1536) +
                            "</anything>"
                            "<file name=\"c.txt\" deleted=\"false\">" +
                            rev(1) + "</file></files></folder>");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->fileName(), "Docs & more");
    EXPECT_EQ(folder->kindOfFile(), kKindFolder);
    auto rows = listed(folder);
    ASSERT_EQ(names(rows), (std::vector<std::string>{"A <1>", "b.txt"}));
    EXPECT_EQ(rows[0]->sharedState(), "u-1");
    EXPECT_EQ(rows[0]->remotePath(), url("/Laptop/C/Docs/A <1>"));
    auto b = rows[1];
    EXPECT_EQ(b->idx(), 1);  // the item without a revision takes no position
    EXPECT_EQ(b->kindOfFile(), kKindFile);
    EXPECT_EQ(b->fileSize(), 1536);
    EXPECT_EQ(b->numRevisions(), 3);
    EXPECT_EQ(b->md5(), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(b->mime(), "text/plain");
    EXPECT_EQ(b->fileState(), "COMPLETED");
    EXPECT_EQ(b->lastModified(), utc(2014, 3, 5, 17, 4, 9));
    EXPECT_EQ(b->lastUploaded(), utc(2014, 3, 5, 17, 4, 10));
    // The fixture's clock stands still unless a test advances it, so the stamp can be compared
    // exactly.
    EXPECT_EQ(b->lastupdated(), platform::clock().now());
    EXPECT_FALSE(KFS::getFile(url("/Laptop/C/Docs/skipped.txt"), *ctx));
    // A deleted attribute counts by its presence; the folder itself is not deleted, so
    // the deleted file stands in neither set.
    auto c = KFS::getFile(url("/Laptop/C/Docs/c.txt"), *ctx);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->deleted());
    // A deleted file still takes its position, unlike one without a revision: the folder is 0,
    // b.txt 1 and c.txt 2.
    EXPECT_EQ(c->idx(), 2);
    EXPECT_TRUE(folder->get(File::kDeletedChildren).empty());
}

// A listed path finds its row ignoring case, also outside the listed node, and a path
// listed twice makes one row; the same whether the reader looks the paths up together
// or (with many unsaved rows in the context) one by one.
TEST_F(ReaderTest, ListedPathsFindTheirRowsIgnoringCase) {
    // Both rounds must give the same result; 0 and 100 unsaved rows are there to drive the two
    // ways of looking up paths.
    for (int unsaved : {0, 100}) {
        SCOPED_TRACE(unsaved);
        // Each round starts with a fresh context, so its number of unsaved rows is exactly the one
        // asked for. Saved rows outlive this, which is why each round also uses a folder of its
        // own.
        reopen();
        parser.setManagedObjectContext(ctx);
        for (int i = 0; i < unsaved; ++i) row("/Phone/pending" + std::to_string(i), kKindFile);
        const std::string dir = "/Laptop/C/D" + std::to_string(unsaved);
        // The row has no parent, so a search through the folder's children would miss it and make
        // a second row for the same file.
        auto stray = row(dir + "/Report.PDF", kKindFile);  // in no child set
        auto folder = parse(kKindFolder, dir,
                            "<f name=\"D\"><files><f name=\"report.pdf\">" + rev(1) + "</f><f name=\"x\">" + rev(1) +
                                "</f><f name=\"X\">" + rev(2) + "</f></files></f>");
        ASSERT_TRUE(folder);
        auto rows = listed(folder);
        // Three listed items make two rows: report.pdf takes over the stray row, and x and X share
        // one. The later of the two wins, leaving the name X and revision 2.
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0], stray);
        // The match ignores case, but the row then takes the spelling from the reply.
        EXPECT_EQ(stray->remotePath(), url(dir + "/report.pdf"));
        EXPECT_EQ(rows[1]->fileName(), "X");
        EXPECT_EQ(rows[1]->numRevisions(), 2);
        ASSERT_TRUE(SaveShit(*ctx));
    }
}

TEST_F(ReaderTest, MissingRevisionValuesKeepWhatTheRowHad) {
    auto folder = parse(kKindFolder, "/Laptop/C/Docs",
                        "<f name=\"Docs\"><files><f name=\"a\">" + rev(1, 99) + "</f></files></f>");
    // The second reply gives a number and a date that cannot be read, and no size, md5 or type.
    // The number moves from 1 to 2; size 99, the old date and the old type must stay, so an
    // unreadable date counts as a missing one.
    parse(kKindFolder, "/Laptop/C/Docs",
          "<f name=\"Docs\"><files><f name=\"a\"><currentRevision><number>2</number><modified>yesterday</modified>"
          "</currentRevision></f></files></f>");
    auto a = listed(folder).at(0);
    EXPECT_EQ(a->numRevisions(), 2);
    EXPECT_EQ(a->fileSize(), 99);
    EXPECT_EQ(a->lastModified(), utc(2014, 3, 5, 17, 4, 9));
    EXPECT_EQ(a->mime(), "text/plain");
}

// Revision values are read whole and decoded whether their text is one piece or split
// around CDATA and comments; listed again, a value the row holds stays and a changed one
// (also one that differs only once decoded) is taken.
TEST_F(ReaderTest, RevisionValuesReadWholeAndDecodedHoweverTheirTextIsWritten) {
    // The number is split as 1 and CDATA 2 and must read as 12, and the size as 3, a comment and
    // 4, which makes 34. A reader that took just the first piece would give 1 and 3.
    auto listing = [](const std::string& md5, const std::string& mime) {
        return "<f name=\"Docs\"><files><f name=\"a\"><currentRevision><number>1<![CDATA[2]]></number>"
               "<size>3<!-- x -->4</size><state>COMP<![CDATA[LETED]]></state><md5>" +
               md5 +
               "</md5><modified>2014-03-05-<![CDATA[T17:04:09Z]]></modified>"
               "<updated>2014-03-05-T17:04:10Z</updated><mime>" +
               mime + "</mime></currentRevision></f></files></f>";
    };
    auto folder = parse(kKindFolder, "/Laptop/C/Docs", listing("ab&amp;cd", "<![CDATA[image/]]>jpeg"));
    auto a = listed(folder).at(0);
    EXPECT_EQ(a->numRevisions(), 12);
    EXPECT_EQ(a->fileSize(), 34);
    EXPECT_EQ(a->fileState(), "COMPLETED");
    EXPECT_EQ(a->md5(), "ab&cd");
    EXPECT_EQ(a->lastModified(), utc(2014, 3, 5, 17, 4, 9));
    EXPECT_EQ(a->mime(), "image/jpeg");
    // Saved first, so the listings below are compared with values the store already holds.
    ASSERT_TRUE(SaveShit(*ctx));

    // These run in order on one row, each starting from the values the one before left. The second
    // differs from the first in the last letter after the entity, and the third writes the same
    // md5 with a bare ampersand.
    const struct {
        const char* md5;
        const char* mime;
        const char* wantMd5;
    } cases[] = {
        {"ab&amp;cd", "image/jpeg", "ab&cd"},  // unchanged, written plainly
        {"ab&amp;ce", "image/jpeg", "ab&ce"},  // changed behind an entity
        {"ab&ce", "image/<![CDATA[png]]>", "ab&ce"},
    };
    for (const auto& c : cases) {
        parse(kKindFolder, "/Laptop/C/Docs", listing(c.md5, c.mime));
        EXPECT_EQ(a->md5(), c.wantMd5) << c.md5;
        // The same row object must remain after each listing, so the values are changed in place.
        EXPECT_EQ(listed(folder).at(0), a);
    }
    EXPECT_EQ(a->mime(), "image/png");
}

TEST_F(ReaderTest, TrashListingMarksTheTrashAndKeepsItsItemsAsTrashRows) {
    // Items in the Trash carry the folder they came from in <abspath>. Docs with /user1/Phone
    // becomes /Phone/Docs, so a trash row keeps its old path and does not get one under
    // /Kavlo/Trash.
    auto trash = parse(kKindMountPoint, "/Kavlo/Trash",
                       "<mountPoint><name>Trash</name><path>/user1/Kavlo/Trash</path><folders>"
                       "<folder name=\"Docs\" deleted=\"true\"><abspath>/user1/Phone</abspath></folder></folders>"
                       "<files><file name=\"a.txt\" deleted=\"true\"><abspath>/user1/Laptop/C</abspath>" +
                           rev(1) + "</file></files></mountPoint>");
    ASSERT_TRUE(trash);
    EXPECT_TRUE(trash->deleted());
    EXPECT_TRUE(trash->get(File::kChildren).empty());
    EXPECT_EQ(paths(listed(trash, File::kDeletedChildren)),
              (std::vector<std::string>{url("/Phone/Docs"), url("/Laptop/C/a.txt")}));
    // Because the trash node is itself marked deleted, count() counts its deleted children; its
    // normal set is empty here.
    EXPECT_EQ(trash->count(), 2u);  // the trash rows are the visible set

    // A trash row no longer listed always goes, even with an operation pending.
    KftpState::sharedManager().setState(kStateRestoring, url("/Phone/Docs"));
    parse(kKindMountPoint, "/Kavlo/Trash",
          "<mountPoint><name>Trash</name><path>/user1/Kavlo/Trash</path><folders/><files/></mountPoint>");
    EXPECT_EQ(trash->count(), 0u);
    EXPECT_FALSE(KFS::getFile(url("/Phone/Docs"), *ctx));
}

TEST_F(ReaderTest, MountPointNamesAndDeletedItemsOutsideTheTrash) {
    // The three rows get other names first, to show which names a reply may replace. Sync and
    // Archive keep theirs, while the drive under Laptop takes the name from the reply.
    auto sync = row("/Kavlo/Sync", kKindMountPoint);
    sync->setFileName("Synkronisert");
    auto archive = row("/Kavlo/Archive", kKindMountPoint);
    archive->setFileName("Arkiv");
    auto c = row("/Laptop/C", kKindMountPoint);
    c->setFileName("old name");

    parse(kKindMountPoint, "/Kavlo/Sync",
          "<mountPoint><name>Sync</name><path>/user1/Kavlo/Sync</path><folders>"
          "<folder name=\"gone\" deleted=\"\"/><folder name=\"kept\"/></folders>"
          "<files><file name=\"x.txt\" deleted=\"\"><abspath>/user1/Kavlo/Sync</abspath>" +
              rev(1) + "</file></files></mountPoint>");
    // The deleted attribute is empty in this reply and still counts. The deleted folder appears in
    // neither set, the deleted file joins the deleted children, and the mount point itself stays
    // undeleted.
    EXPECT_EQ(sync->fileName(), "Synkronisert");
    EXPECT_EQ(sync->kindOfFile(), kKindMountPoint);
    EXPECT_FALSE(sync->deleted());
    EXPECT_EQ(names(listed(sync)), std::vector<std::string>{"kept"});
    EXPECT_EQ(paths(listed(sync, File::kDeletedChildren)), std::vector<std::string>{url("/Kavlo/Sync/x.txt")});

    parse(kKindMountPoint, "/Kavlo/Archive", "<m><name>Archive</name><folders/><files/></m>");
    EXPECT_EQ(archive->fileName(), "Arkiv");
    // The Archive row began as a mount point and is a device after its listing, whereas Sync and C
    // stay mount points.
    EXPECT_EQ(archive->kindOfFile(), kKindDevice);
    parse(kKindMountPoint, "/Laptop/C", "<m><name>C</name><folders/><files/></m>");
    EXPECT_EQ(c->fileName(), "C");
    EXPECT_EQ(c->kindOfFile(), kKindMountPoint);
}

TEST_F(ReaderTest, VanishedChildrenStayWhileAnOperationIsPendingOnTheirPath) {
    const std::string both = "<f name=\"C\"><folders><f name=\"dir\"/></folders><files><f name=\"a\">" + rev(1) +
                             "</f><f name=\"up\">" + rev(1) + "</f></files></f>";
    const std::string none = "<f name=\"C\"><folders/><files/></f>";
    auto folder = parse(kKindFolder, "/Laptop/C/D", both);
    ASSERT_EQ(folder->count(), 3u);
    // Marks one of the three children as busy. The empty listing must then remove dir and a but
    // leave up, since dropping the row would pull it from under the running operation.
    KftpState::sharedManager().setState(kStateChecksumming, url("/Laptop/C/D/up"));
    parse(kKindFolder, "/Laptop/C/D", none);
    EXPECT_EQ(names(listed(folder)), std::vector<std::string>{"up"});
    EXPECT_FALSE(KFS::getFile(url("/Laptop/C/D/a"), *ctx));
    // The state is read at each listing, so once it is cleared the same empty reply removes the
    // row.
    KftpState::sharedManager().setState(kStateClear, url("/Laptop/C/D/up"));
    parse(kKindFolder, "/Laptop/C/D", none);
    EXPECT_EQ(folder->count(), 0u);
    ASSERT_TRUE(SaveShit(*ctx));
}

// Rows stored while names were read with references left in them ("&quot;") are the
// listed items' rows: the next listing of their folder corrects them in place (their
// download kept), whatever kind of listing it is, and adds nothing beside them.
TEST_F(ReaderTest, RowsStoredWithUndecodedNamesAreCorrectedByTheNextListing) {
    const std::string folders = "<folders><folder name=\"He said &quot;hi&quot; it&apos;s\"/></folders>";
    const std::string files = "<files><file name=\"caf&#233;.txt\">" + rev(1) + "</file></files>";
    struct Case {
        const char* name;
        std::int32_t type;
        const char* below;
        std::string reply;
    };
    // The same items are sent once as a folder and once as a mount point, so both kinds of listing
    // must find the old rows.
    const Case cases[] = {
        {"folder listing", kKindFolder, "/Laptop/C/Docs", "<f name=\"Docs\">" + folders + files + "</f>"},
        {"mount-point listing", kKindMountPoint, "/Kavlo/Sync", "<m><name>Sync</name>" + folders + files + "</m>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = c.below;
        auto node = row(dir, c.type == kKindFolder ? kKindFolder : kKindMountPoint);
        // The old name has &quot; left in it but a plain apostrophe, so just some of its
        // references were decoded. The reader must match such a half-decoded name to the fully
        // decoded one in the reply.
        auto oldFolder = row(dir + "/He said &quot;hi&quot; it's", kKindFolder, node);
        oldFolder->setFileName("He said &quot;hi&quot; it's");
        auto oldFile = row(dir + "/caf&#233;.txt", kKindFile, node);
        // Stands for a finished download. If the reader made a new row instead of correcting this
        // one, the mark would be lost.
        oldFile->setIsLocal(true);
        ASSERT_TRUE(SaveShit(*ctx));

        auto listedNode = parse(c.type, dir, c.reply);
        ASSERT_EQ(listedNode, node);
        auto rows = listed(node);
        ASSERT_EQ(names(rows), (std::vector<std::string>{"He said \"hi\" it's", "caf\xC3\xA9.txt"}));
        // Compared as pointers: the corrected rows are the old objects with a new name and path,
        // not copies beside them.
        EXPECT_EQ(rows[0], oldFolder);
        EXPECT_EQ(rows[0]->remotePath(), url(dir + "/He said \"hi\" it's"));
        EXPECT_EQ(rows[1], oldFile);
        EXPECT_EQ(rows[1]->remotePath(), url(dir + "/caf\xC3\xA9.txt"));
        EXPECT_TRUE(rows[1]->isLocal());
        ASSERT_TRUE(SaveShit(*ctx));
        EXPECT_FALSE(KFS::getFile(url(dir + "/He said &quot;hi&quot; it's"), *ctx));
        // Looks by name through the whole store, since a duplicate might stand outside the child
        // set. The other case has a folder of the same name, so the count takes just paths that
        // begin with this directory; rfind() with position 0 tests for that prefix.
        auto named = ctx->fetch(store::Fetch<File>().where(File::kFileName == std::string("He said \"hi\" it's")));
        ASSERT_TRUE(named.ok());
        EXPECT_EQ(std::count_if(named->begin(), named->end(),
                                [&](const File::Ptr& f) { return f->remotePath().rfind(url(dir) + "/", 0) == 0; }),
                  1);
    }
}

// A real name that reads like an undecoded one ("R&amp;D.txt", "Q&#38;A.txt") beside the
// name it would decode to: each is a file of its own, and each row stays its own item's.
TEST_F(ReaderTest, ARealNameThatLooksUndecodedKeepsItsRowBesideTheDecodedOne) {
    const std::string dir = "/Laptop/C/Docs";
    auto node = row(dir, kKindFolder);
    // Here the stored name is the real one. It looks like a leftover of the kind the test above
    // corrects, so the reader must not hand this row to R&D.txt.
    auto amp = row(dir + "/R&amp;D.txt", kKindFile, node);
    amp->setIsLocal(true);
    auto hash = row(dir + "/Q&#38;A.txt", kKindFile, node);
    ASSERT_TRUE(SaveShit(*ctx));
    // XML text is decoded once: "R&amp;amp;D.txt" gives the name "R&amp;D.txt", and "R&amp;D.txt"
    // gives "R&D.txt". The revisions 1 and 2 follow the same split.
    const std::string both =
        "<f name=\"Docs\"><folders/><files>"
        "<file name=\"R&amp;amp;D.txt\">" +
        rev(1) +
        "</file>"
        "<file name=\"R&amp;D.txt\">" +
        rev(2) +
        "</file>"
        "<file name=\"Q&amp;#38;A.txt\">" +
        rev(1) +
        "</file>"
        "<file name=\"Q&amp;A.txt\">" +
        rev(2) +
        "</file>"
        "</files></f>";
    // The first pass starts with two of the four rows and adds the others; the second finds all
    // four. Both must end with one row for each name.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        parse(kKindFolder, dir, both);
        ASSERT_TRUE(SaveShit(*ctx));
        auto rows = listed(node);
        auto has = [&](const std::string& n) {
            return std::count_if(rows.begin(), rows.end(), [&](const File::Ptr& f) { return f->fileName() == n; });
        };
        ASSERT_EQ(rows.size(), 4u);
        for (const char* n : {"R&amp;D.txt", "R&D.txt", "Q&#38;A.txt", "Q&A.txt"}) EXPECT_EQ(has(n), 1) << n;
        EXPECT_EQ(KFS::getFile(url(dir + "/R&amp;D.txt"), *ctx), amp);
        EXPECT_EQ(amp->fileName(), "R&amp;D.txt");
        EXPECT_TRUE(amp->isLocal());
        EXPECT_EQ(KFS::getFile(url(dir + "/Q&#38;A.txt"), *ctx), hash);
        // The decoded name has a row of its own. Had it taken over this one, the download mark
        // would have moved to the wrong file.
        EXPECT_NE(KFS::getFile(url(dir + "/R&D.txt"), *ctx), amp);
    }
}

TEST_F(ReaderTest, APageAddsRowsAndRemovesNone) {
    auto trash = row("/Kavlo/Trash", kKindMountPoint);
    trash->setDeleted(true);
    trash->setFileName("Trash");
    auto old = row("/Phone/old.txt", kKindFile, trash);
    // Placed far behind on purpose, so that the rows of the page, counted from 0, sort before it.
    old->setIdx(99);
    // The page has two deleted items with an original folder and one live item without. The live
    // one goes to the normal children under the trash path, the others to the deleted set at their
    // old paths.
    auto first = page("/Kavlo/Trash",
                      "<m><folders><f name=\"Docs\" deleted=\"\"><abspath>/user1/Phone</abspath></f></folders><files>"
                      "<f name=\"a\" deleted=\"\"><abspath>/user1/Laptop/C</abspath>" +
                          rev(1) + "</f><f name=\"live\">" + rev(1) + "</f></files><metadata total=\"5\"/></m>",
                      true);
    ASSERT_EQ(first, trash);
    EXPECT_EQ(trash->kindOfFile(), kKindMountPoint);
    EXPECT_EQ(trash->fileName(), "Trash");
    EXPECT_TRUE(trash->deleted());
    // The total comes from the metadata element and tells how many items the service has, not how
    // many rows are here.
    EXPECT_EQ(trash->metaMax(), 5);
    EXPECT_EQ(paths(listed(trash, File::kDeletedChildren)),
              (std::vector<std::string>{url("/Phone/Docs"), url("/Laptop/C/a"), url("/Phone/old.txt")}));
    EXPECT_EQ(paths(trash->get(File::kChildren)), std::vector<std::string>{url("/Kavlo/Trash/live")});

    page("/Kavlo/Trash",
         "<m><files><f name=\"b\" deleted=\"\"><abspath>/user1/Laptop/C</abspath>" + rev(1) +
             "</f></files><metadata total=\"6\"/></m>",
         true);
    auto b = KFS::getFile(url("/Laptop/C/b"), *ctx);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->idx(), 0);  // counted again from 0
    // Docs, a, b and old.txt make four. The live file is not counted, since a deleted node counts
    // its deleted children, and the second page removed nothing.
    EXPECT_EQ(trash->count(), 4u);
    EXPECT_EQ(trash->metaMax(), 6);
    EXPECT_FALSE(old->isDeleted());
}

TEST_F(ReaderTest, RecentChangesKeepTheirOwnRows) {
    // Has the same path as the first hit below, so the reader must make a separate row for the
    // recent change and leave this one its kind.
    auto treeRow = row("/Laptop/C/x", kKindFile);
    const auto item = [](const std::string& name) {
        return "<file name=\"" + name + "\"><abspath>/user1/Laptop/C</abspath>" + rev(1) + "</file>";
    };
    auto node = latest(
        "/Laptop", "<searchresult><files>" + item("x") + item("y") + "</files><metadata total=\"3\"/></searchresult>",
        false);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->metaMax(), 3);
    EXPECT_EQ(node->count(), 2u);
    for (auto& r : node->get(File::kChildren)) EXPECT_EQ(r->kindOfFile(), kKindRecentFile);
    // Looking up the path gives the tree's row even though a recent-changes row with the same path
    // now exists.
    EXPECT_EQ(KFS::getFile(url("/Laptop/C/x"), *ctx), treeRow);
    EXPECT_EQ(treeRow->kindOfFile(), kKindFile);

    latest("/Laptop", "<searchresult><files>" + item("z") + "</files><metadata total=\"3\"/></searchresult>", true);
    // A partial reply adds z to x and y, which makes three. The next reply is a full one and
    // leaves z alone in the set.
    EXPECT_EQ(node->count(), 3u);
    latest("/Laptop", "<searchresult><files>" + item("z") + "</files><metadata total=\"1\"/></searchresult>", false);
    EXPECT_EQ(names(node->get(File::kChildren)), std::vector<std::string>{"z"});
    EXPECT_FALSE(treeRow->isDeleted());
}

TEST_F(ReaderTest, ANewRevisionOfADownloadedFileIsAnnouncedOnce) {
    int posts = 0;
    std::string announced;
    auto token =
        platform::NotificationCenter::defaultCenter().addObserver("fileDeleted", [&](const platform::Notification& n) {
            ++posts;
            announced = n.userInfo.at("deletedFile")->textValue();
        });
    // Both files get the same new number, but just doc.pdf is marked as downloaded below, so one
    // notice is expected and not two.
    const auto listing = [](int number) {
        return "<f name=\"C\"><files><f name=\"doc.pdf\">" + rev(number) + "</f><f name=\"other\">" + rev(number) +
               "</f></files></f>";
    };
    parse(kKindFolder, "/Laptop/C/D", listing(3));
    auto doc = KFS::getFile(url("/Laptop/C/D/doc.pdf"), *ctx);
    doc->setIsLocal(true);
    // The row is local now but its number is unchanged, so nothing may be posted. Announcing on
    // each refresh would report a download as outdated without cause.
    parse(kKindFolder, "/Laptop/C/D", listing(3));
    EXPECT_EQ(posts, 0);
    platform::log::Capture logs;
    parse(kKindFolder, "/Laptop/C/D", listing(4));
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(announced, url("/Laptop/C/D/doc.pdf"));
    EXPECT_TRUE(logs.contains("New version doc.pdf 3 != 4"));
}

TEST_F(ReaderTest, ErrorDocumentsAreRefusedAndTouchNoRow) {
    const std::string good = "<f name=\"D\"><files><f name=\"a\">" + rev(1) + "</f></files></f>";
    auto folder = parse(kKindFolder, "/Laptop/C/D", good);
    // Saved so that hasChanges() starts out false; after that, any row touched by a refused reply
    // would turn it true.
    ASSERT_TRUE(SaveShit(*ctx));
    // The four forms are an error root, HTML inside a proper folder element, HTML in capitals, and
    // HTML with a namespace. The second shows that checking the root element's name is not enough.
    for (const std::string& bad :
         {std::string("<error><code>500</code><message>Internal</message></error>"),
          std::string("<folder name=\"D\"><html><body>Service unavailable</body></html></folder>"),
          std::string("<HTML><body>Sign in to the hotel network</body></HTML>"),
          std::string("<html xmlns=\"http://www.w3.org/1999/xhtml\"><head/><body/></html>")}) {
        EXPECT_FALSE(parse(kKindFolder, "/Laptop/C/D", bad)) << bad;
        EXPECT_TRUE(parser.refusedErrorDocument());
        // This address has no row yet, so the refusal must come before the reader creates the
        // node; otherwise the context would have changes.
        EXPECT_FALSE(parse(kKindAccountRoot, "/other", bad));
        EXPECT_FALSE(page("/Laptop/C/D", bad));
        EXPECT_TRUE(parser.refusedErrorDocument());
        EXPECT_EQ(names(listed(folder)), std::vector<std::string>{"a"});
        EXPECT_EQ(folder->fileName(), "D");
        EXPECT_FALSE(ctx->hasChanges());
    }
    // The flag describes the last reply read and goes back to false with a good one.
    parse(kKindFolder, "/Laptop/C/D", good);
    EXPECT_FALSE(parser.refusedErrorDocument());
}

TEST_F(ReaderTest, UnreadableRepliesShowTheNetworkAlertAndChangeNothing) {
    // An empty reply, plain text, an unclosed element and a lone XML declaration all have no
    // usable root element.
    for (const char* bad : {"", "not xml", "<folder name=\"x\"><files>", "<?xml version=\"1.0\"?>"}) {
        ui::AlertCenter::shared().clear();
        EXPECT_FALSE(parse(kKindFolder, "/Laptop/C/D", bad)) << bad;
        EXPECT_FALSE(parser.kftpParse(std::string_view(bad), kavloXMLParser::kReplyFileShare));
        EXPECT_FALSE(parser.kftpParseShared(bad));
        auto shown = ui::AlertCenter::shared().history();
        // Three readers were called in this round, and each raises its own alert. The history is
        // cleared at the top of the loop to keep the count per reply.
        ASSERT_EQ(shown.size(), 3u) << bad;
        EXPECT_EQ(shown[0]->alertTitle(), "Sorry");
        EXPECT_EQ(shown[0]->alertMessage(), "Network error!");
        EXPECT_EQ(shown[0]->buttonTitles(), std::vector<std::string>{"Close"});
    }
    EXPECT_FALSE(KFS::getFile(url("/Laptop/C/D"), *ctx));
}

TEST_F(ReaderTest, ReplyTypesThatMakeNoRowOnlyStampTheNode) {
    for (std::int32_t type : {5, 6, 7, 10, 42}) {
        // Moves the clock on for each type, so a stamp left by the round before would not equal
        // now().
        clock->advance(std::chrono::seconds(1));
        EXPECT_FALSE(parse(type, "/Laptop/C", "<f name=\"C\"><files><f name=\"a\">" + rev(1) + "</f></files></f>"));
        ASSERT_TRUE(parser.rootFile());
        // parse() returns null for these types, yet the node was made or found and is reachable
        // through rootFile().
        EXPECT_EQ(parser.rootFile()->remotePath(), url("/Laptop/C"));
        EXPECT_EQ(parser.rootFile()->lastupdated(), platform::clock().now());
        EXPECT_EQ(parser.rootFile()->count(), 0u);
    }
}

TEST_F(ReaderTest, SingleFileReplyUpdatesTheRowWithoutItsNumber) {
    auto f = row("/Laptop/C/a.txt", kKindFile);
    f->setNumRevisions(3);
    auto r = parse(kKindFile, "/Laptop/C/a.txt",
                   "<file name=\"a.txt\" deleted=\"\"><abspath>/user1/Laptop/C</abspath>" + rev(4, 77) + "</file>");
    ASSERT_EQ(r, f);
    EXPECT_TRUE(f->deleted());
    EXPECT_EQ(f->fileSize(), 77);
    // The reply says 4 and the row keeps 3, while size and deletion mark are taken over. The
    // number is left for a listing, where a change on a downloaded file is announced.
    EXPECT_EQ(f->numRevisions(), 3);
    EXPECT_FALSE(f->parent());

    platform::log::Capture logs;
    // Without a revision the single-file reader returns null, and the log line carries the reply
    // itself.
    EXPECT_FALSE(parse(kKindFile, "/Laptop/C/a.txt", "<file name=\"a.txt\"/>"));
    EXPECT_TRUE(logs.contains("Parsing error : No currentRevision element <file name=\"a.txt\"/>"));
}

TEST_F(ReaderTest, SearchListingOfTypeEight) {
    // The search word is taken out of the address: "?search=holiday&max=50" gives the name "Search
    // Result:holiday". Hits carry their folder in <path>, and the one without a revision makes no
    // result.
    auto node = parser.kftpParse("<r><files><f name=\"x.jpg\"><path>/user1/Laptop/C</path>" + rev(2) +
                                     "</f><f name=\"norev\"><path>/user1/Laptop/C</path></f></files></r>",
                                 kKindSearchRoot, url("?search=holiday&max=50"));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->kindOfFile(), kKindSearchRoot);
    EXPECT_EQ(node->fileName(), "Search Result:holiday");
    ASSERT_EQ(node->count(), 1u);
    EXPECT_EQ(node->get(File::kChildren)[0]->remotePath(), url("/Laptop/C/x.jpg"));
    EXPECT_EQ(node->get(File::kChildren)[0]->numRevisions(), 2);
}

TEST_F(ReaderTest, FormattedUse) {
    // The cases sit at the edges: 1023 still prints as bytes and 1024 as 1.00 KB, and a negative
    // count stays in bytes. 16777217 is 16 MB and one byte, which two decimals round away.
    const std::pair<std::int64_t, const char*> cases[] = {
        {-5, "-5 bytes"},     {1023, "1023 bytes"},    {1024, "1.00 KB"},      {1536, "1.50 KB"},
        {1048576, "1.00 MB"}, {1073741824, "1.00 GB"}, {16777217, "16.00 MB"}, {5368709121, "5.00 GB"}};
    for (auto& [n, text] : cases) EXPECT_EQ(kavloXMLParser::getFormattedUse(n), text) << n;
}

TEST_F(ReaderTest, FileShareRecordStopsAtTheFirstMissingValue) {
    // The string_view picks the overload without an address, which returns a share record instead
    // of a row.
    auto full = parser.kftpParse(std::string_view("<file name=\"a.txt\"><publicURI>https://h/p?x&amp;y</publicURI>"
                                                  "<currentRevision><size>1536</size></currentRevision></file>"),
                                 kavloXMLParser::kReplyFileShare);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->publicURI, "https://h/p?x&y");
    EXPECT_EQ(full->formattedSize, "1.50 KB");
    EXPECT_EQ(full->filename, "a.txt");
    EXPECT_EQ(full->dictionary().size(), 3u);

    // The record is filled in the order address, size, name, and filling ends at the first gap.
    // Here the size is missing, so the name is left out although the reply has it, and one entry
    // remains.
    auto noRevision = parser.kftpParse(std::string_view("<file name=\"a\"><publicURI>u</publicURI></file>"), 9);
    ASSERT_TRUE(noRevision);
    EXPECT_EQ(noRevision->dictionary().size(), 1u);
    auto noName = parser.kftpParse(
        std::string_view("<file><publicURI>u</publicURI><currentRevision><size>1</size></currentRevision></file>"), 9);
    ASSERT_TRUE(noName);
    EXPECT_FALSE(noName->filename);
    EXPECT_EQ(noName->dictionary().size(), 2u);
    // With the address missing, nothing at all is filled in. The result is an empty record and not
    // null; null is the answer for a type that is no share, as the last line checks.
    auto empty = parser.kftpParse(std::string_view("<file name=\"a\"/>"), 9);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(parser.kftpParse(std::string_view("<file name=\"a\"/>"), kKindFile));
}

TEST_F(ReaderTest, ShareRedirectAndToken) {
    platform::OptError untouched;
    // The address is decoded first, so &amp; separates the two query pairs. The values are taken
    // by position: the first pair gives the uuid and the second the token, whatever their keys are
    // called.
    auto r = kavloXMLParser::ParseShareRedirect("<r><webGuiRedirUrl url=\"https://h/p?first=U1&amp;second=T2\"/></r>",
                                                &untouched);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url, "https://h/p?first=U1&second=T2");
    EXPECT_EQ(r->uuid, "U1");
    EXPECT_EQ(r->token, "T2");
    EXPECT_FALSE(untouched);
    platform::log::Capture logs;
    for (const char* bad :
         {"<r><webGuiRedirUrl url=\"https://h/p?uuid=U\"/></r>", "<r><webGuiRedirUrl/></r>", "<r/>", "junk"})
        EXPECT_FALSE(kavloXMLParser::ParseShareRedirect(bad, &untouched)) << bad;
    // The message names the address without its query.
    EXPECT_TRUE(logs.contains("Share redirect with fewer than two query pairs https://h/p"));
    // The query may hold a token, so its text must stay out of the log.
    EXPECT_FALSE(logs.contains("uuid=U"));

    EXPECT_EQ(kavloXMLParser::ParseToken("<token><authToken>abc&amp;d</authToken></token>"), "abc&d");
    EXPECT_FALSE(kavloXMLParser::ParseToken("<token/>"));
    EXPECT_FALSE(kavloXMLParser::ParseToken(""));
    EXPECT_TRUE(logs.contains("Caught exception with parsing token data"));
}

TEST_F(ReaderTest, SharedFolderListReplacesRowsAndMembers) {
    // U2 has no status attribute, which has to read as not set and not as an empty text.
    auto first = parser.kftpParseShared(
        "<l><sharedFolders>"
        "<s uuid=\"U1\" title=\"Shared\" status=\"ACTIVE\" path=\"/user1/Laptop/Shared\" owner=\"user1\">"
        "<members><m username=\"bob\"/><m username=\"eve\"/></members></s>"
        "<s uuid=\"U2\" title=\"Other\" path=\"/bob/Phone/X\" owner=\"bob\"><members><m "
        "username=\"bob\"/></members></s>"
        "</sharedFolders></l>");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0]->uuid(), "U1");
    EXPECT_EQ((*first)[0]->members().size(), 2u);
    EXPECT_FALSE((*first)[1]->has(SharedFolder::kStatus));

    // A list replaces what was there: U2 is not in it and goes, U1 loses its title, and its
    // members shrink from two to bob.
    auto second = parser.kftpParseShared(
        "<l><sharedFolders><s uuid=\"U1\" path=\"/user1/Laptop/Shared\"><members><m username=\"bob\"/></members></s>"
        "</sharedFolders></l>");
    ASSERT_EQ(second->size(), 1u);
    auto u1 = (*second)[0];
    EXPECT_FALSE(u1->has(SharedFolder::kTitle));  // an absent attribute clears the value
    ASSERT_EQ(u1->members().size(), 1u);
    EXPECT_EQ(u1->members()[0]->username(), "bob");
    auto eve =
        ctx->fetchFirst(store::Fetch<SharedFolderMember>().where(SharedFolderMember::kUsername == std::string("eve")));
    ASSERT_TRUE(eve.ok());
    EXPECT_TRUE(*eve);  // the member row stays
    EXPECT_EQ(KFS::getSharedFolderList(*ctx).size(), 1u);

    // A reply without a <sharedFolders> element is a valid empty list. The result is non-null and
    // empty and the rows are removed, unlike a refused reply, which gives null and keeps them.
    auto none = parser.kftpParseShared("<l/>");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(KFS::getSharedFolderList(*ctx).empty());
}

TEST_F(ReaderTest, SearchResultsLeaveTheTreeRowOfAHitWithoutRevision) {
    auto folder = row("/Laptop/C", kKindMountPoint);
    // The search will hit this path without giving a revision. The hit is left out of the results,
    // and leaving it out must not delete the row or take it from its folder.
    auto treeRow = row("/Laptop/C/norev.txt", kKindFile, folder);
    auto search = ctx->insert<Search>();
    search->setQuery("holiday");
    platform::OptError error;
    auto results = kavloXMLParser::ParseResults(
        "<searchresult><files>"
        "<file name=\"a.jpg\"><path>/user1/Laptop/C</path>" +
            rev(1) +
            "</file><file name=\"norev.txt\"><path>/user1/Laptop/C</path></file>"
            "<file name=\"b.jpg\"><path>/user1/Phone</path>" +
            rev(2) + "</file></files></searchresult>",
        search, ctx, &error);
    ASSERT_TRUE(results);
    EXPECT_FALSE(error);
    // The result node stands at the search's own address, so asking again with the same search
    // finds the same node.
    EXPECT_EQ(results->remotePath(), search->url());
    EXPECT_EQ(paths(results->get(File::kChildren)),
              (std::vector<std::string>{url("/Laptop/C/a.jpg"), url("/Phone/b.jpg")}));
    EXPECT_EQ(search->count(Search::kResults), 2u);
    // ParseResults saves the context itself; the test has not called SaveShit() at this point.
    EXPECT_FALSE(ctx->hasChanges());  // saved
    EXPECT_FALSE(treeRow->isDeleted());
    EXPECT_EQ(folder->count(), 1u);

    // Without a <files> element there are no results: the return value is null, but no error is
    // set, so a caller cannot take null alone as a failure.
    EXPECT_FALSE(kavloXMLParser::ParseResults("<searchresult/>", search, ctx, &error));
    EXPECT_FALSE(error);
}

// Every reader against replies with elements or attributes taken away, and against
// every truncation: whatever is missing reads as absent or 0, and nothing crashes.
TEST_F(ReaderTest, DamagedRepliesNeverCrashTheReaders) {
    // Between them the replies cover each reader called below, and each reply is also fed to the
    // readers it was not meant for.
    const std::vector<std::string> replies = {
        "<user><username>user1</username><capacity>5</capacity><usage>1</usage><devices><d><name>L</name><type>T</type>"
        "</d></devices></user>",
        "<device><name>L</name><type>T</type><mountPoints><m><name>C</name></m><m><name>D</name><deleted/></m>"
        "</mountPoints></device>",
        "<mountPoint><name>Trash</name><path>/user1/Kavlo/Trash</path><folders><f name=\"D\" deleted=\"\" "
        "foldershareUUID=\"u\"><abspath>/user1/P</abspath></f></folders><files><f name=\"a\" deleted=\"\">"
        "<abspath>/user1/P</abspath>" +
            rev(1) + "</f></files><metadata total=\"2\"/></mountPoint>",
        "<folder name=\"D\" deleted=\"\"><folders><f name=\"x\"/></folders><files><f name=\"a\">" + rev(1) +
            "</f></files></folder>",
        "<searchresult><files><f name=\"a\"><abspath>/user1/P</abspath><path>/user1/P</path>" + rev(1) +
            "</f></files><metadata total=\"1\"/></searchresult>",
        "<file name=\"a\"><publicURI>u</publicURI>" + rev(1) + "</file>",
        "<l><sharedFolders><s uuid=\"U\" title=\"t\" status=\"s\" path=\"/p\" owner=\"o\"><members>"
        "<m username=\"b\"/></members></s></sharedFolders></l>",
        "<r><webGuiRedirUrl url=\"https://h/p?a=1&amp;b=2\"/><authToken>t</authToken></r>",
    };
    // Variants: each element left out in turn, each attribute left out in turn, and
    // every prefix of the reply.
    std::vector<std::string> variants;
    for (auto& r : replies) {
        variants.push_back(r);
        for (std::size_t i = 0; i < r.size(); ++i) {
            // Finds the start of an opening tag; closing tags are passed over, since the whole
            // element is cut from its opening tag.
            if (r[i] == '<' && i + 1 < r.size() && r[i + 1] != '/') {
                auto nameEnd = r.find_first_of(" />", i + 1);
                const std::string name = r.substr(i + 1, nameEnd - i - 1);
                // An element closes itself when "/>" begins before the first ">". For <deleted/>
                // they are found 8 and 9 characters after the "<", so the cut ends right after the
                // tag.
                auto selfClose = r.find("/>", i), open = r.find('>', i);
                std::size_t end;
                if (selfClose != std::string::npos && selfClose < open) {
                    end = selfClose + 2;
                } else {
                    auto close = r.find("</" + name + ">", i);
                    if (close == std::string::npos) continue;
                    // The 3 extra characters are "</" and ">", so for </name> the cut covers 4 + 3
                    // = 7 characters from the start of the closing tag.
                    end = close + name.size() + 3;
                }
                variants.push_back(r.substr(0, i) + r.substr(end));
            }
            // The opening quote of an attribute value follows an equals sign. The cut runs from
            // the space before the attribute's name to its closing quote, so the rest of the tag
            // stays well-formed.
            if (r[i] == '"' && i > 0 && r[i - 1] == '=') {
                auto start = r.rfind(' ', i);
                auto end = r.find('"', i + 1);
                if (start != std::string::npos && end != std::string::npos)
                    variants.push_back(r.substr(0, start) + r.substr(end + 1));
            }
        }
        // Takes the prefixes of length 0, 3, 6 and so on, which begins with the empty reply and
        // cuts inside tags, names and values.
        for (std::size_t n = 0; n < r.size(); n += 3) variants.push_back(r.substr(0, n));
    }
    // The fixed seed makes the same variants on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (auto& r : replies)
        for (int k = 0; k < 40; ++k) {
            std::string v = r;
            // Replaces one character with one of nine, mostly those with a meaning in XML, so
            // quotes, tags and references break in the middle of a reply.
            v[rng() % v.size()] = "<>/\"=& x0"[rng() % 9];
            variants.push_back(v);
        }

    auto search = ctx->insert<Search>();
    search->setQuery("q");
    // The rows pile up in one context and are not cleaned between variants, so the readers also
    // meet what earlier damaged replies left behind.
    for (auto& v : variants) {
        for (std::int32_t type : {0, 1, 2, 3, 4, 8, 9, 10, 11}) (void)parse(type, "/Laptop/C", v);
        (void)page("/Kavlo/Trash", "<x/>");
        // These two readers take a parsed document, so variants that are not well-formed are left
        // to the readers that parse the text themselves.
        if (auto doc = Document::parse(v)) {
            (void)parser.parsePartialMountpoint(v, url("/Kavlo/Trash"), *doc, doc->root(), true);
            (void)parser.parseLatest(v, url("/Laptop"), *doc, doc->root(), false);
        }
        (void)parser.kftpParse(std::string_view(v), 9);
        (void)parser.kftpParseShared(v);
        (void)kavloXMLParser::ParseToken(v);
        platform::OptError e;
        (void)kavloXMLParser::ParseShareRedirect(v, &e);
        (void)kavloXMLParser::ParseResults(v, search, ctx, &e);
    }
    // Not crashing is not enough: the rows left by all the variants must still be in a state the
    // store can save.
    EXPECT_TRUE(SaveShit(*ctx));
}

TEST_F(ReaderTest, AnErrorDocumentKeepsTheSharedFolders) {
    ASSERT_TRUE(parser.kftpParseShared("<l><sharedFolders><s uuid=\"U1\" path=\"/p\"/></sharedFolders></l>"));
    // A refused reply is not an empty list. Taken for one, a sign-in page would remove the folder
    // stored above, so the count must stay 1.
    for (const char* bad : {"<error><code>500</code></error>", "<Html><body>Login</body></Html>"}) {
        EXPECT_FALSE(parser.kftpParseShared(bad)) << bad;
        EXPECT_TRUE(parser.refusedErrorDocument());
        EXPECT_EQ(KFS::getSharedFolderList(*ctx).size(), 1u) << bad;
    }
}

TEST_F(ReaderTest, ARowLeavesTheRefreshedSetAndStaysWhileAnotherSetHoldsIt) {
    auto folder = row("/Laptop/C", kKindMountPoint);
    auto trash = row("/Kavlo/Trash", kKindMountPoint);
    auto a = row("/Laptop/C/a.txt", kKindFile, folder);
    // The row is now in two sets, and the listing below refreshes just one of them. It must leave
    // that set without being deleted, because the drive's folder still holds it.
    trash->addTo(File::kDeletedChildren, a);  // restored, and still listed in the Trash
    ASSERT_TRUE(SaveShit(*ctx));
    parse(kKindMountPoint, "/Kavlo/Trash",
          "<mountPoint><name>Trash</name><path>/user1/Kavlo/Trash</path></mountPoint>");
    ASSERT_TRUE(SaveShit(*ctx));
    EXPECT_TRUE(trash->get(File::kDeletedChildren).empty());
    EXPECT_FALSE(a->isDeleted());
    EXPECT_EQ(folder->get(File::kChildren), std::vector<File::Ptr>{a});
    // Opens the store again to check what was saved, not just the objects in memory.
    reopen();
    EXPECT_TRUE(KFS::getFile(url("/Laptop/C/a.txt"), *ctx));
}

TEST_F(ReaderTest, APrunedFolderTakesItsSubtreeButNotRowsOtherSetsHold) {
    // D holds E, and E holds G, x and z, with y inside G. The search result also holds z, so z
    // must outlive its folder.
    auto d = row("/Laptop/C/D", kKindFolder);
    auto e = row("/Laptop/C/D/E", kKindFolder, d);
    auto g = row("/Laptop/C/D/E/G", kKindFolder, e);
    row("/Laptop/C/D/E/G/y", kKindFile, g);
    row("/Laptop/C/D/E/x", kKindFile, e);
    auto z = row("/Laptop/C/D/E/z", kKindFile, e);
    auto search = row("/search?q", kKindSearchRoot);
    search->addTo(File::kChildren, z);
    ASSERT_TRUE(SaveShit(*ctx));
    // The reply lists no children, so E goes with what is below it: G, y and x. D is the listed
    // node itself and stays.
    parse(kKindFolder, "/Laptop/C/D", "<folder name=\"D\"/>");
    ASSERT_TRUE(SaveShit(*ctx));
    reopen();
    for (const char* gone : {"/Laptop/C/D/E", "/Laptop/C/D/E/G", "/Laptop/C/D/E/G/y", "/Laptop/C/D/E/x"})
        EXPECT_FALSE(KFS::getFile(url(gone), *ctx)) << gone;
    EXPECT_TRUE(KFS::getFile(url("/Laptop/C/D/E/z"), *ctx));
    EXPECT_TRUE(KFS::getFile(url("/Laptop/C/D"), *ctx));
}

TEST_F(ReaderTest, NamesThatAreNoSinglePathComponentAreSkipped) {
    // One byte more than 4096, to have a name past the limit. The skipped names leave no trace but
    // a log line, and the good one beside them is still taken.
    const std::string longName(4097, 'n');
    platform::log::Capture logs;
    auto folder = parse(kKindFolder, "/Laptop/C/F",
                        "<folder name=\"F\"><folders><f name=\"..\"/><f name=\".\"/><f name=\"x/y\"/></folders><files>"
                        "<f name=\"a/b\">" +
                            rev(1) + "</f><f name=\"" + longName + "\">" + rev(1) + "</f><f name=\"ok\">" + rev(1) +
                            "</f></files></folder>");
    ASSERT_TRUE(folder);
    EXPECT_EQ(names(listed(folder)), std::vector<std::string>{"ok"});
    EXPECT_TRUE(logs.contains("Skipping"));
    EXPECT_FALSE(KFS::getFile(url("/Laptop/C/F/a/b"), *ctx));
    // The name ".." under /Laptop/C/F would lead to /Laptop/C, so a row there would mean that the
    // name had been followed as a path.
    EXPECT_FALSE(KFS::getFile(url("/Laptop/C"), *ctx));

    // Mount point names come from a <name> element and not from an attribute, and must pass the
    // same check.
    auto device = parse(kKindDevice, "/Laptop",
                        "<device><name>Laptop</name><mountPoints><m><name>..</name></m><m><name>C</name></m>"
                        "</mountPoints></device>");
    EXPECT_EQ(names(listed(device)), std::vector<std::string>{"C"});
}

TEST_F(ReaderTest, AccountRootsWhoseUserNameIsNoAccountNameAreRefused) {
    auto root = parse(kKindAccountRoot, "",
                      "<user><username>user1</username><capacity>5</capacity><usage>1</usage><devices><d>"
                      "<name>Laptop</name><type>LAPTOP</type></d></devices></user>");
    ASSERT_TRUE(root);
    ASSERT_TRUE(SaveShit(*ctx));
    // These are the two dot names, a name with a slash, an empty one, one of 5000 bytes and one
    // that is not valid UTF-8, as the byte 0xff does not occur there.
    for (const std::string& name : {std::string("."), std::string(".."), std::string("user1/Laptop"), std::string(),
                                    std::string(5000, 'u'), std::string("user\xff")}) {
        SCOPED_TRACE(name.size() > 20 ? std::to_string(name.size()) + " bytes" : name);
        EXPECT_FALSE(parse(kKindAccountRoot, "",
                           "<user><username>" + name +
                               "</username><capacity>9</capacity><usage>9</usage>"
                               "<devices/></user>"));
        // A bad account name is handled like an error document, so the reply's capacity of 9 and
        // its empty device list must not reach the rows.
        EXPECT_TRUE(parser.refusedErrorDocument());
        EXPECT_FALSE(ctx->hasChanges());
        auto laptop = KFS::getFile(url("/Laptop"), *ctx);
        ASSERT_TRUE(laptop);
        EXPECT_EQ(laptop->kindOfFile(), kKindDevice);
        EXPECT_EQ(root->remotePath(), url(""));
        EXPECT_EQ(root->fileName(), "user1");
        EXPECT_EQ(root->capacity(), 5);
        EXPECT_EQ(names(listed(root)), std::vector<std::string>{"Laptop"});
    }
    // The longest name an item may carry is an account name too.
    const std::string longest(kMaxNameBytes, 'u');
    // The limit itself is allowed: a name of exactly kMaxNameBytes passes, so the check refuses
    // just what is longer.
    EXPECT_TRUE(parse(kKindAccountRoot, "", "<user><username>" + longest + "</username><devices/></user>"));
    EXPECT_FALSE(parser.refusedErrorDocument());
}

TEST_F(ReaderTest, AnAccountListedUnderAnotherNameKeepsOneAccountRootRow) {
    auto root = row("", kKindAccountRoot);
    ASSERT_TRUE(SaveShit(*ctx));
    // The address names the account by mail while the reply says user1. A row looked up by this
    // address alone would be a second account root beside the existing one.
    const std::string byMail = std::string(kBase) + "/kfs/user1@example.com";
    const std::string reply =
        "<user><username>user1</username><capacity>5</capacity><usage>1</usage><devices><d><name>Laptop</name>"
        "<type>LAPTOP</type></d></devices></user>";
    // Read twice, since the second reply comes when the devices are stored already and must again
    // end at the same row.
    for (int i = 0; i < 2; ++i) {
        auto node = parser.kftpParse(reply, kKindAccountRoot, byMail);
        ASSERT_TRUE(SaveShit(*ctx));
        EXPECT_EQ(node, root);
        EXPECT_EQ(parser.rootFile(), root);
    }
    // Counts the roots by kind over the whole store, so a second one would be found whatever path
    // it had.
    auto roots = ctx->fetch(store::Fetch<File>().where(File::kKindOfFile == std::int64_t{kKindAccountRoot}));
    ASSERT_TRUE(roots.ok());
    ASSERT_EQ(roots->size(), 1u);
    EXPECT_EQ((*roots)[0]->remotePath(), url(""));
    EXPECT_EQ(names(listed(root)), std::vector<std::string>{"Laptop"});
}

TEST_F(ReaderTest, DatesTheDateTypeCannotHoldReadAsAbsent) {
    platform::log::Capture logs;
    // The row is still made from its name and number; just the two dates are dropped. The years
    // 1601 and 4028 are out of range, while the last line shows that the start of 2262 still fits.
    auto folder = parse(kKindFolder, "/Laptop/C/F",
                        "<folder name=\"F\"><files><f name=\"a\"><currentRevision><number>1</number>"
                        "<modified>1601-01-01-T00:00:00Z</modified><updated>4028-12-31-T23:59:59Z</updated>"
                        "</currentRevision></f></files></folder>");
    ASSERT_TRUE(folder);
    auto rows = listed(folder);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0]->lastModified());
    EXPECT_FALSE(rows[0]->lastUploaded());
    EXPECT_TRUE(logs.contains("Date out of range 1601-01-01-T00:00:00Z"));
    EXPECT_EQ(kavlo::reply::parseDate("2262-01-01-T00:00:00Z").has_value(), true);
}

TEST_F(ReaderTest, ATreeListingLeavesTheRecentChangesRowOfAPathAlone) {
    // The recent change is stored first, so the tree listing below finds a row with its path
    // already there and must not reuse it.
    latest("/Laptop/C",
           "<searchresult><files><file name=\"a\"><abspath>/user1/Laptop/C</abspath>" + rev(1) +
               "</file></files><metadata total=\"1\"/></searchresult>",
           false);
    parse(kKindMountPoint, "/Laptop/C",
          "<mountPoint><name>C</name><path>/user1/Laptop/C</path><files><file name=\"a\">"
          "<abspath>/user1/Laptop/C</abspath>" +
              rev(2) + "</file></files></mountPoint>");
    ASSERT_TRUE(SaveShit(*ctx));
    auto rows = ctx->fetch(store::Fetch<File>().where(File::kRemotePath == url("/Laptop/C/a")));
    ASSERT_TRUE(rows.ok());
    // A multiset keeps repeated kinds, so two rows of one kind would show, as would one row that
    // had changed from one kind to the other.
    std::multiset<std::int32_t> kinds;
    for (auto& r : *rows) kinds.insert(r->kindOfFile());
    EXPECT_EQ(kinds, (std::multiset<std::int32_t>{kKindFile, kKindRecentFile}));
}

}  // namespace
}  // namespace filestest
