// The download cache on real files and a real SQLite store: hard links per name,
// usage accounting, the least-recently-used purge on the virtual clock, the
// "settings_changed" posts, and names or checksums that must not leave the cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "client/KDeviceSettings.h"
#include "files/File.h"
#include "files/KDownloadMetaData.h"
#include "files/KFileDownloadCache.h"
#include "files/KThumbnailCache.h"
#include "files/LocalChecksum.h"
#include "files/MainStore.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/store/Context.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using kavlo::KFileDownloadCache;
using kavlo::LocalChecksum;
using kavlo::LocalFile;
using platform::store::Fetch;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

const std::string kA = "0cc175b9c0f1b6a831c399e269772661";
const std::string kB = "92eb5ffee6ae2fec3ad71c777531578f";
const std::string kC = "4a8a08f09d37b73795649038408b5f33";

class DownloadCacheTest : public testsupport::TestEnv {
protected:
    void SetUp() override {
        TestEnv::SetUp();
        storePath = platform::Sandbox::library() + "/cache-test.sqlite";
        openStore();
        observer = platform::NotificationCenter::defaultCenter().addObserver(
            "settings_changed", [this](const platform::Notification& n) { posts.push_back(n); });
    }
    void TearDown() override {
        context.reset();
        TestEnv::TearDown();
    }
    void openStore() {
        auto store = platform::store::Store::open(storePath, kavlo::mainStoreModel());
        ASSERT_TRUE(store) << store.error().description;
        context = platform::store::Context::make(*store, platform::store::Context::Kind::Main);
    }
    // Puts a content of that many bytes at its content path, as a download would.
    void putContent(KFileDownloadCache& cache, const std::string& md5, std::size_t bytes) {
        ASSERT_TRUE(writeFile(cache.pathForChecksum(md5), std::string(bytes, 'x')));
    }
    std::size_t rows() { return context->fetch(Fetch<LocalChecksum>())->size(); }
    std::size_t names() { return context->fetch(Fetch<LocalFile>())->size(); }
    std::int64_t timestampOf(const std::string& md5) {
        auto row = context->fetchFirst(Fetch<LocalChecksum>().where(LocalChecksum::kChecksum == md5));
        return *row ? (*row)->timestamp() : -1;
    }
    void advance(double seconds) {
        clock->advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
        platform::MainLoop::main().pump();
    }

    std::string storePath;
    std::shared_ptr<platform::store::Context> context;
    platform::NotificationCenter::Token observer;
    std::vector<platform::Notification> posts;
};

ino_t inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(DownloadCacheTest, NamesAreHardLinksToOneContent) {
    KFileDownloadCache cache(context);
    putContent(cache, kA, 1000);
    std::string content = KFileDownloadCache::RootDirectory() + "/0c/" + kA + "/" + kA;
    EXPECT_EQ(cache.pathForChecksum(kA), content);

    ASSERT_TRUE(cache.addChecksum(kA, "a.txt"));
    ASSERT_TRUE(cache.addChecksum(kA, "copy of a.txt"));
    EXPECT_EQ(inode(cache.pathForfile("a.txt", kA)), inode(content));
    EXPECT_EQ(inode(cache.pathForfile("copy of a.txt", kA)), inode(content));
    EXPECT_TRUE(cache.containsChecksum(kA));
    EXPECT_TRUE(cache.containsFile("a.txt", kA));
    EXPECT_EQ(rows(), 1u);
    EXPECT_EQ(names(), 2u);
    EXPECT_EQ(cache.TotalUseage(), 1000);  // a content counts once, whatever its names

    // The same name again: one link, one row, and a fresh last-use time.
    std::int64_t before = timestampOf(kA);
    advance(30);
    ASSERT_TRUE(cache.addChecksum(kA, "a.txt"));
    EXPECT_EQ(names(), 2u);
    EXPECT_EQ(timestampOf(kA), before + 30);

    // A link removed behind the cache's back is no longer a cached file.
    fs::remove(cache.pathForfile("a.txt", kA));
    EXPECT_FALSE(cache.containsFile("a.txt", kA));
    EXPECT_TRUE(cache.containsFile("copy of a.txt", kA));
}

TEST_F(DownloadCacheTest, RegisteringAsThePartsOfTheIndexSay) {
    KFileDownloadCache cache(context);
    // No content at its path: refused, nothing recorded.
    EXPECT_FALSE(cache.addChecksum(kB, "b.txt"));
    EXPECT_EQ(rows(), 0u);
    EXPECT_FALSE(cache.containsChecksum(kB));

    // A name equal to the MD5 is the content itself: no link and no name row.
    putContent(cache, kC, 10);
    EXPECT_TRUE(cache.addChecksum(kC, kC));
    EXPECT_EQ(names(), 0u);
    EXPECT_TRUE(cache.containsChecksum(kC));  // known, so another name needs no second download
    EXPECT_EQ(rows(), 1u);
    EXPECT_FALSE(context->hasChanges());
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(cache.pathForChecksum(kC)).parent_path()),
                            fs::directory_iterator()),
              1);
}

