#pragma once
// How every login screen hands a login to the application delegate. All four
// operations are called on the main thread.
#include <functional>
#include <string>

#include "files/File.h"
#include "platform/Error.h"

namespace kavlo {

class LoginDelegate {
public:
    virtual ~LoginDelegate() = default;
    // The account-root node (or none) and an error (or none): completes the sign-in.
    virtual void receiveFile(const File::Ptr& file, const platform::OptError& error) = 0;
    // Deletes every object of the main store and the thumbnail and download caches.
    virtual void DELETEALLTHETHINGS() = 0;
    // The user reset for a new user; runs before it returns, then calls `with` with YES.
    virtual void HANDLE_NEW_USER(const std::string& username, std::function<void(bool)> with) = 0;
    // Builds the content screens and menu, or points them at the new user's roots.
    virtual void SETUPVIEWS(const std::string& username) = 0;
};

}  // namespace kavlo
