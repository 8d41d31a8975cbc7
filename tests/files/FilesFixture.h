#pragma once
// A main store on a real file in the test sandbox, a stored user and the file-system base.
#include "client/KAccountSettings.h"
#include "files/File.h"
#include "files/KFS.h"
#include "files/MainStore.h"
#include "platform/Environment.h"
#include "support/TestEnv.h"

namespace filestest {

namespace store = platform::store;
using kavlo::File;
using kavlo::KFS;

class FilesTest : public testsupport::TestEnv {
protected:
    static constexpr const char* kBase = "http://127.0.0.1:8080";  // 21 characters, + "/kfs" = 25

    void SetUp() override {
        TestEnv::SetUp();
        platform::Config::set("FileSystemBaseUrl", kBase);
        kavlo::KAccountSettings::SetUsername("user1");
        ctx = open();
    }
    void TearDown() override {
        ctx.reset();
        TestEnv::TearDown();
    }
    std::string storePath() const { return platform::Sandbox::documents() + "/Kavlo.sqlite"; }
    std::shared_ptr<store::Context> open() {
        auto s = store::Store::open(storePath(), kavlo::mainStoreModel());
        EXPECT_TRUE(s.ok());
        return s ? store::Context::make(*s, store::Context::Kind::Main) : nullptr;
    }
    void reopen() {
        ctx.reset();
        ctx = open();
    }
    static std::string url(const std::string& below) { return std::string(kBase) + "/kfs/user1" + below; }
    // A row under `parent` (or on its own), placed in the parent's visible set.
    File::Ptr row(const std::string& path, std::int32_t kind, const File::Ptr& parent = nullptr) {
        auto f = KFS::getOrCreateFile(url(path), *ctx);
        f->setKindOfFile(kind);
        if (parent) parent->addChild(f);
        return f;
    }
    static std::vector<std::string> names(const std::vector<File::Ptr>& rows) {
        std::vector<std::string> out;
        for (auto& r : rows) out.push_back(r ? r->fileName() : "<nil>");
        return out;
    }

    std::shared_ptr<store::Context> ctx;
};

}  // namespace filestest
