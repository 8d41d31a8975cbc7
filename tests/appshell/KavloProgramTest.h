// Runs the kavlo program built beside the test program on a script, against the fake
// service, in a sandbox of its own; keeps what it drew.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fakeservice/FakeService.h"
#include "support/TestEnv.h"

class KavloProgramTest : public ::testing::Test {
protected:
    static std::string kavloProgram() {
        return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kavlo").string();
    }

    // Starts the service with the demo account; the caller adds its tree, then writeConfig().
    void startService() {
        ASSERT_TRUE(std::filesystem::exists(kavloProgram())) << kavloProgram();
        ASSERT_TRUE(fake.start());
        ASSERT_TRUE(fake.addAccount("demouser", "demopass"));
    }
    void TearDown() override { fake.stop(); }

    // Runs kavlo on the script; answers its exit status and keeps what it wrote: the
    // drawings and reports on standard output in `output`, its errors and refusals on
    // standard error in `errors`.
    int run(const std::string& script) {
        testsupport::writeFile(dir.file("script.txt"), script);
        return runKavlo(fmt::format("--script '{}'", dir.file("script.txt")), "");
    }
    // The same with the commands piped on standard input.
    int runPiped(const std::string& commands) {
        testsupport::writeFile(dir.file("script.txt"), commands);
        return runKavlo("", fmt::format("< '{}'", dir.file("script.txt")));
    }

    // What the program drew after the n-th (from 1) script line that reads `command`.
    std::string after(const std::string& command, int n = 1) const {
        std::size_t at = 0;
        for (int i = 0; i < n; ++i) {
            at = output.find("> " + command + "\n", at);
            if (at == std::string::npos) return "";
            at += command.size() + 3;
        }
        auto end = output.find("\n> ", at);
        return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    int runKavlo(const std::string& arguments, const std::string& input) {
        auto cmd = fmt::format(
            "{}KAVLO_LOG=off KAVLO_CameraRollPath='{}' '{}' --home '{}' --config '{}' {} {} > '{}' 2> '{}'",
            workingDir.empty() ? "" : fmt::format("cd '{}' && ", workingDir), dir.file("roll"), kavloProgram(),
            dir.file("home"), dir.file("config.json"), arguments, input, dir.file("out.txt"), dir.file("err.txt"));
        int status = std::system(cmd.c_str());
        output = testsupport::readFile(dir.file("out.txt"));
        errors = testsupport::readFile(dir.file("err.txt"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    testsupport::TempDir dir;
    fakeservice::FakeService fake;
    std::string output;
    std::string errors;
    std::string workingDir;  // where kavlo runs; the test's own when empty
};
