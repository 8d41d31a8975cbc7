#include "simulation/Simulation.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Dispatch.h"
#include "platform/Http.h"
#include "platform/Reachability.h"
#include "platform/store/Fold.h"
#include "support/TestEnv.h"
#include "viewcontrollers/CameraPhoto.h"
#include "viewcontrollers/MenuViewController.h"

namespace simulation {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kDocs = addingtest::kFolder;
constexpr const char* kUser = "user1";
const std::string kNotUploaded = "Not uploaded";
// The second account of the person, which a user change signs in.
const std::string kSecondUser = "user2";
const std::string kSecondPassword = "second1";
// Invariant 10: an upload nothing touches is stored, ended or asked within this stretch of
// virtual time (a try takes seconds; the back-off's first waits are 30 s to a few minutes,
// and the stretch begins once its time has come).
constexpr auto kCalmBound = std::chrono::minutes(10);

bool startsWith(const std::string& s, const std::string& head) {
    return s.compare(0, head.size(), head) == 0;
}

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string lastOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::string errorBody(int code, const std::string& message) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><error><code>" + std::to_string(code) + "</code><message>" +
           message + "</message></error>";
}

// The service's words for the statuses the steps inject.
std::string wordsFor(int status) {
    switch (status) {
        case 400:
            return "Invalid file name";
        case 403:
            return "Forbidden";
        case 404:
            return "No such folder";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "File too large";
        case 422:
            return "Unprocessable";
        case 507:
            return "Account full";
        default:
            return "Try again later";
    }
}

std::string fileMd5(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return "";
    return fakeservice::md5Hex(testsupport::readFile(path));
}

}  // namespace

Tuning Tuning::fromEnvironment() {
    Tuning t;
    for (auto [var, field] : {std::pair{"KAVLO_SIM_WEIGHTS", &t.weights}, std::pair{"KAVLO_SIM_STATUSES", &t.statuses},
                              std::pair{"KAVLO_SIM_REQUESTS", &t.requests}, std::pair{"KAVLO_SIM_HOLDS", &t.holds},
                              std::pair{"KAVLO_SIM_ANSWERS", &t.answers}, std::pair{"KAVLO_SIM_LIGHT", &t.light},
                              std::pair{"KAVLO_SIM_GENERATOR", &t.generator}, std::pair{"KAVLO_SIM_ORDER", &t.order}})
        if (const char* v = std::getenv(var)) *field = v;
    return t;
}

void Simulation::SetUp() {
    AddingTest::SetUp();
    if (std::getenv("KAVLO_SIM_TRACE")) trace_ = std::make_unique<platform::log::Capture>();
    platform::HttpActivity::onTransferEnded([this](int port, long code, bool sessionEnded) {
        std::lock_guard lock(portsMutex_);
        portEnds_[port] = {code, sessionEnded, static_cast<ClientEnd>(sessionCut_.load())};
    });
    tuning_ = Tuning::fromEnvironment();
    roll_ = platform::Config::get("CameraRollPath").value_or("");
    rollDir_ = platform::PhotoLibrary::root();
    folders_ = {kDocs + "/Trip", kDocs + "/Work"};
    names_ = {"todo.txt", "notes.txt", "plan.txt", "report.pdf", "IphoneImage.jpg"};
    for (const auto& f : folders_) ASSERT_TRUE(fake->addFolder(f));
    // Files another device put before this one looked.
    ASSERT_FALSE(fake->addFile(folders_[0] + "/plan.txt", {"the trip's plan"}).empty());
    ASSERT_FALSE(fake->addFile(folders_[1] + "/minutes.txt", {"the minutes"}).empty());
    for (const auto& n : fake->list(kDocs))
        for (const auto& c : fake->list(n.kfsPath))
            if (c.current()) {
                known_.insert(c.current()->md5);
                puts_.push_back({c.kfsPath, c.current()->md5, c.revisions.size(), 0, false});
            }
    ASSERT_TRUE(fake->addFile(kDocs + "/readme.txt", {"docs"}).size());
    known_.insert(fakeservice::md5Hex("docs"));
    ASSERT_TRUE(fake->addAccount(kSecondUser, kSecondPassword));
    // The store is the application's own, so that its user change empties the one the
    // screens and the engine work on.
    app_ = KAppDelegate::create();
    ctx = app_->managedObjectContext();
    ASSERT_TRUE(ctx);
    KFTP::instance().setContext(ctx);
    Uploader::clearAll(ctx);
    // The menu's Log Out, with what the app's logout does to the uploads.
    menu_ = MenuViewController::create(nullptr, {}, {}, {});
    menu_->setLogoutBlock([this] { logOut(); });
    // 10. An upload whose phase nothing backs is a verdict at the step it happens (the engine
    // checks after every event it carries out whole).
    Uploader::setUnbackedHandler([this](const std::vector<std::string>& lines) {
        for (const auto& l : lines)
            if (unbacked_.size() < 8) unbacked_.push_back(l);
    });
    // A 401 of the account's sign-in makes the app log out (KAppDelegate::logout, on the main
    // loop): the uploader posts "LogOutUserNotification", and so does a screen whose listing
    // is refused so.
    std::weak_ptr<int> alive = alive_;
    logoutObserver_ =
        platform::NotificationCenter::defaultCenter().addObserver(kLogOutUserNotification, [this, alive](const auto&) {
            platform::MainLoop::main().post([this, alive] {
                if (alive.lock()) forcedLogout("a request was answered 401");
            });
        });
}

void Simulation::TearDown() {
    alive_.reset();
    logoutObserver_.reset();
    freePool();
    platform::HttpActivity::onTransferEnded(nullptr);
    menu_.reset();
    nav.reset();
    app_.reset();
    platform::Config::set("CameraRollPath", roll_);
    platform::Network::setPath(platform::NetworkPath::WiFi);
    fake->clearFaults();
    fake->release();
    AddingTest::TearDown();
    Uploader::setUnbackedHandler(nullptr);
}

// ---- harness ----

// Background work that can go on: the pool's tasks held by a slow device wait for it.
bool Simulation::backgroundBusy() const {
    return platform::tasksInFlight() > static_cast<int>(platform::ConcurrentPool::global().waiting());
}

// A transfer of the client that the service does not hold waiting for its client (on its
// way to the service, or its reply on its way back).
bool Simulation::transferOnItsWay() const {
    const auto transfers = platform::HttpActivity::transfers();
    if (transfers == 0) return false;
    if (transfers > static_cast<int>(fake->heldCount())) return true;
    const auto held = fake->heldRequests();
    return transfers >
           static_cast<int>(std::count_if(held.begin(), held.end(), [](const auto& h) { return !h.clientGone; }));
}

// The slow device's pool lets its work go.
void Simulation::freePool() {
    if (std::exchange(poolHeld_, false)) platform::ConcurrentPool::global().resume();
}

// Runs the main loop until nothing is left to do (no task posted, no work on a queue or
// the pool, the service doing nothing) or every request on its way is held by the service;
// the service's threads and the client's are given the short real time they need, and
// the virtual clock does not move.
Simulation::Settled Simulation::settle() {
    auto& loop = platform::MainLoop::main();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int calm = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto ran = loop.pump();
        const bool serviceBusy = fake->activeRequests() > fake->heldCount();
        const bool background = backgroundBusy();
        if (ran == 0 && !serviceBusy && !background && transferOnItsWay()) {
            // A transfer the service neither holds nor has begun yet (a body sent as a
            // pre-check's reply is read): a starved process may take longer than a moment
            // to reach the service, and a step taken meanwhile would race it.
            calm = 0;
            std::this_thread::sleep_for(100us);
            continue;
        }
        if (ran == 0 && !serviceBusy && !background) {
            // A request on its way that the service has not begun yet shows as calm for a
            // moment: calm is trusted once it lasts.
            const int needed = platform::HttpActivity::inFlight() > 0 ? 4 : 2;
            if (++calm >= needed) return fake->heldCount() > 0 ? Settled::Held : Settled::Idle;
            std::this_thread::sleep_for(500us);
        } else {
            calm = 0;
            std::this_thread::sleep_for(100us);
        }
    }
    return Settled::Stuck;
}

// Runs the main loop only until the service begins a new request (or nothing is left),
// then lets the service and the background work go on without running the main loop, so
// what they post (a reply, a body's last progress) waits for the next step's action.
void Simulation::settleLightly() {
    auto& loop = platform::MainLoop::main();
    const auto begun = fake->requestsBegun();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int calm = 0;
    auto engine = Uploader::engine();
    const auto checksumming = engine ? engine->ChecksummingFile : nullptr;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto ran = loop.pump();
        // A checksum pass that began: the next step acts while it runs (its result waits
        // for the main loop).
        if (!firstGenerator() && (engine = Uploader::engine()) && engine->ChecksummingFile &&
            engine->ChecksummingFile != checksumming)
            break;
        bool started = false;
        for (int i = 0; i < 10 && !started; ++i) {
            started = fake->requestsBegun() != begun;
            if (!started) std::this_thread::sleep_for(100us);
        }
        if (started) break;
        const bool busy = ran > 0 || backgroundBusy() || fake->activeRequests() > fake->heldCount();
        calm = busy ? 0 : calm + 1;
        if (calm >= 4) return;
    }
    const auto still = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < still && (fake->activeRequests() > fake->heldCount() || backgroundBusy()))
        std::this_thread::sleep_for(100us);
}

// Moves the clock on by `span`, stopping at each timer due on the way so that every one
// runs at its own time (a back-off's tries within the hour each happen).
void Simulation::advanceClock(std::chrono::seconds span, bool light) {
    auto& loop = platform::MainLoop::main();
    const auto end = clock->monotonic() + span;
    for (int i = 0; i < 200; ++i) {
        auto due = loop.nextOneShotDue();
        if (!due || *due > end) break;
        quietTransport();
        clock->advance(std::max<platform::Duration>(*due - clock->monotonic(), 1ms));
        // A transfer whose time ran out has ended before the app is let run: on a phone the
        // clock and the time-outs move together.
        platform::HttpActivity::awaitClockSeen();
        if (light) return settleLightly();
        settle();
    }
    quietTransport();
    if (end > clock->monotonic()) clock->advance(end - clock->monotonic());
    platform::HttpActivity::awaitClockSeen();
    if (light) return settleLightly();
    settle();
}

std::string Simulation::newContent(std::size_t size) {
    std::string c = "content " + std::to_string(++contents_) + " ";
    while (c.size() < size) c += static_cast<char>('a' + (c.size() * 7 + contents_) % 26);
    known_.insert(fakeservice::md5Hex(c));
    contentOf_[fakeservice::md5Hex(c)] = c;
    return c;
}

std::shared_ptr<RootViewController> Simulation::top() const {
    return nav ? std::dynamic_pointer_cast<RootViewController>(nav->topViewController()) : nullptr;
}

std::string Simulation::kfsOf(const std::string& remotePath) const {
    const auto prefix = fake->remotePath("");
    return remotePath.compare(0, prefix.size(), prefix) == 0 ? remotePath.substr(prefix.size()) : remotePath;
}

std::string Simulation::shortName(const std::string& kfsPath) const {
    return below(kfsPath, kDocs) ? kfsPath.substr(kDocs.size() + 1) : kfsPath;
}

bool Simulation::entryAlive(const SimUpload& u) const {
    return entryOf(u) != nullptr;
}

UploadFile::Ptr Simulation::entryOf(const SimUpload& u) const {
    auto e = u.entry.lock();
    auto engine = Uploader::engine();
    if (!e || !engine) return nullptr;
    for (const auto& [path, entry] : engine->Uploads)
        if (entry == e) return e;
    return nullptr;
}

// Finds the entries of uploads made since the last look, by their content (a photo's copy
// is written off the main thread, so its entry comes a little later).
void Simulation::associate() {
    auto engine = Uploader::engine();
    if (!engine) return;
    std::set<UploadFile*> taken;
    for (const auto& u : uploads_)
        if (auto e = u.entry.lock()) taken.insert(e.get());
    std::map<std::string, UploadFile::Ptr> fresh;  // MD5 of its local file (or its pick) -> entry
    for (const auto& [path, entry] : engine->Uploads) {
        if (!entry || taken.count(entry.get()) || entry->isDeleted()) continue;
        // A photo picked from the library is known by its name (each pick is of a photo of
        // its own name).
        if (entry->isAssetFile()) {
            fresh.emplace("asset:" + entry->wantedName().value_or(lastOf(path)), entry);
        } else if (auto url = entry->url()) {
            fresh.emplace(fileMd5(*url), entry);
            // A copy gone from the device is known by where it was.
            fresh.emplace("at:" + *url, entry);
        }
    }
    for (auto& u : uploads_) {
        u.namesHeld.insert(u.name);
        if (u.associated) {
            if (auto e = entryOf(u)) u.name = lastOf(e->remotePath().value_or(u.name));
            u.namesHeld.insert(u.name);
            continue;
        }
        auto it = fresh.find(u.library ? "asset:" + u.wanted : u.md5);
        if (u.copyGone) it = fresh.find("at:" + u.localPath);
        if (it == fresh.end()) continue;
        u.entry = it->second;
        u.associated = true;
        u.name = lastOf(it->second->remotePath().value_or(u.name));
        if (!it->second->isAssetFile()) u.localPath = it->second->url().value_or("");
        fresh.erase(it);
    }
}

// Reads the alerts shown since the last look: a "Not removed" undoes the Remove asked of
// a photo, "<name> was uploaded before it could be removed." marks it stored.
// "Not removed" (the camera roll refused the photo) is said once it is queued, behind a
// question maybe, or shown: the upload goes on from then, and may be stored and gone from
// the engine before the person reads it. It undoes the Remove of the photos still the
// engine's when it is read, so it is read as soon as it can be: also right after the
// person's Remove (see answer), where the roll refuses at once.
void Simulation::readNotRemoved() {
    // It is about the photo whose removal the roll refused: that upload goes on as before
    // the Remove (no longer marked as being removed); a photo whose removal is still in hand
    // is not the one it speaks of.
    const auto undo = [&](const ui::Alert* a) {
        if (a->alertTitle() != "Not removed" || !notRemoved_.insert(a).second) return;
        for (auto& u : uploads_)
            if (const auto e = entryOf(u); u.photo && u.removeAsked && e && !e->marked(UploadFileStateRemoving))
                u.removeAsked = false;
    };
    for (const auto& a : ui::AlertCenter::shared().queued()) undo(a.get());
    const auto history = ui::AlertCenter::shared().history();
    for (auto i = alertsSeen_; i < history.size(); ++i) undo(history[i].get());
}

