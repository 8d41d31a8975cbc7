// Copies of camera-roll assets with their MD5, on a real folder as the camera roll.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "platform/Crypto.h"
#include "platform/Environment.h"
#include "platform/PhotoLibrary.h"
#include "support/Photos.h"
#include "support/TestEnv.h"
#include "upload/AssetUtil.h"
#include "upload/ChecksumQueue.h"

using namespace kavlo;
namespace fs = std::filesystem;
using platform::AssetPtr;

namespace {

class AssetUtilTest : public testsupport::TestEnv {
protected:
    void SetUp() override {
        TestEnv::SetUp();
        roll = platform::PhotoLibrary::root();
        cache = platform::Sandbox::caches() + "/uploadcache";
    }
    // Adds a file to the camera roll and answers its asset, found through the library.
    AssetPtr add(const std::string& name, const std::string& bytes) {
        EXPECT_TRUE(testsupport::writeFile(roll + "/" + name, bytes));
        auto library = platform::AssetsLibrary::create();
        for (auto& a : AssetUtil::FilesForAssetGroup(AssetUtil::CameraRollForAssetLibrary(library), 0))
            if (a->defaultRepresentation()->filename() == name) return a;
        return nullptr;
    }
    std::string roll;
    std::string cache;
};

TEST_F(AssetUtilTest, CopiesWithTheMd5OfTheBytesAtChunkEdges) {
    for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{65537}, std::size_t{200000}}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
        auto asset = add("clip" + std::to_string(size) + ".mov", bytes);
        ASSERT_TRUE(asset);
        std::string target = cache + "/copy";
        testsupport::writeFile(target, std::string(300000, 'x'));  // replaced, not appended to
        auto result = AssetUtil::StreamAsset(*asset->defaultRepresentation(), target);
        EXPECT_TRUE(result.ok) << size;
        EXPECT_FALSE(result.error);
        EXPECT_EQ(result.size, static_cast<std::int64_t>(size));
        EXPECT_EQ(result.checksum, platform::crypto::md5Hex(bytes));
        EXPECT_EQ(testsupport::readFile(target), bytes);
    }
    EXPECT_EQ(platform::crypto::md5Hex(std::string()), "d41d8cd98f00b204e9800998ecf8427e");

    // A link left at the copy's path is replaced, never written through.
    auto photo = add("link.jpg", std::string(5000, 'p'));
    ASSERT_TRUE(photo);
    const std::string outside = home->file("outside.txt");
    testsupport::writeFile(outside, "keep");
    const std::string linked = cache + "/linked";
    fs::create_symlink(outside, linked);
    auto result = AssetUtil::StreamAsset(*photo->defaultRepresentation(), linked);
    EXPECT_TRUE(result.ok);
    EXPECT_FALSE(fs::is_symlink(linked));
    EXPECT_EQ(testsupport::readFile(linked), std::string(5000, 'p'));
    EXPECT_EQ(testsupport::readFile(outside), "keep");

    // A file that grew or shrank since it was listed is no longer that asset: no copy
    // of it is taken for the asset (the file as it is now is another asset).
    for (std::size_t now : {std::size_t{7000}, std::size_t{3000}}) {
        auto changed = add("changed" + std::to_string(now) + ".jpg", std::string(5000, 'c'));
        ASSERT_TRUE(changed);
        const std::string bytes(now, 'n');
        testsupport::writeFile(roll + "/changed" + std::to_string(now) + ".jpg", bytes);
        auto copied = AssetUtil::StreamAsset(*changed->defaultRepresentation(), cache + "/changed");
        EXPECT_FALSE(copied.ok) << now;
        ASSERT_TRUE(copied.error) << now;
        EXPECT_EQ(copied.error->code, platform::kAssetsLibraryAssetChanged) << now;
    }
}

TEST_F(AssetUtilTest, WriteByUrlRenamesToTheMd5AndReplacesAnOlderCopy) {
    auto asset = add("IMG_0001.JPG", testsupport::makeJpeg(std::nullopt));
    ASSERT_TRUE(asset);
    std::string url = asset->defaultRepresentation()->url();
    std::string target = AssetUtil::TempFileNameFromAssetId(url, "uploadcache");
    EXPECT_EQ(target, cache + "/" + asset->identifier());
    std::string md5 = platform::crypto::md5Hex(testsupport::readFile(roll + "/IMG_0001.JPG"));
    testsupport::writeFile(cache + "/" + md5, "an older copy");

    auto result = AssetUtil::WriteAsset(
        url, target, [](const std::string& path, const std::string& sum) { return fs::path(path).parent_path() / sum; },
        platform::AssetsLibrary::create());
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(result->checksum, md5);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(testsupport::readFile(cache + "/" + md5), testsupport::readFile(roll + "/IMG_0001.JPG"));

    // Renamed again with no older copy in the way.
    std::filesystem::remove(cache + "/" + md5);
    auto again = AssetUtil::WriteAsset(
        url, target, [](const std::string& path, const std::string& sum) { return fs::path(path).parent_path() / sum; },
        platform::AssetsLibrary::create());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->ok);
    EXPECT_TRUE(fs::exists(cache + "/" + md5));

    // Without a rename block the copy keeps its name.
    auto kept = AssetUtil::WriteAsset(url, platform::Sandbox::caches() + "/uploadcachedata/x");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->ok);
    EXPECT_TRUE(fs::exists(platform::Sandbox::caches() + "/uploadcachedata/x"));
}

