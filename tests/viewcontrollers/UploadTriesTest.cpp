// How each try of a new upload ends, against the fake service and driven through the list
// screen: every stage (the naming listing, the pre-check, the body) with every reply that
// ends it; a name chosen again before every try; a file stored into a folder deleted
// meanwhile; uploads that wait for the person stay in sight or are told of once; the
// person's Remove while a try is on its way; a camera photo the camera roll cannot take;
// what "Log out?" says of the uploads that wait or are under way.
#include <memory>

#include "platform/Dispatch.h"
#include "viewcontrollers/MenuViewController.h"
#include "viewcontrollers/UploadTriesFixture.h"

using namespace addingtest;

namespace {

// Each stage of a try (the naming listing, the pre-check, the body) answered each way for
// 20 minutes of the client's clock: refused (403), its folder gone (404), its folder in the
// Trash, its path taken (409), the account full (507), a failure (500), no answer in time.
// Each ends the try one way: the file is stored (the pre-check's refusals lead to the body,
// which the service judges; a taken path is named again against a fresh listing, never
// backed off for ever), or the row says why it waits on the back-off (a few tries, never a
// flood), or it stops and asks the person, who is told once; either way a tap on its row
// offers Retry and Remove.
TEST_F(UploadTriesTest, EveryStageAndEveryReplyEndTheTryOneWay) {
    enum class Stage { Naming, PreCheck, Upload };
    enum class Reply { Forbidden, Missing, Trashed, Taken, Full, Broken, Late };
    struct Case {
        Stage stage;
        Reply reply;
        std::string text;                // the row's after 20 minutes, "" when the file is stored
        bool asks;                       // the row says "Not uploaded" (refused, or the account full)
        std::size_t minTries, maxTries;  // requests of the stage in the 20 minutes
        std::string storedAs;            // the file's name on the service, "" for none
    };
    const std::string listFailed = "Waiting to upload... (the folder could not be listed)";
    const std::string late = "Waiting to upload... (the service did not answer in time)";
    const std::string noAccess = "Not uploaded: you no longer have access to this folder";
    const std::string full = "Not uploaded: the account is full";
    // Failures on the back-off: at 0, 30, 90, 210, 450 and 930 s; a time-out first waits 60 s.
    const Case cases[] = {
        {Stage::Naming, Reply::Forbidden, noAccess, true, 1, 1, ""},
        {Stage::Naming, Reply::Missing, kDeleted, true, 1, 1, ""},
        {Stage::Naming, Reply::Trashed, kDeleted, true, 1, 1, ""},
        {Stage::Naming, Reply::Taken, listFailed, false, 5, 7, ""},
        {Stage::Naming, Reply::Full, full, true, 5, 7, ""},
        {Stage::Naming, Reply::Broken, listFailed, false, 5, 7, ""},
        {Stage::Naming, Reply::Late, late, false, 4, 6, ""},
        {Stage::PreCheck, Reply::Forbidden, noAccess, true, 1, 1, ""},
        {Stage::PreCheck, Reply::Missing, "", false, 1, 1, "todo.txt"},
        {Stage::PreCheck, Reply::Trashed, kDeleted, true, 1, 1, ""},
        {Stage::PreCheck, Reply::Taken, "", false, 2, 2, "todo(1).txt"},
        {Stage::PreCheck, Reply::Full, full, true, 5, 7, ""},
        {Stage::PreCheck, Reply::Broken, "", false, 1, 1, "todo.txt"},
        // A pre-check with no reply may have copied the content: no body follows it, the
        // back-off's next try pre-checks again.
        {Stage::PreCheck, Reply::Late, late, false, 4, 6, ""},
        {Stage::Upload, Reply::Forbidden, noAccess, true, 1, 1, ""},
        {Stage::Upload, Reply::Missing, kDeleted, true, 1, 1, ""},
        {Stage::Upload, Reply::Trashed, kDeleted, true, 1, 1, ""},
        {Stage::Upload, Reply::Taken, "", false, 2, 2, "todo(1).txt"},
        {Stage::Upload, Reply::Full, full, true, 5, 7, ""},
        {Stage::Upload, Reply::Broken, "Waiting to upload... (Try again later)", false, 5, 7, ""},
        // The service stores the body it answers too late: the next try's naming listing
        // shows the file with this upload's content, and it is done without a second body.
        {Stage::Upload, Reply::Late, "", false, 1, 1, "todo.txt"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string folder = std::string(kFolder) + "/case" + std::to_string(++n);
        SCOPED_TRACE(folder + " stage " + std::to_string(static_cast<int>(c.stage)) + " reply " +
                     std::to_string(static_cast<int>(c.reply)));
        const std::string content = "the content of case " + std::to_string(n);
        ASSERT_TRUE(fake->addFolder(folder));
        auto screen = showFolder(0, folder);
        const std::string listed = "/kfs" + folder;
        // The stage's requests: the folder's listing, or a request for a file in it.
        fakeservice::Fault stage = c.stage == Stage::Naming
                                       ? fakeservice::Fault{.host = Host::FileSystem, .method = "GET", .path = listed}
                                       : fakeservice::Fault{.host = Host::Upload,
                                                            .path = listed + "/*",
                                                            .kind = c.stage == Stage::PreCheck ? "cphash" : "upload"};
        // Trashed and Taken past the naming happen while the stage's request is held: after
        // the upload was named, before the service reads the request.
        bool whileHeld = false;
        switch (c.reply) {
            case Reply::Forbidden:
                stage.status = 403;
                stage.body = errorBody(403, "");
                break;
            case Reply::Missing:
                stage.status = 404;
                break;
            case Reply::Trashed:
                if (c.stage == Stage::Naming) {
                    ASSERT_TRUE(fake->trash(folder));
                    stage.times = 0;
                    break;
                }
                // The service knows the content (another file holds it): its pre-check copies it.
                if (c.stage == Stage::PreCheck) {
                    ASSERT_FALSE(fake->addFile(folder + "-known.txt", {content}).empty());
                }
                [[fallthrough]];
            case Reply::Taken:
                if (c.stage == Stage::Naming) {
                    stage.status = 409;
                    break;
                }
                stage.times = 1;
                stage.hold = true;
                whileHeld = true;
                break;
            case Reply::Full:
                stage.status = 507;
                stage.body = errorBody(507, "Account full");
                break;
            case Reply::Broken:
                stage.status = 500;
                stage.body = errorBody(500, "Try again later");
                break;
            case Reply::Late:
                stage.hold = true;
                break;
        }
        if (stage.times != 0) fake->addFault(stage);
        fake->clearRequests();
        const auto since = ui::AlertCenter::shared().history().size();
        screen->StartUploading(handedOver("todo.txt", content));
        if (whileHeld) {
            ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
            if (c.reply == Reply::Trashed) {
                ASSERT_TRUE(fake->trash(folder));
            } else {
                ASSERT_TRUE(fake->addFolder(folder + "/todo.txt"));
            }
            fake->release();
        }
        ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(20), folder));
        driver.settle();

        const auto sent = counts(folder);
        const std::size_t tries = c.stage == Stage::Naming     ? sent.listings
                                  : c.stage == Stage::PreCheck ? sent.checks
                                                               : sent.bodies;
        EXPECT_GE(tries, c.minTries);
        EXPECT_LE(tries, c.maxTries);
        const std::string file = folder + "/todo.txt";
        if (c.storedAs.empty()) {
            ASSERT_EQ(Uploader::engine()->Uploads.size(), 1u);
            EXPECT_EQ(text(file), c.text);
            EXPECT_EQ(refused(file), c.asks);
            // Told once, when it stopped to wait for the person.
            EXPECT_EQ(told("todo.txt", c.text.substr(c.text.find(": ") + 2), since), c.asks ? 1u : 0u);
            dismissAlerts();
            EXPECT_TRUE(driver.shows("todo.txt  " + c.text)) << driver.screen();
            // Refused or waiting on the back-off alike, a tap offers the way out.
            EXPECT_TRUE(tapOffers("todo.txt"));
            // Nothing went into a folder in the Trash unseen: what the service holds there
            // (the pre-check's copy, the body) waits for the person, with its copy here.
            if (c.reply == Reply::Trashed && c.stage != Stage::Naming) {
                auto stored = fake->node(file);
                ASSERT_TRUE(stored);
                EXPECT_TRUE(stored->inTrash);
            } else {
                EXPECT_FALSE(fake->node(file).has_value());
            }
            auto entry = Uploader::engine()->Uploads.begin()->second;
            ASSERT_TRUE(entry->url());
            EXPECT_EQ(testsupport::readFile(*entry->url()), content);
            EXPECT_EQ(sent.bodies > 0, c.stage == Stage::Upload);
            fake->clearFaults();
            // The requests it held, timed out long ago, go (they hold nothing of the upload).
            fake->release();
            // Removed: at once, or, where the service may hold the file (stored into the
            // Trash), once a listing of the folder has said so, and the person is told.
            Uploader::removeUpload(remote(file));
            EXPECT_TRUE(until([] { return Uploader::engine()->Uploads.empty(); }));
            EXPECT_EQ(alertsSaying("todo.txt was uploaded before it could be removed.", since),
                      c.reply == Reply::Trashed && c.stage != Stage::Naming ? 1u : 0u);
        } else {
            EXPECT_TRUE(Uploader::engine()->Uploads.empty());
            EXPECT_EQ(fake->content(folder + "/" + c.storedAs), content);
            EXPECT_EQ(sent.bodies, c.stage == Stage::Upload ? c.minTries : 1u);
            if (c.reply == Reply::Taken) {
                auto taker = fake->node(file);
                ASSERT_TRUE(taker);
                EXPECT_EQ(taker->kind, fakeservice::NodeKind::Folder);
            }
            EXPECT_TRUE(KftpState::sharedManager().isIdle(remote(folder + "/" + c.storedAs)));
            EXPECT_EQ(alertsTitled("Not uploaded", since), 0u);
            fake->clearFaults();
        }
        dismissAlerts();
    }
}