void Simulation::readAlerts() {
    readNotRemoved();
    const auto history = ui::AlertCenter::shared().history();
    for (auto i = alertsSeen_; i < history.size(); ++i) {
        const auto& a = *history[i];
        // A question is about the uploads it names as they are named when it shows.
        if (a.alertTitle() == kNotUploaded && !rowQuestions_.count(&a)) {
            std::vector<int> ambiguous;
            auto about = uploadsOf(a, &ambiguous);
            about.insert(about.end(), ambiguous.begin(), ambiguous.end());
            rowQuestions_[&a] = about;
            if (!ambiguous.empty()) ambiguous_.insert(&a);
        }
        // Told that its folder has been deleted: a store of it into that folder is said.
        if (a.alertTitle() == kNotUploaded &&
            a.alertMessage().find(": the folder has been deleted") != std::string::npos)
            for (int id : rowQuestions_[&a]) uploads_[static_cast<std::size_t>(id)].toldTrash = true;
        // What a removal that found the file on the service, or could not learn whether it
        // is there, says: "<name> was uploaded before it could be removed.", "<name> was
        // uploaded into a folder that has been deleted. The photo is kept in the camera
        // roll.", "<name> may have been uploaded to <folder>; <reason>."
        const auto msg = a.alertMessage();
        std::string name;
        bool maybe = false;
        for (const std::string tail : {" was uploaded before it could be removed.",
                                       " was uploaded into a folder that has been deleted. The photo is kept in the "
                                       "camera roll."})
            if (msg.size() > tail.size() && msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0)
                name = msg.substr(0, msg.size() - tail.size());
        if (const auto at = msg.find(" may have been uploaded to "); name.empty() && at != std::string::npos) {
            name = msg.substr(0, at);
            maybe = true;
        }
        if (a.alertTitle() == "Not removed") {
            continue;  // read above
        } else if (!name.empty()) {
            // The message names the file alone: it is about an upload of that name the person
            // removed that ended since the last look (any of that name when none did).
            std::vector<SimUpload*> named, ended;
            for (auto& u : uploads_)
                if (u.removeAsked && u.name == name) named.push_back(&u);
            for (auto* u : named)
                if (u->seenAlive && !entryAlive(*u)) ended.push_back(u);
            // Of several, those whose content the service holds under that name.
            auto& pool = ended.empty() ? named : ended;
            std::vector<SimUpload*> held;
            if (pool.size() > 1) {
                const auto stored = storedByMd5();
                for (auto* u : pool)
                    if (auto it = stored.find(u->md5); it != stored.end())
                        for (const auto& h : it->second)
                            if (lastOf(h.path) == name) {
                                held.push_back(u);
                                break;
                            }
            }
            for (auto* u : held.empty() ? pool : held) (maybe ? u->toldMaybe : u->toldUploaded) = true;
        }
    }
    alertsSeen_ = history.size();
}

// The uploads a question is about: the row tapped for it, or the names it lists (a name
// that several uploads waiting for the person hold goes to `ambiguous`).
std::vector<int> Simulation::uploadsOf(const ui::Alert& a, std::vector<int>* ambiguous) const {
    if (auto it = rowQuestions_.find(&a); it != rowQuestions_.end()) {
        if (!ambiguous_.count(&a)) return it->second;
        if (ambiguous) *ambiguous = it->second;
        return {};
    }
    std::vector<int> out;
    const auto msg = a.alertMessage();
    const auto colon = msg.find(": ");
    if (colon == std::string::npos) return out;
    std::stringstream names(msg.substr(0, colon));
    std::string name;
    while (std::getline(names, name, ',')) {
        while (!name.empty() && name.front() == ' ') name.erase(0, 1);
        // "<folder>/<file>" when another upload waits under the same file name.
        std::string folder;
        if (const auto slash = name.rfind('/'); slash != std::string::npos) {
            folder = name.substr(0, slash);
            name.erase(0, slash + 1);
        }
        std::vector<int> candidates, waiting;
        for (const auto& u : uploads_) {
            // By the name its entry holds now: a listing may have renamed it since the
            // simulation last looked.
            const auto e = entryOf(u);
            const auto path = e ? e->remotePath() : std::nullopt;
            if (!u.associated || (path ? lastOf(*path) : u.name) != name) continue;
            if (!folder.empty() && lastOf(path ? folderOf(*path) : u.folder) != folder) continue;
            candidates.push_back(u.id);
            if (e && offersRetryAndRemove(path.value_or(""))) waiting.push_back(u.id);
        }
        // None holds the name now: a listing named its upload anew after the question showed
        // (a question up stays as it was asked; its buttons act on the upload it was about).
        if (candidates.empty())
            for (const auto& u : uploads_) {
                const auto e = entryOf(u);
                const auto path = e ? e->remotePath() : std::nullopt;
                if (!path || !u.namesHeld.count(name)) continue;
                if (!folder.empty() && lastOf(folderOf(*path)) != folder) continue;
                candidates.push_back(u.id);
            }
        if (candidates.size() == 1) {
            out.push_back(candidates.front());
        } else if (waiting.size() == 1) {
            out.push_back(waiting.front());
        } else if (ambiguous) {
            ambiguous->insert(ambiguous->end(), candidates.begin(), candidates.end());
        }
    }
    return out;
}

bool Simulation::tryOnItsWay(const UploadFile::Ptr& e, const std::string& path) const {
    auto engine = Uploader::engine();
    if (engine->ChecksummingFile == e) return true;
    if (std::find(engine->QueuedForChecksum.begin(), engine->QueuedForChecksum.end(), e) !=
        engine->QueuedForChecksum.end())
        return true;
    // By the upload's entry: a step keeps the path it was sent for when its row moves to a free name.
    auto queued = [&](const std::deque<std::shared_ptr<Upload>>& q) {
        return std::any_of(q.begin(), q.end(), [&](const auto& up) {
            return up && (up->entry == e || up->file.RemotePath() == std::optional<std::string>(path));
        });
    };
    auto running = [&](const std::map<std::string, std::shared_ptr<Upload>>& m) {
        return std::any_of(m.begin(), m.end(),
                           [&](const auto& up) { return up.first == path || up.second->entry == e; });
    };
    if (queued(engine->QueuedForPost) || queued(engine->QueuedForUpload)) return true;
    if (running(engine->RunningPosts) || running(engine->RunningUploads)) return true;
    // Its naming listing (a listing of its folder on its way: the engine asks no other
    // for an upload while it waits to be named).
    return KFTP::instance().isListing(folderOf(path));
}

// What a tap on the row offers (RootViewController::openRow through
// Uploader::offerRetryOrRemove): the question with Retry and Remove, or its question
// already up, or its removal in hand.
bool Simulation::offersRetryAndRemove(const std::string& path) const {
    const auto answer = Uploader::engine()->tapAnswer(path);
    return answer == Uploader::TapAnswer::Asks || answer == Uploader::TapAnswer::InHand;
}

// ---- the steps ----

void Simulation::handOver(const std::string& folder, const std::vector<std::string>& names, bool big, Dice& dice) {
    // The screen the hand-over lands on: the one on display, or one made for the folder.
    auto screen = top();
    if (stack_.empty() || stack_.back() != folder) {
        auto f = row(folder, kKindFolder);
        f->setFileName(lastOf(folder));
        screen = RootViewController::initWithFile(f, ctx, false);
    }
    std::vector<std::string> paths;
    for (const auto& name : names) {
        const std::string content = newContent(big ? 3 * 1024 * 1024 + dice.below(4096) : 20 + dice.below(200));
        const std::string path =
            platform::Sandbox::documents() + "/Inbox/h" + std::to_string(++handOvers_) + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        SimUpload u;
        u.id = static_cast<int>(uploads_.size());
        u.folder = folder;
        u.wanted = name;
        u.name = name;
        u.localPath = path;
        u.md5 = fakeservice::md5Hex(content);
        u.startedAt = fake->eventOrder();
        uploads_.push_back(u);
        paths.push_back(path);
    }
    // In one turn of the main loop, as one share of several files arrives.
    for (const auto& p : paths) screen->StartUploading(p);
}

void Simulation::takePhoto() {
    if (!driver.tap("add") || !driver.answerAlert("Upload from camera")) {
        log_.back() += " (the camera could not be opened: " + driver.lastError() + ")";
        if (ui::AlertCenter::shared().visible() && ui::AlertCenter::shared().visible()->isSheet())
            driver.answerAlert("Cancel");
        return;
    }
    driver.settle();
    ++photos_;
    const auto jpeg = addingtest::picture(static_cast<unsigned char>(7 * photos_ % 250));
    // The copy holds the picture as the camera screen encodes it.
    const auto encoded = encodePictureAsJpeg(platform::Bytes(jpeg.begin(), jpeg.end()));
    if (!driver.takePicture(platform::Bytes(jpeg.begin(), jpeg.end()))) {
        log_.back() += " (no picture: " + driver.lastError() + ")";
        // As the library's picker: the camera is cancelled once nothing stands over it.
        pickerUp_ = cancelPicker();
        return;
    }
    SimUpload u;
    u.id = static_cast<int>(uploads_.size());
    u.photo = true;
    u.folder = stack_.back();
    u.wanted = "IphoneImage.jpg";
    u.name = u.wanted;
    u.md5 = fakeservice::md5Hex(std::string(encoded.data.begin(), encoded.data.end()));
    known_.insert(u.md5);
    contentOf_[u.md5] = std::string(encoded.data.begin(), encoded.data.end());
    u.startedAt = fake->eventOrder();
    uploads_.push_back(u);
}

// Cancels the library's picker or the camera while one is up and no alert stands over it;
// answers whether one is still up (then cancelled at a later step). Judged by what the
// screens present, not by the tap: a picker still listing the library, say, may not take
// its first cancel.
bool Simulation::cancelPicker() {
    auto up = [&] {
        const auto screen = top();
        return (screen && screen->presentedViewController()) || (nav && nav->presentedViewController());
    };
    for (int i = 0; i < 3 && up() && !ui::AlertCenter::shared().visible(); ++i) {
        driver.tap("cancel");
        driver.settle();
    }
    return up();
}

// A photo the device took since the last pick: every pick is of its own content.
std::string Simulation::addLibraryPhoto() {
    const int n = static_cast<int>(library_.size()) + 1;
    const std::string name = "IMG_" + std::to_string(1000 + n) + ".JPG";
    const auto jpeg =
        testsupport::makeJpeg("2021:01:01 10:" + std::to_string(10 + n % 50) + ":" + std::to_string(10 + n / 50));
    testsupport::writePhoto(rollDir_ + "/DCIM/100/" + name, jpeg,
                            platform::Date(std::chrono::seconds(1600000000 + n * 60)));
    library_.push_back({name, fakeservice::md5Hex(jpeg)});
    known_.insert(library_.back().second);
    contentOf_[library_.back().second] = jpeg;
    return name;
}

void Simulation::pickFromLibrary(const std::string& name) {
    if (!driver.tap("add") || !driver.answerAlert("Upload")) {
        log_.back() += " (the library could not be opened: " + driver.lastError() + ")";
        if (ui::AlertCenter::shared().visible() && ui::AlertCenter::shared().visible()->isSheet())
            driver.answerAlert("Cancel");
        return;
    }
    // The picker lists the library off the main thread.
    waitFor([&] {
        driver.settle();
        return driver.shows(name) || driver.shows("(no photos)") || driver.shows("(no access to the photos)");
    });
    if (!driver.tap(name) || !driver.tap("done")) {
        log_.back() += " (not picked: " + driver.lastError() + ")";
        // An alert that came meanwhile stands over the picker: it is cancelled once the
        // alert is answered (see step).
        pickerUp_ = cancelPicker();
        return;
    }
    const auto photo = std::find_if(library_.begin(), library_.end(), [&](const auto& l) { return l.first == name; });
    SimUpload u;
    u.id = static_cast<int>(uploads_.size());
    u.folder = stack_.back();
    u.library = true;
    u.wanted = name;
    u.name = name;
    u.md5 = photo->second;
    u.startedAt = fake->eventOrder();
    uploads_.push_back(u);
}

// What the app does to the uploads when the person logs out: the sign-in ends (what its
// screens asked for is dropped; uploads under way belong to the account and finish), the
// engine pauses, the password goes, and the login screen covers the app.
void Simulation::logOut(ClientEnd cut) {
    sessionCut_ = static_cast<int>(cut);
    ++sessionsEnded_;
    platform::AccountSession::endSignIn();
    Uploader::pause();
    KAccountSettings::setLoggedOut(true);
    KAccountSettings::SetPassword(std::nullopt);
    signedOut_ = true;
}

// The app's forced logout (KAppDelegate::logout): the account ends (its requests still on
// their way are cut, as no client can help: their late acts are excused as a user change's
// are), then the menu's logout block runs. Signed out already, nothing.
void Simulation::forcedLogout(const std::string& why) {
    if (signedOut_) return;
    if (!log_.empty()) log_.back() += " (" + why + ": the app logs out)";
    sessionCut_ = static_cast<int>(ClientEnd::ForcedLogout);
    platform::AccountSession::end();
    logOut(ClientEnd::ForcedLogout);
}

// Any request of the account answered 401 since the last look ends the account, whoever
// asked it (a naming listing, a pre-check, a body, a removal's listing, a screen's listing).
void Simulation::watchUnauthorized() {
    const auto records = fake->requests();
    bool refused = false;
    // A reply to a sign-in that has ended since is nobody's to answer (a forced logout's own
    // retries among them).
    for (auto i = requestsRead_; i < records.size(); ++i)
        refused = refused || (records[i].status == 401 && records[i].answeredAt > signedInAt_);
    requestsRead_ = records.size();
    if (refused) forcedLogout("a request was answered 401");
}

// The same account signs in again: the engine goes on after the login's delay, and the
// app shows its first screen anew.
void Simulation::signIn() {
    // Signed in with the password that works now.
    if (const int f = std::exchange(unauthorized_, 0)) fake->removeFault(f);
    signedInAt_ = fake->eventOrder();
    KAccountSettings::setLoggedOut(false);
    KAccountSettings::SetPassword(away_ ? kSecondPassword : std::string(testsupport::kPassword));
    signedOut_ = false;
    Uploader::resumeAfter(2.0);
    showFirstScreen();
}

// The other account signs in, as the login does at a user change: the application resets
// what the previous account left (its handed-over files not uploaded yet are kept aside
// for it, its camera photos go to the camera roll), makes its screens for the account
// (which queues again the files kept aside for it), and the engine goes on after the
// login's delay.
void Simulation::switchAccount() {
    const bool back = away_;
    const std::string user = back ? std::string(kUser) : kSecondUser;
    if (!back) {
        associate();
        for (auto& u : uploads_) {
            if (!entryAlive(u) && (u.associated || u.everStored)) continue;
            // A handed-over file whose Remove is in hand is not kept for its account: its
            // removal is, as a note decided when the account is back, and it is judged as
            // every removal is (nothing stored outside the Trash unless the person was told).
            // So is a camera photo's (its picture goes to the camera roll all the same) and
            // a library pick's.
            const auto e = entryOf(u);
            const bool removing = e && e->marked(UploadFileStateRemoving);
            if (u.photo)
                u.leftInRoll = true;
            else if (u.library)
                u.forgotten = true;
            else if (!removing)
                u.keptAside = true;
            u.removalNoted = removing;
        }
    }
    sessionCut_ = static_cast<int>(ClientEnd::UserChange);
    ++sessionsEnded_;
    if (const int f = std::exchange(unauthorized_, 0)) fake->removeFault(f);
    signedInAt_ = fake->eventOrder();
    app_->HANDLE_NEW_USER(user, {});
    KAccountSettings::setLoggedOut(false);
    KAccountSettings::SetUsername(user);
    KAccountSettings::SetPassword(back ? std::string(testsupport::kPassword) : kSecondPassword);
    signedOut_ = false;
    away_ = !back;
    // Back, a file kept aside is a new entry (and a new copy) of the same content.
    if (back)
        for (auto& u : uploads_)
            if (std::exchange(u.keptAside, false)) {
                // One whose copy left the device has nothing to be kept aside with.
                u.forgotten = u.copyGone;
                u.associated = false;
                u.entry.reset();
            }
    app_->SETUPVIEWS(user);
    if (back) followNotedRemovals();
    Uploader::resumeAfter(2.0);
    showFirstScreen();
}

