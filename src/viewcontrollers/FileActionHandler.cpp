/*
 * Sorts a node by its path or by the type KFS identifies, with one yes-or-no answer per viewer.
 * The answers overlap: an audio file passes both the audio and the media player test, so the order
 * of asking decides which one opens it.
 */
#include "viewcontrollers/FileActionHandler.h"

#include "files/File.h"
#include "files/KFS.h"

namespace kavlo {

bool FileActionHandler::wantsImageViewerForFile(const File& file) {
    return file.isFile() && KThumbUtil::supportsImageViewerForPath(file.remotePath());
}

bool FileActionHandler::wantsDocumentViewerForFile(const File& file) {
    if (!file.isFile()) return false;
    auto type = KFS::identifyFileType(&file);
    return type == kFileTypeDocument || type == kFileTypeCode;
}

bool FileActionHandler::wantsAudioPlayerForFile(const File& file) {
    return file.isFile() && KFS::identifyFileType(&file) == kFileTypeAudio;
}

bool FileActionHandler::wantsMediaPlayerForFile(const File& file) {
    if (!file.isFile()) return false;
    auto type = KFS::identifyFileType(&file);
    return type == kFileTypeVideo || type == kFileTypeAudio;
}

}  // namespace kavlo