// A hand-over named todo.txt whose try ends without the file on the service: its folder
// removed before the body (404) and the person's Retry once it is back, or the account full
// (507) and the back-off's next try once space is freed. Meanwhile another device puts its
// own todo.txt there, or nobody does. Each try is named against the folder as it is then:
// the other device's file keeps its content and the upload takes a free name; with nobody,
// the upload keeps its name.
TEST_F(UploadTriesTest, EveryTryIsNamedAgainstWhatTheServiceHoldsThen) {
    enum class End { RetryAfterRemoval, BackOffAfterFull };
    int n = 0;
    for (const auto end : {End::RetryAfterRemoval, End::BackOffAfterFull}) {
        for (const bool other : {true, false}) {
            const std::string folder = std::string(kFolder) + "/again" + std::to_string(++n);
            SCOPED_TRACE(folder + (other ? " another device's todo.txt" : " nobody's"));
            const std::string mine = "this device's list " + std::to_string(n);
            ASSERT_TRUE(fake->addFolder(folder));
            auto screen = showFolder(0, folder);
            const std::string listed = "/kfs" + folder;
            if (end == End::RetryAfterRemoval)
                fake->addFault(
                    {.host = Host::Upload, .path = listed + "/*", .kind = "upload", .times = 1, .hold = true});
            else
                fake->addFault({.host = Host::Upload,
                                .path = listed + "/*",
                                .kind = "upload",
                                .status = 507,
                                .body = errorBody(507, "Account full")});
            screen->StartUploading(handedOver("todo.txt", mine));
            if (end == End::RetryAfterRemoval) {
                ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
                ASSERT_TRUE(fake->remove(folder));
                fake->release();
            }
            ASSERT_TRUE(until([&] { return refused(folder + "/todo.txt"); }));
            if (end == End::RetryAfterRemoval) {
                ASSERT_TRUE(fake->addFolder(folder));
            }
            if (other) {
                ASSERT_FALSE(fake->addFile(folder + "/todo.txt", {"the other device's list"}).empty());
            }
            if (end == End::RetryAfterRemoval) {
                ASSERT_TRUE(answerTold("todo.txt", "Retry")) << driver.screen();
            } else {
                fake->clearFaults();
                clock->advance(Uploader::kRetryDelay + 1s);
            }
            ASSERT_TRUE(until([] { return Uploader::engine()->Uploads.empty(); }));
            if (other) {
                EXPECT_EQ(fake->content(folder + "/todo.txt"), "the other device's list");
                EXPECT_EQ(fake->node(folder + "/todo.txt")->revisions.size(), 1u);
                EXPECT_EQ(fake->content(folder + "/todo(1).txt"), mine);
            } else {
                EXPECT_EQ(fake->content(folder + "/todo.txt"), mine);
                EXPECT_FALSE(fake->node(folder + "/todo(1).txt"));
            }
            dismissAlerts();
        }
    }
}

// The body is stored while its folder lies in the Trash (deleted on another device after
// the upload was named): the upload is not done unseen. Its row says the folder has been
// deleted, in sight on the folder's screen, which says so too; the copy stays. Once the
// folder is restored, a Retry finds the file there and is done, with one revision on the
// service and no second body.
// The file reached the service, into its folder deleted meanwhile. The person answers
// Retry once the folder is back (the try finds the file there: nothing is sent again), or
// Remove (the file stays with its folder, and the person is told it was uploaded).
TEST_F(UploadTriesTest, AFileStoredIntoAFolderDeletedMeanwhileWaitsForThePersonAndIsDoneOrSaidOnceAnswered) {
    for (const std::string answer : {"Retry", "Remove"}) {
        SCOPED_TRACE(answer);
        const std::string folder = std::string(kFolder) + "/" + answer;
        ASSERT_TRUE(fake->addFolder(folder));
        ASSERT_FALSE(fake->addFile(folder + "/shopping.txt", {"milk"}).empty());
        auto screen = showFolder(1, folder);
        fake->addFault({.host = Host::Upload, .kind = "upload", .times = 1, .hold = true});
        const auto since = ui::AlertCenter::shared().history().size();
        const std::string list = "this device's list, " + answer;
        screen->StartUploading(handedOver(answer + "/todo.txt", list));
        ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
        ASSERT_TRUE(fake->trash(folder));
        fake->release();
        ASSERT_TRUE(until([&] { return refused(folder + "/todo.txt") && idle(folder); }));
        EXPECT_EQ(text(folder + "/todo.txt"), kDeleted);
        auto stored = fake->node(folder + "/todo.txt");
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->inTrash);
        ASSERT_EQ(Uploader::engine()->Uploads.size(), 1u);
        auto entry = Uploader::engine()->Uploads.begin()->second;
        EXPECT_EQ(testsupport::readFile(*entry->url()), list);
        EXPECT_EQ(told("todo.txt", "the folder has been deleted", since), 1u);
        EXPECT_EQ(alertsSaying("The folder has been deleted", since), 1u);
        dismissAlerts();
        EXPECT_TRUE(driver.shows("todo.txt  " + kDeleted)) << driver.screen();
        EXPECT_TRUE(driver.shows("shopping.txt")) << driver.screen();

        if (answer == "Retry") {
            ASSERT_TRUE(fake->restore(folder));
        }
        ASSERT_TRUE(driver.tap("todo.txt")) << driver.lastError();
        driver.settle();
        ASSERT_TRUE(driver.answerAlert(answer)) << driver.lastError();
        ASSERT_TRUE(until([&] { return Uploader::engine()->Uploads.empty() && idle(folder); }));
        EXPECT_EQ(alertsSaying("todo.txt was uploaded before it could be removed.", since),
                  answer == "Remove" ? 1u : 0u);
        if (answer == "Remove") {
            ASSERT_TRUE(fake->restore(folder));
        }
        EXPECT_EQ(counts(folder).bodies, 1u);
        stored = fake->node(folder + "/todo.txt");
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->inTrash);
        EXPECT_EQ(stored->revisions.size(), 1u);
        EXPECT_FALSE(fake->node(folder + "/todo(1).txt"));
        EXPECT_TRUE(KftpState::sharedManager().isIdle(remote(folder + "/todo.txt")));
        dismissAlerts();
        nav->popViewController(false);
        driver.settle();
    }
}