// The account is back: each removal kept as a note for it goes on in an entry of its own,
// with no file, known by the content it asks the service about. It is that upload's entry
// from now on: counted by "Log out?" as a removal until it ends.
void Simulation::followNotedRemovals() {
    auto engine = Uploader::engine();
    if (!engine) return;
    std::set<UploadFile*> taken;
    for (const auto& u : uploads_)
        if (auto e = entryOf(u)) taken.insert(e.get());
    for (auto& u : uploads_) {
        if (!std::exchange(u.removalNoted, false)) continue;
        for (const auto& [path, entry] : engine->Uploads) {
            if (!entry || taken.count(entry.get()) || entry->isDeleted() || entry->url() ||
                !entry->marked(UploadFileStateRemoving) || entry->checksum().value_or("") != u.md5)
                continue;
            u.entry = entry;
            u.associated = true;
            u.name = lastOf(path);
            taken.insert(entry.get());
            break;
        }
    }
}

// The person quits the app and starts it again. The process ends: its requests are cut
// (the service may still act on one it holds), what it held in memory goes, its alerts and
// screens with it; its store and caches stay. A new one starts on them: signed in as it
// was (the automatic login makes the account's screens, and the engine goes on after its
// delay), or on the login screen.
void Simulation::restart() {
    associate();
    readAlerts();
    std::vector<SimUpload*> alive;
    for (auto& u : uploads_) {
        if (entryAlive(u)) alive.push_back(&u);
        // A pick the engine had not taken in yet when the process ended is not made: the
        // photo stays in the library.
        if (u.library && !u.associated && !u.everStored) u.forgotten = true;
        // A photo whose copy was still being written is not the next process's upload: the
        // app keeps it in the camera roll once written, as at a user change.
        if (u.photo && !u.associated && !u.everStored) u.leftInRoll = true;
    }
    sessionCut_ = static_cast<int>(ClientEnd::ProcessEnd);
    ++sessionsEnded_;
    endProcess();
    rowQuestions_.clear();
    notRemoved_.clear();
    ambiguous_.clear();
    alertsSeen_ = 0;
    pickerUp_ = false;
    app_.reset();
    settle();
    // The new process: its store read from the file, its engine from the store.
    app_ = KAppDelegate::create();
    startProcess(app_->managedObjectContext());
    log_.back() += " (" + std::to_string(alive.size()) + " uploads under way, " +
                   std::to_string(Uploader::engine()->Uploads.size()) + " back from the store)";
    for (auto* u : alive) {
        u->associated = false;
        u->entry.reset();
    }
    // Known again by their entries now, before any of them can end.
    associate();
    paused_ = false;
    if (!signedOut_) {
        app_->SETUPVIEWS(away_ ? kSecondUser : std::string(kUser));
        Uploader::resumeAfter(2.0);
    }
    showFirstScreen();
}

// The first screen of the account signed in: the first folder of the first account, the
// root of the second (on which no step acts).
void Simulation::showFirstScreen() {
    const std::string first = away_ ? "/" + kSecondUser : folders_[0];
    auto f = row(first, kKindFolder);
    f->setFileName(lastOf(first));
    show(RootViewController::initWithFile(f, ctx, false));
    stack_ = {first};
}

// The files "Log out?" says have not been uploaded yet (0 when it names none).
std::size_t Simulation::countInLogOut(const std::string& message) const {
    if (message.rfind("1 file has not", 0) == 0) return 1;
    return static_cast<std::size_t>(std::strtoul(message.c_str(), nullptr, 10));
}

// The uploads "Log out?" names as being removed ("Being removed: a, b (whether ...").
std::size_t Simulation::removalsInLogOut(const std::string& message) const {
    const std::string head = "Being removed: ";
    const auto at = message.find(head);
    if (at == std::string::npos) return 0;
    const auto end = message.find(" (whether", at);
    const auto names =
        message.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), ',')) + 1;
}

void Simulation::tapRow(int id) {
    auto& u = uploads_[static_cast<std::size_t>(id)];
    const auto before = ui::AlertCenter::shared().queued();
    {
        const auto e = entryOf(u);
        tapWas_ = e ? static_cast<int>(Uploader::engine()->tapAnswer(e->remotePath().value_or(""))) : -1;
    }
    if (!driver.tap(u.name)) {
        log_.back() += " (" + driver.lastError() + ")";
        return;
    }
    // The row's question names its upload alone, by the name its row had when tapped; a
    // question pushed in the same turn (another upload's stop) is known by the names it
    // lists when it shows.
    const auto e = entryOf(u);
    const auto path = e ? e->remotePath().value_or("") : std::string();
    for (const auto& a : ui::AlertCenter::shared().queued()) {
        if (std::find(before.begin(), before.end(), a) != before.end() || a->alertTitle() != kNotUploaded) continue;
        const auto msg = a->alertMessage();
        const auto named = msg.substr(0, msg.find(": "));
        if (named == u.name || (!path.empty() && named == lastOf(folderOf(path)) + "/" + u.name))
            rowQuestions_[a.get()] = {id};
    }
    // A listing told after the tap named it anew (the tap reached its row under the former
    // name, and what it asked is above). Which row the person reached is not known for sure
    // (the listing may have been told before the tap), so the tap is not judged.
    if (e && lastOf(path) != u.name) {
        log_.back() += " (it was named " + lastOf(path) + " as the tap went)";
        u.name = lastOf(path);
        return;
    }
    // Judged when the engine's answer to a tap on that row was to ask just before the tap
    // (a try may have begun or ended within the step). Not while the person is away from
    // the app: no phone delivers a tap to an app in the background (the engine is paused,
    // and asks nothing until the app is back), as the check after each step is not.
    if (!firstGenerator() && !paused_ && tapWas_ == static_cast<int>(Uploader::TapAnswer::Asks))
        if (auto v = checkTapOffers(id, before); !v.ok) stepVerdict_ = v;
}

// 4. What the tap on an upload's row brought, read from the screen: an upload with no try
// on its way is asked about ("Not uploaded" with Retry and Remove), unless its question is
// up already or its removal is in hand.
Verdict Simulation::checkTapOffers(int id, const std::vector<std::shared_ptr<ui::Alert>>& before) {
    const auto& u = uploads_[static_cast<std::size_t>(id)];
    const auto e = entryOf(u);
    if (!e) return {};
    const auto path = e->remotePath().value_or("");
    if (tryOnItsWay(e, path) || e->marked(UploadFileStateRemoving)) return {};
    for (const auto& a : ui::AlertCenter::shared().queued()) {
        if (a->alertTitle() != kNotUploaded) continue;
        const auto buttons = a->buttonTitles();
        const bool offers = std::find(buttons.begin(), buttons.end(), "Retry") != buttons.end() &&
                            std::find(buttons.begin(), buttons.end(), "Remove") != buttons.end();
        const auto about = uploadsOf(*a);
        if (offers && std::find(about.begin(), about.end(), id) != about.end()) return {};
        const bool fresh = std::find(before.begin(), before.end(), a) == before.end();
        if (offers && fresh) return {};  // asked now (named as the row is: read when it shows)
    }
    return {false, "4",
            "a tap on the row of upload #" + std::to_string(id) + " (" + u.name + "), whose row says \"" +
                KftpState::sharedManager().textForPath(path) + "\" with no try on its way, offered nothing"};
}

void Simulation::answer(const std::string& button) {
    auto a = ui::AlertCenter::shared().visible();
    if (!a) return;
    std::vector<int> ambiguous;
    const auto about = uploadsOf(*a, &ambiguous);
    const bool question = a->alertTitle() == kNotUploaded;
    if (question && button == "Remove")
        for (int id : ambiguous) uploads_[static_cast<std::size_t>(id)].maybeRemoved = true;
    // What the uploads it names were, so that what the button did can be told.
    std::map<int, std::string> before;
    if (question)
        for (int id : about) before[id] = uploadState(uploads_[static_cast<std::size_t>(id)]);
    // The pre-check and body on their way in the client (which may reach the service after
    // the Remove), and the service's event order then.
    std::map<int, std::map<std::string, int>> onItsWay;
    const auto order = fake->eventOrder();
    if (question && button == "Remove") {
        auto engine = Uploader::engine();
        for (int id : about) {
            const auto e = entryOf(uploads_[static_cast<std::size_t>(id)]);
            const auto path = e ? e->remotePath().value_or("") : std::string();
            if (path.empty() || !engine) continue;
            onItsWay[id]["cphash"] = engine->RunningPosts.count(path) ? 1 : 0;
            onItsWay[id]["upload"] = engine->RunningUploads.count(path) ? 1 : 0;
        }
    }
    const bool wasPaused = paused_ || signedOut_;
    if (!driver.answerAlert(button)) {
        log_.back() += " (" + driver.lastError() + ")";
        return;
    }
    if (question)
        for (int id : about) uploads_[static_cast<std::size_t>(id)].answeredAfter = fake->requestCount();
    if (question && button == "Remove")
        for (int id : about) {
            auto& u = uploads_[static_cast<std::size_t>(id)];
            if (u.removeAsked) continue;
            u.removeAsked = true;
            // A photo's removal is decided on what the service holds from now on: a copy
            // held outside the Trash before, and put in the Trash by another device since,
            // does not let the engine delete the photo's device copy.
            u.storedLive = false;
            u.removedAtOrder = order;
            u.onItsWayAtRemove = onItsWay[id];
        }
    if (question && button == "Remove") readNotRemoved();
    // A Retry does not undo a Remove asked before (the removal is in hand: the engine lets
    // the Retry go); only "Not removed" does (see readAlerts).
    // Offline, a Retry's try ends at once, with the reason it had, and reaches no service.
    const bool offline = platform::Network::path() == platform::NetworkPath::None;
    if (question && (button == "Retry" || button == "Remove") && !wasPaused && !firstGenerator() &&
        !(offline && button == "Retry"))
        if (auto v = checkQuestionActs(about, button, before, order); !v.ok && stepVerdict_.ok) stepVerdict_ = v;
}

// What an upload is, as far as a question's button can change it.
std::string Simulation::uploadState(const SimUpload& u) const {
    const auto e = entryOf(u);
    if (!e) return "ended";
    const auto path = e->remotePath().value_or("");
    const auto* r = Uploader::engine()->refusal(path);
    return path + "|" + (tryOnItsWay(e, path) ? "on its way" : "") + "|" +
           (e->marked(UploadFileStateRemoving) ? "removing" : "") + "|" + KftpState::sharedManager().textForPath(path) +
           "|" + (r ? std::to_string(r->failures) + (r->final ? "f" : "") + (r->asks ? "a" : "") : "");
}

// 7. A question's Retry starts a try of each upload it names (or says why not) and its
// Remove ends each (or puts its removal in hand, or says why not).
Verdict Simulation::checkQuestionActs(const std::vector<int>& about, const std::string& button,
                                      const std::map<int, std::string>& before, std::uint64_t pressed) {
    // A try that began since the press and may have ended within the step: its folder
    // listed, or a pre-check or body of its path arrived at the service.
    const auto records = fake->requests();
    const auto tried = [&](const std::string& path) {
        const auto kfs = "/kfs" + kfsOf(path);
        return std::any_of(records.begin(), records.end(), [&](const fakeservice::RecordedRequest& r) {
            return (r.host == Host::FileSystem && r.method == "GET" && r.path == folderOf(kfs) &&
                    r.answeredAt >= pressed) ||
                   (r.host == Host::Upload && r.path == kfs && r.arrivedAt >= pressed);
        });
    };
    const auto history = ui::AlertCenter::shared().history();
    const bool said = history.size() > alertsSeen_ &&
                      std::any_of(history.begin() + static_cast<std::ptrdiff_t>(alertsSeen_), history.end(),
                                  [](const auto& a) { return a->alertTitle() != kNotUploaded; });
    for (int id : about) {
        const auto& u = uploads_[static_cast<std::size_t>(id)];
        const auto was = before.count(id) ? before.at(id) : "";
        if (was == "ended") continue;
        const auto e = entryOf(u);
        if (!e) continue;
        const auto path = e->remotePath().value_or("");
        const bool acted = button == "Retry" ? tryOnItsWay(e, path) || uploadState(u) != was || tried(path)
                                             : e->marked(UploadFileStateRemoving) || said;
        if (!acted && !said)
            return {false, "7",
                    "the person answered " + button + " to a question naming upload #" + std::to_string(id) + " (" +
                        u.name + "), and nothing changed: its row says \"" +
                        KftpState::sharedManager().textForPath(path) + "\"" +
                        (e->marked(UploadFileStateRemoving) ? " (its removal is in hand)" : "")};
    }
    return {};
}

