// Asset records, distinct camera-upload paths, and the album-name repair against the
// fake service.
#include <gtest/gtest.h>

#include <set>

#include "client/KDeviceSettings.h"
#include "platform/PhotoLibrary.h"
#include "platform/store/Fold.h"
#include "support/Photos.h"
#include "support/ServiceFixture.h"
#include "upload/AssetRecords.h"
#include "upload/AssetUtil.h"
#include "upload/ChecksumQueue.h"

using namespace kavlo;
using fakeservice::Host;

namespace {

// Builds on a fake service that already knows the device "Phone". Each album test creates a
// ListedGroup and reads the move requests it caused, while the path tests write photos, list them
// and compare the remote paths chosen.
class AssetRecordsTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        KDeviceSettings::setAutoUploadDeviceName("Phone");
        // The folder name must equal the device name set just above, because cameraUploads() and
        // the expected paths are spelled with "Phone".
        ASSERT_TRUE(fake->addDevice("/user1/Phone", "IPHONE"));
    }
    // Takes requests from all hosts, in recorded order. Nothing clears the record during a test,
    // so the counts add up: a second attempt shows as 2, not as another 1.
    std::vector<fakeservice::RecordedRequest> moves() const {
        std::vector<fakeservice::RecordedRequest> out;
        for (auto& r : fake->requests())
            if (r.kind == "mvDir") out.push_back(r);
        return out;
    }
    // Groups differ only by name here; the persistent id is fixed and the asset list is empty.
    static platform::GroupPtr groupNamed(const std::string& name) {
        return std::make_shared<platform::AssetsGroup>(name, "PID-1", std::vector<platform::AssetPtr>{});
    }
    // Upload paths are full URLs with "/kfs" in them, unlike the fake's own node paths, which
    // begin at "/user1".
    std::string cameraUploads() const { return url(Host::Upload) + "/kfs/user1/Phone/Camera uploads/"; }
};

TEST_F(AssetRecordsTest, NamesThatNeedNoRepairSendNothing) {
    auto plain = ListedGroup::CreateWithAssetGroup(groupNamed("Camera Roll"));
    EXPECT_EQ(plain->Name, "Camera Roll");
    EXPECT_FALSE(plain->NameDiff);
    EXPECT_EQ(plain->Type, 16);
    EXPECT_EQ(plain->PersistentID, "PID-1");

    // A name with an emoji is listed in its encoded form, and as NameDiff stays false there is no
    // old folder to move.
    auto emoji = ListedGroup::CreateWithAssetGroup(groupNamed("Ferie \xF0\x9F\x98\x80"));
    EXPECT_EQ(emoji->Name, "RmVyaWUgXHVkODNkXHVkZTAw");
    EXPECT_FALSE(emoji->NameDiff);
    EXPECT_TRUE(moves().empty());
}

TEST_F(AssetRecordsTest, ARepairMovesTheBase64FolderOnceAndIsRemembered) {
    // The folder must exist under the old encoded name, or the move would be answered 404 as in
    // the next test.
    ASSERT_TRUE(fake->addFolder("/user1/Phone/Camera uploads/YWE+XDM0NQ=="));
    auto g = ListedGroup::CreateWithAssetGroup(groupNamed("aa>\xC3\xA5"));
    EXPECT_EQ(g->Name, "aa>\xC3\xA5");
    EXPECT_TRUE(g->NameDiff);
    EXPECT_EQ(g->OldName, "YWE+XDM0NQ==");
    auto sent = moves();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].host, Host::Web);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_TRUE(sent[0].body.empty());
    // The "+" in the folder name has to travel as %2B and the space as %20. The search stops
    // before the trailing "==", so it leaves open how those are sent.
    EXPECT_NE(sent[0].target.find("/kfs/user1/Phone/Camera%20uploads/YWE%2BXDM0NQ"), std::string::npos)
        << sent[0].target;
    // The source folder is the request's own path, with "/kfs", while the destination in mvDir has
    // no such prefix.
    EXPECT_EQ(sent[0].param("mvDir"), std::optional<std::string>("/user1/Phone/Camera uploads/aa>\xC3\xA5"));
    EXPECT_FALSE(sent[0].header("Authorization").empty());
    EXPECT_FALSE(sent[0].header("User-Agent").empty());
    EXPECT_EQ(sent[0].status, 200);
    EXPECT_TRUE(fake->node("/user1/Phone/Camera uploads/aa>\xC3\xA5"));
    EXPECT_TRUE(KDeviceSettings::hasFixedEmojiiForAlbum("aa>\xC3\xA5"));

    // Listing the same album again finds the flag stored by the first repair, so the count stays
    // at 1.
    ListedGroup::CreateWithAssetGroup(groupNamed("aa>\xC3\xA5"));
    EXPECT_EQ(moves().size(), 1u);
}