// A body goes whole and the service holds it, unanswered, until the client gives the try
// up; the service acts on it only later. Meanwhile the next tries keep the name of that
// body (a 409 names nothing new then), so the late store and the next body meet at one
// path: one copy. A Remove asked meanwhile learns from a listing of the folder whether the
// file is there; when the folder has gone for good, the removal is carried out at once.
TEST_F(UploadTriesTest, ABodyWhoseReplyNeverCameKeepsItsNameAndARemovalFindsItsFolderGone) {
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "Remove, the folder gone" : "tries on");
        const std::string folder = std::string(kFolder) + (remove ? "/Gone" : "/Late");
        ASSERT_TRUE(fake->addFolder(folder));
        auto screen = showFolder(0, folder);
        fake->addFault({.host = Host::Upload, .kind = "upload", .times = 1, .hold = true});
        const std::string list = remove ? "the list, removed" : "the list, late";
        screen->StartUploading(handedOver((remove ? "gone/" : "late/") + std::string("todo.txt"), list));
        ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
        // The client gives the try up; the service still holds the body.
        ASSERT_NO_FATAL_FAILURE(giveUp(folder));
        ASSERT_EQ(fake->heldCount(), 1u);
        if (!remove) {
            // The next try's body is answered 409; the one after stores the file. Only then
            // does the service act on the body it held.
            fake->addFault({.host = Host::Upload, .kind = "upload", .times = 1, .status = 409});
            for (int i = 0; i < 60 && !Uploader::engine()->Uploads.empty(); ++i) {
                clock->advance(5s);
                waitFor([] { return false; }, 1ms);
                ASSERT_TRUE(waitFor([&] { return idle(folder); }));
            }
            ASSERT_TRUE(Uploader::engine()->Uploads.empty());
            fake->release();
            ASSERT_TRUE(waitFor([&] { return fake->heldCount() == 0 && fake->activeRequests() == 0; }));
            auto stored = fake->node(folder + "/todo.txt");
            ASSERT_TRUE(stored);
            EXPECT_EQ(fake->content(folder + "/todo.txt"), list);
            EXPECT_EQ(fake->list(folder).size(), 1u) << "one copy, under its name";
        } else {
            ASSERT_TRUE(fake->remove(folder));
            nav->popViewController(false);
            driver.settle();
            ASSERT_EQ(Uploader::engine()->Uploads.size(), 1u);
            Uploader::offerRetryOrRemove(Uploader::engine()->Uploads.begin()->first);
            driver.settle();
            ASSERT_TRUE(driver.answerAlert("Remove")) << driver.lastError();
            ASSERT_TRUE(until([&] { return Uploader::engine()->Uploads.empty(); }));
            fake->release();
            EXPECT_FALSE(fake->node(folder));
        }
        dismissAlerts();
        if (!remove) {
            nav->popViewController(false);
            driver.settle();
        }
    }
}

// The service stores a body and its reply never comes: the client gives the try up, or
// the process ends while the reply is awaited (after the person's Remove of it, in hand
// then, or before it). At the next start the upload still knows that the service may
// hold its file: a Remove (asked then, or before) learns from a listing that it does, and
// the person is told it was uploaded before it could be removed, instead of the file
// being left on the service unsaid or sent again.
TEST_F(UploadTriesTest, WhatAnUploadLearntOfTheServiceOutlivesTheProcess) {
    enum Case { GivenUp, EndedMidReply, RemovedBefore };
    for (const Case c : {GivenUp, EndedMidReply, RemovedBefore}) {
        const bool removedBefore = c == RemovedBefore;
        const std::string name = c == GivenUp ? "given-up" : c == EndedMidReply ? "mid-reply" : "removed-before";
        SCOPED_TRACE(name);
        const std::string folder = std::string(kFolder) + "/" + name;
        ASSERT_TRUE(fake->addFolder(folder));
        auto screen = showFolder(0, folder);
        fake->addFault({.host = Host::Upload, .kind = "upload", .times = 1, .holdAfterServing = true});
        const std::string list = "the list, " + name;
        screen->StartUploading(handedOver(name + "/todo.txt", list));
        ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
        ASSERT_EQ(fake->content(folder + "/todo.txt"), list);
        const auto path = Uploader::engine()->Uploads.begin()->first;
        if (removedBefore) {
            // As the row's Remove does while the try is on its way.
            ASSERT_EQ(Uploader::engine()->RunningUploads.count(path), 1u);
            Uploader::removeUpload(path);
            ASSERT_EQ(Uploader::engine()->tapAnswer(path), Uploader::TapAnswer::InHand);
        } else if (c == GivenUp) {
            // The client gives the try up.
            ASSERT_NO_FATAL_FAILURE(giveUp(folder));
        }
        endProcess();
        fake->release();
        waitFor([] { return false; }, 200ms);
        // The next start, on the store as the file holds it.
        auto opened =
            platform::store::Store::open(platform::Sandbox::documents() + "/Kavlo.sqlite", kavlo::mainStoreModel());
        ASSERT_TRUE(opened.ok());
        startProcess(platform::store::Context::make(*opened, platform::store::Context::Kind::Main));
        ASSERT_EQ(Uploader::engine()->Uploads.count(path), 1u);
        const auto since = ui::AlertCenter::shared().history().size();
        // The person answers while the try's naming listing is on its way (held here: were it
        // read first, it would find the file stored and the upload done, with nothing to remove).
        if (!removedBefore)
            fake->addFault(
                {.host = Host::FileSystem, .method = "GET", .path = "/kfs" + folder, .times = 1, .hold = true});
        Uploader::resumeAfter(0);
        if (!removedBefore) {
            ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
            Uploader::offerRetryOrRemove(path);
            driver.settle();
            ASSERT_TRUE(driver.answerAlert("Remove")) << driver.lastError();
            fake->release();
        }
        clock->advance(1s);
        ASSERT_TRUE(until([&] { return Uploader::engine()->Uploads.empty(); }));
        EXPECT_EQ(alertsSaying("todo.txt was uploaded before it could be removed.", since), 1u);
        EXPECT_EQ(fake->list(folder).size(), 1u);
        dismissAlerts();
    }
}