// One step: picks its kind by weight, carries it out, logs one line for it and settles.
void Simulation::step(int n) {
    enum Kind {
        HandOver,
        Photo,
        Open,
        Back,
        Pull,
        Tap,
        Answer,
        Pause,
        Resume,
        Roll,
        Put,
        MakeFolder,
        Trash,
        Restore,
        Remove,
        MakeAgain,
        Fault,
        Full,
        Hold,
        Release,
        Clock,
        Network,
        Continue,
        Library,
        LogOut,
        SignIn,
        Switch,
        Quit,
        Access,
        Refuse,
        Same,
        Gone,
        Slow,
        ForcedLogout,
        kKinds
    };
    // A step past the slow device's span lets the pool go first.
    if (poolHeld_ && n >= poolFreedAt_) freePool();
    // What the step before ended, seen only now (a request it cancelled closes a moment later).
    noteClientEnds();
    // A picker or the camera left up under an alert is cancelled once nothing stands over it.
    if (pickerUp_) pickerUp_ = cancelPicker();
    auto alert = ui::AlertCenter::shared().visible();
    const auto held = fake->heldRequests();
    std::vector<int> tappable;
    for (const auto& u : uploads_)
        if (u.associated && entryAlive(u) && !stack_.empty() && u.folder == stack_.back()) tappable.push_back(u.id);
    // The kinds' weights do not depend on the state, and each step takes its own dice
    // from the seed's: the seed alone makes the list of steps. A step the state does not
    // allow (a tap with no row to tap) does nothing and says so.
    int weights[kKinds] = {};
    weights[HandOver] = 10;
    weights[Photo] = 4;
    weights[Open] = 3;
    weights[Back] = 2;
    weights[Pull] = 3;
    weights[Tap] = 8;
    weights[Answer] = 10;
    weights[Pause] = 2;
    weights[Resume] = 4;
    weights[Roll] = 2;
    weights[Put] = 6;
    weights[MakeFolder] = 1;
    weights[Trash] = 1;
    weights[Restore] = 2;
    weights[Remove] = 1;
    weights[MakeAgain] = 2;
    weights[Fault] = 6;
    weights[Full] = 2;
    weights[Hold] = 5;
    weights[Release] = 6;
    weights[Clock] = 7;
    weights[Network] = 2;
    weights[Continue] = 4;
    weights[Library] = 3;
    weights[LogOut] = 1;
    weights[SignIn] = 2;
    weights[Switch] = 1;
    weights[Quit] = 1;
    weights[Access] = 1;
    weights[Refuse] = 1;
    weights[Same] = 1;
    weights[Gone] = 1;
    weights[Slow] = 0;  // weighed only by a hunt (the default draws stay as they were)
    // A step of the third generator: the seeds pinned to an older one draw as they did.
    weights[ForcedLogout] = olderGenerator() ? 0 : 1;
    // A hunt may weigh the kinds otherwise: KAVLO_SIM_WEIGHTS="Network=0,Hold=10".
    static const char* const kNames[kKinds] = {
        "HandOver", "Photo",   "Open",       "Back",    "Pull",     "Tap",     "Answer",      "Pause",  "Resume",
        "Roll",     "Put",     "MakeFolder", "Trash",   "Restore",  "Remove",  "MakeAgain",   "Fault",  "Full",
        "Hold",     "Release", "Clock",      "Network", "Continue", "Library", "LogOut",      "SignIn", "Switch",
        "Quit",     "Access",  "Refuse",     "Same",    "Gone",     "Slow",    "ForcedLogout"};
    if (!tuning_.weights.empty()) {
        std::stringstream in(tuning_.weights);
        std::string item;
        while (std::getline(in, item, ',')) {
            const auto eq = item.find('=');
            if (eq == std::string::npos) continue;
            for (int k = 0; k < kKinds; ++k)
                if (item.substr(0, eq) == kNames[k]) weights[k] = std::atoi(item.c_str() + eq + 1);
        }
    }
    int total = 0;
    for (int w : weights) total += w;
    int r = static_cast<int>(dice_->below(static_cast<std::uint64_t>(total)));
    int kind = 0;
    while (r >= weights[kind]) r -= weights[kind++];
    // A hunt may fix the kinds' order (KAVLO_SIM_ORDER="Hold,HandOver,Clock"): the seed
    // still draws each step's own dice. A kind marked "~" settles lightly, "." fully.
    char settles = 0;
    if (!tuning_.order.empty()) {
        std::vector<std::string> order;
        std::stringstream in(tuning_.order);
        for (std::string item; std::getline(in, item, ',');) order.push_back(item);
        auto name = order[static_cast<std::size_t>(n - 1) % order.size()];
        if (!name.empty() && (name.back() == '~' || name.back() == '.')) {
            settles = name.back();
            name.pop_back();
        }
        for (int k = 0; k < kKinds; ++k)
            if (name == kNames[k]) kind = k;
    }
    // Some steps stop the main loop at the next request the service begins: the next
    // step then acts before what that request posts (a reply, a last progress) is run.
    bool light = dice_->percent(tuning_.light.empty() ? 25 : std::atoi(tuning_.light.c_str()));
    if (settles) light = settles == '~';
    Dice dice(dice_->below(~std::uint64_t{0}));
    auto folder = [&] { return dice.pick(folders_); };
    std::string line = std::to_string(n) + ": ";
    log_.push_back(line);
    auto say = [&](const std::string& s) { log_.back() = line + s + (light ? "; then at once" : ""); };
    // Signed out, the login screen covers the app: a step on a screen does nothing. The
    // second account signed in, the steps on screens (the first account's folders) wait.
    auto signedOutSaysSo = [&] {
        if (signedOut_ || away_)
            log_.back() += signedOut_ ? " (signed out: nothing)" : " (the other account is in: nothing)";
        return signedOut_ || away_;
    };
    // The screens are moved in the navigation itself: an alert still up (one answered may
    // bring the next), or the library's picker or the camera left up under one, stands over
    // them, and no person reaches the screens behind it (the first generator moved them
    // all the same).
    auto inTheWay = [&] {
        const bool over = !firstGenerator() && (ui::AlertCenter::shared().visible() || pickerUp_);
        if (over)
            log_.back() += ui::AlertCenter::shared().visible() ? " (an alert is in the way: nothing)"
                                                               : " (the picker is up: nothing)";
        return over;
    };
    // A person facing an alert answers it before doing anything else on the screen (the
    // first generator left such a step doing nothing).
    const bool onScreen = kind == Photo || kind == Open || kind == Back || kind == Pull || kind == Tap ||
                          kind == Library || kind == LogOut || (kind == Switch && !signedOut_ && !away_);
    if (!firstGenerator() && onScreen && alert && !signedOut_ && !away_) {
        const auto b = pickAnswer(*alert, dice);
        log_.back() = line + "the person answers " + b + " to \"" + alert->alertTitle() + "\" / \"" +
                      alert->alertMessage() + "\" first";
        answer(b);
        driver.settle();
        if (pickerUp_) pickerUp_ = cancelPicker();
        alert = ui::AlertCenter::shared().visible();
        line = log_.back() + "; then ";
        tappable.clear();
        for (const auto& u : uploads_)
            if (u.associated && entryAlive(u) && !stack_.empty() && u.folder == stack_.back()) tappable.push_back(u.id);
    }
    switch (kind) {
        case HandOver: {
            const auto into = stack_.empty() || dice.percent(40) ? folder() : stack_.back();
            std::vector<std::string> names;
            const int count = dice.percent(70) ? 1 : dice.percent(70) ? 2 : 3;
            for (int i = 0; i < count; ++i) {
                auto name = dice.pick(names_);
                if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
            }
            const bool big = dice.percent(8);
            std::string list;
            for (const auto& nm : names) list += (list.empty() ? "" : ", ") + nm;
            say("the person hands over " + list + " into " + shortName(into) + (big ? " (3 MB each)" : ""));
            if (signedOutSaysSo()) break;
            handOver(into, names, big, dice);
            break;
        }
        case Photo:
            say("the person takes a photo with the app's camera in " + shortName(stack_.back()));
            if (signedOutSaysSo()) break;
            if (alert)
                log_.back() += " (an alert is in the way: nothing)";
            else
                takePhoto();
            break;
        case Open: {
            const auto f = folder();
            say("the person opens " + shortName(f));
            if (signedOutSaysSo() || inTheWay()) break;
            if (stack_.size() >= 3) {
                log_.back() += " (three screens deep already: nothing)";
                break;
            }
            auto file = row(f, kKindFolder);
            file->setFileName(lastOf(f));
            nav->pushViewController(RootViewController::initWithFile(file, ctx, false), false);
            stack_.push_back(f);
            driver.settle();
            break;
        }
        case Back:
            say("the person goes back from " + shortName(stack_.back()));
            if (signedOutSaysSo() || inTheWay()) break;
            if (stack_.size() <= 1) {
                log_.back() += " (the first screen: nothing)";
                break;
            }
            nav->popViewController(false);
            stack_.pop_back();
            driver.settle();
            break;
        case Pull:
            say("the person pulls " + shortName(stack_.back()));
            if (signedOutSaysSo()) break;
            markPull();
            pulled_ = driver.pullToRefresh();
            if (!pulled_) log_.back() += " (" + driver.lastError() + ")";
            if (!pulled_ && std::getenv("KAVLO_SIM_SCREENS")) log_.back() += "\n" + driver.screen();
            // Offline, the pull's listing reaches no service: the screen stays as it was.
            if (platform::Network::path() == platform::NetworkPath::None) pulled_ = false;
            break;
        case Tap: {
            if (tappable.empty() || alert || signedOut_ || away_) {
                say(std::string("the person taps a row (") +
                    (signedOut_ ? "signed out"
                     : away_    ? "the other account is in"
                     : alert    ? "an alert is in the way"
                                : "no upload row here") +
                    ": nothing)");
                break;
            }
            const int id = dice.pick(tappable);
            // Tapped by the name its row shows now: a listing may have named it anew since
            // the last look, and another node may hold its former name.
            auto& tapped = uploads_[static_cast<std::size_t>(id)];
            if (const auto e = entryOf(tapped)) tapped.name = lastOf(e->remotePath().value_or(tapped.name));
            say("the person taps the row of upload #" + std::to_string(id) + " (" + tapped.name + ")");
            tapRow(id);
            break;
        }
        case Answer: {
            if (!alert) {
                say("the person answers an alert (none is shown: nothing)");
                break;
            }
            const auto b = pickAnswer(*alert, dice);
            say("the person answers " + b + " to \"" + alert->alertTitle() + "\" / \"" + alert->alertMessage() + "\"");
            answer(b);
            break;
        }
        case Pause:
            say("the person leaves the app");
            if (paused_) {
                log_.back() += " (away already: nothing)";
                break;
            }
            Uploader::pause();
            paused_ = true;
            break;
        case Resume:
            say("the person comes back to the app");
            if (!paused_) {
                log_.back() += " (in it already: nothing)";
                break;
            }
            // Signed out, the uploads wait for the login (the logout paused them).
            if (!signedOut_) Uploader::resume();
            paused_ = false;
            break;
        case Roll: {
            rollBlocked_ = dice.percent(50);
            say(rollBlocked_ ? "the camera roll refuses writes" : "the camera roll accepts writes");
            if (rollBlocked_) {
                const std::string blocked = platform::Sandbox::root() + "/roll-is-a-file";
                testsupport::writeFile(blocked, "not a folder");
                platform::Config::set("CameraRollPath", blocked);
            } else {
                platform::Config::set("CameraRollPath", roll_);
            }
            break;
        }
        case Put: {
            const auto f = folder();
            const auto name = dice.percent(80) ? dice.pick(names_) : "todo(1).txt";
            const auto content = newContent(10 + dice.below(100));
            say("another device puts " + name + " into " + shortName(f));
            const auto md5 = fake->addFile(f + "/" + name, {content});
            if (md5.empty()) {
                log_.back() += " (refused: not a file there)";
                break;
            }
            const auto node = fake->node(f + "/" + name);
            for (auto& p : puts_)
                if (p.path == f + "/" + name) p.settled = true;  // its newer revision is this put
            puts_.push_back({f + "/" + name, md5, node ? node->revisions.size() : 0, fake->eventOrder(), false});
            break;
        }
        case MakeFolder: {
            const auto f = folder();
            const auto name = dice.pick(names_);
            say("another device makes a folder " + name + " in " + shortName(f));
            if (!fake->node(f + "/" + name) && !fake->addFolder(f + "/" + name)) log_.back() += " (refused)";
            break;
        }
        case Trash: {
            const auto f = folder();
            say("another device puts " + shortName(f) + " in the Trash");
            if (std::uint64_t at = 0; fake->trash(f, &at)) {
                trashed_.push_back(f);
                noteTrash(f, true, at);
            }
            break;
        }
        case Restore: {
            if (trashed_.empty()) {
                say("another device restores a folder (none is in the Trash: nothing)");
                break;
            }
            const auto f = dice.pick(trashed_);
            say("another device restores " + shortName(f));
            std::uint64_t at = 0;
            fake->restore(f, &at);
            noteTrash(f, false, at);
            trashed_.erase(std::find(trashed_.begin(), trashed_.end(), f));
            break;
        }
        case Remove: {
            const auto f = folder();
            say("another device removes " + shortName(f) + " for good");
            const auto stored = storedByMd5();
            // What the service held there outside the Trash was stored as the person wanted:
            // what another device does with it is the person's own.
            const auto node = fake->node(f);
            const bool live = node && !node->inTrash;
            for (auto& u : uploads_)
                if (auto it = stored.find(u.md5); !u.md5.empty() && it != stored.end())
                    for (const auto& h : it->second)
                        if (below(h.path, f)) {
                            u.lostElsewhere = true;
                            if (!h.inTrash) u.storedLive = true;
                        }
            for (auto& p : puts_)
                if (below(p.path, f)) p.settled = true;
            if (std::uint64_t at = 0; fake->remove(f, &at)) {
                removed_.push_back(f);
                noteTrash(f, false, at);
            }
            // A body stored there while the tree was read (its reply on its way) went with the
            // folder too: the service's record, read after the removal, names every store.
            for (const auto& e : fake->events())
                if (e.kind == fakeservice::ServiceEvent::Kind::Served && (e.status == 200 || e.status == 201) &&
                    below(e.kfsPath, f))
                    for (auto& u : uploads_)
                        if (!u.md5.empty() && u.md5 == e.md5) {
                            u.lostElsewhere = true;
                            if (live) u.storedLive = true;
                        }
            trashed_.erase(std::remove(trashed_.begin(), trashed_.end(), f), trashed_.end());
            break;
        }
        case MakeAgain: {
            if (removed_.empty()) {
                say("another device makes a removed folder again (none was removed: nothing)");
                break;
            }
            const auto f = dice.pick(removed_);
            say("another device makes " + shortName(f) + " again");
            fake->addFolder(f);
            removed_.erase(std::find(removed_.begin(), removed_.end(), f));
            break;
        }
        case Fault:
        case Hold: {
            std::vector<std::string> kinds = {"listing", "cphash", "upload"};
            if (!tuning_.requests.empty())
                kinds.erase(
                    std::remove_if(kinds.begin(), kinds.end(),
                                   [&](const std::string& k) { return tuning_.requests.find(k) == std::string::npos; }),
                    kinds.end());
            const auto k = dice.pick(kinds);
            fakeservice::Fault fault;
            fault.times = 1;
            if (k == "listing") {
                fault.host = Host::FileSystem;
                fault.method = "GET";
                fault.path = "/kfs" + kDocs + "*";
            } else {
                fault.host = Host::Upload;
                fault.kind = k;
            }
            std::string what;
            if (kind == Fault) {
                const std::vector<int> statuses = [&] {
                    // A hunt may pick its own: KAVLO_SIM_STATUSES="400,410,0" (0: no reply).
                    std::vector<int> out;
                    if (!tuning_.statuses.empty()) {
                        std::stringstream in(tuning_.statuses);
                        std::string item;
                        while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
                    }
                    if (out.empty()) out = {403, 404, 409, 413, 400, 410, 422, 500, 507, 0};
                    return out;
                }();
                const int status = dice.pick(statuses);
                if (status == 0) {
                    fault.drop = true;
                    what = "no reply";
                } else {
                    fault.status = status;
                    fault.body = errorBody(status, wordsFor(status));
                    what = std::to_string(status);
                }
                say("the service answers the next " + k + " " + what);
            } else {
                std::vector<int> hows = {0, 1};
                if (k == "upload") hows.push_back(2);
                if (!tuning_.holds.empty())
                    hows.erase(std::remove_if(hows.begin(), hows.end(),
                                              [&](int h) {
                                                  static const char* const names[] = {"before", "after", "mid-body"};
                                                  return tuning_.holds.find(names[h]) == std::string::npos;
                                              }),
                               hows.end());
                const int how = hows.empty() ? 0 : hows[static_cast<std::size_t>(dice.below(hows.size()))];
                if (how == 0) {
                    fault.hold = true;
                    what = "before acting on it";
                } else if (how == 1) {
                    fault.holdAfterServing = true;
                    what = "after acting on it";
                } else {
                    fault.holdAfterBodyBytes = 16;
                    what = "part way through its body";
                }
                say("the service holds the next " + k + " " + what);
            }
            oneShot_.push_back(fake->addFault(fault));
            break;
        }
        case Full: {
            const bool full = dice.percent(50);
            say(full ? "the account is full" : "space is freed on the account");
            fake->setAccountFull(kUser, full);
            full_ = full;
            break;
        }
        case Release: {
            if (held.empty()) {
                say("the service lets go of a held request (none is held: nothing)");
                break;
            }
            const auto& h = held[static_cast<std::size_t>(dice.below(held.size()))];
            say("the service lets go of held request " + h.kind + " " + shortName(h.path.substr(4)) + " (" + h.stage +
                ")");
            noteClientEnds();  // a client side that ended a moment ago
            fake->releaseHeld(h.id);
            break;
        }
        case Clock: {
            static const std::vector<int> spans = {1, 5, 30, 30, 60, 300, 1200, 3600};
            const auto s = std::chrono::seconds(dice.pick(spans));
            say("the clock moves on " + std::to_string(s.count()) + " s");
            lastLight_ = light;
            advanceClock(s, light);
            noteClientEnds();
            watchUnauthorized();
            return;
        }
        case Network: {
            static const std::vector<platform::NetworkPath> paths = {
                platform::NetworkPath::None, platform::NetworkPath::WiFi, platform::NetworkPath::WiFi,
                platform::NetworkPath::Cellular};
            const auto p = dice.pick(paths);
            say(p == platform::NetworkPath::None   ? "the network goes off"
                : p == platform::NetworkPath::WiFi ? "the network is Wi-Fi"
                                                   : "the network is cellular");
            platform::Network::setPath(p);
            break;
        }
        case Continue:
            say("the main loop runs what is posted, up to the next request");
            break;
        case Library: {
            const auto name = addLibraryPhoto();
            say("the person picks " + name + " from the library in " + shortName(stack_.back()));
            if (signedOutSaysSo()) break;
            if (alert)
                log_.back() += " (an alert is in the way: nothing)";
            else
                pickFromLibrary(name);
            break;
        }
        case LogOut: {
            const bool confirm = dice.percent(70);
            say("the person asks to log out");
            if (signedOut_ || paused_ || alert) {
                log_.back() += signedOut_ ? " (signed out already: nothing)"
                               : paused_  ? " (away: nothing)"
                                          : " (an alert is in the way: nothing)";
                break;
            }
            const std::size_t open = openUploads();
            menu_->confirmLogout();
            auto asked = ui::AlertCenter::shared().visible();
            if (!asked || asked->alertTitle() != "Log out?") {
                log_.back() += signedOut_ ? " (nothing to upload: logged out at once)" : " (not asked: nothing)";
                if (open != 0)
                    stepVerdict_ = {false, "5",
                                    "\"Log out?\" was not asked with " + std::to_string(open) + " files not uploaded"};
                break;
            }
            // 5. What it counts is the simulation's own: the files still to upload, and apart
            // from them the removals in hand (those the person removed, not yet ended).
            std::size_t removing = 0;
            for (const auto& u : uploads_) removing += u.removeAsked && entryAlive(u);
            const auto said = countInLogOut(asked->alertMessage());
            const auto removals = removalsInLogOut(asked->alertMessage());
            if (said + removals != open || removals != removing)
                stepVerdict_ = {false, "5",
                                "\"Log out?\" says " + std::to_string(said) + " files have not been uploaded and " +
                                    std::to_string(removals) + " are being removed, the simulation counts " +
                                    std::to_string(open) + " open and " + std::to_string(removing) +
                                    " removed by the person: \"" + asked->alertMessage() + "\""};
            log_.back() += confirm ? ", and answers Log Out" : ", and answers Cancel";
            driver.answerAlert(confirm ? "Log Out" : "Cancel");
            break;
        }
        case SignIn:
        case Switch:
            say(kind == SignIn ? "the person signs in again"
                : away_        ? "the first account signs in again"
                               : "the person signs in with another account");
            if (kind == Switch && !signedOut_ && !paused_ && !firstGenerator() && !alert) {
                // Another account's sign-in begins with a logout of this one.
                log_.back() += " (logs out first)";
                logOut();
            }
            if (!signedOut_ || paused_) {
                log_.back() += paused_ ? " (away: nothing)" : " (signed in already: nothing)";
                break;
            }
            if (kind == SignIn)
                signIn();
            else
                switchAccount();
            break;
        case Quit:
            say("the person quits the app and starts it again");
            restart();
            break;
        case Access: {
            // The folder's owner takes the person off the share (every request under it is
            // refused 403), or gives access back.
            const auto f = folder();
            if (auto it = denied_.find(f); it != denied_.end()) {
                say("access to " + shortName(f) + " is given back");
                fake->removeFault(it->second);
                lasting_.erase(it->second);
                denied_.erase(it);
                break;
            }
            say("access to " + shortName(f) + " is taken away (every request under it is refused 403)");
            fakeservice::Fault fault;
            fault.path = "/kfs" + f + "*";
            fault.status = 403;
            fault.body = errorBody(403, wordsFor(403));
            denied_[f] = fake->addFault(fault);
            lasting_.insert(denied_[f]);
            break;
        }
        case Refuse: {
            // A name the service will never take: every pre-check and body of it is refused.
            std::vector<std::string> alive;
            for (const auto& u : uploads_)
                if (const auto e = entryOf(u)) alive.push_back(kfsOf(e->remotePath().value_or("")));
            const auto path =
                !alive.empty() && dice.percent(70) ? dice.pick(alive) : folder() + "/" + dice.pick(names_);
            const int status = dice.percent(50) ? 400 : 422;
            say("the service refuses the name " + shortName(path) + " for good (" + std::to_string(status) + ")");
            if (!refusedNames_.insert(path).second) {
                log_.back() += " (refused already: nothing)";
                break;
            }
            fakeservice::Fault fault;
            fault.host = Host::Upload;
            fault.path = "/kfs" + path;
            fault.status = status;
            fault.body = errorBody(status, wordsFor(status));
            lasting_.insert(fake->addFault(fault));
            break;
        }
        case Same: {
            // Another device puts the same content as one of this device's uploads elsewhere
            // in the account: the service then copies it by its MD5.
            std::vector<int> known;
            for (const auto& u : uploads_)
                if (!u.md5.empty() && contentOf_.count(u.md5)) known.push_back(u.id);
            if (known.empty()) {
                say("another device puts the content of an upload elsewhere (none is known: nothing)");
                break;
            }
            const auto& u = uploads_[static_cast<std::size_t>(dice.pick(known))];
            const auto path = kDocs + "/Elsewhere/copy of " + u.wanted;
            say("another device puts the content of upload #" + std::to_string(u.id) + " at " + shortName(path));
            const auto md5 = fake->addFile(path, {contentOf_[u.md5]});
            if (md5.empty()) {
                log_.back() += " (refused)";
                break;
            }
            for (auto& p : puts_)
                if (p.path == path) p.settled = true;
            puts_.push_back({path, md5, fake->node(path)->revisions.size(), fake->eventOrder(), false});
            break;
        }
        case Gone: {
            // The upload's copy leaves the device (a hand-over's: a photo's or a pick's copy
            // is the app's own).
            std::vector<int> handed;
            for (const auto& u : uploads_)
                if (!u.photo && !u.library && !u.copyGone && entryAlive(u) && !u.localPath.empty())
                    handed.push_back(u.id);
            if (handed.empty()) {
                say("a handed-over file's copy leaves the device (none is waiting: nothing)");
                break;
            }
            auto& u = uploads_[static_cast<std::size_t>(dice.pick(handed))];
            say("the copy of upload #" + std::to_string(u.id) + " (" + u.name + ") leaves the device");
            std::error_code ec;
            fs::remove(u.localPath, ec);
            u.copyGone = true;
            break;
        }
        case ForcedLogout: {
            // The account's password is refused from now on (changed on another device, say):
            // a request of it answered 401 ends the account, as the app's forced logout does
            // (KAppDelegate::logout). Now (another request of the app's: the camera uploader's,
            // the settings'), or at the next listing, pre-check or body of the account, whoever
            // asks it. The person's next sign-in, with the password that works, lifts it.
            static const std::vector<std::string> kinds = {"now", "listing", "cphash", "upload"};
            const auto k = dice.pick(kinds);
            say(k == "now" ? std::string("a request of the account is answered 401")
                           : "the service answers the account's next " + k + " and all after it 401");
            if (signedOut_) {
                log_.back() += " (signed out: nothing)";
                break;
            }
            fakeservice::Fault fault;
            fault.path = "/kfs/" + std::string(away_ ? kSecondUser : kUser) + "*";
            if (k == "listing") {
                fault.host = Host::FileSystem;
                fault.method = "GET";
            } else if (k != "now") {
                fault.host = Host::Upload;
                fault.kind = k;
            }
            fault.status = 401;
            fault.body = errorBody(401, "Unauthorized");
            if (unauthorized_) fake->removeFault(unauthorized_);
            unauthorized_ = fake->addFault(fault);
            if (k == "now") forcedLogout("the account's password is refused");
            break;
        }
        case Slow:
            // The device is slow to do its background work (a copy being written, a
            // checksum): what the app hands to the pool waits through the next two steps.
            say("the device is slow: its background work waits through the next two steps");
            if (!std::exchange(poolHeld_, true)) platform::ConcurrentPool::global().suspend();
            poolFreedAt_ = n + 3;
            break;
    }
    lastLight_ = light;
    if (light)
        settleLightly();
    else
        settle();
    noteClientEnds();
    watchUnauthorized();
}

