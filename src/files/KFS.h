#pragma once
// KFS: the class-method facade through which the product finds and creates rows of the
// remote-tree mirror, reaches the local file system for the caches, maps remote paths to
// local ones, tells file types and picks list icons. Row operations run on the queue of
// the context they are given and never save it; the caller saves.
#include <sys/time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/File.h"
#include "files/SharedFolder.h"
#include "platform/Error.h"

namespace kavlo {

// The file-type class of a file.
enum FileTypeCode : std::int32_t {
    kFileTypeAudio = 0,
    kFileTypeImage = 1,
    kFileTypeVideo = 2,
    kFileTypeCode = 3,      // code or plain text
    kFileTypeDocument = 4,  // PDF, Word, Excel, PowerPoint
    kFileTypeUnknown = 5,
};

class KFS {
public:
    // ---- rows (a row has the same path when remotePath equals the text ignoring case;
    //      recent-changes rows, kind 11, are kept apart). A path has one row, found by
    //      the path alone: a new row is named by its last path component, never by the
    //      title a caller shows for it ----
    static File::Ptr getFile(const std::string& url, store::Context& context);
    static File::Ptr getOrCreateFile(const std::string& url, store::Context& context);
    static File::Ptr getOrCreateRecentFile(const std::string& url, store::Context& context);
    // The row with its children taken away (they stay in the store), or a new row; none
    // when the lookup fails.
    static File::Ptr CreateOrGetAndClearFile(const std::string& url, store::Context& context);
    static SharedFolder::Ptr getOrCreateSharedFolder(const std::string& uuid, store::Context& context);
    static SharedFolderMember::Ptr getOrCreateSharedFolderMember(const std::string& username, store::Context& context);
    static std::vector<SharedFolder::Ptr> getSharedFolderList(store::Context& context);
    // Devices with a type, without the built-in device "Kavlo".
    static std::vector<File::Ptr> getDeviceList(store::Context& context);
    // Marks every row with a pending-operation code as being created again (8) in the
    // operation-state registry and saves.
    static void ResetFileActions(store::Context& context);
    static void listAllFiles(store::Context& context);
    static SharedFolder::Ptr getSharedFolderMatchingPath(const std::string& path, store::Context& context);

    // ---- local file system ----
    static bool doesFileExist(const std::string& path);
    static bool deleteFile(const std::string& path, platform::Error* error = nullptr);
    static std::string stripFileNameFromPath(const std::string& path);
    static bool createFileAtPath(const std::string& path);
    static bool createDirsForPath(const std::string& path);
    static std::string stripModeBinaryFromFilePath(const std::string& text);
    // Documents joined with the remote path (or content address) less every "?mode=bin"
    // and less its first 25 characters; "fail" for no argument. A result that would leave
    // Documents (a ".." component) or name Documents itself is refused: the empty text.
    static std::string fileBaseLocationWithFilePathLocal(const std::optional<std::string>& path);
    // The same rule under the temporary directory.
    static std::string fileBaseLocationWithFilePath(const std::optional<std::string>& path);
    static std::string fileBaseLocation();
    static bool isPathRootPath(const std::optional<std::string>& path);
    static std::string getFileNameFromPhotoLibraryURI(const std::string& url);

    // ---- file types and icons ----
    static FileTypeCode identifyFileType(const File* file);
    static FileTypeCode identifyFileByName(const std::string& name);
    static const std::map<std::string, std::string>& codeFileTypes();
    static const std::map<std::string, std::string>& iconFileNameFromMimeOrSuffix();
    static std::string iconNameFromFile(const File* file);
    static std::string iconNameFromFileHighlighted(const File* file);
    static const std::map<std::string, std::string>& downloadFiles();
    static std::int32_t actionSheetDecision(FileTypeCode type, std::int32_t fileCanBeUsedFor);

    // Left from timing code: logs two zeros, does nothing, and subtracts two times.
    static void printTimes();
    static void resetTimes() {}
    static bool timeval_subtract(struct timeval* result, struct timeval* x, struct timeval* y);
};

// The suffix tables that decide which files have thumbnails and which open in the image
// viewer. Safe from any thread.
class KThumbUtil {
public:
    static const std::vector<std::string>& ImagesThatThumb();
    static const std::vector<std::string>& ImagesToImageView();
    static bool supportsThumbForPath(const std::optional<std::string>& path);
    static bool supportsImageViewerForPath(const std::optional<std::string>& path);
};

}  // namespace kavlo