// A camera photo's first pre-check is held by the service until the client gives it up;
// the next try's body is stored under the photo's name and its reply never comes; another
// device then puts its own file of that name there, and the process ends. The person ends
// with the photo once and the other device's file kept: the next start finds that file at
// the kept name (the body's revision lies under it, that file's history, no copy the person
// sees), so the upload takes a free name, where its pre-check copies the content the
// service holds: no second body. Only the first pre-check, should the service act on it
// after its client gave it up, can then copy the photo over that file: no client hears of
// that act, and the client sends nothing after it.
TEST_F(UploadTriesTest, ABodyUnheardUnderAnotherDevicesNewerFileIsStoredOnceUnderAFreeName) {
    const std::string folder = std::string(kFolder) + "/Covered";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    const std::string listed = "/kfs" + folder;
    fake->addFault({.host = Host::Upload, .path = listed + "/*", .kind = "cphash", .times = 1, .hold = true});
    ASSERT_NO_FATAL_FAILURE(startNewUpload(Way::Camera, *screen, "IphoneImage.jpg", "", picture(90)));
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
    const std::string name = folder + "/IphoneImage.jpg";
    ASSERT_EQ(Uploader::engine()->Uploads.size(), 1u);
    const std::string photo = testsupport::readFile(*Uploader::engine()->Uploads.begin()->second->url());
    ASSERT_FALSE(photo.empty());
    const std::string photoMd5 = platform::crypto::md5Hex(photo);
    // The MD5 of what a path holds now ("" for nothing there).
    const auto at = [&](const std::string& path) {
        const auto node = fake->node(path);
        return node && node->current() ? node->current()->md5 : std::string();
    };

    // The pre-check times out; the back-off's try stores the body, and its reply is held.
    fake->addFault(
        {.host = Host::Upload, .path = listed + "/*", .kind = "upload", .times = 1, .holdAfterServing = true});
    ASSERT_NO_FATAL_FAILURE(giveUp(folder));
    for (int i = 0; i < 60 && fake->heldCount() < 2; ++i) {
        clock->advance(5s);
        waitFor([] { return false; }, 1ms);
        ASSERT_TRUE(waitFor([&] { return idle(folder) || fake->heldCount() == 2; }));
    }
    ASSERT_EQ(fake->heldCount(), 2u);
    ASSERT_EQ(at(name), photoMd5);

    // Another device's file of that name covers it; the process ends with the reply awaited.
    const std::string theirs = "the other device's picture";
    ASSERT_FALSE(fake->addFile(name, {theirs}).empty());
    endProcess();
    auto opened =
        platform::store::Store::open(platform::Sandbox::documents() + "/Kavlo.sqlite", kavlo::mainStoreModel());
    ASSERT_TRUE(opened.ok());
    startProcess(platform::store::Context::make(*opened, platform::store::Context::Kind::Main));
    ASSERT_EQ(Uploader::engine()->Uploads.size(), 1u);
    Uploader::resumeAfter(0);
    clock->advance(1s);
    ASSERT_TRUE(until([&] { return Uploader::engine()->Uploads.empty(); }));

    // The photo once, under a free name; the other device's file current at its own name,
    // the photo's body its history.
    EXPECT_EQ(at(folder + "/IphoneImage(1).jpg"), photoMd5);
    EXPECT_EQ(at(name), platform::crypto::md5Hex(theirs));
    const auto covered = fake->node(name);
    ASSERT_TRUE(covered);
    ASSERT_EQ(covered->revisions.size(), 2u);
    EXPECT_EQ(covered->revisions[0].md5, photoMd5);
    std::size_t current = 0;
    for (const auto& n : fake->list(folder)) current += n.current() && n.current()->md5 == photoMd5;
    EXPECT_EQ(current, 1u) << "the photo current at one path";

    // The service lets the held requests go; the client, which gave them up, sends nothing
    // more. Three pre-checks (the held one, the back-off's, the free name's) and one body,
    // as the fake records a request once it has answered it.
    fake->release();
    ASSERT_TRUE(waitFor([&] { return fake->heldCount() == 0 && fake->activeRequests() == 0; }));
    clock->advance(Uploader::kRetryDelay + 1s);
    driver.settle();
    EXPECT_TRUE(Uploader::engine()->Uploads.empty());
    EXPECT_EQ(counts(folder).checks, 3u);
    EXPECT_EQ(counts(folder).bodies, 1u) << "one body: the service copies the content it holds";
    EXPECT_EQ(at(folder + "/IphoneImage(1).jpg"), photoMd5);
    dismissAlerts();
}

// A new upload (a hand-over, a library pick, a camera photo) waits without a network in a
// folder with another file; meanwhile another device puts the folder in the Trash while it
// is on display, or removes it for good before the person leaves its screen, or while the
// person is on another screen. Once the network is back, the upload stops to wait for the
// person, who can always reach it: a folder in the Trash keeps showing it, "Not uploaded",
// beside the folder's other rows, and says the folder has been deleted; in every case the
// person is told once, wherever they are, with Retry and Remove. The answer is carried out.
TEST_F(UploadTriesTest, AnUploadThatWaitsForThePersonStaysInSightOrIsToldOfOnce) {
    const std::string jpeg = libraryPhoto();
    ASSERT_FALSE(HasFailure());
    enum class Event { TrashedOnDisplay, RemovedThenLeft, RemovedWhileAway };
    struct WayCase {
        Way way;
        std::string name;
    };
    const WayCase ways[] = {
        {Way::HandOver, "todo.txt"}, {Way::Library, "IMG_0001.JPG"}, {Way::Camera, "IphoneImage.jpg"}};
    int n = 0;
    for (const auto& w : ways) {
        for (const auto event : {Event::TrashedOnDisplay, Event::RemovedThenLeft, Event::RemovedWhileAway}) {
            const std::string folder = std::string(kFolder) + "/sight" + std::to_string(++n);
            SCOPED_TRACE(folder + " " + w.name + " event " + std::to_string(static_cast<int>(event)));
            ASSERT_TRUE(fake->addFolder(folder));
            ASSERT_FALSE(fake->addFile(folder + "/other.txt", {"kept"}).empty());
            auto screen = showFolder(1, folder);
            platform::Network::setPath(platform::NetworkPath::None);
            const auto since = ui::AlertCenter::shared().history().size();
            ASSERT_NO_FATAL_FAILURE(startNewUpload(w.way, *screen, w.name, "mine " + std::to_string(n), jpeg));
            const std::string file = folder + "/" + w.name;
            ASSERT_TRUE(until([&] { return text(file) == "Waiting to upload... (the service could not be reached)"; }))
                << text(file);
            if (event == Event::TrashedOnDisplay) {
                ASSERT_TRUE(fake->trash(folder));
            } else {
                if (event == Event::RemovedWhileAway) {
                    auto away = row(kFolder, kKindFolder);
                    nav->pushViewController(RootViewController::initWithFile(away, ctx, false), false);
                    driver.settle();
                }
                ASSERT_TRUE(fake->remove(folder));
            }
            platform::Network::setPath(platform::NetworkPath::WiFi);
            ASSERT_TRUE(until([&] { return refused(file) && idle(folder); })) << text(file);
            if (event == Event::RemovedThenLeft) {
                // In sight while the folder's screen is; the person says Later and leaves.
                EXPECT_TRUE(driver.shows(w.name + "  " + kDeleted)) << driver.screen();
                dismissAlerts();
                auto away = row(kFolder, kKindFolder);
                nav->pushViewController(RootViewController::initWithFile(away, ctx, false), false);
                driver.settle();
            }
            ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(2), folder));
            EXPECT_EQ(text(file), kDeleted);
            EXPECT_EQ(told(w.name, "the folder has been deleted", since), 1u);
            if (event == Event::RemovedThenLeft) {
                // No screen shows its row now: back in the app, it is offered again, saying
                // when the folder was seen (no listing read it since).
                Uploader::pause();
                Uploader::resume();
                driver.settle();
                EXPECT_EQ(told(w.name, "the folder was deleted when last checked", since), 1u);
            }
            auto waiting = Uploader::engine()->waitingForPerson();
            ASSERT_EQ(waiting.size(), 1u);
            EXPECT_EQ(waiting.front().path, remote(file));
            EXPECT_EQ(Uploader::engine()->notUploaded(), 1u);
            if (event == Event::TrashedOnDisplay) {
                // In sight, beside the folder's other rows, and the folder's end said once.
                EXPECT_EQ(alertsSaying("The folder has been deleted", since), 1u);
                dismissAlerts();
                EXPECT_TRUE(driver.shows(w.name + "  " + kDeleted)) << driver.screen();
                EXPECT_TRUE(driver.shows("other.txt")) << driver.screen();
                EXPECT_EQ(screen->Root->count(), 2u);
            }
            EXPECT_EQ(counts(folder).bodies, 0u);

            // The person answers, on the row in sight or on the alert that told them: Retry
            // once the folder is back, or Remove.
            const bool retry = n % 2 == 1;
            if (retry) {
                ASSERT_TRUE(event == Event::TrashedOnDisplay ? fake->restore(folder) : fake->addFolder(folder));
            }
            if (event == Event::TrashedOnDisplay) {
                ASSERT_TRUE(driver.tap(w.name)) << driver.lastError();
                driver.settle();
                ASSERT_TRUE(driver.answerAlert(retry ? "Retry" : "Remove")) << driver.lastError();
            } else {
                ASSERT_TRUE(answerTold(w.name, retry ? "Retry" : "Remove")) << driver.screen();
            }
            ASSERT_TRUE(until([&] { return Uploader::engine()->Uploads.empty() && idle(folder); }));
            // Sent once when retried (or copied by the pre-check: the photos of the cases are
            // alike), nothing when removed.
            const auto sent = counts(folder);
            EXPECT_LE(sent.bodies, retry ? 1u : 0u);
            EXPECT_EQ(sent.checks > 0, retry);
            EXPECT_EQ(fake->content(file).has_value(), retry);
            if (w.way == Way::Camera && !retry) {
                const std::string kept = platform::PhotoLibrary::root() + "/" + w.name;
                ASSERT_TRUE(fs::exists(kept)) << "the photo has no other copy";
                fs::remove(kept);
            }
            dismissAlerts();
            while (nav->viewControllers().size() > 1) nav->popViewController(false);
            driver.settle();
        }
    }
}