TEST_F(DownloadCacheTest, TheNameRowOfANameAndChecksum) {
    KFileDownloadCache cache(context);
    putContent(cache, kA, 10);
    ASSERT_TRUE(cache.addChecksum(kA, "a.txt"));
    platform::log::Capture logs;
    auto existing = cache.getOrCreateFile("a.txt", kA);
    ASSERT_TRUE(existing);
    EXPECT_EQ(existing->filename(), "a.txt");
    EXPECT_TRUE(logs.contains("LCACHE :: Using existing checksum '" + std::string(kA) + "'"));
    auto made = cache.getOrCreateFile("a.txt", kB);
    ASSERT_TRUE(made);
    EXPECT_NE(made, existing);
    EXPECT_TRUE(made->isInserted());
    EXPECT_FALSE(made->has(LocalFile::kFilename));
    EXPECT_TRUE(logs.contains("LCACHE :: Added new checksum '" + std::string(kB) + "'"));
}

TEST_F(DownloadCacheTest, NewContentIsAnnouncedTwoSecondsLater) {
    KFileDownloadCache cache(context);
    putContent(cache, kA, 5);
    ASSERT_TRUE(cache.addChecksum(kA, "a.txt"));
    advance(1.9);
    EXPECT_TRUE(posts.empty());
    advance(0.1);
    ASSERT_EQ(posts.size(), 1u);
    const auto& list = posts[0].userInfo.at("Settings");
    ASSERT_TRUE(list && list->asList());
    ASSERT_EQ(list->asList()->size(), 1u);
    EXPECT_EQ(list->asList()->at(0)->textValue(), "device_usage");
    EXPECT_EQ(posts[0].object, nullptr);

    ASSERT_TRUE(cache.addChecksum(kA, "second name.txt"));  // known content: no new post
    advance(5);
    EXPECT_EQ(posts.size(), 1u);
}

TEST_F(DownloadCacheTest, PurgeRemovesTheLeastRecentlyUsedFirst) {
    struct Case {
        std::int64_t limit;
        std::vector<std::string> kept;
        bool posts;
    } cases[] = {
        {4000, {kC}, true},            // 3000 and 5000 go, the newest stays
        {10001, {kA, kB, kC}, false},  // already below: logged, nothing posted
        {10000, {kB, kC}, true},       // equal to the total still loses the oldest
        {0, {}, true},                 // everything
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        std::error_code ec;
        fs::remove_all(KFileDownloadCache::RootDirectory(), ec);
        context.reset();
        platform::store::Store::destroy(storePath);
        openStore();
        posts.clear();

        KFileDownloadCache cache(context);
        std::pair<std::string, std::size_t> contents[] = {{kA, 3000}, {kB, 5000}, {kC, 2000}};  // oldest first
        for (const auto& [md5, size] : contents) {
            putContent(cache, md5, size);
            ASSERT_TRUE(cache.addChecksum(md5, "name-" + md5.substr(0, 4)));
            advance(10);
        }
        ASSERT_EQ(cache.TotalUseage(), 10000);
        posts.clear();

        cache.purgeFilesSoUsageDropsBelow(c.limit);
        std::int64_t expected = 0;
        for (const auto& [md5, size] : contents) {
            bool kept = std::find(c.kept.begin(), c.kept.end(), md5) != c.kept.end();
            EXPECT_EQ(cache.containsChecksum(md5), kept) << md5;
            EXPECT_EQ(fs::exists(cache.pathForChecksum(md5)), kept) << md5;
            EXPECT_EQ(fs::exists(cache.pathForfile("name-" + md5.substr(0, 4), md5)), kept) << md5;
            if (kept) expected += static_cast<std::int64_t>(size);
        }
        EXPECT_EQ(cache.TotalUseage(), expected);
        EXPECT_EQ(rows(), c.kept.size());
        EXPECT_EQ(names(), c.kept.size());
        advance(0.4);
        EXPECT_TRUE(posts.empty());
        advance(0.1);
        EXPECT_EQ(posts.size(), c.posts ? 1u : 0u);
    }
}

TEST_F(DownloadCacheTest, IndexSurvivesARestartAndTheTotalReachesTheSettings) {
    {
        KFileDownloadCache cache(context);
        putContent(cache, kA, 700);
        ASSERT_TRUE(cache.addChecksum(kA, "a.txt"));
    }
    context.reset();
    openStore();
    KFileDownloadCache::Load(context);
    auto cache = KFileDownloadCache::instance();
    ASSERT_TRUE(cache);
    EXPECT_TRUE(cache->containsFile("a.txt", kA));
    EXPECT_EQ(kavlo::KDeviceSettings::CurrentDeviceBytesUsage(), 700);
    KFileDownloadCache::Load(context);  // once per process
    EXPECT_EQ(KFileDownloadCache::instance(), cache);
}

