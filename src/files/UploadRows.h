#pragma once
// A new upload's row in its folder's list, from the moment the upload is made to its end.
// Every change of such a row goes through here: making it under a provisional name,
// renaming it once the upload is named, putting a kept upload's row back, and taking it
// away when the upload ends without the service holding its file. Each puts the row into
// (or takes it out of) its folder's children and tells every screen showing that folder
// (kFolderRowsChangedNotification), so a list always draws every child of its folder,
// without waiting for a listing. Main thread only.
#include <cstdint>
#include <string>

#include "files/File.h"

namespace kavlo {

// Posted after an upload's row went into or out of a folder's children, or was renamed
// there; {"path": the folder's remote path}.
inline constexpr const char* kFolderRowsChangedNotification = "folder_rows_changed";

// Whether `row` is still the upload's own row at `path`: a file row of exactly that path,
// live (not in the Trash), with nothing the service said of it (no MD5). A row that a
// listing filled since (another device's file, a folder, a node in the Trash, a name
// differing only in letter case: the store holds one row for a path in any case) is
// someone else's, and keeps its name.
bool isOwnUploadRow(const File& row, const std::string& path);

// A new upload's row in the folder (a file, not on disk, no checksum) under `name`: the
// caller has chosen a name no other row or upload holds.
File::Ptr makeUploadRow(File& folder, store::Context& context, const std::string& name, std::int64_t size,
                        platform::Date modified);

// The upload at `from` is named `name`: its own row there takes the new path (and stays
// a child of the folder); when the row at `from` is someone else's, a new row is made.
File::Ptr renameUploadRow(File& folder, store::Context& context, const std::string& from, const std::string& name,
                          std::int64_t size, platform::Date modified);

// A kept upload queued again at `path`: its row, as made for a new upload, in its folder
// (whose row is made when the store has none yet).
File::Ptr keptUploadRow(store::Context& context, const std::string& path, std::int64_t size, platform::Date modified);

// A listing read the folder (live, or in the Trash): the upload's own row at `path` is put
// into the set of children the folder shows now (a folder in the Trash shows its deleted
// children), so that its screen keeps drawing it. Nothing for a row that is not the
// upload's own.
void keepUploadRowInSight(File& folder, store::Context& context, const std::string& path);

// The upload at `path` ended without its file reaching the service (removed, or its copy
// gone): its own row leaves its folder and the store. A row the service's file filled
// stays.
void endUploadRow(store::Context& context, const std::string& path);

// Tells the screens showing the folder (its remote path) that its rows changed.
void tellFolderRows(const std::string& folderPath);

}  // namespace kavlo