// The person answers Remove on a file the account has no room for (507) while the
// back-off's next try is on its way: its pre-check (nothing is stored, no body follows),
// its body not yet sent whole (it is ended: nothing is stored), or its body stored with
// the reply still to come or lost to a time-out (the person is told that the file was
// uploaded). The entry and its copy go in every case.
TEST_F(UploadTriesTest, RemoveWhileATryIsOnItsWayIsCarriedOutOrSaid) {
    // StoredUnheard: the service stored the body, and its reply never came (timed out)
    // before the person's Remove.
    enum class OnItsWay { PreCheck, Body, Stored, StoredUnheard };
    int n = 0;
    for (const auto step : {OnItsWay::PreCheck, OnItsWay::Body, OnItsWay::Stored, OnItsWay::StoredUnheard}) {
        const bool stored = step == OnItsWay::Stored || step == OnItsWay::StoredUnheard;
        const std::string folder = std::string(kFolder) + "/remove" + std::to_string(++n);
        SCOPED_TRACE(folder);
        ASSERT_TRUE(fake->addFolder(folder));
        auto screen = showFolder(0, folder);
        const std::string listed = "/kfs" + folder;
        fake->addFault({.host = Host::Upload,
                        .path = listed + "/*",
                        .kind = "upload",
                        .times = 1,
                        .status = 507,
                        .body = errorBody(507, "Account full")});
        // Large enough that a body held after its first bytes cannot have gone whole.
        const std::string content(16 * 1024 * 1024 + n, static_cast<char>('a' + n));
        screen->StartUploading(handedOver("big.bin", content));
        const std::string file = folder + "/big.bin";
        ASSERT_TRUE(until([&] { return refused(file) && idle(folder); }));
        dismissAlerts();
        ASSERT_TRUE(driver.tap("big.bin")) << driver.lastError();
        driver.settle();
        ASSERT_TRUE(ui::AlertCenter::shared().visible());
        ASSERT_EQ(ui::AlertCenter::shared().visible()->alertMessage(), "big.bin: the account is full");
        // The back-off's try while the question is up, held at its step.
        fakeservice::Fault hold{.host = Host::Upload, .path = listed + "/*", .times = 1};
        if (step == OnItsWay::PreCheck) {
            hold.kind = "cphash";
            hold.hold = true;
        } else if (step == OnItsWay::Body) {
            hold.kind = "upload";
            hold.holdAfterBodyBytes = 64 * 1024;
        } else {
            hold.kind = "upload";
            hold.holdAfterServing = true;
        }
        fake->addFault(hold);
        const auto bodies = counts(folder).bodies;
        const auto since = ui::AlertCenter::shared().history().size();
        clock->advance(Uploader::kRetryDelay + 1s);
        ASSERT_TRUE(waitFor([&] {
            auto e = Uploader::engine();
            auto running = e->RunningUploads.find(remote(file));
            return fake->heldCount() == 1 &&
                   (!stored || (running != e->RunningUploads.end() && running->second->bodySent()));
        }));
        if (step == OnItsWay::StoredUnheard) {
            clock->advance(1h);
            ASSERT_TRUE(until([&] { return !Uploader::engine()->RunningUploads.count(remote(file)); }));
            driver.settle();
        }
        ASSERT_TRUE(driver.answerAlert("Remove")) << driver.lastError();
        fake->release();
        ASSERT_TRUE(until([&] { return Uploader::engine()->Uploads.empty() && idle(folder); }));
        waitFor([] { return false; }, 100ms);
        driver.settle();
        EXPECT_EQ(fake->node(file).has_value(), stored);
        // A body ended before its end is none the service received.
        EXPECT_EQ(counts(folder).bodies, bodies + (stored ? 1 : 0));
        EXPECT_EQ(alertsSaying("big.bin was uploaded before it could be removed.", since), stored ? 1u : 0u);
        EXPECT_TRUE(KftpState::sharedManager().isIdle(remote(file)));
        EXPECT_TRUE(UploadQueue::GetAllUploads(*ctx).empty());
        std::size_t copies = 0;
        for (const auto& f : Uploader::engine()->listAllLocalFiles()) copies += lastPathComponent(f) == "big.bin";
        EXPECT_EQ(copies, 0u) << "the copy goes with the upload";
        dismissAlerts();
    }
}

// Remove of a photo taken with the app's camera whose upload waits for the person, while
// the camera roll cannot take it: the photo's bytes stay on the device with its upload, its
// row stays, and the person is told why; once the roll takes it, Remove puts it there.
TEST_F(UploadTriesTest, RemoveNeverDeletesTheOnlyCopyOfACameraPhoto) {
    const std::string folder = std::string(kFolder) + "/Photos";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    ASSERT_TRUE(fake->remove(folder));
    const std::string jpeg = picture(120);
    ASSERT_NO_FATAL_FAILURE(startNewUpload(Way::Camera, *screen, "IphoneImage.jpg", "", jpeg));
    const std::string file = folder + "/IphoneImage.jpg";
    ASSERT_TRUE(until([&] { return refused(file) && idle(folder); }));
    ASSERT_EQ(Uploader::engine()->Uploads.size(), 1u);
    const auto copy = *Uploader::engine()->Uploads.begin()->second->url();
    const std::string photo = testsupport::readFile(copy);
    ASSERT_EQ(photo.substr(0, 3), std::string("\xFF\xD8\xFF"));

    // The camera roll is not a folder that can be written.
    const auto roll = platform::Config::get("CameraRollPath");
    const std::string blocked = platform::Sandbox::root() + "/roll-is-a-file";
    ASSERT_TRUE(testsupport::writeFile(blocked, "not a folder"));
    platform::Config::set("CameraRollPath", blocked);
    const auto since = ui::AlertCenter::shared().history().size();
    dismissAlerts();
    ASSERT_TRUE(driver.tap("IphoneImage.jpg")) << driver.lastError();
    driver.settle();
    ASSERT_TRUE(driver.answerAlert("Remove")) << driver.lastError();
    driver.settle();
    auto said = ui::AlertCenter::shared().history();
    ASSERT_GT(said.size(), since);
    EXPECT_EQ(said.back()->alertTitle(), "Not removed");
    EXPECT_NE(said.back()->alertMessage().find("could not be saved to the camera roll"), std::string::npos)
        << said.back()->alertMessage();
    EXPECT_EQ(testsupport::readFile(copy), photo) << "the photo's only copy";
    EXPECT_EQ(Uploader::engine()->Uploads.size(), 1u);
    EXPECT_EQ(text(file), kDeleted);
    dismissAlerts();
    EXPECT_TRUE(driver.shows("IphoneImage.jpg  " + kDeleted)) << driver.screen();

    // The roll takes it again: Remove keeps the photo there.
    platform::Config::set("CameraRollPath", roll.value_or(""));
    ASSERT_TRUE(driver.tap("IphoneImage.jpg")) << driver.lastError();
    driver.settle();
    ASSERT_TRUE(driver.answerAlert("Remove")) << driver.lastError();
    ASSERT_TRUE(until([] { return Uploader::engine()->Uploads.empty(); }));
    const std::string kept = platform::PhotoLibrary::root() + "/IphoneImage.jpg";
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(testsupport::readFile(kept), photo);
    EXPECT_FALSE(fs::exists(copy));
}

// The moments the person's Remove can come, each a try of an upload that waits on the
// back-off (the account full, or a failure) held at its step on the service.
enum class Moment { Naming, BackOff, Asked, PreCheck, Body, WholeUnheard, ReplyAwaited };
// Who holds the file to remove: a hand-over, or a photo taken with the app's camera that
// the camera roll takes, or one it cannot take.
enum class Holder { HandOver, CameraKept, CameraBlocked };

