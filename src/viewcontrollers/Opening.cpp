#include "viewcontrollers/Opening.h"

#include <algorithm>
#include <utility>

#include "platform/AccountSession.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/store/Fold.h"
#include "platform/ui/ViewController.h"

namespace kavlo {

namespace {

// The row, or a row below it; in any letter case, as the service names paths (a shared
// folder's row and the list screen's row of the same folder may differ in case).
bool atOrBelow(const std::string& row, const std::string& path) {
    if (row.empty() || path.empty() || row.size() < path.size()) return false;
    if (row.size() > path.size() && row[path.size()] != '/') return false;
    return platform::store::equalsIgnoringCase(std::string_view(row).substr(0, path.size()), path);
}

// The openings of every screen, so that a change of a row reaches the actions pending
// for it wherever they were started (a list screen, search results, the shared-folders
// section, a picker). Main thread only; a screen that went drops out at the next look.
std::vector<std::weak_ptr<Openings>>& everyScreen() {
    static std::vector<std::weak_ptr<Openings>> screens;
    return screens;
}

}  // namespace

// ---- one opening ----

Opening::Opening(std::weak_ptr<Openings> owner, std::uint64_t number, std::string row, bool supersedes)
    : owner_(std::move(owner)), number_(number), row_(std::move(row)), supersedes_(supersedes) {}

void Opening::whenEnded(Step undo) {
    if (!undo) return;
    if (ended_) {
        undo(*this);
        return;
    }
    undo_.push_back(std::move(undo));
}

bool Opening::waited() const {
    if (ended_) return false;
    auto owner = owner_.lock();
    if (!owner) return false;
    return !supersedes_ || owner->isLatest(number_);
}

bool Opening::finish() {
    if (ended_) return false;
    auto owner = owner_.lock();
    const bool latest = owner && (!supersedes_ || owner->isLatest(number_));
    const bool shown = owner && owner->screenDisplayed();
    end();
    if (!latest) {
        KLOG("A later opening began: opening {} shows nothing", number_);
        return false;
    }
    if (!shown) {
        KLOG("Its screen is no longer on display: opening {} shows nothing", number_);
        return false;
    }
    return true;
}

void Opening::cancel(std::string_view why) {
    if (ended_) return;
    KLOG("Opening {} ends without a reply: {}", number_, why);
    cancelled_ = true;
    end();
}

void Opening::end() {
    ended_ = true;
    sessionHook_.reset();
    // Each step once, even if one of them ends another opening.
    std::shared_ptr<Opening> keep;
    if (auto owner = owner_.lock()) keep = owner->forget(this);
    auto steps = std::exchange(undo_, {});
    for (auto& step : steps) step(*this);
}

// ---- the openings of a screen ----

std::shared_ptr<Openings> Openings::forScreen(const std::shared_ptr<ui::ViewController>& screen) {
    auto openings = std::make_shared<Openings>();
    openings->screen_ = screen;
    auto& screens = everyScreen();
    std::erase_if(screens, [](const std::weak_ptr<Openings>& o) { return o.expired(); });
    screens.push_back(openings);
    return openings;
}

std::shared_ptr<Opening> Openings::begin(std::string row, bool supersedes) {
    const auto number = ++next_;
    if (supersedes) latest_ = number;
    auto opening = std::make_shared<Opening>(weak_from_this(), number, std::move(row), supersedes);
    // The end of its sign-in (a logout, another user, a forced logout) is its end too,
    // whatever its request does: a request dropped with its blocks still ends here.
    std::weak_ptr<Opening> weak = opening;
    opening->sessionHook_ = platform::AccountSession::onEnd(platform::AccountSession::current(), [weak] {
        platform::onMain([weak] {
            if (auto o = weak.lock()) o->cancel("its sign-in has ended");
        });
    });
    if (!opening->ended_) pending_.push_back(opening);
    return opening;
}

void Openings::cancelRow(const std::string& path) {
    // Every screen's, not only this one's: a link asked for on one screen and a delete of
    // the same row asked on another end together.
    std::vector<std::shared_ptr<Opening>> due;
    for (const auto& weak : everyScreen())
        if (auto screen = weak.lock())
            for (const auto& o : screen->pending_)
                if (atOrBelow(o->row(), path)) due.push_back(o);
    for (const auto& o : due) o->cancel("a delete or restore of its row was asked");
}

void Openings::cancelAll(std::string_view why) {
    auto due = pending_;
    for (const auto& o : due) o->cancel(why);
}

bool Openings::screenDisplayed() const {
    auto screen = screen_.lock();
    return screen && isDisplayed(*screen);
}

std::shared_ptr<Opening> Openings::forget(const Opening* opening) {
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const std::shared_ptr<Opening>& o) { return o.get() == opening; });
    if (it == pending_.end()) return nullptr;
    auto kept = std::move(*it);
    pending_.erase(it);
    return kept;
}

// ---- sign-in attempts ----

namespace {

std::weak_ptr<Opening>& attemptUnderWay() {
    static std::weak_ptr<Opening> attempt;
    return attempt;
}

}  // namespace

std::shared_ptr<Opening> beginSignInAttempt(Openings& screen) {
    endSignInAttempt("another sign-in attempt began");
    auto attempt = screen.begin();
    attemptUnderWay() = attempt;
    return attempt;
}

void endSignInAttempt(std::string_view why) {
    if (auto attempt = attemptUnderWay().lock()) attempt->cancel(why);
    attemptUnderWay().reset();
}

// ---- helpers ----

bool isDisplayed(ui::ViewController& screen) {
    if (!screen.isViewLoaded() || !screen.isOnScreen()) return false;
    auto me = screen.shared_from_this();
    if (auto nav = screen.navigationController(); nav && nav->topViewController() != me) return false;
    for (ui::ViewControllerPtr vc = me; vc; vc = vc->parentViewController())
        if (auto shown = vc->presentedViewController(); shown && !shown->isBeingDismissed()) return false;
    return true;
}

bool isCancelledEnd(const platform::OptError& error) {
    return error && error->is(platform::Error::kURLDomain, platform::Error::kCancelled);
}

bool ofCurrentAccount(std::uint64_t session) {
    // A session is the account's number in the high half and the sign-in's in the low half.
    constexpr std::uint64_t kAccountPart = ~std::uint64_t{0xffffffffu};
    return (session & kAccountPart) == platform::AccountSession::currentAccount();
}

bool isNotFoundEnd(const platform::OptError& error) {
    if (!error) return false;
    // The client's refusals carry the service's status under "status".
    auto status = error->userInfo.find("status");
    return status != error->userInfo.end() && status->second && status->second->intValue() == 404;
}

}  // namespace kavlo
