#pragma once
// Waiting for a folder's listing before acting on its rows: a new upload's free name is
// chosen against what the service holds, and a download that no longer matches its row
// is opened again from the rows of a fresh listing. Main thread only.
#include <cstdint>
#include <functional>
#include <string>

#include "files/File.h"

namespace kavlo {

// How a listing waited for ended: read and saved, or not, with the request's error when
// it had one (none when it was dropped with its sign-in or its reply could not be read).
struct ListingEnd {
    bool ok = false;
    platform::OptError error;
    long status = 0;  // the reply's HTTP status; 0 without a reply
    // The change mark (KftpState::changeMark) when the listing was asked for: a path the
    // client changed after it was not read (KftpState::changedSince); 0 without a listing.
    std::uint64_t askedAt = 0;
};

// Asks for the listing of `path`, or joins the one queued or running, and calls `then`
// once it has ended. A wait whose sign-in ends first (the listing is dropped with it) is
// answered then, not ok, so nothing waits for ever.
void whenListed(const std::string& path, std::function<void(const ListingEnd& end)> then);

// The folder's free name for `wanted`: the name itself, else "name(1).ext", "name(2).ext"
// ... that no visible child but `except` has in any letter case (the store finds a path
// in any case, so a name that differs from a child's only in case would be that child),
// nor `alsoTaken` refuses.
std::string freeChildName(File& folder, const std::string& wanted, const File* except = nullptr,
                          const std::function<bool(const std::string& name)>& alsoTaken = {});

}  // namespace kavlo