class RemoveMomentsTest : public UploadTriesTest {
protected:
    // Waits, without running the main loop (so that no progress of the body is heard),
    // until the service holds a request.
    bool heldUnheard() {
        for (int i = 0; i < 2000; ++i) {
            if (fake->heldCount() == 1) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Every Remove ends one of three ways: the entry gone and nothing stored; the file on
    // the service and the person told it was uploaded before it could be removed; or
    // "Not removed" (the camera roll cannot take the photo), in plain words, with the
    // upload going on as before, a tap on its row offering Retry and Remove, and the file
    // stored once the account has room.
    void removeAtEveryMoment(Holder holder) {
        const std::string roll = platform::Config::get("CameraRollPath").value_or("");
        const std::string blocked = platform::Sandbox::root() + "/roll-is-a-file";
        ASSERT_TRUE(testsupport::writeFile(blocked, "not a folder"));
        const bool camera = holder != Holder::HandOver;
        const std::string name = camera ? "IphoneImage.jpg" : "big.bin";
        int n = 0;
        for (const auto moment : {Moment::Naming, Moment::BackOff, Moment::Asked, Moment::PreCheck, Moment::Body,
                                  Moment::WholeUnheard, Moment::ReplyAwaited}) {
            // A photo's body is too small to be held part way.
            if (camera && moment == Moment::Body) continue;
            const std::string folder = std::string(kFolder) + "/moment" + std::to_string(++n);
            SCOPED_TRACE(folder + " holder " + std::to_string(static_cast<int>(holder)) + " moment " +
                         std::to_string(static_cast<int>(moment)));
            ASSERT_TRUE(fake->addFolder(folder));
            auto screen = showFolder(0, folder);
            const std::string listed = "/kfs" + folder;
            const std::string file = folder + "/" + name;
            const bool failed = moment == Moment::BackOff;
            fakeservice::Fault refusal{
                .host = Host::Upload,
                .path = listed + "/*",
                .kind = "upload",
                .times = holder == Holder::CameraBlocked ? -1 : 1,
                .status = failed ? 500 : 507,
                .body = errorBody(failed ? 500 : 507, failed ? "Try again later" : "Account full")};
            int refusing = fake->addFault(refusal);
            const std::string content(16 * 1024 * 1024 + n, static_cast<char>('a' + n));
            // Each case's photo its own: the service copies content it holds already.
            const std::string jpeg = picture(static_cast<unsigned char>(40 + 20 * n));
            ASSERT_NO_FATAL_FAILURE(startNewUpload(camera ? Way::Camera : Way::HandOver, *screen, name, content, jpeg));
            const std::string before =
                failed ? "Waiting to upload... (Try again later)" : "Not uploaded: the account is full";
            ASSERT_TRUE(until([&] { return text(file) == before && idle(folder); })) << text(file);
            dismissAlerts();

            // The question up from the row, then the back-off's try held at its step.
            ASSERT_TRUE(driver.tap(name)) << driver.lastError();
            driver.settle();
            auto question = ui::AlertCenter::shared().visible();
            ASSERT_TRUE(question && isQuestion(*question)) << driver.screen();
            const bool onItsWay = moment != Moment::BackOff && moment != Moment::Asked;
            const bool whole = moment == Moment::WholeUnheard || moment == Moment::ReplyAwaited;
            if (onItsWay) {
                fakeservice::Fault hold{.host = Host::Upload, .path = listed + "/*", .times = 1};
                switch (moment) {
                    case Moment::Naming:
                        hold = {.host = Host::FileSystem, .method = "GET", .path = listed, .times = 1, .hold = true};
                        break;
                    case Moment::PreCheck:
                        hold.kind = "cphash";
                        hold.hold = true;
                        break;
                    case Moment::Body:
                        hold.kind = "upload";
                        hold.holdAfterBodyBytes = 64 * 1024;
                        break;
                    default:
                        hold.kind = "upload";
                        // The service still full for a photo the roll cannot take: its body
                        // is read whole and answered 507; else it stores the body.
                        if (holder == Holder::CameraBlocked) {
                            hold.status = 507;
                            hold.body = errorBody(507, "Account full");
                            hold.hold = true;
                        } else {
                            hold.holdAfterServing = true;
                        }
                        break;
                }
                if (holder == Holder::CameraBlocked) fake->removeFault(refusing);
                fake->addFault(hold);
                if (holder == Holder::CameraBlocked) refusing = fake->addFault(refusal);
            }
            const auto bodies = counts(folder).bodies;
            const auto since = ui::AlertCenter::shared().history().size();
            if (holder == Holder::CameraBlocked) platform::Config::set("CameraRollPath", blocked);
            if (onItsWay) {
                clock->advance(Uploader::kRetryDelay + 1s);
                const auto path = remote(file);
                if (moment == Moment::WholeUnheard) {
                    ASSERT_TRUE(waitFor([&] { return Uploader::engine()->RunningUploads.count(path) > 0; }));
                    ASSERT_TRUE(heldUnheard());
                } else {
                    ASSERT_TRUE(waitFor([&] {
                        auto e = Uploader::engine();
                        auto running = e->RunningUploads.find(path);
                        return fake->heldCount() == 1 &&
                               (moment != Moment::ReplyAwaited ||
                                (running != e->RunningUploads.end() && running->second->progress >= 1.0));
                    }));
                }
            }
            ASSERT_TRUE(ui::AlertCenter::shared().answer("Remove"));
            fake->release();
            driver.settle();

            if (holder == Holder::CameraBlocked && !whole) {
                // Nothing removed: said in plain words, and the upload goes on as before.
                ASSERT_TRUE(until([&] { return alertsTitled("Not removed", since) == 1 && idle(folder); }));
                const auto history = ui::AlertCenter::shared().history();
                for (auto i = since; i < history.size(); ++i)
                    if (history[i]->alertTitle() == "Not removed") {
                        EXPECT_NE(history[i]->alertMessage().find("the camera roll cannot be written"),
                                  std::string::npos)
                            << history[i]->alertMessage();
                        EXPECT_EQ(history[i]->alertMessage().find('/'), std::string::npos)
                            << history[i]->alertMessage();
                    }
                ASSERT_EQ(Uploader::engine()->Uploads.size(), 1u);
            } else if (holder == Holder::CameraBlocked) {
                // The reply said the account is still full: not removed either.
                ASSERT_TRUE(until([&] { return alertsTitled("Not removed", since) == 1 && idle(folder); }));
                ASSERT_EQ(Uploader::engine()->Uploads.size(), 1u);
            }
            if (holder == Holder::CameraBlocked) {
                platform::Config::set("CameraRollPath", roll);
                // No row shows an upload under way when none is, and a tap offers the way out.
                if (moment != Moment::Naming && moment != Moment::PreCheck) {
                    EXPECT_EQ(text(file), before);
                } else {
                    EXPECT_TRUE(text(file).rfind("Not uploaded", 0) == 0 ||
                                text(file).rfind("Waiting to upload", 0) == 0)
                        << text(file);
                }
                EXPECT_FALSE(KftpState::sharedManager().isStateSet(kStateUploading, remote(file)));
                EXPECT_TRUE(tapOffers(name)) << driver.screen();
                // Room again: the back-off stores the file, once.
                fake->clearFaults();
                ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(20), folder));
                EXPECT_TRUE(Uploader::engine()->Uploads.empty());
                ASSERT_TRUE(fake->node(file).has_value());
                EXPECT_EQ(fake->node(file)->revisions.size(), 1u);
                EXPECT_EQ(alertsSaying(name + " was uploaded before it could be removed.", since), 0u);
                dismissAlerts();
                while (nav->viewControllers().size() > 1) nav->popViewController(false);
                driver.settle();
                continue;
            }

            ASSERT_TRUE(until([&] { return Uploader::engine()->Uploads.empty() && idle(folder); }));
            waitFor([] { return false; }, 100ms);
            driver.settle();
            // Stored and said, or neither: never the file on the service without a word.
            EXPECT_EQ(fake->node(file).has_value(), whole);
            EXPECT_EQ(alertsSaying(name + " was uploaded before it could be removed.", since), whole ? 1u : 0u);
            EXPECT_EQ(counts(folder).bodies, bodies + (whole ? 1 : 0));
            EXPECT_EQ(alertsTitled("Not removed", since), 0u);
            EXPECT_TRUE(UploadQueue::GetAllUploads(*ctx).empty());
            std::size_t copies = 0;
            for (const auto& f : Uploader::engine()->listAllLocalFiles()) copies += lastPathComponent(f) == name;
            EXPECT_EQ(copies, 0u) << "the copy goes with the upload";
            if (holder == Holder::CameraKept && !whole) {
                const std::string kept = platform::PhotoLibrary::root() + "/" + name;
                ASSERT_TRUE(fs::exists(kept)) << "the photo has no other copy";
                fs::remove(kept);
            }
            dismissAlerts();
            while (nav->viewControllers().size() > 1) nav->popViewController(false);
            driver.settle();
            fake->clearFaults();
        }
    }
};

