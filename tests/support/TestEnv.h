#pragma once
// A fresh sandbox, resources and configuration for one test, removed afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/Clock.h"

namespace testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Installs a temporary sandbox and resource folder with an Info.json naming the
// bundle "kavloMobile" (edition 1) version "3.1 (42)", a configuration pointing at 127.0.0.1
// and a virtual clock. Drops the standard user defaults so each test starts clean.
class TestEnv : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Simulates a new start of the program: the user defaults are read from disk again.
    void restartDefaults();

    std::unique_ptr<TempDir> home;
    std::unique_ptr<TempDir> resources;
    std::shared_ptr<platform::VirtualClock> clock;
};

// Writes a file (creating folders). Answers false on failure.
bool writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
// SQLite's query plan for `sql` on the database file at `dbPath` (the details of each
// step, run together), after running `first` there when it is given.
std::string queryPlan(const std::string& dbPath, const std::string& sql, const char* first = nullptr);

}  // namespace testsupport