std::string Simulation::pickAnswer(const ui::Alert& alert, Dice& dice) const {
    const auto buttons = alert.buttonTitles();
    std::vector<std::string> choices;
    for (const auto& b : buttons) {
        const int times = b == "Retry" ? 4 : b == "Remove" ? 3 : 2;
        const bool allowed = tuning_.answers.empty() || tuning_.answers.find(b) != std::string::npos;
        for (int i = 0; i < times && allowed; ++i) choices.push_back(b);
    }
    if (choices.empty()) choices = buttons;
    return dice.pick(choices);
}

void Simulation::noteClientEnds() {
    for (const auto& h : fake->heldRequests()) {
        if (!h.clientGone || clientEnds_.count(h.id)) continue;
        std::lock_guard lock(portsMutex_);
        const auto it = portEnds_.find(h.clientPort);
        clientEnds_[h.id] = it == portEnds_.end()                           ? ClientEnd::Client
                            : it->second.code == platform::Error::kTimedOut ? ClientEnd::TimeOut
                            : it->second.sessionEnded                       ? it->second.cut
                                                                            : ClientEnd::Client;
    }
}

bool Simulation::lateAct(const fakeservice::ServiceEvent& e) const {
    if (e.kind != fakeservice::ServiceEvent::Kind::Served || !e.held) return false;
    const auto it = clientEnds_.find(e.held);
    return it != clientEnds_.end() && it->second != ClientEnd::Client;
}

// ---- invariants ----

std::map<std::string, std::vector<Simulation::Held>> Simulation::storedByMd5() const {
    std::map<std::string, std::vector<Held>> out;
    std::vector<std::string> todo = {std::string("/") + kUser};
    while (!todo.empty()) {
        const auto at = todo.back();
        todo.pop_back();
        for (const auto& n : fake->list(at)) {
            if (n.kind == fakeservice::NodeKind::File) {
                std::set<std::string> seen;  // one entry a path, marked when it is the current content
                for (auto r = n.revisions.rbegin(); r != n.revisions.rend(); ++r)
                    if (seen.insert(r->md5).second)
                        out[r->md5].push_back({n.kfsPath, n.inTrash, r == n.revisions.rbegin()});
            } else {
                todo.push_back(n.kfsPath);
            }
        }
    }
    return out;
}

// 1. No file another device put is changed, but within the window or by a late act.
Verdict Simulation::checkOtherFiles(const std::map<std::string, std::vector<Held>>&) {
    using Kind = fakeservice::ServiceEvent::Kind;
    std::vector<fakeservice::ServiceEvent> events;
    std::vector<fakeservice::RecordedRequest> listings;
    for (auto& p : puts_) {
        if (p.settled) continue;
        const auto node = fake->node(p.path);
        if (!node) {
            // Gone only with a folder another device removed (settled there).
            return {false, "1", "another device's " + shortName(p.path) + " is gone from the service"};
        }
        const auto* cur = node->current();
        if (cur && cur->md5 == p.md5 && node->revisions.size() == p.revisions) continue;
        // The service's record is read after the node: the act that changed it is noted
        // with the change (requests keep arriving while the check runs).
        events = fake->events();
        listings.clear();
        for (const auto& r : fake->requests(Host::FileSystem))
            if (r.method == "GET" && r.status == 200 && r.listedAt) listings.push_back(r);
        // Changed: by which act of the service (the first upload or pre-check there after
        // the put that stored), of which upload.
        const fakeservice::ServiceEvent* act = nullptr;
        for (const auto& e : events)
            if (e.kind == Kind::Served && e.kfsPath == p.path && e.order > p.order &&
                (e.status == 200 || e.status == 201)) {
                act = &e;
                break;
            }
        const SimUpload* by = nullptr;
        for (const auto& u : uploads_)
            if (act && !u.md5.empty() && u.md5 == act->md5) by = &u;
        bool keptOlder = false;
        for (const auto& r : node->revisions) keptOlder = keptOlder || r.md5 == p.md5;
        // A held request acted on after its client side ended in a way no client can help.
        if (act && by && keptOlder && lateAct(*act)) {
            ++replacedLate_;
            p.settled = true;
            continue;
        }
        // Within the window: no listing of the folder that read the put was answered before
        // the request that replaced it arrived (the client could not know of the put). A
        // held listing whose client had given it up (timed out, or its connection cut) was
        // answered to nobody: it shows the client nothing.
        const fakeservice::RecordedRequest* shown = nullptr;
        for (const auto& r : listings)
            if (act && r.path == "/kfs" + folderOf(p.path) && r.listedAt > p.order && r.answeredAt < act->arrival &&
                !(r.held && clientEnds_.count(r.held))) {
                shown = &r;
                break;
            }
        if (act && by && keptOlder && !shown) {
            ++excused_;
            p.settled = true;
            continue;
        }
        std::ostringstream why;
        why << "another device's " << shortName(p.path) << " (put at event " << p.order << ") now holds "
            << (by ? "upload #" + std::to_string(by->id) + "'s content" : "other content") << " with "
            << node->revisions.size() << " revisions (was " << p.revisions << ")";
        if (act)
            why << "; replaced by a " << act->requestKind << " that arrived at event " << act->arrival
                << " and was acted on at " << act->order;
        if (shown)
            why << "; a listing of its folder that showed the put (read at event " << shown->listedAt
                << (shown->held ? ", held, its client waiting" : "") << ") was answered at event " << shown->answeredAt
                << ", before that request arrived";
        if (!keptOlder) why << "; its content is not kept as an older revision";
        why << "; the service's record there:";
        for (const auto& e : events)
            if (e.kfsPath == p.path || e.kfsPath == folderOf(p.path))
                why << " " << e.order << ":"
                    << (e.kind == Kind::Listed    ? "listed"
                        : e.kind == Kind::Put     ? "put"
                        : e.kind == Kind::Arrived ? e.requestKind + " arrived"
                                                  : e.requestKind)
                    << (e.kfsPath == p.path ? "" : "(folder)") << "=" << e.status;
        return {false, "1", why.str()};
    }
    return {};
}

// How each upload or pre-check of the content came about, for a report.
std::string Simulation::actsOn(const std::string& md5) const {
    std::string acts;
    for (const auto& e : fake->events()) {
        if (e.kind != fakeservice::ServiceEvent::Kind::Served || e.md5 != md5) continue;
        const auto end = clientEnds_.find(e.held);
        acts += " " + e.requestKind + " " + shortName(e.kfsPath) + "=" + std::to_string(e.status) + " (arrived " +
                std::to_string(e.arrival) + ", acted " + std::to_string(e.order);
        if (e.held)
            acts += std::string(", held; its client ") +
                    (end == clientEnds_.end()                 ? "waited"
                     : end->second == ClientEnd::TimeOut      ? "timed out"
                     : end->second == ClientEnd::ProcessEnd   ? "ended with the process"
                     : end->second == ClientEnd::UserChange   ? "ended at a user change"
                     : end->second == ClientEnd::ForcedLogout ? "ended at a forced logout"
                                                              : "closed it itself");
        acts += ")";
    }
    return acts;
}

