// The thumbnail cache on a real Caches folder: size codes, the shared 64/128 file,
// loading the indexes after a restart, and keys that must not name paths.
#include <gtest/gtest.h>

#include <filesystem>

#include "files/KThumbnailCache.h"
#include "platform/Crypto.h"
#include "platform/Device.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using kavlo::KThumbnailCache;
using kavlo::ThumbKey;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// The first two digits of a key name the subfolder of its file, here "0c" and "92".
const std::string kMd5 = "0cc175b9c0f1b6a831c399e269772661";
const std::string kOther = "92eb5ffee6ae2fec3ad71c777531578f";

platform::Bytes bytes(const std::string& s) {
    return platform::Bytes(s.begin(), s.end());
}
// Only the MD5 varies between keys, so differences in path or index come from it alone.
ThumbKey key(const std::string& md5 = kMd5) {
    return ThumbKey(md5, "http://127.0.0.1:1/kfs/u/Laptop/C/a.jpg", 10);
}

class ThumbnailCacheTest : public testsupport::TestEnv {};

TEST_F(ThumbnailCacheTest, SizeCodesFollowTheScreenScale) {
    // An absent code means that the size has no folder in the cache.
    struct Case {
        double scale;
        int size;
        std::optional<std::string> code;
    } cases[] = {{2.0, 32, "IOS2"}, {1.0, 32, "IOS"},        {3.0, 32, "IOS"},      {2.0, 64, "WXL"},
                 {1.0, 128, "WXL"}, {2.0, 48, std::nullopt}, {2.0, 0, std::nullopt}};
    for (const auto& c : cases) {
        // The scale is set anew for each case because sizeString depends on it: size 32 gives
        // "IOS2" at scale 2 and "IOS" at 1 and 3. Sizes 64 and 128 give "WXL" at the scales tried.
        platform::Device::setScreenScale(c.scale);
        EXPECT_EQ(KThumbnailCache::sizeString(c.size), c.code) << c.scale << " " << c.size;
    }
}

TEST_F(ThumbnailCacheTest, SizesSixtyFourAndOneTwentyEightShareOneFile) {
    KThumbnailCache cache;
    cache.addImage(key(), 64, bytes("jpeg64"));
    // The path is the root, the size code, the first two digits of the MD5, then the whole MD5
    // with ".jpg".
    std::string path = KThumbnailCache::RootDirectory() + "/WXL/0c/" + kMd5 + ".jpg";
    EXPECT_EQ(cache.path_from_file_and_size(key(), 64), path);
    EXPECT_EQ(cache.path_from_file_and_size(key(), 128), path);
    EXPECT_EQ(readFile(path), "jpeg64");
    EXPECT_TRUE(cache.hasImage(key(), 64));
    // hasImage answers from the index of the given size, while loadImage goes to the file. That is
    // why 128 is unknown here and still loads.
    EXPECT_FALSE(cache.hasImage(key(), 128));
    EXPECT_EQ(cache.loadImage(key(), 128), bytes("jpeg64"));  // the file is there all the same

    cache.addImage(key(), 128, bytes("jpeg128"));  // replaces the shared file
    EXPECT_TRUE(cache.hasImage(key(), 128));
    EXPECT_EQ(cache.loadImage(key(), 64), bytes("jpeg128"));

    // Only the index entry of size 64 is dropped; the one for 128 stays although both point to one
    // file.
    cache.invalidateData(key(), 64);
    EXPECT_FALSE(cache.hasImage(key(), 64));
    EXPECT_TRUE(cache.hasImage(key(), 128));
}

TEST_F(ThumbnailCacheTest, PastItsLimitTheOldestThumbnailsGoFirst) {
    KThumbnailCache cache;
    // Four files of 1000 bytes fill the limit exactly and are all kept. The fifth makes 5000, and
    // trimming then goes below the limit, to 3000, so the two oldest are removed and not just one.
    cache.setSizeLimit(4000);
    std::vector<std::string> md5s;
    for (int i = 0; i < 5; ++i) md5s.push_back(platform::crypto::md5Hex(std::to_string(i)));
    // Four written one after the other, a minute apart; the fifth passes the limit.
    const auto first = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(cache.addImageData(bytes(std::string(1000, 'a' + i)), md5s[i], 32));
        // The times are set by hand because files written in quick succession could carry the same
        // one, leaving the order of removal open. Starting an hour back keeps these four older
        // than the fifth.
        fs::last_write_time(cache.path_from_file_and_size(key(md5s[i]), 32), first + std::chrono::minutes(i));
    }
    EXPECT_EQ(KThumbnailCache::diskUsage(), 4000);
    ASSERT_TRUE(cache.addImageData(bytes(std::string(1000, 'e')), md5s[4], 32));
    for (int i = 0; i < 5; ++i) {
        const bool kept = i >= 2;
        EXPECT_EQ(fs::exists(cache.path_from_file_and_size(key(md5s[i]), 32)), kept) << i;
        // The index must lose its entry together with the file, or the cache would claim
        // thumbnails it no longer has.
        EXPECT_EQ(cache.hasImage(key(md5s[i]), 32), kept) << i;
    }
    EXPECT_EQ(KThumbnailCache::diskUsage(), 3000);

    // "Clear cache" takes every file.
    KThumbnailCache::removeFiles();
    EXPECT_EQ(KThumbnailCache::diskUsage(), 0);
    // The root folder itself remains, so later writes still find it.
    EXPECT_TRUE(fs::is_directory(KThumbnailCache::RootDirectory()));
}

