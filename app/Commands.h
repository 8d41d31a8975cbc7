#pragma once
// The commands of the terminal front end. A line is split into words as a shell splits
// them (splitWords); the first word names the command. Each command either acts on the
// running client and lets it settle until the screen is drawn, or answers why it
// cannot; a refused command changes nothing.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Driver.h"

namespace kavlo {
class KAppDelegate;
}

namespace kavloapp {

// Splits a line into words as a POSIX shell does, without expansions: blanks separate
// words; single quotes keep everything up to the next one; double quotes keep all but
// a backslash before " \ $ or `, which keeps that character; outside quotes a backslash
// keeps the next character; a word that begins with # starts a comment. None (with
// the reason) when a quote is left open.
std::optional<std::vector<std::string>> splitWords(const std::string& line, std::string* error = nullptr);

// The address with the values of its token parameters (token=, authToken=, ...) masked,
// as kavlo prints an address the app opened: the screen is no place for a secret. The
// same rule as every drawing and log line (platform::maskedTokens).
std::string maskedAddress(const std::string& address);

// The help's pieces, within 80 columns: a paragraph; a name with its text beside it
// (below it when the name is long), as the commands and options are listed.
std::string helpParagraph(const std::string& text);
std::string helpEntry(const std::string& name, const std::string& text);

struct Outcome {
    bool ok = true;
    std::string message;  // ok: what to tell the person; refused: the reason
    bool quit = false;
    bool interrupted = false;  // stopped by the person (Ctrl-C) before it ended
};

class Commands;

// One command of the terminal: its name (and another it answers to), the words it takes
// (as the help writes them and how many), its help line and what it does. The one table
// of these dispatches a line and writes the help.
struct Command {
    const char* name;
    const char* alias;  // or nullptr
    const char* usage;
    std::size_t least, most;  // the arguments it takes
    const char* help;
    Outcome (*handler)(Commands&, const std::vector<std::string>& words);
};

class Commands {
public:
    // How long a command waits at most for its screen; how long `expect` waits unless told.
    static constexpr double kSettleCap = 5.0;
    static constexpr double kExpectDefault = 5.0;

    explicit Commands(std::shared_ptr<kavlo::KAppDelegate> app);
    Outcome run(const std::string& line);
    static std::string help();
    // The table of commands, in the order the help lists them.
    static const std::vector<Command>& table();

    // Runs the main loop until the screen is drawn: nothing posted or due soon on the
    // main loop, no transition or animation pending, no overlay waiting to hide, no task
    // the main thread handed to a queue unfinished and no request in flight that a screen
    // on display waits for (platform::HttpActivity::awaitedBy, ui::isInReach): a request
    // started for a screen no longer in reach, or for none, keeps no command waiting; a
    // listing of the folder a list screen on display shows does, whoever asked for it.
    // When nothing else runs in the process (no task
    // on any queue, no request at all) that is the end; otherwise it must hold for a
    // quiet spell. At most `cap` seconds. Answers NO when interrupted.
    bool settle(double cap = kSettleCap);
    // Whether the line types into a field that masks its text (such a line stays out of
    // the history).
    bool typesIntoSecureField(const std::string& line);

    // Asked for the text of `type FIELD` on a secure field given without it (from a
    // terminal, without echo); none cancels. Unset: such a line is refused.
    std::function<std::optional<std::string>(const std::string& prompt)> askSecret;
    // Polled while a command waits; YES stops the waiting (the person pressed Ctrl-C).
    std::function<bool()> interrupted;

private:
    bool runFor(double seconds);
    bool stopped() const { return interrupted && interrupted(); }
    Outcome act(bool ok);
    Outcome expect(const std::vector<std::string>& words);
    Outcome moveApp(bool toBackground);
    Outcome fetch();
    Outcome quit();
    Outcome photo(const std::vector<std::string>& words);
    // The addresses the app opened in another app since the last command: a line each,
    // as the browser they went to is not on this machine.
    std::string openedSinceLastCommand();
    std::shared_ptr<kavlo::KAppDelegate> app_;
    ui::Driver driver_;
    std::size_t openedShown_ = 0;
    bool quitWarned_ = false;  // the last command was a quit refused while a file uploads
};

}  // namespace kavloapp
