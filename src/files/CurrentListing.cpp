/*
 * Lets callers wait for the end of a folder's listing and finds free names for new children.
 * whenListed() files the callback under its path and starts a listing unless one is running. A
 * single observer then answers all waits of that path, or endOfSession() answers them when their
 * sign-in ends first. The waits have no lock, so calls, notifications and session ends must all
 * come on one thread.
 */
#include "files/CurrentListing.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <vector>

#include "client/KFTP.h"
#include "files/KFS.h"
#include "platform/AccountSession.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/store/Fold.h"

namespace kavlo {

namespace {

// The receiver of a listing asked for only to bring the rows up to date: the end is
// taken from the listing notification, as for a request joined in flight.
class NoReceiver : public KFTPRequestReceiver {
public:
    void receiveFile(const File::Ptr&, const platform::OptError&) override {}
};

// The waits by path, answered by one observer of every listing's end, and each by the
// end of the sign-in it was asked in (its listing is dropped then, without a notice).
struct Waits {
    // One caller's callback with the session it was asked in, by which endOfSession() finds it.
    struct Wait {
        std::function<void(const ListingEnd&)> then;
        std::uint64_t session = 0;
    };
    platform::NotificationCenter::Token token;
    std::map<std::string, std::vector<Wait>> byPath;
    // One registration per session, however many waits that session has.
    std::map<std::uint64_t, std::shared_ptr<void>> sessionEnds;
};

Waits& waits() {
    // Never deleted, so a late notification during exit still finds it.
    static auto* w = new Waits();
    return *w;
}

// Owns its list, so a callback may call whenListed() and change the map while the others are being
// answered.
void answer(std::vector<Waits::Wait> answers, const ListingEnd& end) {
    for (auto& a : answers)
        if (a.then) a.then(end);
}

void endOfSession(std::uint64_t session) {
    auto& w = waits();
    std::vector<Waits::Wait> ended;
    for (auto it = w.byPath.begin(); it != w.byPath.end();) {
        auto& list = it->second;
        for (auto at = list.begin(); at != list.end();) {
            if (at->session == session) {
                ended.push_back(std::move(*at));
                at = list.erase(at);
            } else {
                ++at;
            }
        }
        it = list.empty() ? w.byPath.erase(it) : std::next(it);
    }
    if (!ended.empty()) KLOG("{} listing waits answered: their sign-in ended", ended.size());
    // Answered only after the loop: a callback that asks again adds to byPath, which must not
    // happen while it is being walked.
    answer(std::move(ended), ListingEnd{});
}

}  // namespace

void whenListed(const std::string& path, std::function<void(const ListingEnd& end)> then) {
    auto& w = waits();
    if (!w.token)
        w.token = platform::NotificationCenter::defaultCenter().addObserver(
            kListingFinishedNotification, [](const platform::Notification& n) {
                auto it = n.userInfo.find("path");
                if (it == n.userInfo.end() || !it->second) return;
                auto& all = waits();
                auto found = all.byPath.find(it->second->textValue());
                if (found == all.byPath.end()) return;
                // Taken out before answering, so a callback that asks for the same path again
                // waits for a new listing instead of being answered by this one.
                auto answers = std::move(found->second);
                all.byPath.erase(found);
                auto value = [&n](const char* key) {
                    auto at = n.userInfo.find(key);
                    return at == n.userInfo.end() ? nullptr : at->second;
                };
                ListingEnd end;
                if (auto saved = value("saved")) end.ok = saved->boolValue();
                if (auto status = value("status")) end.status = status->intValue();
                if (auto asked = value("askedat")) end.askedAt = static_cast<std::uint64_t>(asked->intValue());
                auto domain = value("errordomain");
                auto code = value("errorcode");
                // An error is made only for a listing that was not saved and names a domain; a
                // missing code becomes 0.
                if (!end.ok && domain && !domain->textValue().empty())
                    end.error = platform::makeError(domain->textValue(), code ? code->intValue() : 0, "");
                answer(std::move(answers), end);
            });
    const auto session = platform::AccountSession::current();
    // No listing is started for a session that has already ended; the caller is answered at once,
    // before whenListed() returns.
    if (!platform::AccountSession::isCurrent(session)) {
        if (then) then(ListingEnd{});
        return;
    }
    // Drops the registrations of ended sessions, so the map does not grow with each new sign-in.
    std::erase_if(w.sessionEnds, [](const auto& e) { return !platform::AccountSession::isCurrent(e.first); });
    if (!w.sessionEnds.count(session))
        w.sessionEnds[session] = platform::AccountSession::onEnd(session, [session] { endOfSession(session); });
    // Filed before the listing is asked for, so even an end reported during GETPath() finds the
    // wait. A listing already running is joined, and its end answers this wait too.
    w.byPath[path].push_back({std::move(then), session});
    if (!KFTP::instance().isListing(path)) KFTP::instance().GETPath(path, std::make_shared<NoReceiver>());
}

// Returns the wanted name if it is free, otherwise the first free numbered one. Case is ignored,
// so "A.txt" blocks "a.txt". The item in except is skipped, so its own name counts as free.
// Nothing reserves the result.
std::string freeChildName(File& folder, const std::string& wanted, const File* except,
                          const std::function<bool(const std::string& name)>& alsoTaken) {
    const auto children = folder.visibleChildren();
    auto taken = [&](const std::string& name) {
        if (alsoTaken && alsoTaken(name)) return true;
        for (const auto& c : children)
            if (c.get() != except && c->has(File::kFileName) &&
                platform::store::equalsIgnoringCase(c->fileName(), name))
                return true;
        return false;
    };
    if (!taken(wanted)) return wanted;
    // The number goes before the last dot: "a.txt" becomes "a(1).txt", "a.tar.gz" becomes
    // "a.tar(1).gz" and ".profile" becomes "(1).profile". Without a dot it goes at the end, as in
    // "notes(1)".
    const auto dot = wanted.rfind('.');
    // Has no upper limit, so it ends only if alsoTaken accepts some numbered name in the end.
    for (int n = 1;; ++n) {
        std::string name = dot == std::string::npos
                               ? fmt::format("{}({})", wanted, n)
                               : fmt::format("{}({}).{}", wanted.substr(0, dot), n, wanted.substr(dot + 1));
        if (!taken(name)) return name;
    }
}

}  // namespace kavlo
