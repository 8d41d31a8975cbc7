// The camera roll on a real folder, the application object, reachability, battery and
// free space.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "platform/Application.h"
#include "platform/Crypto.h"
#include "platform/Device.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/PhotoLibrary.h"
#include "platform/Reachability.h"
#include "support/ChildProcess.h"
#include "support/Photos.h"
#include "support/TestEnv.h"

using namespace platform;
using testsupport::makeJpeg;
using testsupport::readFile;
using testsupport::writePhoto;

namespace {

// Fixed to UTC, so the expected dates don't shift with the Oslo zone that the fixture sets. The
// result is dereferenced unchecked: text must match the format.
Date at(const char* text) {
    return *parseDate(text, "yyyy-MM-dd HH:mm:ss", {.timeZone = "UTC"});
}

class PhotoLibraryTest : public testsupport::TestEnv {
protected:
    void SetUp() override {
        TestEnv::SetUp();
        // Makes the test's thread the main thread, which the tests then block while they wait for
        // the library's callbacks.
        MainLoop::main().bindToCurrentThread();
        // A zone away from UTC shows whether an EXIF date, which is written as local time, is
        // converted.
        Locale::setTimeZone("Europe/Oslo");
        roll = PhotoLibrary::root();
    }
    void TearDown() override {
        // The watch, the settle time and the time zone are process-wide, so they are put back here
        // for the tests that follow, even when a test left early on a failed ASSERT.
        PhotoLibrary::stopWatching();
        PhotoLibrary::setSettleTime(PhotoLibrary::kSettleTime);
        Locale::setTimeZone("UTC");
        TestEnv::TearDown();
    }
    // The saved-photos group, waited for as the product does (on another thread).
    GroupPtr group() {
        Semaphore done;
        GroupPtr found;
        std::thread::id callbackThread;
        // Groups arrive one by one and a null group marks the end, so the semaphore is signalled
        // on null or on an error and not on the first group. The callbacks write to locals by
        // reference, which holds because this method doesn't return before that signal.
        AssetsLibrary::create()->enumerateGroups(
            AssetsGroup::kGroupSavedPhotos,
            [&](const GroupPtr& g, bool*) {
                callbackThread = std::this_thread::get_id();
                if (g)
                    found = g;
                else
                    done.signal();
            },
            [&](const Error&) { done.signal(); });
        done.wait();
        // Callbacks on the calling thread would break callers that block on a semaphore as this
        // one does.
        EXPECT_NE(callbackThread, std::this_thread::get_id());
        return found;
    }
    std::vector<AssetPtr> newestFirst() {
        std::vector<AssetPtr> out;
        // The first argument asks for the reverse of library order, which runs from oldest to
        // newest. Each call reads through a new library object, so the result reflects the folder
        // as it is now.
        group()->enumerateAssets(true, [&](const AssetPtr& a, std::size_t, bool*) { out.push_back(a); });
        return out;
    }
    // Gives null both for a URL that matches nothing and for a failed lookup; both callbacks
    // signal, so the wait ends either way.
    AssetPtr lookup(const std::string& url) {
        Semaphore done;
        AssetPtr found;
        AssetsLibrary::create()->assetForURL(
            url,
            [&](const AssetPtr& a) {
                found = a;
                done.signal();
            },
            [&](const Error&) { done.signal(); });
        done.wait();
        return found;
    }
    std::string roll;
};

TEST_F(PhotoLibraryTest, ListsPhotosAndVideosNewestFirstWithExifDates) {
    // The EXIF date wins over the file's time; files without one use their modification time.
    ASSERT_TRUE(writePhoto(roll + "/IMG_0001.JPG", makeJpeg("2021:06:15 10:20:30"), at("2023-01-01 00:00:00")));
    ASSERT_TRUE(writePhoto(roll + "/IMG_0002.jpg", makeJpeg(std::nullopt), at("2022-03-01 12:00:00")));
    // The content is filler, so being listed as a video can't depend on the bytes. The subfolder
    // shows that the roll is read below its top level.
    ASSERT_TRUE(writePhoto(roll + "/clips/MOV_0003.MOV", std::string(1000, 'v'), at("2020-01-01 08:00:00")));
    // This file and the hidden one below carry the latest dates of all, so either would lead the
    // list if it were wrongly taken in.
    ASSERT_TRUE(writePhoto(roll + "/notes.txt", "not a photo", at("2024-01-01 00:00:00")));
    ASSERT_TRUE(writePhoto(roll + "/.hidden.jpg", makeJpeg(std::nullopt), at("2024-01-01 00:00:00")));

    auto g = group();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->name(), "Camera Roll");
    EXPECT_EQ(g->type(), 16);
    EXPECT_EQ(g->numberOfAssets(), 3);
    auto assets = newestFirst();
    ASSERT_EQ(assets.size(), 3u);
    EXPECT_EQ(assets[0]->defaultRepresentation()->filename(), "IMG_0002.jpg");
    EXPECT_EQ(assets[1]->defaultRepresentation()->filename(), "IMG_0001.JPG");
    EXPECT_EQ(assets[2]->defaultRepresentation()->filename(), "MOV_0003.MOV");
    // 10:20:30 in Oslo's summer time is 08:20:30 UTC.
    EXPECT_EQ(assets[1]->date(), at("2021-06-15 08:20:30"));
    EXPECT_EQ(assets[0]->date(), at("2022-03-01 12:00:00"));
    EXPECT_EQ(assets[1]->type(), kAssetTypePhoto);
    EXPECT_EQ(assets[2]->type(), kAssetTypeVideo);
    EXPECT_EQ(assets[2]->defaultRepresentation()->size(), 1000);