TEST_F(AssetUtilTest, FailuresAreReportedAsValues) {
    auto asset = add("a.jpg", "abc");
    ASSERT_TRUE(asset);
    std::string url = asset->url();

    // An asset found nowhere gives no result at all.
    EXPECT_FALSE(AssetUtil::WriteAsset("assets-library://asset/asset.JPG?id=NOPE&ext=JPG", cache + "/n"));

    // A folder path that is a file fails before the library is asked (a denied library
    // would answer with its own error).
    platform::PhotoLibrary::setAuthorizationStatus(platform::AuthorizationStatus::Denied);
    testsupport::writeFile(cache + "/plain", "file");
    auto blocked = AssetUtil::WriteAsset(url, cache + "/plain/copy");
    ASSERT_TRUE(blocked);
    EXPECT_FALSE(blocked->ok);
    EXPECT_EQ(blocked->error->domain, "filesystemerror");
    EXPECT_EQ(blocked->error->code, -35);
    EXPECT_EQ(blocked->error->description, "Unable to create directory. file exists in place");
    EXPECT_TRUE(blocked->checksum.empty());

    auto denied = AssetUtil::WriteAsset(url, cache + "/d");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->error->code, platform::kAssetsLibraryAccessUserDenied);
    platform::PhotoLibrary::setAuthorizationStatus(platform::AuthorizationStatus::Authorized);

    // A file that vanished after listing: a read error, checksum of the bytes before it.
    auto rep = asset->defaultRepresentation();
    fs::remove(roll + "/a.jpg");
    auto gone = AssetUtil::StreamAsset(*rep, cache + "/gone");
    EXPECT_FALSE(gone.ok);
    EXPECT_TRUE(gone.error);
    EXPECT_EQ(gone.size, 0);
    EXPECT_EQ(gone.checksum, "d41d8cd98f00b204e9800998ecf8427e");

    // A hostile identifier never names a path outside the cache folder.
    std::string odd = AssetUtil::TempFileNameFromAssetId("assets-library://asset/asset.JPG?id=../../x&ext=JPG", "uc");
    EXPECT_EQ(fs::path(odd).parent_path(), fs::path(platform::Sandbox::caches() + "/uc"));
}

TEST_F(AssetUtilTest, KnownAssetSetComesFromTheStore) {
    auto ctx = ChecksumQueue::sharedQueue().GetContext();
    ASSERT_TRUE(ctx);
    ctx->performAndWait([&] {
        ChecksumQueue::sharedQueue().setKnown("u1 a.jpg", *ctx);
        ChecksumQueue::sharedQueue().setKnown("u2 b.jpg", *ctx);
        ASSERT_TRUE(ctx->save().ok());
    });
    EXPECT_EQ(AssetUtil::GetCache(*ctx), (std::unordered_set<std::string>{"u1 a.jpg", "u2 b.jpg"}));
}

long maxRssKiB() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

TEST_F(AssetUtilTest, ALargeVideoMatchesMd5sumInBoundedMemory) {
    // 300 MB, sparse with scattered random blocks so the content is not trivial.
    const std::int64_t size = 300LL * 1024 * 1024 + 12345;
    std::string path = roll + "/BIG_0001.MOV";
    fs::create_directories(roll);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    std::mt19937_64 rng(42);
    std::string block(4096, '\0');
    for (std::int64_t off = 0; off < size; off += 3 * 1024 * 1024 + 777) {
        for (auto& c : block) c = static_cast<char>(rng());
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), off), static_cast<ssize_t>(block.size()));
    }
    ::close(fd);

    auto library = platform::AssetsLibrary::create();
    auto assets = AssetUtil::FilesForAssetGroup(AssetUtil::CameraRollForAssetLibrary(library), 0);
    ASSERT_EQ(assets.size(), 1u);

    long before = maxRssKiB();
    auto result = AssetUtil::WriteAsset(assets[0]->url(), cache + "/big", library);
    long grown = maxRssKiB() - before;
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->ok);
    EXPECT_EQ(result->size, size);
    // The copy holds one chunk at a time: its peak memory is nowhere near the file's size.
    EXPECT_LT(grown, 32 * 1024) << "KiB";

    FILE* p = ::popen(("md5sum '" + path + "'").c_str(), "r");
    ASSERT_TRUE(p);
    char line[128] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, p));
    ::pclose(p);
    EXPECT_EQ(result->checksum, std::string(line).substr(0, 32));
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(cache + "/big")), size);
}

}  // namespace

namespace {

TEST(AlbumNameFormsTest, NonLossyAsciiAndItsBase64) {
    struct Case {
        const char* name;
        const char* escaped;
        const char* safe;
    } cases[] = {
        {"Summer 2014", "Summer 2014", "Summer 2014"},
        {"Båt", "B\\345t", "QlwzNDV0"},
        {"a\\b", "a\\\\b", "YVxcYg=="},
        {"Ferie \xF0\x9F\x98\x80", "Ferie \\ud83d\\ude00", "RmVyaWUgXHVkODNkXHVkZTAw"},
        {"\xE2\x82\xAC", "\\u20ac", "XHUyMGFj"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nonFuckedVersion(c.name), c.escaped) << c.name;
        EXPECT_EQ(safeVersion(c.name), c.safe) << c.name;
        if (std::string(c.escaped) != c.name) {
            EXPECT_EQ(fuckedButFixedVersion(c.name), c.safe);
        }
    }
    EXPECT_EQ(MD5String("abc"), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(MD5String(std::string("abc\0def", 7)), "900150983CD24FB0D6963F7D28E17F72");
}

}  // namespace