TEST_F(AssetRecordsTest, AFailedMoveIsTriedAgainAndAMissingFolderCountsAsDone) {
    // "aa?å": the Base64 form holds "/", which stays a separator, and the "?" of the
    // new name goes out escaped twice.
    int fault = fake->addFault({.kind = "mvDir", .status = 500});
    // The reply 500 leaves the album unmarked, which is what lets the next listing send the move
    // again.
    ListedGroup::CreateWithAssetGroup(groupNamed("aa?\xC3\xA5"));
    EXPECT_FALSE(KDeviceSettings::hasFixedEmojiiForAlbum("aa?\xC3\xA5"));
    fake->removeFault(fault);

    ListedGroup::CreateWithAssetGroup(groupNamed("aa?\xC3\xA5"));
    auto sent = moves();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].path, "/kfs/user1/Phone/Camera uploads/YWE/XDM0NQ==");
    // "?" becomes %3F, and escaping that once more turns its "%" into %25, giving %253F.
    EXPECT_NE(sent[1].rawQuery.find("%253F"), std::string::npos) << sent[1].rawQuery;
    EXPECT_EQ(sent[1].status, 404);
    // With no old folder there is nothing left to move, so 404 marks the album as repaired just as
    // a success does.
    EXPECT_TRUE(KDeviceSettings::hasFixedEmojiiForAlbum("aa?\xC3\xA5"));
    ListedGroup::CreateWithAssetGroup(groupNamed("aa?\xC3\xA5"));
    EXPECT_EQ(moves().size(), 2u);
}

