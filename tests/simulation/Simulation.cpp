#include "simulation/Simulation.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Http.h"
#include "platform/Reachability.h"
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
                              std::pair{"KAVLO_SIM_LENIENT", &t.lenient}, std::pair{"KAVLO_SIM_REQUESTS", &t.requests},
                              std::pair{"KAVLO_SIM_HOLDS", &t.holds}, std::pair{"KAVLO_SIM_ANSWERS", &t.answers},
                              std::pair{"KAVLO_SIM_LIGHT", &t.light}})
        if (const char* v = std::getenv(var)) *field = v;
    return t;
}

void Simulation::SetUp() {
    AddingTest::SetUp();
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
}

void Simulation::TearDown() {
    menu_.reset();
    nav.reset();
    app_.reset();
    platform::Config::set("CameraRollPath", roll_);
    platform::Network::setPath(platform::NetworkPath::WiFi);
    fake->clearFaults();
    fake->release();
    AddingTest::TearDown();
}

// ---- harness ----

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
        const bool background = platform::tasksInFlight() > 0;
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
    while (std::chrono::steady_clock::now() < deadline) {
        const auto ran = loop.pump();
        bool started = false;
        for (int i = 0; i < 10 && !started; ++i) {
            started = fake->requestsBegun() != begun;
            if (!started) std::this_thread::sleep_for(100us);
        }
        if (started) break;
        const bool busy = ran > 0 || platform::tasksInFlight() > 0 || fake->activeRequests() > fake->heldCount();
        calm = busy ? 0 : calm + 1;
        if (calm >= 4) return;
    }
    const auto still = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < still &&
           (fake->activeRequests() > fake->heldCount() || platform::tasksInFlight() > 0))
        std::this_thread::sleep_for(100us);
}

// Before the clock moves: the service has answered every request it does not hold, and the
// client's transport is given a moment to read those answers, so that only a request the
// service holds can time out (none sits in a socket while an hour passes).
void Simulation::quietTransport() {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline && fake->activeRequests() > fake->heldCount())
        std::this_thread::sleep_for(100us);
    if (platform::HttpActivity::inFlight() > 0) std::this_thread::sleep_for(3ms);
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
        if (light) return settleLightly();
        settle();
    }
    quietTransport();
    if (end > clock->monotonic()) clock->advance(end - clock->monotonic());
    if (light) return settleLightly();
    settle();
}

