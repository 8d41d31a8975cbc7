// The README's walk-through, as a person follows it on a fresh machine: its commands run
// as a script against the fake service's demo account on a fresh sandbox, from the
// project's folder, and the demo photo it adds arrives on the service.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "KavloProgramTest.h"
#include "support/TestEnv.h"

#ifndef KAVLO_SOURCE_DIR
#error "the tests need the project's folder"
#endif

namespace {

class KavloReadmeTest : public KavloProgramTest {
protected:
    void SetUp() override {
        startService();
        if (HasFatalFailure()) return;
        fakeservice::addDemoTree(fake, "demouser");
        ASSERT_TRUE(fake.writeConfig(dir.file("config.json")));
        workingDir = KAVLO_SOURCE_DIR;
    }

    // The commands of the README's session: its lines after the "kavlo> " prompt.
    static std::string walkThrough() {
        std::istringstream in(testsupport::readFile(std::string(KAVLO_SOURCE_DIR) + "/README.md"));
        std::string line, script;
        const std::string prompt = "    kavlo> ";
        while (std::getline(in, line))
            if (line.rfind(prompt, 0) == 0) script += line.substr(prompt.size()) + "\n";
        return script;
    }
};

TEST_F(KavloReadmeTest, TheWalkThroughRunsOnAFreshSandbox) {
    const auto script = walkThrough();
    ASSERT_NE(script.find("photo tools/fakeservice/demo/beach.jpg"), std::string::npos) << script;
    ASSERT_EQ(run(script), 0) << output << errors;
    EXPECT_EQ(errors, "");
    EXPECT_NE(output.find("Commands (words are split as a shell splits them"), std::string::npos);

    // The demo photo is on the service, under the phone's camera uploads.
    const auto photo = testsupport::readFile(std::string(KAVLO_SOURCE_DIR) + "/tools/fakeservice/demo/beach.jpg");
    ASSERT_FALSE(photo.empty());
    std::vector<std::string> found;
    std::function<void(const std::string&)> walk = [&](const std::string& path) {
        for (const auto& n : fake.list(path)) {
            if (n.kind == fakeservice::NodeKind::File && fake.content(n.kfsPath) == photo) found.push_back(n.kfsPath);
            if (n.kind != fakeservice::NodeKind::File) walk(n.kfsPath);
        }
    };
    walk("/demouser");
    ASSERT_EQ(found.size(), 1u) << output;
    EXPECT_NE(found[0].find("/beach.jpg"), std::string::npos) << found[0];
}

}  // namespace
