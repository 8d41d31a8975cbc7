#pragma once
// The setting of the network benchmarks: the main loop on this thread, a fresh sandbox,
// and the fake service on 127.0.0.1 with the account "user1", the client configured and
// signed in for it.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "client/KAccountSettings.h"
#include "fakeservice/FakeService.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"

namespace bench {

// Answers the sandbox folder (the caller removes it), or "" when the service did not start.
inline std::string startService(fakeservice::FakeService& fake) {
    platform::MainLoop::main().bindToCurrentThread();
    std::string home =
        (std::filesystem::temp_directory_path() / ("kavlo-bench-" + std::to_string(::getpid()))).string();
    platform::Sandbox::setRoot(home);
    platform::Config::set("PasswordStorageKey", "bench-password-storage-key-0123456789");
    if (!fake.start()) {
        std::cerr << "fake service did not start\n";
        return "";
    }
    for (const auto& [key, value] : fake.config()) platform::Config::set(key, value);
    fake.addAccount("user1", "secret");
    kavlo::KAccountSettings::SetUsername("user1");
    kavlo::KAccountSettings::SetPassword("secret");
    return home;
}

}  // namespace bench