    auto url = assets[0]->defaultRepresentation()->url();
    // The extension in the URL is upper case although the file is named ".jpg".
    EXPECT_EQ(url, "assets-library://asset/asset.JPG?id=" + assets[0]->identifier() + "&ext=JPG");
    EXPECT_EQ(url, assets[0]->url());

    std::vector<std::string> libraryOrder;
    bool stopped = false;
    // Library order is oldest first: the 2020 clip, then the photo with the 2021 EXIF date.
    // Setting *stop on the second call must keep the 2022 photo from being delivered.
    g->enumerateAssets(false, [&](const AssetPtr& a, std::size_t, bool* stop) {
        libraryOrder.push_back(a->defaultRepresentation()->filename());
        *stop = libraryOrder.size() == 2;
        stopped = *stop;
    });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(libraryOrder, (std::vector<std::string>{"MOV_0003.MOV", "IMG_0001.JPG"}));
}

TEST_F(PhotoLibraryTest, AGroupAnswersEachAssetByIndexAsEnumerationDoes) {
    ASSERT_TRUE(writePhoto(roll + "/IMG_0001.JPG", makeJpeg("2021:06:15 10:20:30"), at("2023-01-01 00:00:00")));
    // Shares its file name with the photo above and sits in a folder with a space in its name, so
    // an index that resolved by bare name would return the wrong file.
    ASSERT_TRUE(writePhoto(roll + "/sub folder/IMG_0001.JPG", makeJpeg(std::nullopt), at("2022-03-01 12:00:00")));
    ASSERT_TRUE(writePhoto(roll + "/clips/MOV_0003.MOV", std::string(1000, 'v'), at("2020-01-01 08:00:00")));
    auto g = group();
    ASSERT_TRUE(g);
    std::size_t seen = 0;
    // The index passed along is the position in library order even when enumerating in reverse:
    // with three assets the first call gets 2, the last gets 0. That is what lets
    // assetAtIndex(index) return the same asset.
    g->enumerateAssets(true, [&](const AssetPtr& a, std::size_t index, bool*) {
        ++seen;
        auto same = g->assetAtIndex(index);
        // A failed ASSERT inside a lambda leaves just that call, not the test; the count checked
        // after the loop shows that all three assets were visited.
        ASSERT_TRUE(a && same);
        EXPECT_EQ(same->identifier(), a->identifier());
        EXPECT_EQ(same->info().path, a->info().path);
        EXPECT_EQ(same->url(), a->url());
        EXPECT_EQ(same->date(), a->date());
        EXPECT_EQ(same->type(), a->type());
        EXPECT_EQ(same->defaultRepresentation()->size(), a->defaultRepresentation()->size());
    });
    EXPECT_EQ(seen, 3u);
    EXPECT_EQ(g->assetAtIndex(0)->info().path, roll + "/clips/MOV_0003.MOV");
    EXPECT_EQ(g->assetAtIndex(1)->info().path, roll + "/IMG_0001.JPG");  // its EXIF date: 2021
    EXPECT_EQ(g->assetAtIndex(2)->info().path, roll + "/sub folder/IMG_0001.JPG");
    // One past the last index gives a null asset rather than failing.
    EXPECT_FALSE(g->assetAtIndex(3));
}

TEST_F(PhotoLibraryTest, IdentifiersAreStableAndDistinctForTheSameName) {
    // Both files have the same name and the same bytes, so the identifiers can't come from either
    // of those alone.
    ASSERT_TRUE(writePhoto(roll + "/100/IMG_0001.JPG", makeJpeg(std::nullopt), at("2022-01-01 00:00:00")));
    ASSERT_TRUE(writePhoto(roll + "/101/IMG_0001.JPG", makeJpeg(std::nullopt), at("2022-02-01 00:00:00")));
    auto first = newestFirst();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0]->identifier(), first[1]->identifier());
    EXPECT_NE(first[0]->url(), first[1]->url());

    // A new library object (as after a restart) sees the same identifiers, and finds each by URL.
    auto again = newestFirst();
    EXPECT_EQ(again[0]->identifier(), first[0]->identifier());
    EXPECT_EQ(again[1]->identifier(), first[1]->identifier());
    auto found = lookup(first[1]->url());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->info().path, roll + "/100/IMG_0001.JPG");
    // A well-formed identifier that no file has, and below it a URL with no identifier at all;
    // both must come back as null instead of some default asset.
    EXPECT_FALSE(lookup("assets-library://asset/asset.JPG?id=00000000-0000-0000-0000-000000000000&ext=JPG"));
    EXPECT_FALSE(lookup("assets-library://asset/asset.JPG"));
}

