// The thumbnail loader against the fake service: one GET per thumbnail and size for
// all its receivers, the size codes on the wire, cached thumbnails read without a
// request, and replies that are not images never stored nor shown.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "client/KAccountSettings.h"
#include "client/KftpManager.h"
#include "fakeservice/FakeService.h"
#include "files/KThumbnailLoader.h"
#include "platform/Device.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "support/Photos.h"
#include "support/ServiceFixture.h"

namespace fs = std::filesystem;
using fakeservice::FakeService;
using fakeservice::Fault;
using fakeservice::Host;
using kavlo::KThumbnailLoader;
using kavlo::ThumbKey;
using platform::MainLoop;

namespace {

using Log = std::shared_ptr<std::vector<std::string>>;

// Writes each delivery as one line of name, first four md5 characters, size, thread and pixel
// size, so a test compares plain strings. Receivers share one log, which also shows the order
// between them, and `last` keeps the image for comparing pointers.
struct Receiver : kavlo::KThumbnailLoaded {
    Receiver(std::string n, Log l) : name(std::move(n)), log(std::move(l)) {}
    void receivedImage(const std::shared_ptr<const kavlo::ThumbnailImage>& image, const std::string& md5,
                       int size) override {
        last = image;
        // The thread is looked up inside the call, so a delivery made on a pool thread reads
        // "elsewhere" and no longer matches the expected line.
        std::string where = MainLoop::main().isMainThread() ? "main" : "elsewhere";
        log->push_back(name + " " + md5.substr(0, 4) + " " + std::to_string(size) + " " + where + " " +
                       std::to_string(image->width()) + "x" + std::to_string(image->height()));
    }
    std::string name;
    Log log;
    std::shared_ptr<const kavlo::ThumbnailImage> last;
};

class ThumbnailLoaderTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // Made before any receiver, since receiver() hands out copies of this pointer; a receiver
        // built earlier would hold null and crash on its first delivery.
        log = std::make_shared<std::vector<std::string>>();
    }
    ThumbKey addImage(const std::string& kfsPath, const std::string& content) {
        // The md5 comes back from the fake, so the key names the content the fake holds, and the
        // size is the byte count of that same content.
        std::string md5 = fake->addFile(kfsPath, {content});
        return ThumbKey(md5, fake->remotePath(kfsPath), static_cast<std::int64_t>(content.size()));
    }
    std::shared_ptr<Receiver> receiver(const std::string& name) { return std::make_shared<Receiver>(name, log); }
    bool waitFor(const std::function<bool()>& pred) {
        // Turns the main loop while it waits, because receivers are called on it; sleeping here
        // would keep the awaited delivery from running. After 20 seconds the wait gives up and the
        // caller's assertion fails.
        return MainLoop::main().runUntil(pred, std::chrono::seconds(20));
    }
    // Lets every reply in flight arrive.
    void settle(KThumbnailLoader& loader) {
        // Both counts must be zero, as a load may be queued and not yet running. The extra turns
        // after it let calls already posted to the main loop reach their receivers before a test
        // reads the log. A failed assertion leaves this helper but not the test that called it.
        ASSERT_TRUE(waitFor([&] { return loader.runningCount() == 0 && loader.queuedCount() == 0; }));
        for (int i = 0; i < 5; ++i) MainLoop::main().pump();
    }
    // Counts whatever reached the download host, not just thumbnail requests, so an unexpected
    // full download also upsets the counts.
    std::vector<fakeservice::RecordedRequest> thumbs() { return fake->requests(Host::Download); }

    Log log;
};