// 2. Every upload is stored at most once (each revision of its content is a copy; a late
// act's store is counted apart), and at the end it is stored once in its folder, or
// removed with nothing stored outside the Trash, or said uploaded, or ended with the person
// told; nothing the service holds is a content nobody sent whole.
Verdict Simulation::checkStored(const std::map<std::string, std::vector<Held>>& stored, bool strict) {
    for (const auto& [md5, where] : stored)
        if (!known_.count(md5)) return {false, "2", "the service holds content nobody sent whole at " + where[0].path};
    // The copies of each content all over the account: at each path whose current revision
    // holds it, every revision of it there (a body sent again to its path is a second copy),
    // but one that another device's file covered: that revision is the file's history, which
    // invariant 1 judges, also once a later act made the content current there again (the
    // upload, named anew since that file held its name, is stored under the new name too); it
    // was counted while it was current, the check running after every step. A path where
    // another device put that content holds no upload's copy. The one case the design names
    // is excused: at one path, a late act's store and the next body of the same kept name
    // (two revisions). A late act's store under another name is a second copy: the name of a
    // body never heard is kept so that there is none.
    // The service's record is read after the tree: each act the tree shows is noted with its
    // change (requests keep arriving while the check runs).
    struct Copies {
        std::string path, md5;
        std::size_t here = 0;
        bool overPut = false;
    };
    std::vector<Copies> copiesAt;
    std::map<std::string, std::size_t> revisions, excusedRevisions, late;
    std::map<std::string, std::string> where;
    std::vector<std::string> todo = {std::string("/") + kUser};
    while (!todo.empty()) {
        const auto at = todo.back();
        todo.pop_back();
        for (const auto& n : fake->list(at)) {
            if (n.kind != fakeservice::NodeKind::File) {
                todo.push_back(n.kfsPath);
                continue;
            }
            const auto* cur = n.current();
            if (!cur || std::any_of(puts_.begin(), puts_.end(),
                                    [&](const OtherPut& p) { return p.path == n.kfsPath && p.md5 == cur->md5; }))
                continue;
            // Another device's file at this path (another content it put there).
            const auto putHere = [&](const std::string& md5) {
                return std::any_of(puts_.begin(), puts_.end(), [&](const OtherPut& p) {
                    return p.path == n.kfsPath && p.md5 == md5 && md5 != cur->md5;
                });
            };
            std::size_t here = 0;
            for (std::size_t i = 0; i < n.revisions.size(); ++i)
                if (n.revisions[i].md5 == cur->md5 &&
                    !(i + 1 < n.revisions.size() && putHere(n.revisions[i + 1].md5))) {
                    ++here;
                    where[cur->md5] += " " + shortName(n.kfsPath) + (n.inTrash ? " (in the Trash)" : "");
                }
            revisions[cur->md5] += here;
            // A late store on another device's file: the upload had to leave that name (something
            // else held it), and the late act landed there after all.
            const bool overPut = std::any_of(puts_.begin(), puts_.end(), [&](const OtherPut& p) {
                return p.path == n.kfsPath && p.md5 != cur->md5;
            });
            copiesAt.push_back({n.kfsPath, cur->md5, here, overPut});
        }
    }
    // The late stores at each path since another device last put its own file there: one
    // before that lies in the file's history, and excuses no copy counted.
    const auto events = fake->events();
    for (const auto& c : copiesAt) {
        std::uint64_t since = 0;
        for (const auto& e : events)
            if (e.kind == fakeservice::ServiceEvent::Kind::Put && e.kfsPath == c.path && e.md5 != c.md5)
                since = std::max(since, e.order);
        std::size_t lates = 0;
        for (const auto& e : events)
            lates += e.order > since && e.kfsPath == c.path && e.md5 == c.md5 && lateAct(e) &&
                     (e.status == 200 || e.status == 201);
        excusedRevisions[c.md5] += std::min(c.overPut ? c.here : c.here - 1, lates);
        late[c.md5] += std::min(c.here, lates);
    }
    for (auto& u : uploads_) {
        if (u.md5.empty()) continue;
        const auto it = stored.find(u.md5);
        // Paths holding it as their current content (live or in the Trash), and at all.
        std::size_t current = 0, any = 0, live = 0;
        std::string currentPath;
        if (it != stored.end())
            for (const auto& h : it->second) {
                // A copy another device put (the same content elsewhere) is not this upload's.
                if (std::any_of(puts_.begin(), puts_.end(),
                                [&](const OtherPut& p) { return p.path == h.path && p.md5 == u.md5; }))
                    continue;
                ++any;
                if (h.current) {
                    ++current;
                    currentPath = h.path;
                    live += !h.inTrash;
                }
            }
        const std::string who =
            "upload #" + std::to_string(u.id) + " (" + u.wanted + " into " + shortName(u.folder) + ")";
        const std::size_t copies = revisions[u.md5];
        const std::size_t ownLate = late[u.md5];
        if (copies - excusedRevisions[u.md5] > 1) {
            return {false, "2",
                    who + " is stored " + std::to_string(copies) + " times (each revision a copy" +
                        (ownLate ? ", " + std::to_string(ownLate) + " of them by a late act" : "") +
                        "):" + where[u.md5] + "; the service's acts:" + actsOn(u.md5)};
        }
        if (copies > 1) storedLate_.insert(u.id);
        // An upload whose copy left the device ends (also unsaid, with its copy, at a user
        // change): it waits for nothing.
        // A photo left in the camera roll or a pick forgotten at a user change waits for
        // nothing, unless the person had removed it: its removal, kept as a note for its
        // account, is judged as every removal is.
        if (!strict || u.lostElsewhere || ((u.leftInRoll || u.forgotten) && !u.removeAsked)) continue;
        if (const auto e = entryOf(u)) {
            // Waiting on a condition that lasts through the end: it still offers Retry and
            // Remove (invariant 4 judges it).
            const auto path = e->remotePath().value_or("");
            if (offersRetryAndRemove(path) && !e->marked(UploadFileStateRemoving)) continue;
            return {false, e->marked(UploadFileStateRemoving) ? "9" : "2",
                    who + (e->marked(UploadFileStateRemoving) ? "'s removal in hand never ended" : " never ended") +
                        ": its row says \"" + KftpState::sharedManager().textForPath(path) + "\"" +
                        (offersRetryAndRemove(path) ? "" : ", and a tap on it offers nothing")};
        }
        if (u.toldUploaded && any == 0) return {false, "2", who + " was said uploaded but is not stored"};
        // Ended with its only copies in a deleted folder: only when the person was told so.
        if (!u.removeAsked && !u.maybeRemoved && any != 0 && live == 0 && !u.readLive && !u.toldTrash &&
            !u.toldUploaded)
            return {false, "2",
                    who + " ended with the service holding it only in a deleted folder, and nothing said so:" +
                        where[u.md5] + "; the service's acts:" + actsOn(u.md5)};
        // A late act's store after the removal was carried out is counted apart.
        if (!u.toldUploaded && !u.toldMaybe && u.removeAsked && live != 0 && live <= ownLate) {
            storedLate_.insert(u.id);
            continue;
        }
        if (!u.toldUploaded && !u.toldMaybe && u.removeAsked && live != 0)
            return {false, "2",
                    who + " was removed by the person, yet the service holds it, and nothing said so:" + where[u.md5] +
                        "; the service's acts:" + actsOn(u.md5)};
        if (!u.toldUploaded && !u.removeAsked && any == 0 && !u.maybeRemoved && !u.copyGone)
            return {false, "2", who + " ended without being stored or removed"};
        if (current == 1 && !u.removeAsked && !u.maybeRemoved && !below(currentPath, u.folder))
            return {false, "2", who + " is stored outside its folder:" + where[u.md5]};
    }
    return {};
}

// 3. A photo taken with the app's camera is on the service outside the Trash, or has a copy
// on the device (the upload cache or the camera roll, found by MD5): a copy in a deleted
// folder alone is lost once that folder is removed for good.
Verdict Simulation::checkPhotos(const std::map<std::string, std::vector<Held>>& stored) {
    std::set<std::string> local;
    auto scan = [&](const std::string& dir) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file(ec)) local.insert(fileMd5(it->path().string()));
    };
    bool scanned = false;
    for (auto& u : uploads_) {
        auto it = stored.find(u.md5);
        // A copy another device put (the same content elsewhere) is not this upload's.
        const auto own = [&](const Held& h) {
            return std::none_of(puts_.begin(), puts_.end(),
                                [&](const OtherPut& p) { return p.path == h.path && p.md5 == u.md5; });
        };
        if (it != stored.end() && std::none_of(it->second.begin(), it->second.end(), own)) it = stored.end();
        if (it != stored.end()) u.everStored = true;
        if (it != stored.end() &&
            std::any_of(it->second.begin(), it->second.end(), [&](const Held& h) { return !h.inTrash && own(h); }))
            u.storedLive = true;
        // An upload that ended as done, with no Remove asked, counts as stored outside the
        // Trash only where its reply or a later look read it there (another device may put
        // the folder in the Trash a moment later); a copy in the Trash excuses nothing.
        if (it != stored.end() && u.associated && !u.removeAsked && !entryAlive(u) && u.readLive) u.storedLive = true;
        // Once held outside the Trash, what another device does with it is the person's own.
        if (!u.photo || u.md5.empty() || u.storedLive) continue;
        if (!scanned) {
            scan(uploadCacheDirectory());
            scan(rollDir_);
            scanned = true;
        }
        // Taken while the device is slow, its copy waits for the pool: the picture is in
        // the app's memory on its way to it (written once the pool goes on).
        if (!local.count(u.md5) && !u.associated && poolHeld_) continue;
        if (!local.count(u.md5))
            return {false, "3",
                    "photo upload #" + std::to_string(u.id) + " (" + u.name + " in " + shortName(u.folder) +
                        ") has no copy left on the device and is " +
                        (it != stored.end() ? "on the service only in the Trash" : "not on the service")};
    }
    return {};
}

// 4. Every upload not on the service with no try on its way offers Retry and Remove on a
// tap (what the tap brings on screen is judged at each tap step; here the engine's answer
// to a tap on each row, also of rows no screen shows); at most one question per upload is
// up; none for an upload that ended. 7. No question is up for an upload whose removal is
// in hand.
Verdict Simulation::checkWaysOut() {
    std::map<int, std::string> questions;  // an upload -> the question up for it
    for (const auto& a : ui::AlertCenter::shared().queued()) {
        if (a->alertTitle() != kNotUploaded) continue;
        const auto about = uploadsOf(*a);
        for (int id : about) {
            const auto& u = uploads_[static_cast<std::size_t>(id)];
            if (!questions.emplace(id, a->alertMessage()).second)
                return {false, "4",
                        "two questions are up for upload #" + std::to_string(id) + " (" + u.name + "): \"" +
                            questions[id] + "\" and \"" + a->alertMessage() + "\""};
            if (const auto e = entryOf(u); e && e->marked(UploadFileStateRemoving))
                return {false, "7",
                        "a question is up for upload #" + std::to_string(id) + " (" + u.name +
                            "), whose removal is in hand: \"" + a->alertMessage() + "\""};
        }
        // Every upload a question up names is still waiting (an ending takes the question
        // down, and the others it named are asked again without it).
        const auto ended = std::find_if(about.begin(), about.end(),
                                        [&](int id) { return !entryAlive(uploads_[static_cast<std::size_t>(id)]); });
        if (ended != about.end()) {
            const auto& u = uploads_[static_cast<std::size_t>(*ended)];
            return {false, "4",
                    "a question is up for upload #" + std::to_string(u.id) + ", which ended (" +
                        (storedByMd5().count(u.md5) ? "stored" : "not on the service") + "): \"" + a->alertMessage() +
                        "\""};
        }
    }
    if (paused_) return {};
    auto engine = Uploader::engine();
    for (const auto& [path, entry] : engine->Uploads) {
        if (!entry || entry->isDeleted()) continue;
        // A refusal waiting cannot change (a 4xx but 401, 408, 409 and 429) waits for the
        // person: its row says "Not uploaded", and they are told; it never backs off unsaid.
        if (const auto* r = engine->refusal(path); r && !tryOnItsWay(entry, path) && r->status >= 400 &&
                                                   r->status < 500 && r->status != 401 && r->status != 408 &&
                                                   r->status != 409 && r->status != 429 && !r->asks)
            return {false, "4",
                    "the upload of " + shortName(kfsOf(path)) + " was refused " + std::to_string(r->status) +
                        ", which waiting cannot change, yet its row says \"" +
                        KftpState::sharedManager().textForPath(path) + "\" and the person is not asked"};
        if (tryOnItsWay(entry, path) || offersRetryAndRemove(path)) continue;
        return {false, "4",
                "the upload of " + shortName(kfsOf(path)) + " has no try on its way, " + "its row says \"" +
                    KftpState::sharedManager().textForPath(path) + "\", and a tap on it offers nothing"};
    }
    return {};
}

// 8. Once the person's Remove is handled, no pre-check or body of that upload reaches the
// service but those already on their way (from the service's record of what it received).
Verdict Simulation::checkAfterRemove(const std::vector<fakeservice::RecordedRequest>& records) {
    for (const auto& u : uploads_) {
        if (!u.removeAsked || u.md5.empty()) continue;
        std::map<std::string, int> seen;
        for (const auto& r : records) {
            if (r.host != Host::Upload || r.arrivedAt <= u.removedAtOrder) continue;
            const bool its = (r.kind == "upload" && r.formFileMd5 == u.md5) ||
                             (r.kind == "cphash" && r.param("cphash").value_or("") == u.md5);
            if (!its) continue;
            const auto allowed = u.onItsWayAtRemove.count(r.kind) ? u.onItsWayAtRemove.at(r.kind) : 0;
            if (++seen[r.kind] > allowed)
                return {false, "8",
                        "upload #" + std::to_string(u.id) + " (" + u.name + "): a " +
                            (r.kind == "cphash" ? "pre-check" : "body") + " of it reached the service at " +
                            shortName(r.path.substr(4)) +
                            " after the person's Remove was handled (it arrived at event " +
                            std::to_string(r.arrivedAt) + ", the Remove at " + std::to_string(u.removedAtOrder) +
                            "; answered " + std::to_string(r.status) + ")"};
        }
    }
    return {};
}

// 5. "Log out?" (and the quit warning, which counts the same entries) counts every upload
// started and not ended (stored, or removed: gone from the engine), and none at the end.
// The uploads started and not ended, as the simulation follows them.
std::size_t Simulation::openUploads(std::string* names) const {
    std::size_t open = 0;
    for (const auto& u : uploads_)
        if (entryAlive(u) || (!u.associated && !u.everStored && !u.keptAside && !u.leftInRoll && !u.forgotten)) {
            ++open;
            if (names) *names += " #" + std::to_string(u.id) + " " + shortName(u.folder) + "/" + u.name;
        }
    return open;
}

Verdict Simulation::checkCounts() {
    auto engine = Uploader::engine();
    std::string names;
    const std::size_t open = openUploads(&names);
    const std::size_t counted = engine->notUploaded();
    if (counted != open) {
        std::string entries;
        for (const auto& [path, entry] : engine->Uploads)
            entries += "; " + shortName(kfsOf(path)) + " \"" + KftpState::sharedManager().textForPath(path) + "\"";
        return {false, "5",
                "\"Log out?\" counts " + std::to_string(counted) + " files not uploaded, the simulation " +
                    std::to_string(open) + ":" + names + entries};
    }
    // At the end, what it counts is what still waits on a lasting condition (offering Retry
    // and Remove: invariant 4).
    // Sizes shown (a row's size, an upload's progress) are never negative.
    for (const auto& e : driver.drawing().elements)
        for (std::size_t at = e.text.find('-'); at != std::string::npos; at = e.text.find('-', at + 1))
            if (at + 1 < e.text.size() && std::isdigit(static_cast<unsigned char>(e.text[at + 1])) &&
                (at == 0 || e.text[at - 1] == ' ' || e.text[at - 1] == '('))
                return {false, "5", "a negative number is shown: \"" + e.text + "\""};
    return {};
}

// Where the replies that may answer a pull of the folder on display begin: a listing of it
// still running in the client when the person pulls answers the pull too, also when the
// service has already answered it and its reply waits for the main loop.
void Simulation::markPull() {
    const auto answered = fake->requests();
    pullAnswered_ = answered.size();
    if (stack_.empty() || !KFTP::instance().isListing(remote(stack_.back()))) return;
    for (auto i = answered.size(); i-- > 0;)
        if (const auto& r = answered[i];
            r.host == Host::FileSystem && r.method == "GET" && r.path == "/kfs" + stack_.back()) {
            pullAnswered_ = i;
            return;
        }
}