TEST_F(AssetRecordsTest, SameNamedAssetsGetDistinctPathsAndTheOldestKeepsThePlainOne) {
    std::string roll = platform::PhotoLibrary::root();
    auto jpeg = testsupport::makeJpeg(std::nullopt);
    // A higher day number gives a newer photo; the tests depend on this order, not on the dates
    // themselves.
    auto date = [](int day) { return platform::Date(std::chrono::hours(24 * (19000 + day))); };
    ASSERT_TRUE(testsupport::writePhoto(roll + "/100/IMG_0001.JPG", jpeg, date(1)));
    ASSERT_TRUE(testsupport::writePhoto(roll + "/101/IMG_0001.JPG", jpeg, date(5)));
    // This name differs from the other two only by case, and must still count as the same name
    // when paths are shared out.
    ASSERT_TRUE(testsupport::writePhoto(roll + "/102/img_0001.jpg", jpeg, date(9)));
    ASSERT_TRUE(testsupport::writePhoto(roll + "/IMG_0002.JPG", jpeg, date(3)));
    auto library = platform::AssetsLibrary::create();
    auto group = AssetUtil::CameraRollForAssetLibrary(library);
    auto assets = AssetUtil::FilesForAssetGroup(group, group->numberOfAssets());
    ASSERT_EQ(assets.size(), 4u);
    std::vector<std::shared_ptr<ListedAsset>> listed;
    for (auto& a : assets) listed.push_back(ListedAsset::CreateWithAsset(a, group->persistentID()));
    // Newest first: 102/img_0001, 101/IMG_0001, IMG_0002, 100/IMG_0001.
    EXPECT_EQ(listed[3]->remotePath, cameraUploads() + "IMG_0001.JPG");
    EXPECT_EQ(listed[3]->Size, static_cast<std::int64_t>(jpeg.size()));
    EXPECT_EQ(listed[3]->GroupID, group->persistentID());
    EXPECT_EQ(listed[3]->AssetID, assets[3]->url());

    // The asset in 101 already waits for its copy under a path of its own; IMG_0002's
    // plain path is held by a known asset that is gone from the camera roll.
    std::vector<PathClaim> claimed{
        {listed[1]->AssetID, cameraUploads() + "kept.JPG"},
        {"assets-library://asset/asset.JPG?id=GONE&ext=JPG", cameraUploads() + "img_0002.jpg"}};
    // Rewrites remotePath in place, matching listed[i] with assets[i], and adds the new claims to
    // the list: 2 to begin with, plus one for each of the three assets without a claim, makes 5.
    ListedAsset::AssignDistinctPaths(listed, assets, claimed);
    // The suffix is the first eight characters of the asset's identifier, put before the
    // extension.
    auto id8 = [&](int i) { return assets[static_cast<std::size_t>(i)]->identifier().substr(0, 8); };
    EXPECT_EQ(listed[3]->remotePath, cameraUploads() + "IMG_0001.JPG");
    EXPECT_EQ(listed[1]->remotePath, cameraUploads() + "kept.JPG");
    EXPECT_EQ(listed[0]->remotePath, cameraUploads() + "img_0001 (" + id8(0) + ").jpg");
    // The claim is spelled in lower case and its asset is not in the roll, yet it still keeps
    // IMG_0002 from its plain path.
    EXPECT_EQ(listed[2]->remotePath, cameraUploads() + "IMG_0002 (" + id8(2) + ").JPG");
    EXPECT_EQ(claimed.size(), 5u);

    // The checksum store reports what its rows hold, a known row of an earlier version by its plain path.
    auto ctx = ChecksumQueue::sharedQueue().GetContext();
    // Row work runs on the context's own queue, and waiting for it means both rows are in place
    // before the claims are read. A failed ASSERT inside leaves only the lambda, not the test.
    ctx->performAndWait([&] {
        // A known key holds an asset id and a name but no path, so the claim's path is built from
        // the name.
        ChecksumQueue::sharedQueue().setKnown(knownAssetKey("assets-library://x?id=A&ext=JPG", "IMG 9.JPG"), *ctx);
        auto item = ctx->insert<ChecksumItem>();
        item->Update(*listed[0]);
        ASSERT_TRUE(ctx->save().ok());
    });
    // The checks below rely on the order: known assets first, then the rows still waiting.
    auto claims = ChecksumQueue::sharedQueue().GetClaimedPaths(*ctx);
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_EQ(claims[0].assetId, "assets-library://x?id=A&ext=JPG");
    EXPECT_EQ(claims[0].remotePath, cameraUploads() + "IMG 9.JPG");
    EXPECT_EQ(claims[1].remotePath, listed[0]->remotePath);
}

