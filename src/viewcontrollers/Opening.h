#pragma once
// Openings: every action a screen starts and waits for (open, preview, stream, a public
// link and its mail, copy and print, share folder, shared-folder options and delete or
// leave, search, delete, restore, create folder) goes through one `Opening`, so that no
// action can forget the rules below:
//   - it ends exactly once: with its reply (`finish`), or cancelled (`cancel`) when its
//     sign-in or account ends, when a delete or restore of its row is asked, or when the
//     screen goes; whatever its request does meanwhile;
//   - at its end, whichever it is, what the screen holds for it is undone (its overlay,
//     the frozen list and the device kept awake with it, a pending stream, a deleting set,
//     a search's state): the steps given to `whenEnded`, run once;
//   - its reply shows a screen, sheet or alert only when `finish` says so: the opening was
//     not cancelled, it is the latest opening of its screen (for one that supersedes), and
//     the screen is on display; otherwise the reply ends quietly.
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace ui {
class ViewController;
}

namespace kavlo {

class Openings;

class Opening {
public:
    // Runs when the opening ends, whichever way (it may ask `cancelled()`); at once when
    // it has ended already.
    using Step = std::function<void(const Opening&)>;
    void whenEnded(Step undo);
    // Its reply has come: ends the opening and answers whether the reply may show
    // anything. False, and nothing to do, when it had ended before.
    bool finish();
    // Ends it without showing anything (one log line with the reason).
    void cancel(std::string_view why);
    // Still waited for: not ended, and (for one that supersedes) still the latest of its
    // screen. A step between request and reply (a token before its POST) asks this before
    // it sends anything more.
    bool waited() const;
    bool ended() const { return ended_; }
    bool cancelled() const { return cancelled_; }
    // The remote path of the row the opening is for (empty for none).
    const std::string& row() const { return row_; }

    // Use Openings::begin.
    Opening(std::weak_ptr<Openings> owner, std::uint64_t number, std::string row, bool supersedes);
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;

private:
    friend class Openings;
    void end();
    std::weak_ptr<Openings> owner_;
    std::uint64_t number_;
    std::string row_;
    bool supersedes_;
    bool ended_ = false;
    bool cancelled_ = false;
    std::vector<Step> undo_;
    std::shared_ptr<void> sessionHook_;
};

// The openings of one screen. It holds each opening until its end, so an opening whose
// request was dropped with its blocks still ends, and is undone.
class Openings : public std::enable_shared_from_this<Openings> {
public:
    // `screen`: whether the screen is on display is asked of it (see `isDisplayed`).
    static std::shared_ptr<Openings> forScreen(const std::shared_ptr<ui::ViewController>& screen);

    // Begins an opening of the screen for a row (empty: none), bound to the current
    // sign-in: its end cancels it. One that `supersedes` (what shows a screen, a sheet
    // or a page) makes every earlier such opening of the screen show nothing.
    std::shared_ptr<Opening> begin(std::string row = {}, bool supersedes = true);
    // A delete or restore of the row was asked: its pending openings, and those of rows
    // below it, end now, on every screen (all screens' openings are known here).
    void cancelRow(const std::string& path);
    // Every pending opening ends (the screen is reset or goes).
    void cancelAll(std::string_view why);
    // The openings that have not ended.
    std::size_t pending() const { return pending_.size(); }
    bool isLatest(std::uint64_t number) const { return number == latest_; }
    bool screenDisplayed() const;

private:
    friend class Opening;
    // Lets go of an ended opening; answers it, so that it lives until its end is done.
    std::shared_ptr<Opening> forget(const Opening* opening);
    std::weak_ptr<ui::ViewController> screen_;
    std::uint64_t next_ = 0;
    std::uint64_t latest_ = 0;
    std::vector<std::shared_ptr<Opening>> pending_;
};

// Sign-in attempts: a login, or a sign-up with the login it ends in, is an opening of the
// screen it was asked on. One goes on at a time across every login and sign-up screen:
// beginning one ends the earlier, and so does a sign-in that succeeds, so that a late
// reply of an earlier attempt changes no account and shows nothing.
std::shared_ptr<Opening> beginSignInAttempt(Openings& screen);
// Ends the attempt under way, if any (another flow began, a sign-in succeeded).
void endSignInAttempt(std::string_view why);

// The screen is on display: on screen, top of its navigation stack, nothing presented
// over it or over what holds it.
bool isDisplayed(ui::ViewController& screen);

// The end of a request as "cancelled" (-999): its sign-in or account ended, or the user
// called it off. Such an end is never shown.
bool isCancelledEnd(const platform::OptError& error);

// The request was made for the account signed in now (its sign-in may have ended: a
// menu logout and the same user back). Rows of another account are never touched.
bool ofCurrentAccount(std::uint64_t session);

// The service said the file or folder of the action is not there (404, "not found").
bool isNotFoundEnd(const platform::OptError& error);

}  // namespace kavlo