// 6. Each row of a folder on screen (every screen of the stack, a folder in the Trash
// included) is one thing's: the service's node at its path, or one upload. Judged after
// every full settle: every upload of the engine in that folder (no removal in hand) has its
// row there, drawn with its state; a row drawn as a stored file (a file row with no state:
// its size and date) is no upload's and stands for a file the service holds or held at its
// path. After a pull (once its listing is in, and not for a pull the service refused), the
// folder also shows every node the service holds there, and a waiting upload at the path of
// a file of other content never stands for it.
Verdict Simulation::checkFolderShown(bool afterPull) {
    auto engine = Uploader::engine();
    if (!nav || !engine || away_) return {};
    auto& states = KftpState::sharedManager();
    const auto screens = nav->viewControllers();
    // The paths that ever held a file on the service: a put, a store, a pre-check's copy.
    std::set<std::string> held;
    for (const auto& e : fake->events())
        if (e.kind == fakeservice::ServiceEvent::Kind::Put ||
            (e.kind == fakeservice::ServiceEvent::Kind::Served && e.status >= 200 && e.status < 300))
            held.insert(platform::store::fold(e.kfsPath, platform::store::kCaseInsensitive));
    for (std::size_t i = 0; i < screens.size() && i < stack_.size(); ++i) {
        auto screen = std::dynamic_pointer_cast<RootViewController>(screens[i]);
        if (!screen || !screen->Root) continue;
        const auto folder = stack_[i];
        const auto folderPath = screen->Root->remotePath();
        std::map<std::string, File::Ptr> rows;  // by folded path
        for (int r = 0; r < static_cast<int>(screen->Root->count()); ++r)
            if (auto f = screen->fileAtRow(r))
                rows[platform::store::fold(f->remotePath(), platform::store::kCaseInsensitive)] = f;
        for (const auto& [path, entry] : engine->Uploads) {
            const auto* r = engine->record(path);
            if (!entry || entry->isDeleted() || !r || r->phase == UploadPhase::Removing ||
                !platform::store::equalsIgnoringCase(folderOf(path), folderPath))
                continue;
            auto row = rows.find(platform::store::fold(path, platform::store::kCaseInsensitive));
            if (row == rows.end()) {
                std::string drawn;
                for (const auto& [folded, f] : rows) drawn += (drawn.empty() ? "" : ", ") + f->fileName();
                return {false, "6",
                        shortName(folder) + "'s screen has no row for this device's upload " + lastPathComponent(path) +
                            " (" + phaseName(r->phase) + "; it draws " + (drawn.empty() ? "no row" : drawn) + ")"};
            }
            if (states.isIdle(path))
                return {false, "6",
                        shortName(folder) + "'s screen draws this device's upload " + lastPathComponent(path) + " (" +
                            phaseName(r->phase) + ") as a stored file: its row has no state"};
        }
        for (const auto& [folded, row] : rows) {
            if (row->kindOfFile() != kKindFile || !states.isIdle(row->remotePath())) continue;
            if (!held.count(platform::store::fold(kfsOf(row->remotePath()), platform::store::kCaseInsensitive)))
                return {false, "6",
                        shortName(folder) + "'s screen draws " + row->fileName() +
                            " as a stored file, which the service never held"};
        }
    }
    if (!afterPull) return {};
    auto screen = top();
    if (!screen || stack_.empty() || !screen->Root) return {};
    const auto folder = stack_.back();
    const auto node = fake->node(folder);
    if (!node) return {};
    // Judged once the pull's listing is in: not while a listing of the folder is on its way
    // (held by the service, or queued behind one that is).
    if (KFTP::instance().isListing(remote(folder))) return {};
    for (const auto& h : fake->heldRequests())
        if (h.host == Host::FileSystem && h.path == "/kfs" + folder) return {};
    // Only what the service said can be shown: a pull whose listing the service refused (a
    // fault answered 403, 404, 500, ...) or dropped, with no listing of the folder answered
    // since, leaves the screen as it was. A pull that asked nothing is judged.
    bool refused = false;
    const auto answered = fake->requests();
    for (auto i = std::min(pullAnswered_, answered.size()); i < answered.size(); ++i)
        if (const auto& r = answered[i]; r.host == Host::FileSystem && r.method == "GET" && r.path == "/kfs" + folder)
            refused = r.status < 200 || r.status >= 300;
    if (refused) return {};
    std::set<std::string> shown;
    for (int i = 0; i < static_cast<int>(screen->Root->count()); ++i)
        if (auto f = screen->fileAtRow(i)) shown.insert(f->fileName());
    for (const auto& c : fake->list(folder)) {
        // A folder in the Trash shows its deleted nodes; a live one its live ones.
        if (c.inTrash != node->inTrash) continue;
        if (!shown.count(c.name))
            return {false, "6", shortName(folder) + "'s screen does not show " + c.name + " after a pull"};
        if (c.kind != fakeservice::NodeKind::File || !c.current()) continue;
        // Its row is the node's own: an upload of that path never stands for it, also while
        // its checksum pass or pre-check is on its way (its row moves to a free name); a body
        // on its way stores at its path, and a removal's step is waited for.
        for (const auto& [path, entry] : engine->Uploads)
            if (const auto* r = engine->record(path);
                entry && !entry->isDeleted() && platform::store::equalsIgnoringCase(path, remote(c.kfsPath)) &&
                !(r && (r->phase == UploadPhase::Sending || r->phase == UploadPhase::ReplyAwaited ||
                        (r->phase == UploadPhase::Removing && tryOnItsWay(entry, path)))) &&
                !platform::store::equalsIgnoringCase(entry->checksum().value_or(""), c.current()->md5))
                return {false, "6",
                        "after a pull, " + shortName(folder) + "'s screen shows one row for the service's " + c.name +
                            " and this device's waiting upload of that name, drawn with the upload's state (\"" +
                            KftpState::sharedManager().textForPath(path) + "\"): the upload stands for the node"};
    }
    return {};
}

// ---- invariants 10 and 11 ----

// `at`: the event order the change came after, read by the fake with the change.
void Simulation::noteTrash(const std::string& folder, bool inTrash, std::uint64_t at) {
    trashLog_[folder].push_back({at, inTrash});
}

// Whether the file at `kfsPath` lay in a deleted folder at the service's event `order` (an
// event of the order a change came after was before it), or, `after` an event, once that
// event was over (a reply made after it, a change that came after it may be before it: the
// folder counts as deleted), by what another device did to the folders.
bool Simulation::inTrashAt(const std::string& kfsPath, std::uint64_t order, bool after) const {
    for (const auto& [folder, changes] : trashLog_) {
        if (!below(kfsPath, folder)) continue;
        bool trashed = false;
        for (const auto& [at, in] : changes)
            if (at < order || (after && at == order)) trashed = in;
        if (trashed) return true;
    }
    return false;
}

// 10. The engine's word on what backs each upload: what its check said after an event (the
// handler), and, once the step has settled fully, its check asked now.
Verdict Simulation::checkBackedNow(bool ask) {
    auto lines = std::exchange(unbacked_, {});
    if (lines.empty() && ask)
        if (auto engine = Uploader::engine()) lines = engine->checkBacked();
    if (lines.empty()) return {};
    std::string said;
    for (const auto& l : lines) said += (said.empty() ? "" : "; ") + l;
    return {false, "10", "an upload's phase is backed by nothing: " + said};
}

// What touches an upload now in a way no client can help (its excuse for not moving on),
// or "" when nothing does: the service holds a request it waits for (its own, its folder's
// listing, or a pre-check or body in front of it while it is queued: the engine sends one
// body and two pre-checks at a time, and checksums only a few ahead), its folder's access is taken away, its name is
// refused for good, the account is full or refuses its password, its copy left the device, a camera photo meets a
// camera roll that refuses writes, a library pick's checksum pass meets a photo library that cannot be read (the
// refusing roll's path is the library's, now a file), the slow device holds the background work.
std::string Simulation::touches(const SimUpload& u, const UploadFile::Ptr& e) const {
    const auto path = e->remotePath().value_or("");
    const auto kfs = kfsOf(path);
    auto engine = Uploader::engine();
    const auto inQueue = [&](const std::deque<std::shared_ptr<Upload>>& q) {
        return std::any_of(q.begin(), q.end(),
                           [&](const auto& up) { return up && up->file.RemotePath() == std::optional(path); });
    };
    for (const auto& h : fake->heldRequests()) {
        // A hold whose client gave up since the last look touched the upload until then (a
        // clock step's time-out ends it at the step's end): it counts this once.
        if (h.clientGone && !newlyGone_.count(h.id)) continue;
        const bool own = h.path == "/kfs" + kfs;
        const bool listing = h.host == Host::FileSystem && h.method == "GET" && h.path == "/kfs" + folderOf(kfs);
        // The engine sends one body and two pre-checks at a time, and checksums no further
        // ahead of what it sends than a few: a held pre-check or body stands in front of
        // every upload queued.
        const bool queued = inQueue(engine->QueuedForUpload) || inQueue(engine->QueuedForPost) ||
                            std::find(engine->QueuedForChecksum.begin(), engine->QueuedForChecksum.end(), e) !=
                                engine->QueuedForChecksum.end();
        const bool ahead = (h.kind == "upload" || h.kind == "cphash") && queued;
        if (own || listing || ahead) return "the service holds a request it waits for";
    }
    for (const auto& [folder, id] : denied_)
        if (below(kfs, folder)) return "its folder's access is taken away";
    if (refusedNames_.count(kfs)) return "its name is refused for good";
    if (full_) return "the account is full";
    if (unauthorized_) return "the account's password is refused";
    if (u.copyGone) return "its copy left the device";
    if (u.photo && rollBlocked_) return "the camera roll refuses writes";
    // Each checksum pass of a library pick reads the photo from the library anew: while the
    // library cannot be read, every pass fails and is tried again later (no client can read
    // it). Its pre-check and body send the copy the last pass made.
    if (const auto* rec = engine->record(path);
        u.library && rollBlocked_ && rec &&
        (rec->phase == UploadPhase::ChecksumQueued || rec->phase == UploadPhase::Checksumming))
        return "the photo library cannot be read";
    if (poolHeld_) return "the device is slow";
    return "";
}

// 10. While the person is signed in, online and in the app, an upload that nothing touches
// (see touches) is stored, ended or asked about within kCalmBound of virtual time. Judged
// during the run (the end's own pulls, resumes and answers would start a stranded upload
// and hide it). The stretch begins anew whenever something touches it, it waits for the
// person, or its back-off's time comes later.
Verdict Simulation::checkLiveness() {
    auto engine = Uploader::engine();
    if (!engine) return {};
    newlyGone_.clear();
    for (const auto& h : fake->heldRequests())
        if (h.clientGone && goneSeen_.insert(h.id).second) newlyGone_.insert(h.id);
    const auto now = clock->monotonic();
    const bool excused = signedOut_ || away_ || paused_ || platform::Network::path() == platform::NetworkPath::None;
    for (auto& u : uploads_) {
        const auto e = entryOf(u);
        if (!e || excused) {
            u.calmSince.reset();
            continue;
        }
        const auto path = e->remotePath().value_or("");
        const auto* r = engine->refusal(path);
        const auto* rec = engine->record(path);
        const bool asked = (r && (r->final || r->asks)) || (rec && rec->phase == UploadPhase::Asked);
        if (asked || !touches(u, e).empty()) {
            u.calmSince = now;
            continue;
        }
        if (!u.calmSince) u.calmSince = now;
        if (r && r->notBefore > *u.calmSince) u.calmSince = r->notBefore;
        if (now - *u.calmSince <= kCalmBound) continue;
        // A reply its client has not handed on yet (a loaded machine) is let in first: an
        // upload that moves on then was not stranded.
        const auto was = std::string(rec ? phaseName(rec->phase) : "") + KftpState::sharedManager().textForPath(path);
        quietTransport();
        settle();
        const auto again = entryOf(u);
        if (!again || again->remotePath().value_or("") != path) continue;
        // A request that was still on its way to the service when the clock moved on may be
        // held there now: what touches the upload is asked again with what the settle let in.
        if (!touches(u, again).empty()) {
            u.calmSince = now;
            continue;
        }
        rec = engine->record(path);
        r = engine->refusal(path);
        if ((r && (r->final || r->asks)) ||
            std::string(rec ? phaseName(rec->phase) : "") + KftpState::sharedManager().textForPath(path) != was)
            continue;
        return {false, "10",
                "upload #" + std::to_string(u.id) + " (" + u.name + " in " + shortName(u.folder) + ") went on for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - *u.calmSince).count()) +
                    " s of virtual time with nothing in its way, signed in, online and in the app, and is neither "
                    "stored, ended nor asked about: its row says \"" +
                    KftpState::sharedManager().textForPath(path) + "\"" +
                    (rec ? std::string(", phase ") + phaseName(rec->phase) : "") +
                    " (requests held: " + std::to_string(fake->heldCount()) +
                    ", transfers of the client: " + std::to_string(platform::HttpActivity::transfers()) +
                    "; the engine's queues: " + engine->describeQueues(folderOf(path)) + ")"};
    }
    return {};
}

// 11. How a try ends, from the design's own table (docs/architecture.md, "Manual upload: how
// a try ends"), not from the engine's: the pre-check's or the body's reply the client heard,
// judged by its stage, its status and where the service read the file, against what the
// person sees once the step has settled: the row's words, whether the upload waits for the
// person (a tap or its question asks), whether it ended, and whether the device keeps its
// copy. A try superseded since (a later request of the upload, a try on its way again, the
// person's answer, a removal) is not judged: its last end is.
namespace {
struct TryEndRule {
    enum class End { Done, Asks, BacksOffAndAsks, BacksOff, BodyFollows, NamedAgain, Unjudged } end;
    std::string row;  // what the row begins with ("" for an upload that ended)
};

TryEndRule ruleFor(const std::string& stage, int status, bool held, bool inTrash) {
    using End = TryEndRule::End;
    const bool waitingCannotChange =
        status >= 400 && status < 500 && status != 401 && status != 408 && status != 409 && status != 429;
    if ((status == 200 || status == 201) && held)
        return inTrash ? TryEndRule{End::Asks, "Not uploaded: the folder has been deleted"} : TryEndRule{End::Done, ""};
    if (status == 507) return {End::BacksOffAndAsks, "Not uploaded: the account is full"};
    if (status == 403) return {End::Asks, "Not uploaded: "};
    if (status == 409) return {End::NamedAgain, ""};
    if (status == 401) return {End::Unjudged, ""};  // the forced logout's: the sign-in goes
    if (stage == "cphash") return {End::BodyFollows, ""};
    if (status == 404) return {End::Asks, "Not uploaded: the folder has been deleted"};
    if (waitingCannotChange) return {End::Asks, "Not uploaded: "};
    return {End::BacksOff, "Waiting to upload..."};
}
}  // namespace

Verdict Simulation::checkTryEnds() {
    const auto records = fake->requests();
    const auto from = std::exchange(triesRead_, records.size());
    // A session that ended since (a quit, a logout, a user change) cut the replies on their
    // way: what they said was never heard.
    // Its request may reach the service later still (a body already going): what arrived
    // until now is left unjudged.
    if (std::exchange(sessionsJudged_, sessionsEnded_) != sessionsEnded_) {
        cutUntil_ = fake->eventOrder();
        return {};
    }
    if (!Uploader::engine() || signedOut_ || away_ || paused_) return {};
    auto v = judgeTryEnds(records, from);
    if (v.ok) return v;
    // A reply its client has not handed on yet (a loaded machine) is let in first.
    quietTransport();
    settle();
    return judgeTryEnds(records, from);
}

