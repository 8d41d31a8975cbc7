// How a try ends when the person must learn of it, against the fake service: a full
// account (507) at the pre-check or the body backs off and asks; a pre-check whose copy
// lands in a folder deleted meanwhile asks "the folder has been deleted" and keeps the
// file's copy; a naming listing that finds the upload's content only in the Trash is no
// proof the service holds it, and the file is uploaded.
#include "viewcontrollers/EachStageFixture.h"

using namespace addingtest;

namespace {

class AskedOrDoneTest : public EachStageTest {};

// The account is full when the pre-check or the body is answered: the row says so, the
// person is asked once, and a tap on the row offers Retry and Remove while the back-off
// tries again.
TEST_F(AskedOrDoneTest, AFullAccountAsksThePersonAtEachStage) {
    int n = 0;
    for (const char* kind : {"cphash", "upload"}) {
        SCOPED_TRACE(kind);
        const std::string folder = std::string(kFolder) + "/Full" + std::to_string(++n);
        ASSERT_TRUE(fake->addFolder(folder));
        auto screen = showFolder(0, folder);
        const auto since = ui::AlertCenter::shared().history().size();
        const int full = fake->addFault({.host = Host::Upload,
                                         .path = "/kfs" + folder + "/*",
                                         .kind = kind,
                                         .status = 507,
                                         .body = errorBody(507, "")});
        const std::string name = "full" + std::to_string(n) + ".txt";
        screen->StartUploading(handedOver("full/" + name, "no room for " + name));
        const std::string path = folder + "/" + name;
        ASSERT_TRUE(until([&] { return phase(path) == UploadPhase::BackingOff && idle(folder); })) << text(path);
        driver.settle();
        EXPECT_EQ(text(path), "Not uploaded: the account is full");
        EXPECT_EQ(told(name, "the account is full", since), 1u);
        EXPECT_TRUE(tapOffers(name));
        fake->removeFault(full);
        ASSERT_TRUE(answerTold(name, "Retry") || tapAndAnswer(name, "Retry")) << driver.lastError();
        ASSERT_TRUE(uploadsEnd());
        EXPECT_EQ(fake->content(path), "no room for " + name);
    }
}

// The same content lies elsewhere in the account; the service holds the pre-check unread
// while the folder is deleted, then copies the content into the deleted folder. The try
// stops and asks: the upload stays with its copy, and once the folder is restored a Retry
// finds the file there.
TEST_F(AskedOrDoneTest, APreCheckCopyIntoADeletedFolderAsks) {
    const std::string folder = std::string(kFolder) + "/Deleted";
    ASSERT_TRUE(fake->addFolder(folder));
    ASSERT_FALSE(fake->addFile(std::string(kFolder) + "/Elsewhere/trip.txt", {"the trip of both"}).empty());
    auto screen = showFolder(0, folder);
    fake->addFault({.host = Host::Upload, .kind = "cphash", .times = 1, .hold = true});
    const auto since = ui::AlertCenter::shared().history().size();
    screen->StartUploading(handedOver("deleted/trip.txt", "the trip of both"));
    const std::string path = folder + "/trip.txt";
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1 && phase(path) == UploadPhase::PreChecking; }));
    ASSERT_TRUE(fake->trash(folder));
    fake->release();
    ASSERT_TRUE(until([&] { return refused(path) && idle(folder); })) << text(path);
    EXPECT_EQ(told("trip.txt", "the folder has been deleted", since), 1u);
    ASSERT_EQ(Uploader::engine()->Uploads.size(), 1u) << "not done: the file lies in the Trash";
    const auto copy = Uploader::engine()->Uploads.begin()->second->url();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(fs::exists(*copy));
    ASSERT_TRUE(fake->restore(folder));
    ASSERT_TRUE(answerTold("trip.txt", "Retry") || tapAndAnswer("trip.txt", "Retry")) << driver.lastError();
    ASSERT_TRUE(uploadsEnd());
    const auto node = fake->node(path);
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->inTrash);
    EXPECT_EQ(counts(folder).bodies, 0u);
}

// A body went unheard (stored, its reply lost); another device then deletes the file to
// the Trash. The back-off's try lists the folder: the content lies only in the Trash, which
// is not the file on the service. The file is uploaded again, live in its folder.
TEST_F(AskedOrDoneTest, ACopyInTheTrashIsNotTakenForDoneByTheNamingListing) {
    const std::string folder = std::string(kFolder) + "/Trashed";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    const std::string path = folder + "/todo.txt";
    ASSERT_NO_FATAL_FAILURE(bodyUnheard(*screen, folder, "todo.txt", "the list thrown away"));
    ASSERT_TRUE(fake->trash(path));
    ASSERT_TRUE(uploadsEnd()) << text(path);
    bool live = false;
    for (const auto& n : fake->list(folder))
        live |= !n.inTrash && n.current() && n.current()->md5 == platform::crypto::md5Hex("the list thrown away");
    EXPECT_TRUE(live) << "the file is on the service outside the Trash";
}

}  // namespace
