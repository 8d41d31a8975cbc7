#pragma once
// The two camera-upload stages as the login sees them: after a login by the same
// user, with camera upload on, the engine is un-paused and the checksum queue is let
// run again. The application installs the shared engine and queue at start; without
// an installation the login leaves camera upload alone.
#include <memory>

namespace kavlo {

class CameraUploadEngineControl {
public:
    virtual ~CameraUploadEngineControl() = default;
    virtual void setPaused(bool paused) = 0;
};

class ChecksumQueueControl {
public:
    virtual ~ChecksumQueueControl() = default;
    virtual void setStopped(bool stopped) = 0;
    virtual void Continue() = 0;
};

class CameraUploadControls {
public:
    static void install(std::shared_ptr<CameraUploadEngineControl> engine,
                        std::shared_ptr<ChecksumQueueControl> checksumQueue);
    static std::shared_ptr<CameraUploadEngineControl> engine();
    static std::shared_ptr<ChecksumQueueControl> checksumQueue();
};

}  // namespace kavlo