std::string Simulation::newContent(std::size_t size) {
    std::string c = "content " + std::to_string(++contents_) + " ";
    while (c.size() < size) c += static_cast<char>('a' + (c.size() * 7 + contents_) % 26);
    known_.insert(fakeservice::md5Hex(c));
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
        }
    }
    for (auto& u : uploads_) {
        if (u.associated) {
            if (auto e = entryOf(u)) u.name = lastOf(e->remotePath().value_or(u.name));
            continue;
        }
        auto it = fresh.find(u.library ? "asset:" + u.wanted : u.md5);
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
void Simulation::readAlerts() {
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
        const std::string tail = " was uploaded before it could be removed.";
        const auto msg = a.alertMessage();
        if (a.alertTitle() == "Not removed") {
            for (auto& u : uploads_)
                if (u.photo && u.removeAsked && entryAlive(u)) u.removeAsked = false;
        } else if (msg.size() > tail.size() && msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0) {
            // The message names the file alone: it is about an upload of that name the person
            // removed that ended since the last look (any of that name when none did).
            const auto name = msg.substr(0, msg.size() - tail.size());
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
            for (auto* u : held.empty() ? pool : held) u->toldUploaded = true;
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
            if (!u.associated || u.name != name) continue;
            if (!folder.empty()) {
                const auto e = entryOf(u);
                const auto path = e ? e->remotePath() : std::nullopt;
                if (lastOf(path ? folderOf(*path) : u.folder) != folder) continue;
            }
            candidates.push_back(u.id);
            if (auto e = entryOf(u); e && offersRetryAndRemove(e->remotePath().value_or(""))) waiting.push_back(u.id);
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
    auto queued = [&](const std::deque<std::shared_ptr<Upload>>& q) {
        return std::any_of(q.begin(), q.end(), [&](const auto& up) {
            return up && up->file.RemotePath() == std::optional<std::string>(path);
        });
    };
    if (queued(engine->QueuedForPost) || queued(engine->QueuedForUpload)) return true;
    if (engine->RunningPosts.count(path) || engine->RunningUploads.count(path)) return true;
    // Its naming listing, or a start pass about to run.
    if (KFTP::instance().isListing(folderOf(path))) return true;
    const auto due = platform::MainLoop::main().nextOneShotDue();
    return due && *due <= clock->monotonic() + 2s;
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
void Simulation::logOut() {
    platform::AccountSession::endSignIn();
    Uploader::pause();
    KAccountSettings::setLoggedOut(true);
    KAccountSettings::SetPassword(std::nullopt);
    signedOut_ = true;
}

// The same account signs in again: the engine goes on after the login's delay, and the
// app shows its first screen anew.
void Simulation::signIn() {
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
            // A handed-over file whose Remove is in hand is not kept for its account.
            const auto e = entryOf(u);
            const bool removing = e && e->marked(UploadFileStateRemoving);
            (u.photo ? u.leftInRoll : u.library || removing ? u.forgotten : u.keptAside) = true;
        }
    }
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
                u.associated = false;
                u.entry.reset();
            }
    app_->SETUPVIEWS(user);
    Uploader::resumeAfter(2.0);
    showFirstScreen();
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
    for (auto& u : uploads_)
        if (entryAlive(u)) alive.push_back(&u);
    endProcess();
    rowQuestions_.clear();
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

void Simulation::tapRow(int id) {
    auto& u = uploads_[static_cast<std::size_t>(id)];
    const auto before = ui::AlertCenter::shared().queued();
    if (!driver.tap(u.name)) {
        log_.back() += " (" + driver.lastError() + ")";
        return;
    }
    // The row's question names its upload alone; a question pushed in the same turn (another
    // upload's stop) is known by the names it lists when it shows.
    const auto e = entryOf(u);
    const auto path = e ? e->remotePath().value_or("") : std::string();
    for (const auto& a : ui::AlertCenter::shared().queued()) {
        if (std::find(before.begin(), before.end(), a) != before.end() || a->alertTitle() != kNotUploaded) continue;
        const auto msg = a->alertMessage();
        const auto named = msg.substr(0, msg.find(": "));
        if (named == u.name || (!path.empty() && named == lastOf(folderOf(path)) + "/" + u.name))
            rowQuestions_[a.get()] = {id};
    }
}

void Simulation::answer(const std::string& button) {
    auto a = ui::AlertCenter::shared().visible();
    if (!a) return;
    std::vector<int> ambiguous;
    const auto about = uploadsOf(*a, &ambiguous);
    const bool question = a->alertTitle() == kNotUploaded;
    if (question && button == "Remove")
        for (int id : ambiguous) uploads_[static_cast<std::size_t>(id)].maybeRemoved = true;
    if (!driver.answerAlert(button)) {
        log_.back() += " (" + driver.lastError() + ")";
        return;
    }
    if (question && button == "Remove")
        for (int id : about) uploads_[static_cast<std::size_t>(id)].removeAsked = true;
    // A Retry does not undo a Remove asked before (the removal is in hand: the engine lets
    // the Retry go); only "Not removed" does (see readAlerts).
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
        kKinds
    };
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
    // A hunt may weigh the kinds otherwise: KAVLO_SIM_WEIGHTS="Network=0,Hold=10".
    static const char* const kNames[kKinds] = {
        "HandOver", "Photo",      "Open",     "Back",    "Pull",   "Tap",       "Answer", "Pause", "Resume", "Roll",
        "Put",      "MakeFolder", "Trash",    "Restore", "Remove", "MakeAgain", "Fault",  "Full",  "Hold",   "Release",
        "Clock",    "Network",    "Continue", "Library", "LogOut", "SignIn",    "Switch", "Quit"};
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
    // Some steps stop the main loop at the next request the service begins: the next
    // step then acts before what that request posts (a reply, a last progress) is run.
    const bool light = dice_->percent(tuning_.light.empty() ? 25 : std::atoi(tuning_.light.c_str()));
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
            if (signedOutSaysSo()) break;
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
            if (signedOutSaysSo()) break;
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
            say("the person taps the row of upload #" + std::to_string(id) + " (" +
                uploads_[static_cast<std::size_t>(id)].name + ")");
            tapRow(id);
            break;
        }
        case Answer: {
            if (!alert) {
                say("the person answers an alert (none is shown: nothing)");
                break;
            }
            const auto buttons = alert->buttonTitles();
            std::vector<std::string> choices;
            for (const auto& b : buttons) {
                const int times = b == "Retry" ? 4 : b == "Remove" ? 3 : 2;
                const bool allowed = tuning_.answers.empty() || tuning_.answers.find(b) != std::string::npos;
                for (int i = 0; i < times && allowed; ++i) choices.push_back(b);
            }
            if (choices.empty()) choices = buttons;
            const auto b = dice.pick(choices);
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
            if (fake->trash(f)) trashed_.push_back(f);
            break;
        }
        case Restore: {
            if (trashed_.empty()) {
                say("another device restores a folder (none is in the Trash: nothing)");
                break;
            }
            const auto f = dice.pick(trashed_);
            say("another device restores " + shortName(f));
            fake->restore(f);
            trashed_.erase(std::find(trashed_.begin(), trashed_.end(), f));
            break;
        }
        case Remove: {
            const auto f = folder();
            say("another device removes " + shortName(f) + " for good");
            const auto stored = storedByMd5();
            for (auto& u : uploads_)
                if (auto it = stored.find(u.md5); !u.md5.empty() && it != stored.end())
                    for (const auto& h : it->second)
                        if (below(h.path, f)) u.lostElsewhere = true;
            for (auto& p : puts_)
                if (below(p.path, f)) p.settled = true;
            if (fake->remove(f)) removed_.push_back(f);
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
            fake->addFault(fault);
            break;
        }
        case Full: {
            const bool full = dice.percent(50);
            say(full ? "the account is full" : "space is freed on the account");
            fake->setAccountFull(kUser, full);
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
            noteOrphan(h);
            fake->releaseHeld(h.id);
            break;
        }
        case Clock: {
            static const std::vector<int> spans = {1, 5, 30, 30, 60, 300, 1200, 3600};
            const auto s = std::chrono::seconds(dice.pick(spans));
            say("the clock moves on " + std::to_string(s.count()) + " s");
            lastLight_ = light;
            advanceClock(s, light);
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
            // A photo the device took since the last pick: every pick is of its own content.
            const int n = static_cast<int>(library_.size()) + 1;
            const std::string name = "IMG_" + std::to_string(1000 + n) + ".JPG";
            const auto jpeg = testsupport::makeJpeg("2021:01:01 10:" + std::to_string(10 + n % 50) + ":" +
                                                    std::to_string(10 + n / 50));
            testsupport::writePhoto(rollDir_ + "/DCIM/100/" + name, jpeg,
                                    platform::Date(std::chrono::seconds(1600000000 + n * 60)));
            library_.push_back({name, fakeservice::md5Hex(jpeg)});
            known_.insert(library_.back().second);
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
            // 5. The count it says is the simulation's own.
            if (const auto said = countInLogOut(asked->alertMessage()); said != open)
                stepVerdict_ = {false, "5",
                                "\"Log out?\" says " + std::to_string(said) +
                                    " files have not been uploaded, the "
                                    "simulation counts " +
                                    std::to_string(open) + ": \"" + asked->alertMessage() + "\""};
            log_.back() += confirm ? ", and answers Log Out" : ", and answers Cancel";
            driver.answerAlert(confirm ? "Log Out" : "Cancel");
            break;
        }
        case SignIn:
        case Switch:
            say(kind == SignIn ? "the person signs in again"
                : away_        ? "the first account signs in again"
                               : "the person signs in with another account");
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
    }
    lastLight_ = light;
    if (light)
        settleLightly();
    else
        settle();
}