TEST_F(RemoveMomentsTest, AHandOverIsRemovedOrSaidAtEveryMoment) {
    removeAtEveryMoment(Holder::HandOver);
}

TEST_F(RemoveMomentsTest, ACameraPhotoTheRollTakesIsRemovedOrSaidAtEveryMoment) {
    removeAtEveryMoment(Holder::CameraKept);
}

TEST_F(RemoveMomentsTest, ACameraPhotoTheRollCannotTakeGoesOnAsBeforeAndIsStoredOnceThereIsRoom) {
    removeAtEveryMoment(Holder::CameraBlocked);
}

// The service refuses the body with each status for 20 minutes: a status that waiting
// cannot change (any 4xx other than 401, 408, 409 and 429) stops and asks at once, a full
// account and a failure back off. None leaves a row without a way out: a tap offers Retry
// and Remove on each, and once the fault clears, Retry stores the file once.
TEST_F(UploadTriesTest, EveryRefusalOfTheBodyLeavesAWayOut) {
    struct Case {
        int status;
        std::string message;  // the service's words, "" for none
        std::string text;     // the row's
        bool stops;           // asks at once, never tried again unasked
    };
    const Case cases[] = {
        {400, "Invalid file name", "Not uploaded: Invalid file name", true},
        {410, "", "Not uploaded: HTTP 410", true},
        {413, "File too large", "Not uploaded: File too large", true},
        {422, "Unprocessable file", "Not uploaded: Unprocessable file", true},
        {403, "", "Not uploaded: you no longer have access to this folder", true},
        {507, "Account full", "Not uploaded: the account is full", false},
        {500, "Try again later", "Waiting to upload... (Try again later)", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string folder = std::string(kFolder) + "/status" + std::to_string(++n);
        SCOPED_TRACE(folder + " status " + std::to_string(c.status));
        ASSERT_TRUE(fake->addFolder(folder));
        auto screen = showFolder(0, folder);
        fake->addFault({.host = Host::Upload,
                        .path = "/kfs" + folder + "/*",
                        .kind = "upload",
                        .status = c.status,
                        .body = errorBody(c.status, c.message)});
        const auto since = ui::AlertCenter::shared().history().size();
        const std::string content = "the report of case " + std::to_string(n);
        screen->StartUploading(handedOver("report.pdf", content));
        ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(20), folder));
        driver.settle();
        const std::string file = folder + "/report.pdf";
        const auto bodies = counts(folder).bodies;
        if (c.stops) {
            EXPECT_EQ(bodies, 1u);
            EXPECT_EQ(told("report.pdf", c.text.substr(c.text.find(": ") + 2), since), 1u);
        } else {
            EXPECT_GE(bodies, 5u);
            EXPECT_LE(bodies, 7u);
        }
        EXPECT_EQ(text(file), c.text);
        EXPECT_TRUE(tapOffers("report.pdf")) << driver.screen();
        EXPECT_EQ(Uploader::engine()->notUploaded(), 1u);

        fake->clearFaults();
        ASSERT_TRUE(driver.tap("report.pdf")) << driver.lastError();
        driver.settle();
        ASSERT_TRUE(driver.answerAlert("Retry")) << driver.lastError();
        ASSERT_TRUE(until([&] { return Uploader::engine()->Uploads.empty() && idle(folder); }));
        EXPECT_EQ(counts(folder).bodies, bodies + 1);
        EXPECT_EQ(fake->content(file), content);
        EXPECT_EQ(fake->node(file)->revisions.size(), 1u);
        EXPECT_EQ(questionsUp("report.pdf"), 0u);
        dismissAlerts();
        while (nav->viewControllers().size() > 1) nav->popViewController(false);
        driver.settle();
    }
}

// One question per upload at a time. A refused upload's question, up from its row (or
// pushed when it stopped), stays the only one through the app leaving and coming back and
// the network coming back; once its upload ends (stored by the back-off once the account
// has room, or retried elsewhere) it is taken down. The pushed question and the row's are
// of one form.
TEST_F(UploadTriesTest, AQuestionIsAskedOnceAndTakenDownWhenItsUploadEnds) {
    enum class Up { FromTheRow, Pushed };
    int n = 0;
    for (const auto up : {Up::FromTheRow, Up::Pushed}) {
        for (const int status : {403, 507}) {
            const std::string folder = std::string(kFolder) + "/ask" + std::to_string(++n);
            SCOPED_TRACE(folder + " status " + std::to_string(status));
            ASSERT_TRUE(fake->addFolder(folder));
            auto screen = showFolder(0, folder);
            fake->addFault({.host = Host::Upload,
                            .path = "/kfs" + folder + "/*",
                            .kind = "upload",
                            .status = status,
                            .body = errorBody(status, "")});
            const std::string name = "report" + std::to_string(n) + ".pdf";
            const std::string file = folder + "/" + name;
            screen->StartUploading(handedOver(name, "a report " + std::to_string(n)));
            ASSERT_TRUE(until([&] { return refused(file) && idle(folder); }));
            driver.settle();
            ASSERT_EQ(questionsUp(name), 1u);
            EXPECT_TRUE(isQuestion(*ui::AlertCenter::shared().visible()));
            if (up == Up::FromTheRow) {
                dismissAlerts();
                ASSERT_TRUE(driver.tap(name)) << driver.lastError();
                driver.settle();
                ASSERT_EQ(questionsUp(name), 1u);
                EXPECT_TRUE(isQuestion(*ui::AlertCenter::shared().visible()));
                // A second tap while it is up asks nothing beside it.
                driver.tap(name);
                driver.settle();
                EXPECT_EQ(questionsUp(name), 1u);
            }
            // The app leaves and comes back; the network goes and comes back.
            Uploader::pause();
            Uploader::resume();
            driver.settle();
            EXPECT_EQ(questionsUp(name), 1u);
            platform::Network::setPath(platform::NetworkPath::None);
            waitFor([] { return false; }, 50ms);
            platform::Network::setPath(platform::NetworkPath::WiFi);
            ASSERT_TRUE(until([&] { return idle(folder); }));
            driver.settle();
            EXPECT_EQ(questionsUp(name), 1u);

            // The upload ends while its question is up: the room is back and the back-off
            // stores it (507), or it is retried from elsewhere (403).
            fake->clearFaults();
            if (status == 507) {
                ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(2), folder));
            } else {
                Uploader::retryUpload(remote(file));
            }
            ASSERT_TRUE(until([&] { return Uploader::engine()->Uploads.empty() && idle(folder); }));
            driver.settle();
            EXPECT_EQ(questionsUp(name), 0u) << "no question left offering Retry/Remove for a stored file";
            EXPECT_EQ(fake->node(file)->revisions.size(), 1u);
            dismissAlerts();
            while (nav->viewControllers().size() > 1) nav->popViewController(false);
            driver.settle();
        }
    }
}

