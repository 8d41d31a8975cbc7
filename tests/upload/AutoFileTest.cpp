// Camera-upload rows: request addresses and headers, the temporary copy, and the
// revision state read from replies.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "client/KAccountSettings.h"
#include "platform/Environment.h"
#include "platform/store/Store.h"
#include "support/TestEnv.h"
#include "upload/AUSimpleRequest.h"
#include "upload/AutoFile.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

// Runs each test against a store file opened in SetUp, through a context that a test can let go
// and make again. Rows stay unsaved until a test calls save().
class AutoFileTest : public testsupport::TestEnv {
protected:
    void SetUp() override {
        TestEnv::SetUp();
        platform::MainLoop::main().bindToCurrentThread();
        auto opened = platform::store::Store::open(platform::Sandbox::documents() + "/au.db", autoFileStoreModel());
        ASSERT_TRUE(opened.ok());
        ctx = platform::store::Context::make(*opened, platform::store::Context::Kind::Main);
    }
    // The row is inserted but not saved. Its size of 4 and its checksum are the values the tests
    // look for again in the KSize header, in the cphash parameter and in the length of the
    // temporary copy.
    AutoFile::Ptr row(const std::string& path, const char* state) {
        auto f = ctx->insert<AutoFile>();
        f->set(AutoFile::kRemotePath, path);
        f->set(AutoFile::kSize, std::int64_t{4});
        f->setChecksum("0123456789abcdef0123456789abcdef");
        f->setState(state);
        return f;
    }
    std::shared_ptr<platform::store::Context> ctx;
};

TEST_F(AutoFileTest, AddressCarriesThePreCheckOnlyWhilePostingAndEscapesTheQuestionMark) {
    const std::string base = "https://up.example/kfs/anna/Phone/Camera uploads/";
    auto posting = row(base + "what?.jpg", AutoFileState::posting);
    auto url = posting->Url();
    ASSERT_TRUE(url.has_value());
    // The cut at the first question mark works only because the one in the name is escaped. Left
    // raw, it would end the address at "what" and the count below would be 2.
    EXPECT_EQ(url->substr(0, url->find('?')), "https://up.example/kfs/anna/Phone/Camera%20uploads/what%3F.jpg");
    EXPECT_EQ(std::count(url->begin(), url->end(), '?'), 1);
    EXPECT_NE(url->find("cphash=0123456789abcdef0123456789abcdef"), std::string::npos);
    EXPECT_NE(url->find("noNewRevision=true"), std::string::npos);
    for (const char* state : {AutoFileState::uploading, AutoFileState::posted, AutoFileState::checksummed}) {
        auto other = row(base + "a+b.jpg", state);
        // A missing address becomes an empty string, which passes the cphash check but fails the
        // two after it, so it cannot go unnoticed.
        auto u = other->Url().value_or("");
        EXPECT_EQ(u.find("cphash"), std::string::npos) << state;
        EXPECT_NE(u.find("umode=nomultipart"), std::string::npos) << state;
        EXPECT_NE(u.find("a%2Bb.jpg?"), std::string::npos) << state;
    }
    auto request = posting->createPostRequest();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->method(), "POST");
    // The pre-check sends no body: the file's size travels in the KSize header instead.
    EXPECT_FALSE(request->HTTPBody().has_value());
    EXPECT_EQ(request->valueForHTTPHeaderField("KCreated"), request->valueForHTTPHeaderField("KModified"));
    EXPECT_EQ(request->valueForHTTPHeaderField("KSize"), std::optional<std::string>("4"));
    // Header order counts here: a header added after the device name makes this fail.
    EXPECT_EQ(request->allHTTPHeaderFields().back().first, "X-Kfs-DeviceName");
}