TEST_F(ThumbnailLoaderTest, OneRequestForEveryoneWaitingForTheSameThumbnail) {
    // Set before the first load because the size code depends on it: 32 goes out as IOS2 at scale
    // 2.0 here, while the size test below runs at 1.0 and expects IOS and WXL.
    platform::Device::setScreenScale(2.0);
    auto loader = KThumbnailLoader::instance();
    auto key = addImage("/user1/Laptop/C/Pics/beach 1.jpg", "photo bytes");
    auto first = receiver("first"), second = receiver("second");
    // The main loop does not turn between these four calls, so the later three meet a load that is
    // still under way and join it. Four calls give three deliveries: one for first and two for
    // second.
    loader->loadImage(key, 32, first);
    loader->loadImage(key, 32, second);
    loader->loadImage(key, 32, first);   // the first receiver is not entered again
    loader->loadImage(key, 32, second);  // a further receiver asking twice gets it twice
    settle(*loader);

    std::string m = key.Key().substr(0, 4);
    // The whole vector is compared, so the order counts too: receivers are answered in the order
    // they were entered.
    EXPECT_EQ(*log, (std::vector<std::string>{"first " + m + " 32 main 8x8", "second " + m + " 32 main 8x8",
                                              "second " + m + " 32 main 8x8"}));
    auto reqs = thumbs();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].kind, "thumb");
    // The space in the file name must arrive as %20, and the size travels as a code in ts rather
    // than as a number of pixels.
    EXPECT_EQ(reqs[0].target, "/kfs/user1/Laptop/C/Pics/beach%201.jpg?mode=thumb&ts=IOS2");
    EXPECT_EQ(reqs[0].user, "user1");
    EXPECT_TRUE(loader->hasImage(key, 32));
    // The cache path is the size code, then the first two md5 characters as a folder, then the
    // full md5 with .jpg. The md5 is therefore part of a file path, which is why odd checksums are
    // refused in a later test.
    EXPECT_TRUE(fs::exists(kavlo::KThumbnailCache::RootDirectory() + "/IOS2/" + key.Key().substr(0, 2) + "/" +
                           key.Key() + ".jpg"));

    // Known now: read from disk by the caller, with no further request; its image is the
    // one the receivers got, kept rather than decoded again.
    auto bytes = loader->imageData(key, 32);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(kavlo::ThumbnailImage::fromData(*bytes));
    ASSERT_TRUE(first->last);
    // Shared pointers compare by address, so an equal image decoded a second time would fail here.
    EXPECT_EQ(loader->image(key, 32), first->last);
    EXPECT_EQ(thumbs().size(), 1u);
}

// A cached thumbnail is read and decoded on the global pool, never on the caller's
// (main) thread: while every pool thread is busy its receiver hears nothing however often
// the main loop turns, and gets the image on the main thread once the pool is free. A
// cached file that is no image is forgotten and fetched anew for the same receiver.
TEST_F(ThumbnailLoaderTest, ACachedThumbnailIsDecodedOffTheMainThread) {
    auto loader = KThumbnailLoader::instance();
    auto key = addImage("/user1/Laptop/C/Pics/kept.jpg", "kept bytes");
    const std::string jpeg = testsupport::makeJpeg(std::nullopt);  // 16 x 16
    // Puts the bytes in the cache without any request. The 16 x 16 picture differs from the 8x8
    // one the fake serves, so the log tells which of the two was delivered.
    ASSERT_TRUE(loader->addImageData(platform::Bytes(jpeg.begin(), jpeg.end()), key.Key(), 32));
    ASSERT_TRUE(loader->hasImage(key, 32));
    EXPECT_FALSE(loader->image(key, 32)) << "nothing is decoded before it is asked for";

    // Every thread of the pool waits until the end of this block.
    const unsigned width = std::max(4u, std::thread::hardware_concurrency());
    auto started = std::make_shared<platform::Semaphore>(), go = std::make_shared<platform::Semaphore>();
    // The signals are sent from a destructor because a failed ASSERT returns from the test at
    // once; without them the blocked pool threads would wait on `go` for good.
    struct Release {
        std::shared_ptr<platform::Semaphore> go;
        unsigned n;
        ~Release() {
            for (unsigned i = 0; i < n; ++i) go->signal();
        }
    };
    {
        Release release{go, width};
        // The tasks hold the semaphores by shared pointer, so both outlive the test's own frame if
        // a task is still leaving wait() when the test ends.
        for (unsigned i = 0; i < width; ++i)
            platform::ConcurrentPool::global().async([started, go] {
                started->signal();
                go->wait();
            });
        // One signal per blocker proves that they are all inside wait() together. Loading before
        // that could find a free thread and decode too soon.
        for (unsigned i = 0; i < width; ++i) ASSERT_TRUE(started->waitFor(std::chrono::seconds(10)));
        loader->loadImage(key, 32, receiver("row"));
        for (int i = 0; i < 20; ++i) MainLoop::main().pump();
        EXPECT_TRUE(log->empty()) << "decoded on the caller's thread";
    }
    settle(*loader);
    const std::string m = key.Key().substr(0, 4);
    // 16x16 shows that the stored bytes were delivered, and the empty request list below confirms
    // that the service was not asked.
    EXPECT_EQ(*log, std::vector<std::string>{"row " + m + " 32 main 16x16"});
    EXPECT_TRUE(loader->image(key, 32)) << "kept once decoded";
    EXPECT_TRUE(thumbs().empty());

    auto broken = addImage("/user1/Laptop/C/Pics/broken.jpg", "broken bytes");
    const std::string notAPicture = "not a picture";
    // Storing succeeds although the bytes are no picture, so the fault first shows when the loader
    // decodes them. The 8x8 line and the single request then prove that the image came from the
    // service.
    ASSERT_TRUE(loader->addImageData(platform::Bytes(notAPicture.begin(), notAPicture.end()), broken.Key(), 32));
    loader->loadImage(broken, 32, receiver("again"));
    settle(*loader);
    ASSERT_EQ(log->size(), 2u);
    EXPECT_EQ(log->back(), "again " + broken.Key().substr(0, 4) + " 32 main 8x8");
    EXPECT_EQ(thumbs().size(), 1u);
}

