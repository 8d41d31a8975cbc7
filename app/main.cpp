// kavlo: the client on this machine. It starts as the phone application does, draws
// the key window after every command and reads commands from the terminal or a script.
//
//   kavlo [--home DIR] [--config FILE] [--resources DIR] [--script FILE]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include "Commands.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/ui/TextRenderer.h"
#include "upload/CameraUploadShutdown.h"
#include "viewcontrollers/KAppDelegate.h"

#ifndef KAVLO_RESOURCE_DIR
#define KAVLO_RESOURCE_DIR "resources"
#endif

namespace fs = std::filesystem;

namespace {

void usage() {
    std::fprintf(stderr, "usage: kavlo [--home DIR] [--config FILE] [--resources DIR] [--script FILE]\n");
}

void draw() { std::cout << ui::TextRenderer::render() << std::flush; }

}  // namespace

int main(int argc, char** argv) {
    kavlo::installStderrFilter();
    std::string home, config, script, resources = KAVLO_RESOURCE_DIR;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string* target = a == "--home" ? &home : a == "--config" ? &config : a == "--script" ? &script
                                                       : a == "--resources"                         ? &resources
                                                                                                    : nullptr;
        if (!target || i + 1 >= argc) {
            usage();
            return 2;
        }
        *target = argv[++i];
    }
    if (home.empty()) {
        const char* h = std::getenv("HOME");
        home = std::string(h ? h : ".") + "/.kavlo";
    }
    // The log would cover the screen drawings: it stays off unless asked for.
    setenv("KAVLO_LOG", "off", 0);

    std::error_code ec;
    fs::create_directories(home, ec);
    platform::Sandbox::setRoot(home);
    platform::Bundle::setResourceDir(resources);
    if (!config.empty()) {
        if (!fs::is_regular_file(config, ec)) {
            std::fprintf(stderr, "kavlo: no configuration file %s\n", config.c_str());
            return 2;
        }
        platform::Config::loadFile(config);
    }
    platform::MainLoop::main().bindToCurrentThread();

    auto app = kavlo::KAppDelegate::create();
    app->willFinishLaunching();
    app->didFinishLaunching();
    kavloapp::Commands commands(app);
    commands.settle(0.5);

    std::ifstream scriptIn;
    if (!script.empty()) {
        scriptIn.open(script);
        if (!scriptIn) {
            std::fprintf(stderr, "kavlo: cannot read %s\n", script.c_str());
            return 2;
        }
    }
    bool interactive = script.empty() && isatty(STDIN_FILENO);
    if (interactive) {
        using_history();
        std::cout << "Type help for the commands.\n";
    }
    draw();
    int status = 0;
    for (;;) {
        std::string line;
        if (!script.empty()) {
            if (!std::getline(scriptIn, line)) break;
            if (line.empty() || line[0] == '#') continue;
            std::cout << "> " << line << "\n";
        } else if (interactive) {
            char* raw = readline("kavlo> ");
            if (!raw) break;
            line = raw;
            std::free(raw);
            if (!line.empty()) add_history(line.c_str());
        } else if (!std::getline(std::cin, line)) {
            break;
        }
        auto outcome = commands.run(line);
        if (!outcome.message.empty()) std::cout << outcome.message << "\n";
        if (outcome.quit) break;
        if (!outcome.ok) {
            if (outcome.expectFailed && !script.empty()) {
                std::cout << "Script failed.\n";
                draw();
                status = 1;
                break;
            }
            continue;  // nothing changed: no new drawing
        }
        draw();
    }
    app->saveContext();
    // The camera-upload engines' threads end before the statics do.
    kavlo::shutdownCameraUpload();
    return status;
}