// Asking exists() can change the disk: a copy whose length differs from the row's size is removed
// by the question itself. With a size of 4, "1234" is kept and "12345" is deleted.
TEST_F(AutoFileTest, CopyOfAnotherSizeIsDeletedAndAMissingOneLeftAlone) {
    auto f = row("https://up.example/kfs/anna/Phone/Camera uploads/a.jpg", AutoFileState::posted);
    EXPECT_FALSE(f->exists());
    ASSERT_TRUE(testsupport::writeFile(f->filePath(), "1234"));
    EXPECT_TRUE(f->exists());
    ASSERT_TRUE(testsupport::writeFile(f->filePath(), "12345"));
    EXPECT_FALSE(f->exists());
    EXPECT_FALSE(fs::exists(f->filePath()));
}

// Rows are found by their exact remote path through an index, also in a store file made
// before the index existed, and a path differing only in case is another row.
TEST_F(AutoFileTest, ExactPathLookupsUseAnIndexThatOlderStoresGainOnOpening) {
    const std::string path = platform::Sandbox::documents() + "/au.db";
    const std::string base = "https://up.example/kfs/anna/Phone/Camera uploads/";
    row(base + "IMG_1.JPG", AutoFileState::checksummed);
    // Unsaved rows, then saved ones.
    EXPECT_EQ(AutoFile::getFile(base + "img_1.jpg", *ctx), nullptr);
    // The row has not been saved yet, so the lookup must see pending inserts as well as what is in
    // the file.
    EXPECT_TRUE(AutoFile::exists(base + "IMG_1.JPG", *ctx));
    ASSERT_TRUE(ctx->save().ok());
    // Lets go of the context holding the inserted row, so that the lookups at the end go through a
    // newly opened store and find what was saved.
    ctx.reset();

    // The optional first statement goes in ahead of the query: with the DROP, the plan returned is
    // already the one without the index, and with nullptr the file is asked as it stands.
    auto plan = [&](const char* first) {
        return testsupport::queryPlan(path, "SELECT * FROM \"AutoFile\" WHERE \"remotePath\" IS ?", first);
    };
    // The file as an earlier version left it: no index on the exact path.
    EXPECT_EQ(plan("DROP INDEX \"AutoFile_remotePath\"").find("INDEX"), std::string::npos);
    // Opening with the same model has to put the dropped index back, since nothing else in the
    // test creates it.
    auto opened = platform::store::Store::open(path, autoFileStoreModel());
    ASSERT_TRUE(opened.ok());
    ctx = platform::store::Context::make(*opened, platform::store::Context::Kind::Main);
    EXPECT_NE(plan(nullptr).find("USING INDEX AutoFile_remotePath"), std::string::npos) << plan(nullptr);
    auto found = AutoFile::getFile(base + "IMG_1.JPG", *ctx);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->remotePath(), base + "IMG_1.JPG");
    // The index must not loosen the match: the lower-case path still finds nothing after
    // reopening, as it did before the save.
    EXPECT_EQ(AutoFile::getFile(base + "img_1.jpg", *ctx), nullptr);
}

TEST_F(AutoFileTest, RevisionStateIsReadFromTheCurrentThenTheLatestRevision) {
    struct Case {
        std::optional<std::string> body;
        std::string state;
    };
    // The current revision wins even when the latest one says COMPLETED, and the latest is read
    // only when there is no current state. With neither, the whole body is appended to the
    // message. An empty body therefore leaves the message ending in a space, while an absent one
    // gives "NO DATA".
    const std::vector<Case> cases = {
        {"<f><currentRevision><state>CORRUPT</state></currentRevision>"
         "<latestRevision><state>COMPLETED</state></latestRevision></f>",
         "CORRUPT"},
        {"<f><latestRevision><state>INCOMPLETE</state></latestRevision></f>", "INCOMPLETE"},
        {"<f><currentRevision/></f>", "INVALID REVISION INFORMATION <f><currentRevision/></f>"},
        {"", "INVALID REVISION INFORMATION "},
        {std::nullopt, "NO DATA"},
    };
    for (const auto& c : cases) {
        AUSimpleRequest r;
        r.Data = c.body;
        EXPECT_EQ(r.StateFromData(), c.state) << c.body.value_or("(none)");
    }
    AUSimpleRequest empty;
    EXPECT_EQ(empty.response(), "No response");
}

}  // namespace