TEST_F(ThumbnailLoaderTest, EachSizeHasItsOwnRequestAndSixtyFourServesOneTwentyEightsFile) {
    platform::Device::setScreenScale(1.0);
    auto loader = KThumbnailLoader::instance();
    auto key = addImage("/user1/Laptop/C/Pics/dog.png", "png bytes");
    loader->loadImage(key, 32, receiver("row"));
    loader->loadImage(key, 64, receiver("photo"));
    settle(*loader);
    auto reqs = thumbs();
    ASSERT_EQ(reqs.size(), 2u);
    // A set, because the two requests may arrive in either order. A request without ts gives an
    // empty string and fails the comparison instead of throwing.
    std::set<std::string> codes{reqs[0].param("ts").value_or(""), reqs[1].param("ts").value_or("")};
    EXPECT_EQ(codes, (std::set<std::string>{"IOS", "WXL"}));
    EXPECT_EQ(log->size(), 2u);

    // The photo browser looks for 128 first: the file is there, the index says no.
    EXPECT_FALSE(loader->hasImage(key, 128));
    EXPECT_EQ(loader->imageData(key, 128), loader->imageData(key, 64));
}

TEST_F(ThumbnailLoaderTest, KnownThumbnailsAfterARestartNeedNoRequest) {
    auto key = addImage("/user1/Laptop/C/Pics/cat.jpg", "cat");
    {
        // Built directly and not through instance(), and destroyed at the end of the block, so the
        // loader made below has to learn of the thumbnail from the folder.
        auto earlier = std::make_shared<KThumbnailLoader>();
        earlier->loadImage(key, 64, receiver("before"));
        settle(*earlier);
    }
    auto loader = KThumbnailLoader::instance();  // a new loader reads the cache folder
    EXPECT_TRUE(loader->hasImage(key, 64));
    EXPECT_FALSE(loader->hasImage(key, 128));
    EXPECT_TRUE(loader->imageData(key, 64));
    EXPECT_EQ(thumbs().size(), 1u);

    loader->ResetCache();  // indexes emptied, the file kept
    EXPECT_FALSE(loader->hasImage(key, 64));
    EXPECT_TRUE(fs::exists(loader->pathForFile(key, 64)));
}