TEST_F(ThumbnailCacheTest, IndexesKeepTheFirstEntryAndForgetUnreadableFiles) {
    KThumbnailCache cache;
    // An index entry can be made without a file behind it. A second entry for the same key is
    // refused and so is an empty path.
    EXPECT_TRUE(cache.add_to_cachebystring(kMd5, "/first", 32));
    EXPECT_FALSE(cache.add_to_cachebystring(kMd5, "/second", 32));
    EXPECT_FALSE(cache.add_to_cachebystring(kOther, "", 32));
    EXPECT_TRUE(cache.add_to_cachebystring(kOther, "/x", 77));  // no index: logged, answered YES
    EXPECT_FALSE(cache.hasImage(key(kOther), 77));
    EXPECT_TRUE(cache.remove_from_cache(key(), 32));
    EXPECT_FALSE(cache.remove_from_cache(key(), 32));

    cache.addImage(key(), 32, bytes("small"));
    ASSERT_TRUE(cache.hasImage(key(), 32));
    // Deleted behind the cache's back, so the index is now out of date. The failed load puts that
    // right by dropping the entry.
    fs::remove(cache.path_from_file_and_size(key(), 32));
    EXPECT_EQ(cache.loadImage(key(), 32), std::nullopt);
    EXPECT_FALSE(cache.hasImage(key(), 32));
}

TEST_F(ThumbnailCacheTest, RestartKnowsSmallAndMediumThumbnailsOnly) {
    std::string root = KThumbnailCache::RootDirectory();
    // These files are written directly to disk, as an earlier run would have left them, so the
    // indexes know nothing of them until loadCacheFromDisk.
    writeFile(root + "/IOS/0c/" + kMd5 + ".jpg", "a");
    writeFile(root + "/IOS2/92/" + kOther + ".jpg", "b");
    writeFile(root + "/WXL/0c/" + kMd5 + ".jpg", "c");
    // Deeper folders and a doubled extension do not keep a file from being found.
    writeFile(root + "/WXL2/deep/er/" + kOther + ".jpg.jpg", "d");
    writeFile(root + "/WXL/0c/notathumbnail.jpg", "e");
    writeFile(root + "/OTHER/0c/" + kMd5 + ".jpg", "f");

    platform::log::Capture logs;
    KThumbnailCache cache;
    cache.loadCacheFromDisk();
    // IOS and IOS2 both feed the index for size 32, and WXL and WXL2 both feed the one for 64.
    // Nothing is entered for 128, though its file is the same as for 64.
    EXPECT_TRUE(cache.hasImage(key(), 32));
    EXPECT_TRUE(cache.hasImage(key(kOther), 32));
    EXPECT_TRUE(cache.hasImage(key(), 64));
    EXPECT_TRUE(cache.hasImage(key(kOther), 64));
    EXPECT_FALSE(cache.hasImage(key(), 128));
    EXPECT_NE(cache.getDictForFolder("WXL"), nullptr);
    // The two entries are one key from WXL and one from WXL2.
    EXPECT_EQ(cache.getDictForFolder("WXL")->size(), 2u);  // the stray file stays out
    EXPECT_TRUE(logs.contains("Could not load folder for invalid cache " + root + "/OTHER"));

    cache.reset();  // indexes emptied, files kept
    EXPECT_FALSE(cache.hasImage(key(), 32));
    EXPECT_TRUE(fs::exists(root + "/IOS/0c/" + kMd5 + ".jpg"));
}

TEST_F(ThumbnailCacheTest, KeysThatCannotNameACacheFileStoreNothing) {
    std::string outside = platform::Sandbox::caches() + "/x.jpg";
    // In turn: an empty key, two that climb out of their folder, one whose last character is no
    // hex digit, and one with 33 characters.
    for (const std::string& md5 :
         {std::string(""), std::string("../../x"), std::string("../../../../../../../../../../x"),
          std::string("0cc175b9c0f1b6a831c399e26977266g"), kMd5 + "0"}) {
        ThumbKey bad = key(md5);
        EXPECT_FALSE(bad.isValid()) << md5;
        // A fresh cache for each key, so no entry from an earlier round can affect the answers.
        KThumbnailCache cache;
        cache.addImage(bad, 32, bytes("x"));
        EXPECT_FALSE(cache.hasImage(bad, 32));
        EXPECT_EQ(cache.path_from_file_and_size(bad, 32), "");
        EXPECT_FALSE(cache.addImageData(bytes("x"), md5, 64));
    }
    // A proper MD5 is not enough: a key with an empty URL is invalid as well.
    EXPECT_FALSE(ThumbKey(kMd5, "", 1).isValid());
    EXPECT_FALSE(fs::exists(outside));

    KThumbnailCache cache;
    EXPECT_FALSE(cache.save_to_disk(bytes("x"), outside));
    // This path begins with the root folder and still ends up outside it, so comparing the
    // beginning alone would let it through.
    EXPECT_FALSE(cache.save_to_disk(bytes("x"), KThumbnailCache::RootDirectory() + "/IOS/../../x.jpg"));
    EXPECT_FALSE(fs::exists(outside));
    // Nothing but the root folder was created by any of this.
    EXPECT_EQ(std::distance(fs::directory_iterator(KThumbnailCache::RootDirectory()), fs::directory_iterator()), 0);
}

}  // namespace