Verdict Simulation::judgeTryEnds(const std::vector<fakeservice::RecordedRequest>& records, std::size_t from) {
    auto engine = Uploader::engine();
    const auto held = fake->heldRequests();
    for (auto& u : uploads_) {
        if (u.md5.empty() || u.removeAsked || u.maybeRemoved || u.copyGone || !u.associated) continue;
        // Its last pre-check or body answered since the last look.
        const fakeservice::RecordedRequest* last = nullptr;
        std::size_t lastAt = 0;
        for (auto i = from; i < records.size(); ++i) {
            const auto& r = records[i];
            if (r.host != Host::Upload) continue;
            if ((r.kind == "upload" && r.formFileMd5 == u.md5) ||
                (r.kind == "cphash" && r.param("cphash").value_or("") == u.md5)) {
                last = &r;
                lastAt = i;
            }
        }
        // A reply its client could not hear (none, or held past its client's end) is a try
        // the time-out or the cut ends; the person's answer since goes its own way (a reply
        // recorded before the answer, also at the same event order: the order counts the
        // service's events, and a refusal is none).
        if (!last || last->status == 0 || (last->held && clientEnds_.count(last->held)) || lastAt < u.answeredAfter ||
            last->arrivedAt <= cutUntil_)
            continue;
        const auto e = entryOf(u);
        const auto path = e ? e->remotePath().value_or("") : std::string();
        if (e && (tryOnItsWay(e, path) || e->marked(UploadFileStateRemoving))) continue;
        const bool stored = !last->confirmedMd5.empty();
        // Where the service read the file is where it was when the service acted on the
        // request (a reply held after that says what it found then), else when it answered.
        auto readAt = last->answeredAt;
        bool served = false;
        for (const auto& ev : fake->events())
            if (ev.kind == fakeservice::ServiceEvent::Kind::Served && ev.arrival == last->arrivedAt &&
                last->arrivedAt != 0) {
                readAt = ev.order;
                served = true;
            }
        const bool trash = inTrashAt(last->path.substr(4), readAt, !served);
        const auto rule = ruleFor(last->kind, last->status, stored, trash);
        using End = TryEndRule::End;
        // A reason about the folder (gone, in the Trash, out of reach) holds until a listing
        // reads the folder live: then the upload goes on as after a Retry.
        const auto folder = "/kfs" + folderOf(last->path.substr(4));
        // A listing of its folder asked after this reply went unheard or was refused: the
        // back-off's next try may have ended in its naming listing, whose end the row says
        // now (that try is no pre-check or body this judges).
        const bool listingFailedSince =
            std::any_of(records.begin() + static_cast<std::ptrdiff_t>(from), records.end(),
                        [&](const auto& l) {
                            return l.host == Host::FileSystem && l.method == "GET" && l.path == folder &&
                                   l.seq > last->seq &&
                                   (l.status == 0 || l.status >= 400 || (l.held && clientEnds_.count(l.held)));
                        }) ||
            std::any_of(held.begin(), held.end(), [&](const auto& h) {
                return h.host == Host::FileSystem && h.method == "GET" && h.path == folder && h.seq > last->seq &&
                       h.clientGone;
            });
        if (listingFailedSince) continue;
        if (std::any_of(records.begin() + static_cast<std::ptrdiff_t>(from), records.end(), [&](const auto& l) {
                return l.host == Host::FileSystem && l.method == "GET" && l.path == folder && l.status == 200 &&
                       l.answeredAt > last->answeredAt;
            }))
            continue;
        if (rule.end == End::Unjudged || rule.end == End::NamedAgain || rule.end == End::BodyFollows) {
            // The try went on (or was named again): it has not ended, whatever came next.
            if (rule.end == End::BodyFollows && !e && !stored && storedByMd5().count(u.md5) == 0)
                return {false, "11",
                        "upload #" + std::to_string(u.id) + " (" + u.name +
                            ") ended after its pre-check was answered " + std::to_string(last->status) +
                            ", which the body follows, and the service holds nothing"};
            continue;
        }
        const std::string who = "upload #" + std::to_string(u.id) + " (" + u.name + " in " + shortName(u.folder) +
                                "): its " + (last->kind == "cphash" ? "pre-check" : "body") + " answered " +
                                std::to_string(last->status) + (trash ? " into a deleted folder" : "") + " ";
        if (rule.end == End::Done) {
            if (e)
                return {false, "11",
                        who + "stored it, yet it did not end: its row says \"" +
                            KftpState::sharedManager().textForPath(path) + "\""};
            continue;
        }
        if (!e)
            return {false, "11",
                    who + "ended it, though the design's table says it waits" +
                        (rule.end == End::BacksOff ? " on the back-off" : " for the person")};
        const auto* r = engine->refusal(path);
        const auto row = KftpState::sharedManager().textForPath(path);
        const bool asks = r && (r->final || r->asks);
        const bool wantAsks = rule.end != End::BacksOff;
        std::string wrong;
        if (!startsWith(row, rule.row)) wrong = "its row says \"" + row + "\", not \"" + rule.row + "...\"";
        if (asks != wantAsks)
            wrong += std::string(wrong.empty() ? "" : "; ") +
                     (wantAsks ? "the person is not asked" : "the person is asked, though it only waits");
        if (rule.end == End::Asks && r && !r->final && !r->aboutFolder)
            wrong += std::string(wrong.empty() ? "" : "; ") + "it is tried again by itself";
        // What the device keeps: a hand-over's or a photo's copy stays until the upload ends.
        if (const auto url = e->url(); url && !fs::exists(*url))
            wrong += std::string(wrong.empty() ? "" : "; ") + "its copy is gone from the device";
        if (const auto* rec = engine->record(path); rec && !wrong.empty())
            wrong += std::string(" (phase ") + phaseName(rec->phase) + ")";
        if (!wrong.empty()) return {false, "11", who + "and " + wrong};
    }
    return {};
}

Verdict Simulation::check(bool strict) {
    associate();
    readAlerts();
    if (auto v = checkBackedNow(false); !v.ok) return v;

    const auto stored = storedByMd5();
    for (auto& u : uploads_) u.seenAlive = entryAlive(u);
    // Read outside the Trash: by a look at the service (as a listing would), or by the reply
    // of the service's act that stored or copied it, at a path whose folder was not deleted
    // then.
    const auto events = fake->events();
    for (auto& u : uploads_) {
        if (u.md5.empty() || u.readLive) continue;
        if (const auto it = stored.find(u.md5); it != stored.end())
            for (const auto& h : it->second)
                if (!h.inTrash && std::none_of(puts_.begin(), puts_.end(),
                                               [&](const OtherPut& p) { return p.path == h.path && p.md5 == u.md5; }))
                    u.readLive = true;
        for (const auto& e : events)
            if (e.kind == fakeservice::ServiceEvent::Kind::Served && e.md5 == u.md5 &&
                (e.status == 200 || e.status == 201) && !inTrashAt(e.kfsPath, e.order))
                u.readLive = true;
    }
    for (auto v : {checkOtherFiles(stored), checkStored(stored, strict), checkPhotos(stored),
                   checkAfterRemove(fake->requests())})
        if (!v.ok) return v;
    return {};
}

// Clears every fault and hold, lets the roll take writes, answers every question with
// Retry (Remove for an upload that stops again because its folder is gone) and runs the
// clock until nothing is due; then checks strictly.
Verdict Simulation::finish() {
    log_.push_back(
        "end: every one-shot fault cleared (the lasting conditions stay), every hold let go, the roll takes writes, "
        "every question answered Retry once, then Remove");
    for (int id : oneShot_) fake->removeFault(id);
    // A refused password is the person's to mend: a 401 heard since the last step logs the
    // app out first, then the password works again, and a signed-out person signs in with it
    // below (a removal in hand waits for that sign-in to ask its folder).
    watchUnauthorized();
    if (const int f = std::exchange(unauthorized_, 0)) {
        fake->removeFault(f);
        log_.back() += "; the account's password works again";
    }
    fake->setAccountFull(kUser, false);
    platform::Config::set("CameraRollPath", roll_);
    platform::Network::setPath(platform::NetworkPath::WiFi);
    if (away_) {
        log_.push_back("end: the first account signs in again");
        if (!signedOut_) logOut();
        noteClientEnds();
        switchAccount();
        settle();
        noteClientEnds();
    } else if (signedOut_) {
        log_.push_back("end: the person signs in again");
        signIn();
    } else if (paused_) {
        Uploader::resume();
    }
    paused_ = false;
    std::set<int> retried;
    std::string last;
    int still = 0;
    for (int round = 0; round < 60; ++round) {
        noteClientEnds();
        fake->release();
        settle();
        // A 401 answered to a request that was on its way as the password came back logged
        // the app out: the person signs in again.
        watchUnauthorized();
        if (signedOut_ && !away_) {
            log_.push_back("end: the person signs in again");
            signIn();
            settle();
        }
        if (auto v = check(false); !v.ok) return v;
        bool answered = false;
        for (int i = 0; i < 20; ++i) {
            auto a = ui::AlertCenter::shared().visible();
            if (!a) break;
            const auto buttons = a->buttonTitles();
            std::string b;
            if (a->alertTitle() == kNotUploaded) {
                // Retry once; an upload asked about again waits on something that lasts.
                const auto about = uploadsOf(*a);
                bool again = false;
                for (int id : about) again = again || retried.count(id);
                b = again ? "Remove" : "Retry";
                for (int id : about) retried.insert(id);
            } else {
                b = buttons.empty() ? "" : buttons[static_cast<std::size_t>(std::max(0, a->cancelIndex()))];
            }
            if (b.empty()) break;
            log_.push_back("end: answers " + b + " to \"" + a->alertTitle() + "\" / \"" + a->alertMessage() + "\"");
            answer(b);
            answered = true;
            settle();
            readAlerts();
        }
        // The uploads waiting for the person that no question shows are asked about as a
        // tap on their rows asks.
        auto engine = Uploader::engine();
        std::vector<std::string> asking;
        for (const auto& [path, entry] : engine->Uploads)
            if (offersRetryAndRemove(path)) asking.push_back(path);
        if (!answered && !ui::AlertCenter::shared().visible())
            for (const auto& path : asking) {
                log_.push_back("end: taps the row of " + path);
                const auto before = ui::AlertCenter::shared().queued();
                Uploader::offerRetryOrRemove(path);
                for (const auto& a : ui::AlertCenter::shared().queued())
                    if (std::find(before.begin(), before.end(), a) == before.end())
                        for (const auto& u : uploads_)
                            if (auto e = entryOf(u); e && e->remotePath() == path) rowQuestions_[a.get()] = {u.id};
            }
        if (engine->Uploads.empty() && !ui::AlertCenter::shared().visible() && fake->heldCount() == 0) break;
        // Nothing changes any more: what is left waits on a condition that lasts.
        std::string now;
        for (const auto& [path, entry] : engine->Uploads)
            now += path + "=" + KftpState::sharedManager().textForPath(path) + ";";
        still = now == last && !answered ? still + 1 : 0;
        last = now;
        if (still >= 3) break;
        if (!answered) {
            advanceClock(std::chrono::minutes(5), false);
            noteClientEnds();
        }
    }
    settle();
    if (pickerUp_) pickerUp_ = cancelPicker();
    // Nothing else is due: a final pull of the folder on display.
    markPull();
    if (!stack_.empty()) {
        log_.push_back("end: the person pulls " + shortName(stack_.back()));
        if (driver.pullToRefresh())
            settle();
        else
            log_.back() += " (" + driver.lastError() + ")";
    }
    driver.settle();
    if (auto v = check(true); !v.ok) return v;
    for (auto v : {checkWaysOut(), checkCounts(), checkFolderShown(true)})
        if (!v.ok) return v;
    return {};
}

// The checks after a step (as run makes them; a course of the matrix pulls nothing).
Verdict Simulation::checkStep() {
    auto v = std::exchange(stepVerdict_, {});
    if (v.ok) v = check(false);
    if (v.ok && !lastLight_) {
        for (auto w : {signedOut_ || away_ ? Verdict{} : checkWaysOut(), checkCounts(), checkBackedNow(true),
                       checkTryEnds(), checkLiveness()})
            if (v.ok && !w.ok) v = w;
        if (v.ok) v = checkFolderShown(pulled_);
    }
    return v;
}

bool Simulation::fail(std::uint64_t seed, const Verdict& v) {
    std::ostringstream out;
    out << "seed " << seed << ": invariant " << v.invariant << " broken: " << v.detail << "\nsteps:\n";
    for (const auto& l : log_) out << "  " << l << "\n";
    out << "replay:";
    if (!tuning_.weights.empty()) out << " KAVLO_SIM_WEIGHTS=" << tuning_.weights;
    if (!tuning_.statuses.empty()) out << " KAVLO_SIM_STATUSES=" << tuning_.statuses;
    if (!tuning_.requests.empty()) out << " KAVLO_SIM_REQUESTS=" << tuning_.requests;
    if (!tuning_.holds.empty()) out << " KAVLO_SIM_HOLDS=" << tuning_.holds;
    if (!tuning_.answers.empty()) out << " KAVLO_SIM_ANSWERS=" << tuning_.answers;
    if (!tuning_.light.empty()) out << " KAVLO_SIM_LIGHT=" << tuning_.light;
    if (!tuning_.generator.empty()) out << " KAVLO_SIM_GENERATOR=" << tuning_.generator;
    if (!tuning_.order.empty()) out << " KAVLO_SIM_ORDER=" << tuning_.order;
    if (replay_.empty())
        out << " scripts/simulate.sh --seed " << seed << " --steps " << steps_;
    else
        out << " " << replay_;
    out << "\n";
    if (trace_) {
        const auto lines = trace_->lines();
        constexpr std::size_t kTail = 400;
        out << "the client's last " << std::min(kTail, lines.size()) << " log lines:\n";
        for (auto i = lines.size() > kTail ? lines.size() - kTail : 0; i < lines.size(); ++i)
            out << "  " << lines[i] << "\n";
    }
    verdict_ = v;
    report_ = out.str();
    if (reportFailures_) ADD_FAILURE() << report_;
    return false;
}

bool Simulation::run(std::uint64_t seed, int steps) {
    dice_ = std::make_unique<Dice>(seed);
    steps_ = steps;
    log_.clear();
    // The person looks at the first folder.
    auto screen = showFolder(1, folders_[0]);
    stack_ = {folders_[0]};
    driver.settle();
    const bool verbose = std::getenv("KAVLO_SIM_VERBOSE") != nullptr;
    const auto began = std::chrono::steady_clock::now();
    for (int n = 1; n <= steps; ++n) {
        const auto t0 = std::chrono::steady_clock::now();
        pulled_ = false;
        step(n);
        if (verbose)
            log_.back() += " [" +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - t0)
                                              .count()) +
                           " ms]";
        if (!lastLight_) driver.settle();
        // Among the client's log lines, so that a replay shows what each step brought.
        if (verbose) std::fprintf(stderr, "-- step %d: %s\n", n, log_.back().c_str());
        // The step among the client's lines a trace keeps.
        if (trace_) KLOG("-- step {} done: {}", n, log_.back());
        if (auto v = checkStep(); !v.ok) return fail(seed, v);
    }
    const auto ended = std::chrono::steady_clock::now();
    freePool();
    if (auto v = finish(); !v.ok) return fail(seed, v);
    if (verbose) {
        std::printf(
            "steps took %lld ms, the end %lld ms\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - began).count()),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended)
                    .count()));
        for (const auto& l : log_) std::printf("  %s\n", l.c_str());
        std::printf(
            "seed %llu: %d steps, %zu replaced within the window, %zu replaced and %zu stored twice by a late "
            "request\n",
            static_cast<unsigned long long>(seed), steps, excused_, replacedLate_, storedLate_.size());
    }
    return true;
}

}  // namespace simulation
