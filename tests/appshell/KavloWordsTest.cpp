// kavlo splits a command line into words as a shell does.
#include <gtest/gtest.h>

#include "Commands.h"

namespace {

// A table of command lines goes through splitWords and each result is compared as a whole vector,
// so a lost, extra or merged word fails the row; afterwards two lines with an open quote must give
// no result and a reason.
TEST(KavloWords, LinesSplitAsAShellSplitsThem) {
    using Words = std::vector<std::string>;
    // Inside double quotes a backslash escapes a quote or a backslash, while \n stays two
    // characters. A hash starts a comment at the start of a word, so a#b stays whole.
    const struct {
        const char* line;
        Words words;
    } cases[] = {
        {R"(tap "Log In")", {"tap", "Log In"}},
        {R"(tap 'Log In')", {"tap", "Log In"}},
        {"type c1 hello  world", {"type", "c1", "hello", "world"}},
        {R"(expect "Office PC" Laptop)", {"expect", "Office PC", "Laptop"}},
        {R"(tap Office\ PC)", {"tap", "Office PC"}},
        {R"(type f1 "say \"hi\" \\ \n")", {"type", "f1", R"(say "hi" \ \n)"}},
        {R"(type f1 'it'"'"'s')", {"type", "f1", "it's"}},
        {R"(type f1 "" next)", {"type", "f1", "", "next"}},
        {"tap Backup   # the devices", {"tap", "Backup"}},
        {"tap a#b", {"tap", "a#b"}},
        {"   # only a comment", {}},
        {"\t", {}},
    };
    for (const auto& c : cases) {
        auto words = kavloapp::splitWords(c.line);
        ASSERT_TRUE(words) << c.line;
        EXPECT_EQ(*words, c.words) << c.line;
    }
    // The same string takes both reasons, so the second call has to replace the first text, not
    // append to it.
    std::string why;
    EXPECT_FALSE(kavloapp::splitWords(R"(tap "Log In)", &why));
    EXPECT_EQ(why, "a double quote is not closed");
    EXPECT_FALSE(kavloapp::splitWords("tap 'Log In", &why));
    EXPECT_EQ(why, "a single quote is not closed");
}

}  // namespace