TEST_F(ThumbnailLoaderTest, RepliesThatAreNotImagesAreNeitherStoredNorShown) {
    auto loader = KThumbnailLoader::instance();
    struct Case {
        const char* name;
        std::string kfsPath;
        // Empty means that the fake answers by its own rules, which for a text file is a 404 page.
        std::optional<Fault> fault;
    } cases[] = {
        {"no thumbnail for a text file (404 page)", "/user1/Laptop/C/notes.txt", std::nullopt},
        {"server error page", "/user1/Laptop/C/a.jpg",
         Fault{.host = Host::Download, .kind = "thumb", .status = 500, .body = std::string("<html>oops</html>")}},
        {"a 200 that is not an image", "/user1/Laptop/C/b.jpg",
         Fault{.host = Host::Download,
               .kind = "thumb",
               .status = 200,
               .body = std::string("<html>login</html>"),
               .contentType = "text/html"}},
        {"a 200 with a cut-off image", "/user1/Laptop/C/f.jpg",
         Fault{.host = Host::Download,
               .kind = "thumb",
               .status = 200,
               .body = testsupport::makeJpeg(std::nullopt).substr(0, 200),
               .contentType = "image/jpeg"}},
        {"an image with an error status", "/user1/Laptop/C/e.jpg",
         Fault{.host = Host::Download, .kind = "thumb", .status = 500, .passThrough = true}},
        {"unauthorized", "/user1/Laptop/C/c.jpg", Fault{.host = Host::Download, .kind = "thumb", .status = 401}},
        {"dropped", "/user1/Laptop/C/d.jpg", Fault{.host = Host::Download, .kind = "thumb", .drop = true}},
    };
    // Each case has its own path and content and so its own md5; a result left by one case cannot
    // answer the next. The log is shared on purpose: one delivery in any case would fail the rest
    // as well.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->clearFaults();
        if (c.fault) fake->addFault(*c.fault);
        auto key = addImage(c.kfsPath, std::string("content of ") + c.name);
        std::size_t before = thumbs().size();
        loader->loadImage(key, 32, receiver("row"));
        settle(*loader);
        EXPECT_GE(thumbs().size(), before + 1);  // a dropped connection may be tried again by the transport
        EXPECT_TRUE(log->empty());
        EXPECT_FALSE(loader->hasImage(key, 32));
        EXPECT_FALSE(fs::exists(loader->pathForFile(key, 32)));
    }
    // A failed request leaves no trace: asking again sends again, and now it works.
    fake->clearFaults();
    // The md5 is read back from the node, so this is the same thumbnail that failed with status
    // 500 above. The size of 1 does not match the content, and the load works all the same.
    auto key =
        ThumbKey(fake->node("/user1/Laptop/C/a.jpg")->current()->md5, fake->remotePath("/user1/Laptop/C/a.jpg"), 1);
    std::size_t before = thumbs().size();
    loader->loadImage(key, 32, receiver("again"));
    settle(*loader);
    EXPECT_EQ(thumbs().size(), before + 1);
    EXPECT_EQ(log->size(), 1u);
    EXPECT_TRUE(loader->hasImage(key, 32));
}

TEST_F(ThumbnailLoaderTest, KeysWithoutAUsableChecksumSendNothing) {
    auto loader = KThumbnailLoader::instance();
    std::string path = fake->remotePath("/user1/Laptop/C/x.jpg");
    // The checksum becomes part of the cache path, so "../../x" would point out of the folder. The
    // third key has a good checksum but no remote path to request.
    for (const auto& key :
         {ThumbKey("", path, 1), ThumbKey("../../x", path, 1), ThumbKey("0cc175b9c0f1b6a831c399e269772661", "", 1)})
        loader->loadImage(key, 32, receiver("row"));
    loader->loadImage(ThumbKey("0cc175b9c0f1b6a831c399e269772661", path, 1), 48, receiver("row"));  // no size code
    // Checked before the main loop turns: such keys are refused inside loadImage() itself and do
    // not wait in the queue.
    EXPECT_EQ(loader->runningCount() + loader->queuedCount(), 0u);
    for (int i = 0; i < 5; ++i) MainLoop::main().pump();
    EXPECT_TRUE(thumbs().empty());
}

TEST_F(ThumbnailLoaderTest, AReceiverAskingAgainFromItsCallbackIsAnsweredAgain) {
    struct Again : Receiver {
        using Receiver::Receiver;
        std::function<void()> then;
        void receivedImage(const std::shared_ptr<const kavlo::ThumbnailImage>& image, const std::string& md5,
                           int size) override {
            Receiver::receivedImage(image, md5, size);
            // exchange() empties `then` before the function runs. The second delivery finds
            // nothing to call, so the log ends at two lines; left in place, each delivery would
            // ask for another.
            if (auto f = std::exchange(then, nullptr)) f();
        }
    };
    auto loader = KThumbnailLoader::instance();
    auto key = addImage("/user1/Laptop/C/again.jpg", "photo");
    auto row = std::make_shared<Again>("row", log);
    // Captures by reference, so `row` does not hold a shared pointer to itself. The locals must
    // outlive the callback, which settle() below sees to.
    row->then = [&] { loader->loadImage(key, 32, row); };
    loader->loadImage(key, 32, row);
    settle(*loader);
    EXPECT_EQ(log->size(), 2u);
}

}  // namespace