// The identifier an earlier version gave every file: the MD5 of its path below the
// folder, as a UUID. The checksum store's known-asset keys hold it.
std::string pathIdentifier(const std::string& relative) {
    // An MD5 is 32 hex digits, cut at 8, 12, 16 and 20 into groups of 8, 4, 4, 4 and 12. The
    // digits are upper case, and since identifiers are compared as text the case matters.
    std::string hex = crypto::md5Hex(relative);
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// Environment variables through which a test hands its sandbox and a result path to the child
// process it starts. Where the first is unset, the child test skips itself.
constexpr const char* kChildSandbox = "KAVLO_PHOTO_CHILD_SANDBOX";
constexpr const char* kChildOutput = "KAVLO_PHOTO_CHILD_OUTPUT";

// Every file's identifier by file name, as one read of the library gives them.
std::map<std::string, std::string> identifiersByName(const GroupPtr& g) {
    std::map<std::string, std::string> out;
    g->enumerateAssets(false, [&](const AssetPtr& a, std::size_t, bool*) {
        // Keyed by bare file name, so two files of the same name in different folders would leave
        // one entry. The tests that use this give their files distinct names.
        out[a->defaultRepresentation()->filename()] = a->identifier();
    });
    return out;
}

// A file's identifier is made from its path below the folder, whatever path names the
// folder: through a link, with a trailing slash, or with a slash doubled.
TEST_F(PhotoLibraryTest, APathBelowTheFolderIsTheSameHoweverTheFolderIsNamed) {
    ASSERT_TRUE(writePhoto(roll + "/sub/IMG_0001.JPG", makeJpeg(std::nullopt), at("2022-01-01 00:00:00")));
    // The extra byte makes the two files differ in content as well as in name.
    ASSERT_TRUE(writePhoto(roll + "/IMG_0002.JPG", makeJpeg(std::nullopt) + "2", at("2022-02-01 00:00:00")));
    const std::string link = roll + "-link";
    std::filesystem::create_directory_symlink(roll, link);
    // The last spelling doubles the slash before the final component, so a root ending in
    // "/CameraRoll" is named as "//CameraRoll". Cutting a fixed number of characters off a full
    // path would go wrong for some of these four.
    for (const std::string& named : {link + "/", link, roll + "/", roll.substr(0, roll.rfind('/')) + "//CameraRoll"}) {
        // Takes effect on the next read, since group() and lookup() each create a new library
        // object.
        Config::set("CameraRollPath", named);
        const auto ids = identifiersByName(group());
        ASSERT_EQ(ids.size(), 2u) << named;
        EXPECT_EQ(ids.at("IMG_0001.JPG"), pathIdentifier("sub/IMG_0001.JPG")) << named;
        EXPECT_EQ(ids.at("IMG_0002.JPG"), pathIdentifier("IMG_0002.JPG")) << named;
        const auto found = lookup("assets-library://asset/asset.JPG?id=" + ids.at("IMG_0001.JPG") + "&ext=JPG");
        ASSERT_TRUE(found) << named;
        EXPECT_EQ(found->identifier(), ids.at("IMG_0001.JPG")) << named;
    }
}

TEST_F(PhotoLibraryTest, EachFileIsAnAssetOfItsOwnUntilAnotherTakesItsPlace) {
    // Each file gets its own bytes but all share one time, so the time can't be what tells them
    // apart.
    for (const char* name : {"A.JPG", "B.JPG", "C.JPG", "D.JPG", "E.JPG", "F.JPG"})
        ASSERT_TRUE(writePhoto(roll + "/" + name, makeJpeg(std::nullopt) + name, at("2022-01-01 00:00:00")));
    const auto first = identifiersByName(group());
    ASSERT_EQ(first.size(), 6u);
    // The files there when the library first reads the folder keep the identifiers an
    // earlier version gave them, so its known-asset keys still match them.
    for (const auto& [name, id] : first) EXPECT_EQ(id, pathIdentifier(name)) << name;
    EXPECT_EQ(identifiersByName(group()), first) << "an untouched file keeps its identifier";

    // A: removed, and a new photo saved under its name later (a reused camera counter).
    const auto aBytes = readFile(roll + "/A.JPG");
    std::filesystem::remove(roll + "/A.JPG");
    // This read while the file is gone matters: it lets the library see that A.JPG disappeared.
    // The file then returns with the same path, bytes and time, and must still count as a new
    // asset.
    EXPECT_EQ(identifiersByName(group()).count("A.JPG"), 0u);
    ASSERT_TRUE(writePhoto(roll + "/A.JPG", aBytes, at("2022-01-01 00:00:00")));
    // B: written in place over the old one.
    ASSERT_TRUE(writePhoto(roll + "/B.JPG", makeJpeg(std::nullopt) + "another B", at("2022-06-01 00:00:00")));
    // C: renamed over the old one, with the same bytes and time even.
    ASSERT_TRUE(writePhoto(roll + "/C.part", readFile(roll + "/C.JPG"), at("2022-01-01 00:00:00")));
    // A rename over an existing file leaves path, bytes and modification time as they were, so a
    // check on those three would miss the replacement.
    std::filesystem::rename(roll + "/C.part", roll + "/C.JPG");
    // D: only its mode changed; E: moved away, so F.JPG's place is taken by it.
    std::filesystem::permissions(roll + "/D.JPG", std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write |
                                                      std::filesystem::perms::group_read);
    // The file that was E.JPG now stands at F.JPG's path. It must take over neither F's old
    // identifier nor the one it had as E, and E.JPG itself drops out, leaving five files.
    std::filesystem::rename(roll + "/E.JPG", roll + "/F.JPG");

    const auto second = identifiersByName(group());
    ASSERT_EQ(second.size(), 5u);
    for (const char* name : {"A.JPG", "B.JPG", "C.JPG", "F.JPG"}) EXPECT_NE(second.at(name), first.at(name)) << name;
    EXPECT_NE(second.at("F.JPG"), first.at("E.JPG"));
    // A mode change touches the file's metadata but not its content, and must not turn it into a
    // new asset.
    EXPECT_EQ(second.at("D.JPG"), first.at("D.JPG"));
    // The new identifiers have to be remembered too: a second read must not hand out fresh ones.
    EXPECT_EQ(identifiersByName(group()), second);

    // Lookups by URL find the new assets; a replaced asset's URL finds nothing.
    auto urlOf = [](const std::string& id) { return "assets-library://asset/asset.JPG?id=" + id + "&ext=JPG"; };
    auto found = lookup(urlOf(second.at("C.JPG")));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->info().path, roll + "/C.JPG");
    // The path exists again, but under a new identifier; resolving the old URL to it would pass a
    // different photo off as the one first seen.
    EXPECT_FALSE(lookup(urlOf(first.at("C.JPG"))));
    EXPECT_FALSE(lookup(urlOf(first.at("B.JPG"))));
    ASSERT_TRUE(lookup(urlOf(second.at("D.JPG"))));

    // A new process on the same sandbox (a restart) sees the same identifiers.
    const std::string output = home->file("identifiers.txt");
    // Built before the fork, because the child of a process with several threads may safely call
    // little more than execve and _exit.
    testsupport::ChildEnvironment environment({{kChildSandbox, home->path()}, {kChildOutput, output}});
    std::string name = "child", filter = "--gtest_filter=PhotoLibraryChild.WritesTheIdentifiers";
    // execve wants writable char pointers, which is why the name and the filter are std::strings
    // and not literals. The filter makes the child run that one test alone.
    char* argv[] = {name.data(), filter.data(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        // Starts this same test binary again, so the child begins with no state in memory and has
        // just the sandbox on disk to go by. If that fails, _exit stops the forked copy from
        // running on through the rest of the test.
        execve("/proc/self/exe", argv, environment.get());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::map<std::string, std::string> restarted;
    std::istringstream lines(readFile(output));
    // Splits on white space, which works because none of the file names here contains any.
    for (std::string name, id; lines >> name >> id;) restarted[name] = id;
    EXPECT_EQ(restarted, second);
}

// The other side of the test above: runs only in the process that test starts.
class PhotoLibraryChild : public PhotoLibraryTest {};

TEST_F(PhotoLibraryChild, WritesTheIdentifiers) {
    const char* sandbox = getenv(kChildSandbox);
    // An ordinary run of the whole suite reaches this test too, without the variables, and skips
    // it.
    if (!sandbox) GTEST_SKIP() << "runs inside the identity test";
    // Replaces the sandbox that SetUp prepared with the parent's. The member roll was set before
    // this and may name another folder, so the test goes through group() alone.
    Sandbox::setRoot(sandbox);
    std::string text;
    for (const auto& [name, id] : identifiersByName(group())) text += name + " " + id + "\n";
    ASSERT_TRUE(testsupport::writeFile(getenv(kChildOutput), text));
}

// Dates the date type cannot hold: an EXIF date of year 9999 is passed over for the
// file's time; a file time of year 2300 gives the epoch, unless the EXIF date serves.
TEST_F(PhotoLibraryTest, DatesBeyondTheDateTypeFallBackToTheNextSource) {
    ASSERT_TRUE(writePhoto(roll + "/far-exif.jpg", makeJpeg("9999:12:31 23:59:59"), at("2022-05-01 10:00:00")));
    ASSERT_TRUE(writePhoto(roll + "/far-file.jpg", makeJpeg(std::nullopt), at("2022-05-01 10:00:00")));
    ASSERT_TRUE(writePhoto(roll + "/far-both.jpg", makeJpeg("2021:06:15 10:20:30"), at("2022-05-01 10:00:00")));
    ASSERT_TRUE(writePhoto(roll + "/far.mov", "clip", at("2022-05-01 10:00:00")));
    // 2300-01-01 00:00:00 UTC, past the 64-bit nanosecond range.
    const struct timespec far[2] = {{10413792000, 0}, {10413792000, 0}};
    // Set directly on the files, since a Date can't carry the year 2300: 10413792000 seconds are
    // about 1.04e19 nanoseconds, while a signed 64-bit count ends near 9.22e18.
    for (const char* name : {"far-file.jpg", "far-both.jpg", "far.mov"})
        ASSERT_EQ(::utimensat(AT_FDCWD, (roll + "/" + name).c_str(), far, 0), 0) << name << " " << std::strerror(errno);

    // Has to exist before the enumeration below for its messages to be captured.
    platform::log::Capture log;
    std::map<std::string, Date> dates;
    group()->enumerateAssets(false, [&](const AssetPtr& a, std::size_t, bool*) {
        dates[a->defaultRepresentation()->filename()] = a->date();
    });
    EXPECT_EQ(dates.at("far-exif.jpg"), at("2022-05-01 10:00:00"));
    // Neither this file nor the clip has an EXIF date to turn to, so the epoch stands in. A value
    // that wrapped around would instead show up as some plausible but wrong date.
    EXPECT_EQ(dates.at("far-file.jpg"), Date{});
    EXPECT_EQ(dates.at("far.mov"), Date{});
    EXPECT_EQ(dates.at("far-both.jpg"), at("2021-06-15 08:20:30"));  // Oslo summer time
    EXPECT_TRUE(log.contains("Date out of range 9999:12:31 23:59:59")) << log.all();
    EXPECT_TRUE(log.contains("far-file.jpg is out of range")) << log.all();
}

TEST_F(PhotoLibraryTest, ReadsBytesAtAnOffsetAndReportsAVanishedFile) {
    ASSERT_TRUE(writePhoto(roll + "/a.mov", "0123456789", at("2022-01-01 00:00:00")));
    auto rep = newestFirst().at(0)->defaultRepresentation();
    std::uint8_t buf[8];
    OptError error;
    // The file has 10 bytes, so a read of 8 from offset 6 gives the 4 that are left.
    ASSERT_EQ(rep->getBytes(buf, 6, sizeof buf, error), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "6789");
    // Reading at the very end gives 0 bytes and no error. The vanished file below also gives 0, so
    // a caller has to look at error to tell the end from a failure.
    EXPECT_EQ(rep->getBytes(buf, 10, sizeof buf, error), 0u);
    EXPECT_FALSE(error);

    // A new representation, not read from before the file is removed, so its first read is the one
    // that meets the missing file.
    auto fresh = newestFirst().at(0)->defaultRepresentation();
    std::filesystem::remove(roll + "/a.mov");
    EXPECT_EQ(fresh->getBytes(buf, 0, sizeof buf, error), 0u);
    EXPECT_TRUE(error);
}

TEST_F(PhotoLibraryTest, DeniedAccessFailsAndAMissingFolderIsAnEmptyRoll) {
    auto g = group();
    ASSERT_TRUE(g);
    // With nothing in the roll there is still a group, with no assets in it; callers get null for
    // a failure but not for an empty library.
    EXPECT_EQ(g->numberOfAssets(), 0);

    PhotoLibrary::setAuthorizationStatus(AuthorizationStatus::Denied);
    Semaphore done;
    OptError failure;
    // Both callbacks signal, so a library that wrongly granted access would fail the check on
    // failure below instead of hanging the test.
    AssetsLibrary::create()->enumerateGroups(
        AssetsGroup::kGroupSavedPhotos, [&](const GroupPtr&, bool*) { done.signal(); },
        [&](const Error& e) {
            failure = e;
            done.signal();
        });
    done.wait();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, kAssetsLibraryAccessUserDenied);
    // The status is shared by the whole process, so it is put back for the tests that follow.
    PhotoLibrary::setAuthorizationStatus(AuthorizationStatus::Authorized);
}

TEST_F(PhotoLibraryTest, AddingAFilePostsTheChangedNotification) {
    // Atomic because the observer may run on another thread while this one polls the count.
    std::atomic<int> posts{0};
    auto token = NotificationCenter::defaultCenter().addObserver(PhotoLibrary::kChangedNotification,
                                                                 [&](const Notification&) { ++posts; });
    PhotoLibrary::startWatching();
    ASSERT_TRUE(writePhoto(roll + "/new.jpg", makeJpeg(std::nullopt), at("2022-01-01 00:00:00")));
    // An upper bound and not a fixed wait: the loop ends at the first post. The check asks for at
    // least one, since a single file may be announced more than once.
    const auto until = std::chrono::steady_clock::now() + PhotoLibrary::kSettleTime * 5;
    while (posts == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(posts.load(), 0);
}

// What a read of the roll finds of one file: whether it is listed and with what size,
// and how many files the group counts as being written.
struct Found {
    // The defaults describe a file that wasn't found, so a read that never meets it leaves listed
    // false and size 0.
    bool listed = false;
    std::int64_t size = 0;
    std::size_t beingWritten = 0;
};

// A file written in pieces, more slowly than a burst, is never listed while half written
// (its first write is announced, so it counts as being written); once closed it is
// announced and listed whole.
TEST_F(PhotoLibraryTest, AFileWrittenInPiecesIsAnnouncedAndListedOnceItIsWhole) {
    std::atomic<int> posts{0};
    auto token = NotificationCenter::defaultCenter().addObserver(PhotoLibrary::kChangedNotification,
                                                                 [&](const Notification&) { ++posts; });
    PhotoLibrary::startWatching();
    // Six pieces with a third of the settle time after each take at least two settle times in all,
    // so a library that waited a fixed time after the first write would list the file too early.
    const auto piece = PhotoLibrary::kSettleTime / 3;
    auto find = [&] {
        Found f;
        auto g = group();
        // The count and the listing come from the same group, so they describe one read of the
        // folder and not two different moments.
        f.beingWritten = g->filesBeingWritten();
        g->enumerateAssets(false, [&](const AssetPtr& a, std::size_t, bool*) {
            if (a->info().filename == "slow.jpg") f.listed = true, f.size = a->info().size;
        });
        return f;
    };
    {
        std::ofstream out(roll + "/slow.jpg", std::ios::binary);
        for (int i = 0; i < 6; ++i) {
            out << std::string(1000, static_cast<char>('a' + i));
            // Pushes the piece out of the stream's buffer, so the file really grows at each step.
            out.flush();
            std::this_thread::sleep_for(piece);
            auto f = find();
            EXPECT_FALSE(f.listed) << "listed while being written, after piece " << i;
            EXPECT_EQ(f.beingWritten, 1u);
        }
    }
    // Announced after its close, and listed whole by a read made then.
    const int whileWritten = posts.load();
    // The stream was closed at the end of the block above. Its announcement may take the settle
    // time and more, so the loop then polls for up to 300 times 10 ms, 3 seconds.
    std::this_thread::sleep_for(PhotoLibrary::kSettleTime);
    for (int i = 0; i < 300 && posts == whileWritten; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Posts made during the writing are allowed, so just those beyond that count show that the
    // close was announced.
    EXPECT_GT(posts.load(), whileWritten) << "its close was not announced";
    auto f = find();
    EXPECT_TRUE(f.listed);
    // Six pieces of 1000 bytes; anything less would mean that the file was listed cut short.
    EXPECT_EQ(f.size, 6000);
    EXPECT_EQ(f.beingWritten, 0u);
    PhotoLibrary::stopWatching();
}

// A file is taken only once no writer has it open, whoever opened it and whenever: a
// recording opened before the watch began and paused longer than the settle time, and
// another program opening and closing it for writing while the recorder holds it, never
// get it listed half written. Its close is announced and it is listed whole.
TEST_F(PhotoLibraryTest, AFileIsTakenOnlyOnceNoWriterHasItOpenWhoeverOpenedIt) {
    // Shortened because the test sits through many multiples of it: each pause of three settle
    // times takes 600 ms.
    PhotoLibrary::setSettleTime(std::chrono::milliseconds(200));
    const auto settle = PhotoLibrary::settleTime();
    std::atomic<int> posts{0};
    auto token = NotificationCenter::defaultCenter().addObserver(PhotoLibrary::kChangedNotification,
                                                                 [&](const Notification&) { ++posts; });
    const std::string path = roll + "/VID_0001.MOV";
    std::filesystem::create_directories(roll);
    // A raw descriptor keeps the file open for writing across all the steps below, until the
    // explicit close that the test is about.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string piece(50 * 1000, 'v');
    auto append = [&] { ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size())); };
    append();
    // The open and the first write are long past when the watch starts, so the library can't learn
    // of this writer from events and has to find out that the file is still open.
    std::this_thread::sleep_for(settle * 3);  // written long before the watch
    PhotoLibrary::startWatching();
    auto find = [&] {
        Found f;
        auto g = group();
        f.beingWritten = g->filesBeingWritten();
        g->enumerateAssets(false, [&](const AssetPtr& a, std::size_t, bool*) {
            if (a->info().filename == "VID_0001.MOV") f.listed = true, f.size = a->info().size;
        });
        return f;
    };
    // Run in order, each followed by three quiet settle times and a fresh read. The file has to
    // stay unlisted after every one, although it looks finished by size and time alone.
    const struct {
        const char* what;
        std::function<void()> act;
    } steps[] = {
        {"the recorder paused", [] {}},
        {"another program opened and closed it for writing",
         [&] {
             // A separate process, so that the second writer is another program to the library.
             // Its close must not be taken for the recorder's, whose descriptor is still open
             // here.
             const pid_t child = ::fork();
             if (child == 0) {
                 const int other = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                 if (other >= 0) ::close(other);
                 ::_exit(other >= 0 ? 0 : 1);
             }
             int status = 0;
             // Waiting for the child also makes sure that its inherited copy of the recorder's
             // descriptor is gone; otherwise the file could still count as open after the close
             // further down.
             ASSERT_EQ(::waitpid(child, &status, 0), child);
             EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         }},
        {"the recorder went on", [&] { append(); }},
        {"the recorder paused again", [] {}},
    };
    for (const auto& step : steps) {
        step.act();
        std::this_thread::sleep_for(settle * 3);
        auto f = find();
        EXPECT_FALSE(f.listed) << "listed half written after: " << step.what;
        EXPECT_EQ(f.beingWritten, 1u) << step.what;
    }
    // Taken just before the close, so that earlier posts don't satisfy the check that the close
    // itself was announced.
    const int before = posts.load();
    ::close(fd);
    // Up to 20 times 200 ms, 4 seconds, for the announcement; the loop ends as soon as it comes.
    const auto until = std::chrono::steady_clock::now() + settle * 20;
    while (posts == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(posts.load(), before) << "the close was not announced";
    auto f = find();
    EXPECT_TRUE(f.listed);
    // Two appends of 50,000 bytes each, one before the watch and one among the steps, make
    // 100,000.
    EXPECT_EQ(f.size, 2 * static_cast<std::int64_t>(piece.size()));
    EXPECT_EQ(f.beingWritten, 0u);
}

// A recording written on and on holds back only itself: a photo renamed into another
// folder of the roll meanwhile is announced and listed within a few settle times.
TEST_F(PhotoLibraryTest, ARecordingHoldsBackOnlyItself) {
    PhotoLibrary::setSettleTime(std::chrono::milliseconds(200));
    const auto settle = PhotoLibrary::settleTime();
    std::filesystem::create_directories(roll + "/100APPLE");
    std::filesystem::create_directories(roll + "/101APPLE");
    PhotoLibrary::startWatching();
    std::atomic<bool> recording{true};
    // Writes every 50 ms, a quarter of the settle time, so the roll as a whole never falls quiet.
    // A library that waited for quiet everywhere would hold the photo back as long as this thread
    // runs.
    std::thread recorder([&] {
        std::ofstream out(roll + "/100APPLE/VID_0002.MOV", std::ios::binary);
        while (recording) {
            out << std::string(4096, 'r');
            out.flush();
            std::this_thread::sleep_for(settle / 4);
        }
    });
    // Lets the recording run for a second first, so it is well under way before the photo arrives.
    std::this_thread::sleep_for(settle * 5);
    std::atomic<int> posts{0};
    auto token = NotificationCenter::defaultCenter().addObserver(PhotoLibrary::kChangedNotification,
                                                                 [&](const Notification&) { ++posts; });
    // Written under a hidden name, which the library passes over, and then renamed, so the photo
    // appears whole in a single step and is never opened for writing under its final name.
    ASSERT_TRUE(writePhoto(roll + "/101APPLE/.tmp-photo", makeJpeg(std::nullopt), at("2022-01-01 00:00:00")));
    std::filesystem::rename(roll + "/101APPLE/.tmp-photo", roll + "/101APPLE/IMG_0003.JPG");
    const auto renamed = std::chrono::steady_clock::now();
    bool listed = false;
    // Ten settle times, 2 seconds, are the limit within which the photo must show up while the
    // recording goes on.
    while (!listed && std::chrono::steady_clock::now() < renamed + settle * 10) {
        // The roll is read only after a post, as an app would do it, so a photo that was never
        // announced fails the test even if a read would have found it.
        if (posts > 0) {
            auto g = group();
            g->enumerateAssets(false, [&](const AssetPtr& a, std::size_t, bool*) {
                // Gathers over all assets with |=, since a plain assignment would let a later
                // asset clear the result.
                listed |= a->info().filename == "IMG_0003.JPG";
                EXPECT_NE(a->info().filename, "VID_0002.MOV") << "listed while recorded";
            });
            EXPECT_EQ(g->filesBeingWritten(), 1u);
        }
        std::this_thread::sleep_for(settle / 4);
    }
    EXPECT_TRUE(listed) << "the photo waited for the recording";
    // The recorder uses locals by reference, so it is stopped and joined before they go out of
    // scope.
    recording = false;
    recorder.join();
}

using ApplicationTest = testsupport::TestEnv;

TEST_F(ApplicationTest, BackgroundTimeRunsOutOnTheClockAndRunsTheHandlers) {
    // The expiry handler is expected on the main thread, and binding this one lets pump() run it
    // here.
    MainLoop::main().bindToCurrentThread();
    auto& app = Application::shared();
    EXPECT_EQ(app.backgroundTimeRemaining(), Application::kUnboundedTime);
    int expired = 0;
    std::uint64_t task = app.beginBackgroundTask([&] {
        ++expired;
        EXPECT_TRUE(MainLoop::main().isMainThread());
    });
    EXPECT_NE(task, Application::kInvalidBackgroundTask);
    app.setBackgroundTimeBudget(std::chrono::seconds(30));
    app.setApplicationState(ApplicationState::Background);
    // The clock belongs to the test and moves just when told to, so 10 of the 30 seconds pass at
    // once and exactly 20 are left.
    clock->advance(std::chrono::seconds(10));
    EXPECT_DOUBLE_EQ(app.backgroundTimeRemaining(), 20.0);
    EXPECT_EQ(expired, 0);
    clock->advance(std::chrono::seconds(20));
    // Using up the budget doesn't run the handler by itself; it runs here, on the main loop. A
    // count of 1 also shows that it isn't called twice.
    MainLoop::main().pump();
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(app.backgroundTimeRemaining(), 0.0);
    // The handler didn't end its own task, so the test does; a task is over when it is ended, not
    // when its time is up.
    app.endBackgroundTask(task);
    EXPECT_TRUE(app.backgroundTasks().empty());
    app.setApplicationState(ApplicationState::Active);
    EXPECT_EQ(app.backgroundTimeRemaining(), Application::kUnboundedTime);
}

TEST_F(ApplicationTest, KeepsBadgeFetchIntervalAndLocalNotifications) {
    auto& app = Application::shared();
    app.setApplicationIconBadgeNumber(3);
    app.setMinimumBackgroundFetchInterval(Application::kFetchIntervalMinimum);
    auto a = app.scheduleLocalNotification({.alertBody = "one", .fireDate = clock->now()});
    app.scheduleLocalNotification({.alertBody = "two", .fireDate = clock->now()});
    // Cancels by the value that scheduling returned, so the second notification has to stay
    // although it has the same fire date.
    app.cancelLocalNotification(a);
    auto left = app.scheduledLocalNotifications();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].alertBody, "two");
    app.cancelAllLocalNotifications();
    EXPECT_TRUE(app.scheduledLocalNotifications().empty());
    // Cancelling notifications must leave the badge and the fetch interval alone.
    EXPECT_EQ(app.applicationIconBadgeNumber(), 3);
    EXPECT_EQ(app.minimumBackgroundFetchInterval(), Application::kFetchIntervalMinimum);
}

