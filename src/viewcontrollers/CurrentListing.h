#pragma once
// Waiting for a folder's listing before acting on its rows: a new upload's free name is
// chosen against what the service holds, and a download that no longer matches its row
// is opened again from the rows of a fresh listing. Main thread only.
#include <chrono>
#include <functional>
#include <string>

#include "files/File.h"

namespace kavlo {

// Rows listed this recently (and no listing of the folder under way) count as current.
inline constexpr auto kListingCurrentFor = std::chrono::seconds(30);

// Whether the folder's rows are those of a listing that ended a moment ago.
bool listingIsCurrent(const File& folder);

// Asks for the listing of `path`, or joins the one queued or running, and calls `then`
// once it has ended: with true when it was read and saved, false after a failure. A
// listing dropped with its account session never calls back.
void whenListed(const std::string& path, std::function<void(bool ok)> then);

// Calls `then` at once when the folder's rows are current, otherwise once a listing of
// it has ended (also a failed one: the rows known then are the best there are).
void withCurrentListing(const File::Ptr& folder, std::function<void()> then);

}  // namespace kavlo
