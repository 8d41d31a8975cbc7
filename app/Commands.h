#pragma once
// The commands of the terminal front end: a line is split into words (double quotes
// keep spaces), the first word names the command. Each command either acts on the
// running client or answers why it cannot; a failed command changes nothing.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Driver.h"

namespace kavlo {
class KAppDelegate;
}

namespace kavloapp {

std::vector<std::string> splitWords(const std::string& line);

struct Outcome {
    bool ok = true;
    std::string message;  // shown to the person; the reason when !ok
    bool quit = false;
    bool expectFailed = false;  // an `expect` whose text never showed
};

class Commands {
public:
    explicit Commands(std::shared_ptr<kavlo::KAppDelegate> app);
    Outcome run(const std::string& line);
    static std::string help();
    // Runs the main loop until nothing more happens at once (bounded).
    void settle(double seconds = 0.4);

private:
    std::shared_ptr<kavlo::KAppDelegate> app_;
    ui::Driver driver_;
};

}  // namespace kavloapp
