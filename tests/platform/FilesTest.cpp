/*
 * Runs the file helpers on real files in a temporary directory made by each test. Mind the meaning
 * of an empty result: from removeItem and setExtendedAttribute it is success, while from
 * extendedAttribute, volumeSpace and keepAside it means there is no value to give. That is why
 * EXPECT_FALSE stands for success in some lines and for failure in others.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/Files.h"
#include "support/TestEnv.h"

namespace files = platform::files;
namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::writeFile;

TEST(Files, WalkVisitsEveryEntryWithItsTypeAndSize) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("a"), "123"));
    ASSERT_TRUE(writeFile(dir.file("f/g/b"), ""));
    // A relative target resolves from the link's own directory, so this one points at "f/a" and
    // dangles as well. Both links must be reported as links, with the length of the target text as
    // size: 1 for "a", 14 for "missing-target".
    fs::create_symlink("a", dir.file("f/link"));
    fs::create_symlink("missing-target", dir.file("dangling"));

    std::set<std::tuple<std::string, files::EntryType, std::uint64_t>> seen;
    EXPECT_FALSE(files::walk(dir.path(), [&](const files::Entry& e) {
        // Cuts the root off, leaving paths that start with "/". A directory's own size depends on
        // the file system, so it is replaced by 0.
        seen.insert({e.path.substr(dir.path().size()), e.type, e.type == files::EntryType::Directory ? 0 : e.size});
    }));
    std::set<std::tuple<std::string, files::EntryType, std::uint64_t>> expected{
        {"/a", files::EntryType::Regular, 3},           {"/f", files::EntryType::Directory, 0},
        {"/f/g", files::EntryType::Directory, 0},       {"/f/g/b", files::EntryType::Regular, 0},
        {"/f/link", files::EntryType::SymbolicLink, 1}, {"/dangling", files::EntryType::SymbolicLink, 14},
    };
    EXPECT_EQ(seen, expected);

    int calls = 0;
    // A missing root and a root that is a plain file return the same as a finished walk; only the
    // call count shows that nothing was visited.
    EXPECT_FALSE(files::walk(dir.file("nope"), [&](const files::Entry&) { ++calls; }));
    EXPECT_FALSE(files::walk(dir.file("a"), [&](const files::Entry&) { ++calls; }));
    EXPECT_EQ(calls, 0);
}

TEST(Files, RemoveItem) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("d/e/f"), "x"));
    EXPECT_FALSE(files::removeItem(dir.file("d")));
    EXPECT_FALSE(fs::exists(dir.file("d")));
    // Removing what is already gone is an error, not a silent success.
    auto err = files::removeItem(dir.file("d"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->domain, files::kDomain);
    EXPECT_EQ(err->code, 4);
}

TEST(Files, ExtendedAttributesInTheUserNamespace) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("x"), "x"));
    EXPECT_FALSE(files::extendedAttribute(dir.file("x"), "com.example.flag"));
    // Needs a temporary directory on a file system that supports user attributes.
    EXPECT_FALSE(files::setExtendedAttribute(dir.file("x"), "com.example.flag", {1, 2}));
    EXPECT_EQ(files::extendedAttribute(dir.file("x"), "com.example.flag"), (platform::Bytes{1, 2}));
    EXPECT_TRUE(files::setExtendedAttribute(dir.file("missing"), "com.example.flag", {1}));
}

TEST(Files, VolumeSpace) {
    TempDir dir;
    auto space = files::volumeSpace(dir.path());
    ASSERT_TRUE(space);
    EXPECT_GT(space->total, 0u);
    EXPECT_LE(space->free, space->total);
    platform::Error error;
    EXPECT_FALSE(files::volumeSpace(dir.file("missing"), &error));
    EXPECT_EQ(error.code, 4);
}

// Only the newest copies of a damaged file stay aside, each with the companions kept
// beside it ("<copy>-wal"); older copies go with theirs, other files stay.
TEST(Files, KeepAsideKeepsTheNewestCopiesWithTheirCompanions) {
    TempDir dir;
    const std::string path = dir.file("store.db");
    // Neither of these two files may be pruned: this one has the right prefix but no number after
    // it, the next has a number but belongs to another file.
    ASSERT_TRUE(writeFile(dir.file("store.db.unreadable-notanumber"), "other"));
    ASSERT_TRUE(writeFile(dir.file("other.db.unreadable-1"), "other"));
    std::vector<std::string> kept;
    // Two rounds more than the limit, so copies 0 and 1 must go with their "-wal" files, and the
    // expected names start at index 2.
    for (std::size_t i = 0; i < files::kCopiesKeptAside + 2; ++i) {
        ASSERT_TRUE(writeFile(path, std::to_string(i)));
        auto aside = files::keepAside(path);
        ASSERT_TRUE(aside);
        // The damaged file is moved, not copied, which frees its path for the next round.
        EXPECT_FALSE(fs::exists(path));
        ASSERT_TRUE(writeFile(*aside + "-wal", std::to_string(i)));
        kept.push_back(*aside);
    }
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.file(""))) left.insert(e.path().filename().string());
    std::set<std::string> want = {"store.db.unreadable-notanumber", "other.db.unreadable-1"};
    // The last copy's older neighbours went when it was kept; its own companion came after.
    for (std::size_t i = kept.size() - files::kCopiesKeptAside; i < kept.size(); ++i) {
        want.insert(fs::path(kept[i]).filename().string());
        want.insert(fs::path(kept[i]).filename().string() + "-wal");
    }
    EXPECT_EQ(left, want);
}
