/*
 * Gives each test its own home and resource folders, a fixed configuration and a virtual clock,
 * all installed in process-wide platform state. SetUp creates the folders before pointing the
 * platform at them, and TearDown lets go of the clock and the cached defaults again. The free
 * functions read and write whole files and fetch a query plan over a database connection of their
 * own.
 */
#include "support/TestEnv.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/UserDefaults.h"

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kavlo-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? std::string(p) : tmpl;
}

TempDir::~TempDir() {
    // With an error code, a failed removal is not thrown out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

bool writeFile(const std::string& path, const std::string& content) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary);
    out << content;
    return static_cast<bool>(out);
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void TestEnv::SetUp() {
    home = std::make_unique<TempDir>();
    resources = std::make_unique<TempDir>();
    writeFile(resources->file("Info.json"),
              R"({"CFBundleName":"kavloMobile","CFBundleShortVersionString":"3.1","CFBundleVersion":"42"})");
    platform::Sandbox::setRoot(home->path());
    platform::Bundle::setResourceDir(resources->path());
    platform::Config::clear();
    platform::Config::set("PasswordStorageKey", "abcdefghijklmnopqrstuvwxyzabcdefghij");
    for (auto key : {"FileSystemBaseUrl", "UploadBaseUrl", "DownloadBaseUrl", "WebBaseUrl", "PublicApiBaseUrl",
                     "AccountWebBaseUrl"})
        platform::Config::set(key, "http://127.0.0.1:1");
    clock = std::make_shared<platform::VirtualClock>();
    platform::setClock(clock);
    // Comes after the new sandbox root is set, so that defaults loaded from here on belong to this
    // test.
    platform::UserDefaults::resetStandard();
}

void TestEnv::TearDown() {
    // Work still queued runs while the sandbox and the virtual clock are in place; the folders go
    // only with the fixture's members.
    platform::MainLoop::main().pump();
    platform::UserDefaults::resetStandard();
    platform::setClock(nullptr);
}

void TestEnv::restartDefaults() {
    platform::UserDefaults::resetStandard();
}

std::string queryPlan(const std::string& dbPath, const std::string& sql, const char* first) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    // Runs on the same connection, so its settings also hold for the plan.
    if (first) {
        EXPECT_EQ(sqlite3_exec(db, first, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    std::string detail;
    sqlite3_stmt* s = nullptr;
    // In each row of the plan, column 3 is the readable detail.
    EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &s, nullptr), SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) detail += reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return detail;
}

}  // namespace testsupport
