// Manual-upload entries on a real store file: identifiers and local paths, loading and
// removing rows, the checked metadata, and the checksum pass.
#include <gtest/gtest.h>

#include <filesystem>

#include "files/File.h"
#include "files/KFS.h"
#include "files/MainStore.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "support/TestEnv.h"
#include "upload/UploadFile.h"

namespace fs = std::filesystem;
using kavlo::UploadFile;
using kavlo::UploadFileMetadata;
using kavlo::UploadQueue;
using platform::MainLoop;

namespace {

// Each test works on a store file in the sandbox through one main context. Calling open() again in
// the middle of a test plays the part of an app restart.
class UploadFileTest : public testsupport::TestEnv {
protected:
    void SetUp() override {
        TestEnv::SetUp();
        // The checksum test waits by running the main loop on this thread and checks that answers
        // arrive there, so the loop is bound to it first.
        MainLoop::main().bindToCurrentThread();
        // The two base addresses differ so that the metadata test can see one replaced by the
        // other.
        platform::Config::set("FileSystemBaseUrl", "https://fs.example");
        platform::Config::set("UploadBaseUrl", "https://up.example");
        open();
    }
    void open() {
        // The old context is let go before the file is opened again, so later reads go through a
        // new one. If opening fails, the assertion leaves only this method and ctx stays null.
        ctx.reset();
        auto opened =
            platform::store::Store::open(platform::Sandbox::documents() + "/Kavlo.sqlite", kavlo::mainStoreModel());
        ASSERT_TRUE(opened.ok());
        ctx = platform::store::Context::make(*opened, platform::store::Context::Kind::Main);
    }
    // The size is what the caller claims and is not measured, so rows can name files that do not
    // exist. The default of 5 is the length of "hello", the one small file written here.
    UploadFile::Ptr local(const std::string& remote, const std::string& file, std::int64_t size = 5) {
        auto node = kavlo::KFS::getOrCreateFile(remote, *ctx);
        auto row = ctx->insert<UploadFile>();
        row->initWithArrayOfData({node, file, std::chrono::system_clock::from_time_t(1500000000), size});
        return row;
    }
    std::shared_ptr<platform::store::Context> ctx;
};

TEST_F(UploadFileTest, AssetAndLocalEntriesFindTheirBytes) {
    struct Case {
        const char* assetUrl;
        const char* id;
    };
    // The id is what follows the last "?id=", cut at "&ext=", so "x?id=a?id=b&ext=MOV" gives "b".
    // Without "?id=" the text before "&ext=" serves as the id. An empty id, ".." and "../.." give
    // none, because the id becomes a file name under the cache directory and must not lead out of
    // it.
    const Case cases[] = {
        {"assets-library://asset/asset.JPG?id=1A2B-3C&ext=JPG", "1A2B-3C"},
        {"x?id=a?id=b&ext=MOV", "b"},
        {"no-id-here&ext=PNG", "no-id-here"},
        {"plain", "plain"},
        {"x?id=&ext=JPG", nullptr},
        {"x?id=../..&ext=JPG", nullptr},
        {"x?id=..&ext=JPG", nullptr},
    };
    for (auto& c : cases) {
        auto row = ctx->insert<UploadFile>();
        row->set(UploadFile::kRemotePath, std::string("https://fs.example/kfs/u/D/M/p.jpg"));
        row->set(UploadFile::kAssetid, std::string(c.assetUrl));
        EXPECT_TRUE(row->isAssetFile());
        auto id = c.id ? std::optional<std::string>(c.id) : std::nullopt;
        EXPECT_EQ(row->get_internal_id(), id) << c.assetUrl;
        EXPECT_EQ(row->localPath(), c.id ? kavlo::uploadCacheDirectory() + "/" + c.id : "") << c.assetUrl;
    }
    // With no asset id set, the row counts as a local file and its path is returned as given,
    // outside the cache directory too.
    auto row = local("https://fs.example/kfs/u/D/M/doc.pdf", "/some/where/doc.pdf");
    EXPECT_FALSE(row->isAssetFile());
    EXPECT_FALSE(row->get_internal_id());
    EXPECT_EQ(row->localPath(), "/some/where/doc.pdf");
    EXPECT_EQ(row->remotePath(), std::optional<std::string>("https://fs.example/kfs/u/D/M/doc.pdf"));
}

TEST_F(UploadFileTest, EntriesSurviveARestartOnePerPathAndRemoveTheirBytes) {
    const std::string file = kavlo::uploadCacheDirectory() + "/a.txt";
    ASSERT_TRUE(testsupport::writeFile(file, "hello"));
    local("https://fs.example/kfs/u/D/M/a.txt", file);
    // The same remote path again makes a second row, so the store holds three rows for two paths.
    local("https://fs.example/kfs/u/D/M/a.txt", file);
    local("https://fs.example/kfs/u/D/M/b.txt", "/gone/b.txt");
    ASSERT_TRUE(ctx->save().ok());
    open();

    // The result is keyed by remote path, which folds the two rows of a.txt into one entry.
    auto all = UploadQueue::GetAllUploads(*ctx);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.begin()->second->filesize(), 5);