// Two files of one name wait in two folders (no network), then both stop for one reason:
// each question names the folder of its file.
TEST_F(UploadTriesTest, TheQuestionNamesTheFolderOfFilesThatShareAName) {
    for (const auto* sub : {"/Work", "/Home"}) ASSERT_TRUE(fake->addFolder(std::string(kFolder) + sub));
    fake->addFault({.host = Host::Upload, .kind = "upload", .status = 403, .body = errorBody(403, "")});
    auto work = showFolder(0, std::string(kFolder) + "/Work");
    auto home = showFolder(0, std::string(kFolder) + "/Home");
    platform::Network::setPath(platform::NetworkPath::None);
    work->StartUploading(handedOver("report.pdf", "the report of work"));
    home->StartUploading(handedOver("report.pdf", "the report of home"));
    for (const auto* sub : {"/Work", "/Home"})
        ASSERT_TRUE(until([&] {
            return text(std::string(kFolder) + sub + "/report.pdf") ==
                   "Waiting to upload... (the service could not be reached)";
        }));
    const auto since = ui::AlertCenter::shared().history().size();
    platform::Network::setPath(platform::NetworkPath::WiFi);
    ASSERT_TRUE(until([&] {
        return refused(std::string(kFolder) + "/Work/report.pdf") &&
               refused(std::string(kFolder) + "/Home/report.pdf") && idle(std::string(kFolder) + "/Home") &&
               idle(std::string(kFolder) + "/Work");
    }));
    driver.settle();
    std::size_t named = 0;
    const auto history = ui::AlertCenter::shared().history();
    for (auto i = since; i < history.size(); ++i) {
        if (history[i]->alertTitle() != "Not uploaded") continue;
        const auto message = history[i]->alertMessage();
        named += message.find("Work/report.pdf") != std::string::npos;
        named += message.find("Home/report.pdf") != std::string::npos;
    }
    EXPECT_EQ(named, 2u);
}

// A hand-over and a photo taken with the app's camera wait without a network, then go with
// the network back while the service holds the first body. "Log out?" says of each what it
// is: waiting for the network or the service (and why), then under way; that they go on at
// the next login; and, as a photo taken here waits, where it goes if another account logs in.
TEST_F(UploadTriesTest, LogOutSaysWhatEachUploadWaitsFor) {
    const std::string folder = std::string(kFolder) + "/Trip";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    auto menu = MenuViewController::create(nullptr, {}, {}, {});
    platform::Network::setPath(platform::NetworkPath::None);
    ASSERT_NO_FATAL_FAILURE(startNewUpload(Way::HandOver, *screen, "notes.txt", "pack the tent", ""));
    ASSERT_NO_FATAL_FAILURE(startNewUpload(Way::Camera, *screen, "IphoneImage.jpg", "", picture(120)));
    const std::string unreached = "Waiting to upload... (the service could not be reached)";
    ASSERT_TRUE(until([&] {
        return text(folder + "/notes.txt") == unreached && text(folder + "/IphoneImage.jpg") == unreached &&
               idle(folder);
    })) << text(folder + "/notes.txt");
    EXPECT_EQ(logOutSays(*menu),
              "2 files have not been uploaded yet. Waiting for the network or the service: IphoneImage.jpg (the "
              "service could not be reached), notes.txt (the service could not be reached). They go on when you "
              "log in again. If another account logs in, the photo taken here is kept in the camera roll.");

    fake->addFault({.host = Host::Upload, .kind = "upload", .times = 1, .hold = true});
    platform::Network::setPath(platform::NetworkPath::WiFi);
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
    EXPECT_EQ(logOutSays(*menu),
              "2 files have not been uploaded yet. Uploading: IphoneImage.jpg, notes.txt. They go on when you log "
              "in again. If another account logs in, the photo taken here is kept in the camera roll.");
    fake->release();
    ASSERT_TRUE(uploadsDone());
    EXPECT_EQ(logOutSays(*menu), "(not asked)");
}

// A photo taken with the app's camera is the account's upload from the moment it is taken:
// while its copy is still being written (no entry made yet), "Log out?" counts it as
// under way, and as a photo taken here.
TEST_F(UploadTriesTest, LogOutCountsAPhotoWhoseCopyIsStillBeingWritten) {
    const std::string folder = std::string(kFolder) + "/Trip";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    auto menu = MenuViewController::create(nullptr, {}, {}, {});
    ASSERT_TRUE(driver.tap("add") && driver.answerAlert("Upload from camera")) << driver.lastError();
    driver.settle();
    // A device slow to do its background work: the photo's copy waits to be written.
    auto& pool = platform::ConcurrentPool::global();
    pool.suspend();
    const std::shared_ptr<void> resumed(nullptr, [&pool](void*) { pool.resume(); });
    const auto jpeg = picture(120);
    ASSERT_TRUE(driver.takePicture(platform::Bytes(jpeg.begin(), jpeg.end())));
    EXPECT_EQ(logOutSays(*menu),
              "1 file has not been uploaded yet. Uploading: IphoneImage.jpg. It goes on when you log in again. If "
              "another account logs in, the photo taken here is kept in the camera roll.");
    pool.resume();
    ASSERT_TRUE(until([] { return !Uploader::engine()->Uploads.empty(); }));
    ASSERT_TRUE(uploadsDone());
    EXPECT_TRUE(fake->content(folder + "/IphoneImage.jpg").has_value());
    EXPECT_EQ(logOutSays(*menu), "(not asked)");
}

// A try that ends while another upload's naming listing of its folder is on its way says at
// once why it waits, and still does after that listing: the listing names only the uploads
// it was asked for, so the one that waits is never left with a blank row.
TEST_F(UploadTriesTest, ATryThatEndsWhileAnotherUploadIsNamedSaysWhyItWaits) {
    struct Case {
        int status;
        std::string row;
        bool asks;
    };
    const Case cases[] = {{422, "Not uploaded: HTTP 422", true},
                          {507, "Not uploaded: the account is full", true},
                          {500, "Waiting to upload... (HTTP 500)", false}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string folder = std::string(kFolder) + "/ends" + std::to_string(++n);
        SCOPED_TRACE(folder);
        const std::string listed = "/kfs" + folder;
        ASSERT_TRUE(fake->addFolder(folder));
        auto screen = showFolder(0, folder);
        fake->addFault({.host = Host::Upload,
                        .path = listed + "/*",
                        .kind = "upload",
                        .times = 1,
                        .status = c.status,
                        .body = errorBody(c.status, ""),
                        .hold = true});
        screen->StartUploading(handedOver("first.txt", "first of " + folder));
        clock->advance(2s);
        ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
        const auto body = fake->heldRequests().front().id;
        // The second hand-over's naming listing is on its way when the first's body is answered.
        fake->addFault({.host = Host::FileSystem, .method = "GET", .path = listed, .times = 1, .hold = true});
        screen->StartUploading(handedOver("second.txt", "second of " + folder));
        ASSERT_TRUE(until([&] { return fake->heldCount() == 2; }));
        ASSERT_TRUE(fake->releaseHeld(body));
        ASSERT_TRUE(until([&] { return Uploader::engine()->RunningUploads.empty(); }));
        driver.settle();
        EXPECT_EQ(text(folder + "/first.txt"), c.row);
        EXPECT_EQ(refused(folder + "/first.txt"), c.asks);
        fake->release();
        ASSERT_TRUE(until([&] { return fake->node(folder + "/second.txt") && idle(folder); }));
        EXPECT_EQ(text(folder + "/first.txt"), c.row);
        EXPECT_EQ(refused(folder + "/first.txt"), c.asks);
        dismissAlerts();
        EXPECT_TRUE(driver.shows("first.txt  " + c.row)) << driver.screen();
        // The person removes it: the next case starts with no upload.
        ASSERT_TRUE(driver.tap("first.txt")) << driver.lastError();
        driver.settle();
        ASSERT_TRUE(driver.answerAlert("Remove")) << driver.lastError();
        ASSERT_TRUE(until([&] { return Uploader::engine()->Uploads.empty() && idle(folder); }));
        dismissAlerts();
        nav->popViewController(false);
        driver.settle();
    }
}

}  // namespace