// A held pre-check or body the client no longer waits for (its try timed out or was
// cancelled): what the service does with it once let go is a store the client cannot know
// of in time.
void Simulation::noteOrphan(const fakeservice::HeldRequest& h) {
    // Held before serving, or part way through a body the client may have sent whole into
    // the connection before it gave the request up.
    if (h.host != Host::Upload || (h.stage != "before serving" && h.stage != "mid-body") ||
        h.path.compare(0, 4, "/kfs") != 0)
        return;
    const auto kfs = h.path.substr(4);
    const auto path = remote(kfs);
    auto engine = Uploader::engine();
    const bool waited =
        h.kind == "upload" ? engine->RunningUploads.count(path) > 0 : engine->RunningPosts.count(path) > 0;
    if (!waited) orphans_.emplace(kfs, fake->eventOrder());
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

// 1. No file another device put is changed, but within the window: a put at the path of an
// upload after that try's naming listing was made and before its body was acted on.
Verdict Simulation::checkOtherFiles(const std::map<std::string, std::vector<Held>>&) {
    const auto events = fake->events();
    for (auto& p : puts_) {
        if (p.settled) continue;
        const auto node = fake->node(p.path);
        if (!node) {
            // Gone only with a folder another device removed (settled there).
            return {false, "1", "another device's " + shortName(p.path) + " is gone from the service"};
        }
        const auto* cur = node->current();
        if (cur && cur->md5 == p.md5 && node->revisions.size() == p.revisions) continue;
        // Changed: by which upload, and was the put within that try's window?
        const auto newMd5 = cur ? cur->md5 : "";
        const SimUpload* by = nullptr;
        for (const auto& u : uploads_)
            if (!u.md5.empty() && u.md5 == newMd5) by = &u;
        std::uint64_t served = 0, boundary = by ? by->startedAt : 0;
        for (const auto& e : events) {
            if (e.kind != fakeservice::ServiceEvent::Kind::Served || e.kfsPath != p.path) continue;
            // A body of the upload acted on before the put ended an earlier try there (a
            // pre-check is part of its try).
            if (e.order < p.order && e.md5 == newMd5 && e.requestKind == "upload")
                boundary = std::max(boundary, e.order);
            if (e.order > p.order && !served && (e.status == 200 || e.status == 201)) served = e.order;
        }
        bool listedBetween = false;
        for (const auto& e : events)
            if (e.kind == fakeservice::ServiceEvent::Kind::Listed && e.kfsPath == folderOf(p.path) &&
                e.order > boundary && e.order < p.order && (e.status == 200))
                listedBetween = true;
        bool keptOlder = false;
        for (const auto& r : node->revisions) keptOlder = keptOlder || r.md5 == p.md5;
        std::ostringstream why;
        why << "another device's " << shortName(p.path) << " (put at event " << p.order << ") now holds "
            << (by ? "upload #" + std::to_string(by->id) + "'s content" : "other content") << " with "
            << node->revisions.size() << " revisions (was " << p.revisions << ")";
        if (by && served && listedBetween && keptOlder) {
            ++excused_;
            p.settled = true;
            continue;
        }
        // A pre-check or body the service received before the put, held, and acted on only
        // once the client had given it up: no client can stop that act (counted apart).
        if (const auto o = orphans_.find(p.path);
            by && served && keptOlder && o != orphans_.end() && served > o->second) {
            ++replacedLate_;
            p.settled = true;
            continue;
        }
        why << (served ? "; the upload was acted on at event " + std::to_string(served) : "")
            << (listedBetween ? "" : "; no listing of its folder came between the upload's start and the put")
            << (by ? "; upload #" + std::to_string(by->id) + " started after event " + std::to_string(by->startedAt)
                   : "")
            << "; the service's record there:";
        for (const auto& e : events)
            if (e.kfsPath == p.path || e.kfsPath == folderOf(p.path))
                why << " " << e.order << ":"
                    << (e.kind == fakeservice::ServiceEvent::Kind::Listed ? "listed"
                        : e.kind == fakeservice::ServiceEvent::Kind::Put  ? "put"
                                                                          : e.requestKind)
                    << (e.kfsPath == p.path ? "" : "(folder)") << "=" << e.status;
        return {false, "1", why.str()};
    }
    return {};
}

// 2. Every upload stored at most once (once at the end, or removed with nothing stored);
// nothing the service holds is a content nobody sent whole.
Verdict Simulation::checkStored(const std::map<std::string, std::vector<Held>>& stored, bool strict) {
    for (const auto& [md5, where] : stored)
        if (!known_.count(md5)) return {false, "2", "the service holds content nobody sent whole at " + where[0].path};
    for (const auto& u : uploads_) {
        if (u.md5.empty()) continue;
        const auto it = stored.find(u.md5);
        // Paths holding it as their current content, and at all (a later put of another
        // device over it, or a pre-check the service acted on late, leaves older revisions).
        std::size_t current = 0, any = 0, live = 0;
        std::string paths, currentPath;
        if (it != stored.end())
            for (const auto& h : it->second) {
                ++any;
                if (h.current) {
                    ++current;
                    currentPath = h.path;
                    live += !h.inTrash;
                }
                paths += " " + shortName(h.path) + (h.current ? "" : " (an older revision)") +
                         (h.inTrash ? " (in the Trash)" : "");
            }
        const std::string who =
            "upload #" + std::to_string(u.id) + " (" + u.wanted + " into " + shortName(u.folder) + ")";
        // A second copy is counted apart when one of them was stored by a body the client
        // had given up on (no reply came in time) before the service acted on it: the client
        // cannot learn of such a late store before it tries again.
        bool late = false;
        if (it != stored.end())
            for (const auto& h : it->second) late = late || (h.current && orphans_.count(h.path));
        if (current > 1 && !late)
            return {false, "2", who + " is stored " + std::to_string(current) + " times:" + paths};
        if (current > 1) storedLate_.insert(u.id);
        if (!strict || u.lostElsewhere || u.leftInRoll || u.forgotten) continue;
        if (entryAlive(u)) {
            auto e = entryOf(u);
            const auto path = e->remotePath().value_or("");
            return {false, "2",
                    who + " never ended: its row says \"" + KftpState::sharedManager().textForPath(path) + "\"" +
                        (offersRetryAndRemove(path) ? "" : ", and a tap on it offers nothing")};
        }
        if (u.toldUploaded && any == 0) return {false, "2", who + " was said uploaded but is not stored"};
        // A late act (see above) after the removal was carried out is counted apart too.
        if (!u.toldUploaded && u.removeAsked && live != 0 && late) {
            storedLate_.insert(u.id);
            continue;
        }
        if (!u.toldUploaded && u.removeAsked && live != 0)
            return {false, "2",
                    who + " was removed by the person, yet the service holds it, and nothing said so:" + paths};
        if (!u.toldUploaded && !u.removeAsked && any == 0 && !u.maybeRemoved)
            return {false, "2", who + " ended without being stored or removed"};
        if (current == 1 && !u.removeAsked && !u.maybeRemoved && !below(currentPath, u.folder))
            return {false, "2", who + " is stored outside its folder:" + paths};
    }
    return {};
}

// 3. A photo's only copy is never deleted before the service holds it.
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
        if (stored.count(u.md5)) u.everStored = true;
        if (!u.photo || u.md5.empty() || u.everStored || u.lostElsewhere) continue;
        if (!scanned) {
            scan(uploadCacheDirectory());
            scan(rollDir_);
            scanned = true;
        }
        if (!local.count(u.md5))
            return {false, "3",
                    "photo upload #" + std::to_string(u.id) + " has no copy left and is not on the service"};
    }
    return {};
}