    // A null entry is accepted and removes nothing, as the row count at the end confirms.
    UploadQueue::RemoveUpload(nullptr, *ctx);
    UploadQueue::RemoveUpload(all["https://fs.example/kfs/u/D/M/a.txt"], *ctx);
    UploadQueue::RemoveUpload(all["https://fs.example/kfs/u/D/M/b.txt"], *ctx);  // its file is already gone
    ASSERT_TRUE(ctx->save().ok());
    EXPECT_FALSE(fs::exists(file));
    open();
    // Three rows less the two removed leave one, because removal takes the given row and not
    // others with the same path.
    EXPECT_EQ(UploadQueue::GetAllUploads(*ctx).size(), 1u) << "the second row of a.txt stays in the store";
}

TEST_F(UploadFileTest, MetadataIsValidOnlyWithAChecksum) {
    auto row = local("https://fs.example/kfs/u/D/M/r.txt", "/x/r.txt", 42);
    UploadFileMetadata before(*row);
    EXPECT_FALSE(before.Valid());
    row->setChecksum("0123456789abcdef0123456789abcdef");
    UploadFileMetadata after(*row);
    EXPECT_TRUE(after.Valid());
    EXPECT_EQ(after.FileName(), std::optional<std::string>("r.txt"));
    EXPECT_EQ(after.Size(), 42);
    // The upload address is the remote path with the file system base replaced by the upload base.
    EXPECT_EQ(after.uploadPath(), "https://up.example/kfs/u/D/M/r.txt");

    // This path does not begin with the file system base, so it is kept unchanged.
    auto elsewhere = local("https://other.example/kfs/u/x.txt", "/x/x.txt");
    EXPECT_EQ(UploadFileMetadata(*elsewhere).uploadPath(), "https://other.example/kfs/u/x.txt");
}

TEST_F(UploadFileTest, TheChecksumPassComputesOffTheMainThreadAndAnswersOnIt) {
    // Larger than one read chunk, so the digest covers several.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats every 251 bytes, which does not divide a power of two: 1 MiB leaves a
    // remainder of 149. Blocks of that size therefore differ from one another, and a digest that
    // skipped, repeated or swapped them would not match.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    const std::string file = kavlo::uploadCacheDirectory() + "/big.bin";
    ASSERT_TRUE(testsupport::writeFile(file, content));
    auto good = local("https://fs.example/kfs/u/D/M/big.bin", file, static_cast<std::int64_t>(content.size()));
    auto missing = local("https://fs.example/kfs/u/D/M/none.bin", kavlo::uploadCacheDirectory() + "/none.bin");
    // Set beforehand so that the end of the test can tell a failed pass, which keeps the old
    // checksum, from one that clears or replaces it.
    missing->setChecksum("ffffffffffffffffffffffffffffffff");

    // The callbacks write to these locals by reference, so they are read only after the loop has
    // run until both answers are in.
    int answers = 0;
    bool onMain = true;
    platform::OptError goodError, missingError;
    good->startChecksummingWithAssetLibrary({}, [&](const UploadFile::Ptr& e, const platform::OptError& err) {
        ++answers;
        // Once false, onMain stays false, so a later correct answer cannot hide a wrong one.
        onMain = onMain && MainLoop::main().isMainThread() && e == good;
        goodError = err;
    });
    missing->startChecksummingWithAssetLibrary({}, [&](const UploadFile::Ptr&, const platform::OptError& err) {
        ++answers;
        missingError = err;
    });
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return answers == 2; }, std::chrono::seconds(10)));
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(goodError);
    EXPECT_EQ(good->checksum(), std::optional<std::string>(platform::crypto::md5Hex(content)));
    ASSERT_TRUE(missingError);
    EXPECT_EQ(missingError->code, 260);
    EXPECT_EQ(missing->checksum(), std::optional<std::string>("ffffffffffffffffffffffffffffffff"));
}

}  // namespace