TEST_F(DownloadCacheTest, ResetForgetsEverythingWithTheFolder) {
    KFileDownloadCache cache(context);
    putContent(cache, kA, 700);
    ASSERT_TRUE(cache.addChecksum(kA, "a.txt"));
    cache.resetCache();
    EXPECT_FALSE(cache.containsChecksum(kA));
    EXPECT_EQ(cache.TotalUseage(), 0);
    EXPECT_EQ(rows(), 0u);
    EXPECT_EQ(names(), 0u);
    EXPECT_TRUE(fs::is_directory(KFileDownloadCache::RootDirectory()));
    EXPECT_TRUE(fs::is_empty(KFileDownloadCache::RootDirectory()));
}

TEST_F(DownloadCacheTest, OutsideTextsNeverLeaveTheCacheFolder) {
    KFileDownloadCache cache(context);
    std::string docs = platform::Sandbox::documents();
    ASSERT_TRUE(writeFile(docs + "/victim", "keep me"));
    for (const std::string& md5 :
         {std::string("../../x"), std::string("0c"), std::string(""), std::string("0cc175b9c0f1b6a831c399e26977266z"),
          std::string("../../../../../../../../victim")}) {
        EXPECT_EQ(cache.pathForChecksum(md5), "") << md5;
        EXPECT_FALSE(cache.addChecksum(md5, "a.txt")) << md5;
    }
    putContent(cache, kA, 10);
    for (const std::string& name : {std::string(".."), std::string("."), std::string(""), std::string("a/b"),
                                    std::string("../../../victim"), std::string("a\0b", 3)}) {
        EXPECT_EQ(cache.pathForfile(name, kA), "") << name;
        EXPECT_FALSE(cache.addChecksum(kA, name)) << name;
        EXPECT_FALSE(cache.containsFile(name, kA));
    }
    EXPECT_EQ(rows(), 0u);

    // A name row that an older version may have stored is never used as a path.
    ASSERT_TRUE(cache.addChecksum(kA, "a.txt"));
    auto row = *context->fetchFirst(Fetch<LocalChecksum>().where(LocalChecksum::kChecksum == kA));
    auto bad = context->insert<LocalFile>();
    bad->setFilename("../../../victim");
    row->addFile(bad);
    ASSERT_TRUE(context->save());
    cache.purgeFilesSoUsageDropsBelow(0);
    EXPECT_EQ(readFile(docs + "/victim"), "keep me");
    EXPECT_EQ(rows(), 0u);
}

TEST_F(DownloadCacheTest, DescriptorsOfARowNeedItsChecksum) {
    auto row = context->insert<kavlo::File>();
    row->setRemotePath(std::string("http://h/kfs/u/Laptop/C/a.jpg"));
    row->setFileSize(42);
    auto meta = kavlo::KDownloadMetaData::initWithFile(*row);
    auto key = kavlo::ThumbKey::Create(*row);
    EXPECT_FALSE(meta.Valid());
    EXPECT_FALSE(key.isValid());
    row->setMd5(kA);
    meta = kavlo::KDownloadMetaData::initWithFile(*row);
    key = kavlo::ThumbKey::Create(*row);
    EXPECT_TRUE(meta.Valid());
    EXPECT_TRUE(key.isValid());
    EXPECT_EQ(meta.RemotePath, "http://h/kfs/u/Laptop/C/a.jpg");
    EXPECT_EQ(meta.Size, 42);
    EXPECT_EQ(meta.FileName(), "a.jpg");
    EXPECT_EQ(key.Key(), kA);
    EXPECT_EQ(key.Uri(), "http://h/kfs/u/Laptop/C/a.jpg");
}

TEST(DownloadMetaDataTest, ValidOnlyForACacheableChecksumAndName) {
    struct Case {
        std::string path, md5;
        bool valid;
    } cases[] = {
        {"http://h/kfs/u/D/C/a.txt", kA, true},
        {"http://h/kfs/u/D/C/a.txt", "0CC175B9C0F1B6A831C399E269772661", true},
        {"http://h/kfs/u/D/C/a.txt", "", false},
        {"", kA, false},
        {"http://h/kfs/u/D/C/a.txt", "../../x", false},
        {"http://h/kfs/u/D/C/..", kA, false},
        {"http://h/kfs/u/D/C/.", kA, false},
        {"http://h/kfs/u/D/C/a.txt/", kA, true},  // trailing "/" ignored, as path texts do
    };
    for (const auto& c : cases) {
        kavlo::KDownloadMetaData meta(c.path, c.md5, 1);
        EXPECT_EQ(meta.Valid(), c.valid) << c.path << " " << c.md5;
    }
}

}  // namespace