TEST_F(AssetRecordsTest, PathsChosenAPartAtATimeAreThoseOfTheWholeListing) {
    std::string roll = platform::PhotoLibrary::root();
    auto jpeg = testsupport::makeJpeg(std::nullopt);
    auto date = [](int day) { return platform::Date(std::chrono::hours(24 * (19000 + day))); };
    ASSERT_TRUE(testsupport::writePhoto(roll + "/100/IMG_0001.JPG", jpeg, date(4)));
    ASSERT_TRUE(testsupport::writePhoto(roll + "/101/IMG_0001.JPG", jpeg, date(1)));
    ASSERT_TRUE(testsupport::writePhoto(roll + "/102/img_0001.jpg", jpeg, date(9)));
    ASSERT_TRUE(testsupport::writePhoto(roll + "/IMG_0002.JPG", jpeg, date(3)));
    ASSERT_TRUE(testsupport::writePhoto(roll + "/103/IMG_0002.JPG", jpeg, date(2)));
    ASSERT_TRUE(testsupport::writePhoto(roll + "/IMG_0003.JPG", jpeg, date(5)));
    auto group = AssetUtil::CameraRollForAssetLibrary(platform::AssetsLibrary::create());
    auto assets = AssetUtil::FilesForAssetGroup(group, group->numberOfAssets());
    ASSERT_EQ(assets.size(), 6u);
    // Each call makes new records with plain paths. Both ways of assigning change the records in
    // place, so sharing one listing would make the comparison meaningless.
    auto listing = [&] {
        std::vector<std::shared_ptr<ListedAsset>> listed;
        for (auto& a : assets) listed.push_back(ListedAsset::CreateWithAsset(a, group->persistentID()));
        return listed;
    };
    // A gone known asset holds IMG_0003's plain path; the suffixed one goes to it instead.
    const std::vector<PathClaim> claims{
        {"assets-library://asset/asset.JPG?id=GONE&ext=JPG", cameraUploads() + "img_0003.jpg"}};

    auto whole = listing();
    // The whole-listing call extends the list it is given; a copy keeps the starting claims
    // unchanged for the assigner below.
    auto claimed = claims;
    ListedAsset::AssignDistinctPaths(whole, assets, claimed);
    auto parts = listing();
    // The assigner can look up any asset of the group by index. It needs that because newer assets
    // are handed over first, and 102/img_0001 must give way to an older namesake that has not been
    // passed in yet.
    DistinctPathAssigner paths(
        static_cast<std::size_t>(group->numberOfAssets()), [&](std::size_t i) { return group->assetAtIndex(i); },
        claims);
    for (const auto& one : parts) paths.assign({one});

    std::set<std::string> distinct;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(parts[i]->remotePath, whole[i]->remotePath) << whole[i]->Name;
        // Folding case first makes two paths that differ only in case collapse into one, so equal
        // sizes prove that no two assets collide.
        distinct.insert(platform::store::fold(parts[i]->remotePath, platform::store::kCaseInsensitive));
    }
    EXPECT_EQ(distinct.size(), whole.size());
    EXPECT_EQ(
        distinct.count(platform::store::fold(cameraUploads() + "img_0003.jpg", platform::store::kCaseInsensitive)), 0u);
    // The oldest of each name keeps its plain path.
    auto pathOf = [&](const std::string& path) {
        // Finds the asset by its place in the roll, since names repeat. Without a match the empty
        // string makes the comparison fail.
        for (std::size_t i = 0; i < assets.size(); ++i)
            if (assets[i]->info().path == roll + path) return parts[i]->remotePath;
        return std::string();
    };
    // Folder 101 holds the oldest copy here (day 1, against 4 and 9), so age decides and not the
    // folder number.
    EXPECT_EQ(pathOf("/101/IMG_0001.JPG"), cameraUploads() + "IMG_0001.JPG");
    EXPECT_EQ(pathOf("/103/IMG_0002.JPG"), cameraUploads() + "IMG_0002.JPG");
}

TEST_F(AssetRecordsTest, ProcessedAssetsCarryTheRowValuesAcrossQueues) {
    auto ctx = ChecksumQueue::sharedQueue().GetContext();
    std::vector<ChecksumItem::Ptr> rows;
    ListedAsset listed;
    listed.Name = "IMG_1.JPG";
    listed.AssetID = "assets-library://asset/asset.JPG?id=1&ext=JPG";
    listed.Date = platform::Date(std::chrono::seconds(1600000000));
    listed.Size = 42;
    listed.remotePath = "/r/IMG_1.JPG";
    ctx->performAndWait([&] {
        auto row = ctx->insert<ChecksumItem>();
        row->Update(listed);
        // Update fills in the listed values but no checksum; that is set separately afterwards.
        EXPECT_TRUE(row->checksum().empty());
        row->setChecksum("0123456789abcdef0123456789abcdef");
        // The same row is passed twice to show that one result comes back per entry, with no
        // merging of duplicates.
        rows = {row, row};
    });
    // Called from this thread, read on the context's queue.
    auto processed = ProcessedAsset::PrepareAssets(rows);
    ASSERT_EQ(processed.size(), 2u);
    EXPECT_EQ(processed[0]->name, "IMG_1.JPG");
    EXPECT_EQ(processed[0]->checksum, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(processed[0]->size, 42);
    EXPECT_EQ(processed[0]->lastmodified, listed.Date);
    EXPECT_EQ(processed[0]->remotePath, "/r/IMG_1.JPG");
    EXPECT_TRUE(ProcessedAsset::PrepareAssets({}).empty());
}

}  // namespace
