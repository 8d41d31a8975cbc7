// The KFS facade: lookups, shared-folder rows, local paths, file types and icons.
#include <filesystem>

#include "files/FilesFixture.h"
#include "files/SharedFolder.h"
#include "platform/Log.h"

namespace filestest {
namespace {

using namespace kavlo;
namespace fs = std::filesystem;

// Checks the static helpers of KFS and KThumbUtil, which lead from a URL to a row, a local path, a
// file type and an icon. The file lookups share one rule: paths match without regard to case, in
// unsaved rows as well as saved ones, and the creating calls insert a row only when none matches.
// Here Å finds å, but a plain a does not. A recent-changes row may share its path with a normal
// row, and each lookup has to return its own sort. Later tests pass strings or single rows and
// compare the answers with fixed values.
TEST_F(FilesTest, LookupIgnoresCaseAcrossScripts) {
    auto f = row("/Phone/årsrapport.pdf", kKindFile);
    ASSERT_TRUE(SaveShit(*ctx));
    reopen();
    auto found = KFS::getFile(url("/PHONE/ÅRSRAPPORT.PDF"), *ctx);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->fileName(), "årsrapport.pdf");
    EXPECT_EQ(KFS::getOrCreateFile(url("/phone/Årsrapport.pdf"), *ctx), found);
    // Finding a row through getOrCreateFile must not touch it; even the name keeps its first
    // spelling.
    EXPECT_FALSE(ctx->hasChanges());
    EXPECT_EQ(KFS::getFile(url("/Phone/arsrapport.pdf"), *ctx), nullptr);  // accents count
}

// The name is the last part of the path as first spelled. getFile only looks, so asking for
// /Phone/Other gives null.
TEST_F(FilesTest, GetOrCreateMakesOneRowPerPath) {
    auto photos = KFS::getOrCreateFile(url("/Phone/Photos"), *ctx);
    EXPECT_EQ(photos->fileName(), "Photos");
    EXPECT_EQ(photos->remotePath(), url("/Phone/Photos"));
    EXPECT_FALSE(photos->isSavedOnDisk());
    EXPECT_TRUE(photos->has(File::kImageIsLocal));
    EXPECT_EQ(KFS::getOrCreateFile(url("/Phone/photos"), *ctx), photos);  // unsaved, found all the same
    EXPECT_EQ(ctx->insertedObjects().size(), 1u);
    EXPECT_EQ(KFS::getFile(url("/Phone/Other"), *ctx), nullptr);
}

// Two rows carry the same path. getOrCreateRecentFile must pass over the normal row and the other
// lookups over the recent one, or one list would write into the other's row.
TEST_F(FilesTest, RecentChangesRowsStayApart) {
    auto plain = row("/Phone/a.txt", kKindFile);
    auto recent = KFS::getOrCreateRecentFile(url("/Phone/a.txt"), *ctx);
    EXPECT_NE(recent, plain);
    EXPECT_FALSE(recent->has(File::kKindOfFile));
    // A new recent row comes without a kind, so the caller has to set it.
    recent->setKindOfFile(kKindRecentFile);
    ASSERT_TRUE(SaveShit(*ctx));
    // The first pass asks for saved rows in another case, the second for rows that exist only in
    // the context, which a query on the file alone would miss.
    for (bool saved : {true, false}) {
        if (!saved) {
            // The same, with both rows unsaved.
            reopen();
            row("/Phone/b.txt", kKindFile);
            KFS::getOrCreateRecentFile(url("/Phone/b.txt"), *ctx)->setKindOfFile(kKindRecentFile);
        }
        const std::string path = url(saved ? "/Phone/A.TXT" : "/Phone/b.txt");
        EXPECT_EQ(KFS::getFile(path, *ctx)->kindOfFile(), kKindFile);
        EXPECT_EQ(KFS::getOrCreateFile(path, *ctx)->kindOfFile(), kKindFile);
        EXPECT_EQ(KFS::getOrCreateRecentFile(path, *ctx)->kindOfFile(), kKindRecentFile);
        EXPECT_EQ(KFS::CreateOrGetAndClearFile(path, *ctx)->kindOfFile(), kKindFile);
    }
}

// An existing row is handed back with its set emptied, but its former children stay in the store,
// unlike after File::removeAll.
TEST_F(FilesTest, CreateOrGetAndClearKeepsTheFormerChildren) {
    auto root = row("/search", kKindSearchRoot);
    auto a = row("/Phone/a", kKindFile, root);
    ASSERT_TRUE(SaveShit(*ctx));
    auto again = KFS::CreateOrGetAndClearFile(url("/search"), *ctx);
    EXPECT_EQ(again, root);
    EXPECT_EQ(root->count(), 0u);
    ASSERT_TRUE(SaveShit(*ctx));
    reopen();
    EXPECT_EQ(KFS::getFile(url("/search"), *ctx)->count(), 0u);
    EXPECT_TRUE(KFS::getFile(url("/Phone/a"), *ctx));
    auto fresh = KFS::CreateOrGetAndClearFile(url("/new"), *ctx);
    // Unlike getOrCreateFile, this call leaves the name of a new row unset.
    EXPECT_FALSE(fresh->has(File::kFileName));
}

// A listed row must be of the device kind and have a type that is neither missing nor empty. The
// mount point has a type but drops out by its kind.
TEST_F(FilesTest, DeviceListLeavesOutTheBuiltInDeviceAndUntypedRows) {
    auto root = row("", kKindAccountRoot);
    auto device = [&](const std::string& name, std::optional<std::string> type) {
        auto d = row("/" + name + "-device", kKindDevice, root);
        d->setFileName(name);
        d->setDeviceType(type);
    };
    device("Kavlo", "IPHONE");
    device("kavlo", "IPHONE");  // only the exact name is the built-in device
    device("Laptop", "LAPTOP");
    device("Archive", std::nullopt);
    device("Links", "");
    row("/Laptop/C", kKindMountPoint)->setDeviceType("LAPTOP");
    ASSERT_TRUE(SaveShit(*ctx));
    auto list = KFS::getDeviceList(*ctx);
    auto got = names(list);
    // Sorted so that the check does not depend on the order of the list; by byte value the capital
    // L comes before k.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Laptop", "kavlo"}));
}

// Unlike file paths, U-1 and u-1 are two folders, hence the 2 below. Adding a member to a folder
// also fills the member's own sharedfolders side, and that link survives a reload.
TEST_F(FilesTest, SharedFolderRowsAndMembers) {
    auto f = KFS::getOrCreateSharedFolder("U-1", *ctx);
    EXPECT_EQ(KFS::getOrCreateSharedFolder("U-1", *ctx), f);
    EXPECT_NE(KFS::getOrCreateSharedFolder("u-1", *ctx), f);  // uuid compared with case
    auto m = KFS::getOrCreateSharedFolderMember("alice", *ctx);
    f->add(SharedFolder::kMembers, m);
    EXPECT_EQ(m->sharedfolders().size(), 1u);
    ASSERT_TRUE(SaveShit(*ctx));
    reopen();
    auto list = KFS::getSharedFolderList(*ctx);
    ASSERT_EQ(list.size(), 2u);
    auto again = KFS::getOrCreateSharedFolderMember("alice", *ctx);
    ASSERT_EQ(again->sharedfolders().size(), 1u);
    EXPECT_EQ(again->sharedfolders()[0]->uuid(), "U-1");
}

TEST_F(FilesTest, LocalPathRule) {
    const std::string docs = platform::Sandbox::documents();
    // A missing path gives the word fail, while a refused one further down gives an empty string,
    // so callers have two answers to tell apart.
    EXPECT_EQ(KFS::fileBaseLocationWithFilePathLocal(std::nullopt), "fail");
    // The cut takes 21 characters of base address and 4 of /kfs; the remaining /user1/Phone/a
    // b.txt is put after the Documents path.
    EXPECT_EQ(KFS::fileBaseLocationWithFilePathLocal(url("/Phone/a b.txt")), docs + "/user1/Phone/a b.txt");
    EXPECT_EQ(KFS::fileBaseLocationWithFilePathLocal(url("/Phone/a.txt?mode=bin")),
              KFS::fileBaseLocationWithFilePathLocal(url("/Phone/a.txt")));
    // The cut is a fixed 25 characters, whatever the base address.
    EXPECT_EQ(KFS::fileBaseLocationWithFilePathLocal("https://files.example.com/kfs/user1/x"), docs + "/kfs/user1/x");
    EXPECT_EQ(KFS::fileBaseLocationWithFilePathLocal("http://10.0.0.1/kfs/user1/x"), docs + "/x");
    // Text from the service cannot lead out of Documents.
    for (const char* evil : {"/../../etc/passwd", "/Phone/../../x", "/.."})
        EXPECT_EQ(KFS::fileBaseLocationWithFilePathLocal(url(evil)), "") << evil;
    EXPECT_EQ(KFS::fileBaseLocationWithFilePathLocal("short"), "");
    // Only a whole path part equal to .. is refused; dots within a name may stay.
    EXPECT_EQ(KFS::fileBaseLocationWithFilePathLocal(url("/Phone/..a/b..")), docs + "/user1/Phone/..a/b..");
    EXPECT_EQ(KFS::fileBaseLocationWithFilePath(url("/Phone/x")), platform::Sandbox::tmp() + "/user1/Phone/x");
    // Both occurrences go, not only the one at the end.
    EXPECT_EQ(KFS::stripModeBinaryFromFilePath("a?mode=binb?mode=bin"), "ab");
}

// The path helpers work up to the last slash. What follows it is taken as a file name, which is
// why createDirsForPath makes x/y but not z.
TEST_F(FilesTest, FileSystemHelpers) {
    const std::string dir = home->path() + "/x/y";
    EXPECT_EQ(KFS::stripFileNameFromPath("/a/b/c.txt"), "/a/b/");
    EXPECT_EQ(KFS::stripFileNameFromPath("/a/b/"), "/a/b/");
    EXPECT_EQ(KFS::stripFileNameFromPath("c.txt"), "");
    EXPECT_TRUE(KFS::createDirsForPath(dir + "/z"));
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_FALSE(fs::exists(dir + "/z"));
    EXPECT_TRUE(KFS::createFileAtPath(dir + "/f"));
    EXPECT_TRUE(KFS::doesFileExist(dir + "/f"));
    platform::Error err;
    EXPECT_TRUE(KFS::deleteFile(dir + "/f", &err));
    // The file is already gone, so the second call answers false and fills err.
    EXPECT_FALSE(KFS::deleteFile(dir + "/f", &err));
    EXPECT_FALSE(err.description.empty());
    EXPECT_FALSE(KFS::doesFileExist(dir + "/f"));
    EXPECT_TRUE(KFS::isPathRootPath("http://h/kfs/user1"));
    EXPECT_FALSE(KFS::isPathRootPath("http://h/kfs/user1/x"));
    // The name is built from id and ext in the query, not from asset.JPG in the path.
    EXPECT_EQ(KFS::getFileNameFromPhotoLibraryURI("assets-library://asset/asset.JPG?id=ABC-1&ext=JPG"), "ABC-1.JPG");
}

// An image mime outweighs the suffix, so anything.doc is an image, but an audio mime does not help
// other.MP3. Capitals matter for mp3 and not for xlsx. A name without a dot is matched whole: go
// counts as code, notes as unknown.
TEST_F(FilesTest, FileTypes) {
    auto file = [&](const std::string& name, const std::string& mime) {
        auto f = row("/Phone/" + name, kKindFile);
        f->setMime(mime);
        return KFS::identifyFileType(f.get());
    };
    EXPECT_EQ(file("song.mp3", "audio/mpeg"), kFileTypeAudio);
    EXPECT_EQ(file("other.MP3", "audio/mpeg"), kFileTypeUnknown);
    EXPECT_EQ(file("clip.MOV", "video/quicktime"), kFileTypeVideo);
    EXPECT_EQ(file("anything.doc", "image/jpeg"), kFileTypeImage);
    EXPECT_EQ(file("notes", ""), kFileTypeUnknown);
    EXPECT_EQ(file("go", ""), kFileTypeCode);
    EXPECT_EQ(file("a.XLSX", ""), kFileTypeDocument);
    EXPECT_EQ(file("voice.m4a", ""), kFileTypeAudio);
    EXPECT_EQ(KFS::identifyFileType(nullptr), kFileTypeUnknown);
    EXPECT_EQ(KFS::codeFileTypes().size(), 14u);
}

// A file's icon follows from its suffix or mime, a device's from its type, and mime_unknown.png is
// the fallback, also for null. The helper's rows have no path, and an empty name is left unset.
TEST_F(FilesTest, IconNames) {
    auto icon = [&](std::int32_t kind, const std::string& name, std::optional<std::string> mime = std::nullopt,
                    std::optional<std::string> type = std::nullopt) {
        auto f = ctx->insert<File>();
        f->setKindOfFile(kind);
        if (!name.empty()) f->setFileName(name);
        f->setMime(mime);
        f->setDeviceType(type);
        return KFS::iconNameFromFile(f.get());
    };
    EXPECT_EQ(icon(kKindFile, "report.PDF"), "mime_pdf.png");
    EXPECT_EQ(icon(kKindFile, "main.py", "text/x-python"), "mime_xml.png");
    EXPECT_EQ(icon(kKindFile, "photo", "image/jpeg"), "mime_photo.png");
    EXPECT_EQ(icon(kKindFile, "scan.xyz", "image/TIFF"), "mimi_photo.png");
    EXPECT_EQ(icon(kKindFile, "a.JPG"), "mime_photo.png");
    EXPECT_EQ(icon(kKindFile, "a.bin"), "mime_unknown.png");
    EXPECT_EQ(icon(kKindFile, ""), "mime_unknown.png");
    EXPECT_EQ(icon(kKindRecentFile, "x.zip"), "mime_zip.png");
    EXPECT_EQ(icon(kKindDevice, "", std::nullopt, "IPHONE"), "android.png");
    EXPECT_EQ(icon(kKindDevice, "", std::nullopt, "IPAD"), "list-iPad.png");
    // Has to exist before the call below, or the log line of the unknown device type would be
    // missed.
    platform::log::Capture logs;
    EXPECT_EQ(icon(kKindDevice, "", std::nullopt, "TOASTER"), "mime_unknown.png");
    EXPECT_TRUE(logs.contains("Unknown device type TOASTER"));
    EXPECT_EQ(icon(kKindAccountRoot, "user1"), "mime_unknown.png");
    EXPECT_EQ(icon(kKindMountPoint, "C"), "list-folder.png");
    EXPECT_EQ(KFS::iconNameFromFile(nullptr), "mime_unknown.png");
    auto folder = ctx->insert<File>();
    folder->setKindOfFile(kKindFolder);
    // The marker goes before the suffix: list-folder.png becomes list-folder_white.png.
    EXPECT_EQ(KFS::iconNameFromFileHighlighted(folder.get()), "list-folder_white.png");
}

// The thumbnail table is wider than the viewer's: a mov gets a thumbnail but does not open in the
// image viewer. The fixed sizes make a change to either table show up here.
TEST_F(FilesTest, ThumbnailAndViewerSuffixes) {
    EXPECT_EQ(KThumbUtil::ImagesThatThumb().size(), 43u);
    EXPECT_EQ(KThumbUtil::ImagesToImageView().size(), 26u);
    EXPECT_EQ(KThumbUtil::ImagesToImageView().back(), "psd");
    EXPECT_TRUE(KThumbUtil::supportsThumbForPath(std::string("IMG_0001.JPG")));
    EXPECT_TRUE(KThumbUtil::supportsThumbForPath(std::string("/a/scan.pdf")));
    EXPECT_TRUE(KThumbUtil::supportsThumbForPath(std::string("movie.mov")));
    EXPECT_FALSE(KThumbUtil::supportsImageViewerForPath(std::string("movie.mov")));
    // Neither the suffix gz nor a name without a dot is in the tables.
    for (const char* p : {"archive.tar.gz", "noextension"}) {
        EXPECT_FALSE(KThumbUtil::supportsThumbForPath(std::string(p))) << p;
        EXPECT_FALSE(KThumbUtil::supportsImageViewerForPath(std::string(p))) << p;
    }
    EXPECT_FALSE(KThumbUtil::supportsThumbForPath(std::nullopt));
}

// The answer depends on the file type together with the number. The three results are written out,
// so an edit that shifts these entries fails here.
TEST_F(FilesTest, ActionSheetDecisionTable) {
    EXPECT_EQ(KFS::actionSheetDecision(kFileTypeCode, 1), 3);
    EXPECT_EQ(KFS::actionSheetDecision(kFileTypeAudio, 5), 1);
    EXPECT_EQ(KFS::actionSheetDecision(kFileTypeImage, 9), 4);
}

}  // namespace
}  // namespace filestest
