#pragma once
// One copy of the app on a sandbox at a time, as on a phone.
#include <string>

namespace platform {

// Claims the sandbox (Sandbox::root()) for this process's life: an exclusive lock (flock)
// on the file ".lock" in the root, which the system lets go when the process ends,
// however it ends (SIGKILL included). InUse while another live process holds it;
// Unavailable when the file cannot be opened or locked (nothing is claimed then).
// Claiming the same root again in the same process answers Claimed.
enum class SandboxClaim { Claimed, InUse, Unavailable };
SandboxClaim claimSandbox();

}  // namespace platform
