#pragma once
// How a tapped file is shown: the four questions the list screen asks, in the order
// image viewer, document viewer, audio player, media player. Each answers NO for a
// node that is not a file.
namespace kavlo {

class File;

class FileActionHandler {
public:
    static bool wantsImageViewerForFile(const File& file);
    static bool wantsDocumentViewerForFile(const File& file);
    static bool wantsAudioPlayerForFile(const File& file);
    static bool wantsMediaPlayerForFile(const File& file);
};

}  // namespace kavlo