TEST_F(ApplicationTest, ReachabilityFollowsTheNetworkSwitch) {
    auto r = Reachability::reachabilityForInternetConnection();
    // The callbacks may come on another thread, so each use of heard goes through this lock.
    std::mutex mu;
    std::vector<std::string> heard;
    // Builds a callback that records its own label. The label is captured by value, because the
    // parameter is gone by the time the callback runs.
    auto note = [&](const char* what) {
        return [&, what](const std::shared_ptr<Reachability>&) {
            std::lock_guard lk(mu);
            heard.push_back(what);
        };
    };
    r->reachableBlock = note("reachable");
    r->unreachableBlock = note("unreachable");
    r->reachabilityChanged = note("changed");
    r->startNotifier();
    Network::setPath(NetworkPath::None);
    EXPECT_FALSE(r->isReachable());
    Network::setPath(NetworkPath::Cellular);
    EXPECT_TRUE(r->isReachableViaWWAN());
    Network::setPath(NetworkPath::Cellular);  // no change, no call
    // Two real changes, to None and to Cellular, give two calls each: one for the new state and
    // one for the change. The repeated Cellular adds none, so four is the full count.
    auto four = [&] {
        std::lock_guard lk(mu);
        return heard.size() >= 4;
    };
    // Waits up to 200 times 5 ms, one second, for the calls to arrive, and stops early once all
    // four are in.
    for (int i = 0; i < 200 && !four(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r->stopNotifier();
    Network::setPath(NetworkPath::WiFi);
    // Gives a wrongly delivered call for the WiFi change time to arrive, so that it would show up
    // in the comparison below.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lk(mu);
    // The order counts too: the block for the state runs before the general one at each change.
    EXPECT_EQ(heard, (std::vector<std::string>{"unreachable", "changed", "reachable", "changed"}));
}

TEST_F(ApplicationTest, BatteryAndFreeSpaceAreSettable) {
    Device::setBattery(BatteryState::Unplugged, 0.25f);
    EXPECT_EQ(Device::batteryState(), BatteryState::Unplugged);
    EXPECT_FLOAT_EQ(Device::batteryLevel(), 0.25f);
    files::setFreeSpaceOverride(1234);
    EXPECT_EQ(files::volumeSpace(Sandbox::documents())->free, 1234u);
    // Clearing the override brings back the real figure. The check below assumes that the volume
    // doesn't happen to have exactly 1234 bytes free.
    files::setFreeSpaceOverride(std::nullopt);
    EXPECT_NE(files::volumeSpace(Sandbox::documents())->free, 1234u);
}

}  // namespace