// 4. Every upload not on the service with no try on its way offers Retry and Remove on a
// tap; at most one question per upload is up; none for an upload that ended.
Verdict Simulation::checkWaysOut() {
    std::map<int, std::string> questions;  // an upload -> the question up for it
    for (const auto& a : ui::AlertCenter::shared().queued()) {
        if (a->alertTitle() != kNotUploaded) continue;
        const auto about = uploadsOf(*a);
        bool anyAlive = false;
        for (int id : about) {
            anyAlive = anyAlive || entryAlive(uploads_[static_cast<std::size_t>(id)]);
            if (!questions.emplace(id, a->alertMessage()).second)
                return {false, "4",
                        "two questions are up for upload #" + std::to_string(id) + " (" +
                            uploads_[static_cast<std::size_t>(id)].name + "): \"" + questions[id] + "\" and \"" +
                            a->alertMessage() + "\""};
        }
        // A hunt past this fault may let it go (KAVLO_SIM_LENIENT=ended): before the mends it
        // comes first wherever a refused upload is stored while its question is up.
        if (!about.empty() && !anyAlive && tuning_.lenient.find("ended") == std::string::npos) {
            const auto& u = uploads_[static_cast<std::size_t>(about.front())];
            return {false, "4",
                    "a question is up for upload #" + std::to_string(u.id) + ", which ended (" +
                        (storedByMd5().count(u.md5) ? "stored" : "not on the service") + "): \"" + a->alertMessage() +
                        "\""};
        }
    }
    if (paused_) return {};
    auto engine = Uploader::engine();
    // A hunt for other faults may let a row on the back-off go without a way out
    // (KAVLO_SIM_LENIENT=backoff): every such row breaks invariant 4 before the mends.
    const bool lenient = tuning_.lenient.find("backoff") != std::string::npos;
    for (const auto& [path, entry] : engine->Uploads) {
        if (!entry || entry->isDeleted()) continue;
        if (tryOnItsWay(entry, path) || offersRetryAndRemove(path)) continue;
        if (const auto* r = engine->refusal(path);
            lenient && r && !r->final && platform::MainLoop::main().nextOneShotDue())
            continue;
        return {false, "4",
                "the upload of " + shortName(kfsOf(path)) + " has no try on its way, " + "its row says \"" +
                    KftpState::sharedManager().textForPath(path) + "\", and a tap on it offers nothing"};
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

Verdict Simulation::checkCounts(bool strict) {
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
    if (strict && counted != 0) return {false, "5", "at the end \"Log out?\" still counts " + std::to_string(counted)};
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

// 6. A folder's screen, after a pull, shows every node the service holds there.
Verdict Simulation::checkFolderShown() {
    auto screen = top();
    if (!screen || stack_.empty() || !screen->Root) return {};
    const auto folder = stack_.back();
    const auto node = fake->node(folder);
    if (!node || node->inTrash) return {};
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
    for (const auto& c : fake->list(folder))
        if (!c.inTrash && !shown.count(c.name))
            return {false, "6", shortName(folder) + "'s screen does not show " + c.name + " after a pull"};
    return {};
}

Verdict Simulation::check(bool strict) {
    associate();
    readAlerts();
    const auto stored = storedByMd5();
    for (auto& u : uploads_) u.seenAlive = entryAlive(u);
    for (auto v : {checkOtherFiles(stored), checkStored(stored, strict), checkPhotos(stored)})
        if (!v.ok) return v;
    return {};
}

// Clears every fault and hold, lets the roll take writes, answers every question with
// Retry (Remove for an upload that stops again because its folder is gone) and runs the
// clock until nothing is due; then checks strictly.
Verdict Simulation::finish() {
    log_.push_back("end: every fault cleared, every hold let go, the roll takes writes, every question answered");
    fake->clearFaults();
    fake->setAccountFull(kUser, false);
    platform::Config::set("CameraRollPath", roll_);
    platform::Network::setPath(platform::NetworkPath::WiFi);
    if (away_) {
        log_.push_back("end: the first account signs in again");
        if (!signedOut_) logOut();
        switchAccount();
    } else if (signedOut_) {
        log_.push_back("end: the person signs in again");
        signIn();
    } else if (paused_) {
        Uploader::resume();
    }
    paused_ = false;
    std::set<int> retried;
    for (int round = 0; round < 60; ++round) {
        for (const auto& h : fake->heldRequests()) noteOrphan(h);
        fake->release();
        settle();
        if (auto v = check(false); !v.ok) return v;
        bool answered = false;
        for (int i = 0; i < 20; ++i) {
            auto a = ui::AlertCenter::shared().visible();
            if (!a) break;
            const auto buttons = a->buttonTitles();
            std::string b;
            if (a->alertTitle() == kNotUploaded) {
                const auto about = uploadsOf(*a);
                const bool gone = a->alertMessage().find("the folder has been deleted") != std::string::npos;
                bool again = false;
                for (int id : about) again = again || retried.count(id);
                b = gone && again ? "Remove" : "Retry";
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
        if (!answered) advanceClock(std::chrono::minutes(5), false);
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
    for (auto v : {checkWaysOut(), checkCounts(true), checkFolderShown()})
        if (!v.ok) return v;
    return {};
}

bool Simulation::fail(std::uint64_t seed, const Verdict& v) {
    std::ostringstream out;
    out << "seed " << seed << ": invariant " << v.invariant << " broken: " << v.detail << "\nsteps:\n";
    for (const auto& l : log_) out << "  " << l << "\n";
    out << "replay:";
    if (!tuning_.weights.empty()) out << " KAVLO_SIM_WEIGHTS=" << tuning_.weights;
    if (!tuning_.statuses.empty()) out << " KAVLO_SIM_STATUSES=" << tuning_.statuses;
    if (!tuning_.lenient.empty()) out << " KAVLO_SIM_LENIENT=" << tuning_.lenient;
    if (!tuning_.requests.empty()) out << " KAVLO_SIM_REQUESTS=" << tuning_.requests;
    if (!tuning_.holds.empty()) out << " KAVLO_SIM_HOLDS=" << tuning_.holds;
    if (!tuning_.answers.empty()) out << " KAVLO_SIM_ANSWERS=" << tuning_.answers;
    if (!tuning_.light.empty()) out << " KAVLO_SIM_LIGHT=" << tuning_.light;
    out << " scripts/simulate.sh --seed " << seed << " --steps " << steps_;
    out << "\n";
    ADD_FAILURE() << out.str();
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
        auto v = std::exchange(stepVerdict_, {});
        if (v.ok) v = check(false);
        if (v.ok && !lastLight_) {
            // 4 is about the account signed in: signed out, no row can be tapped.
            for (auto w : {signedOut_ || away_ ? Verdict{} : checkWaysOut(), checkCounts(false)})
                if (v.ok && !w.ok) v = w;
            if (v.ok && pulled_) v = checkFolderShown();
        }
        if (!v.ok) return fail(seed, v);
    }
    const auto ended = std::chrono::steady_clock::now();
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
