/*
 * Tests the platform layer: settings kept on disk, the memory of reported events, hashing and
 * encryption, and XML reading. The settings tests store values through UserDefaults::standard(),
 * call synchronize() and then restartDefaults(), so that the values checked afterwards have come
 * back from the file. The damage tests write broken content to that same file before a restart and
 * then look in its directory for the copies set aside. The event memory is a shared object, which
 * its test therefore clears at both ends. The crypto and XML tests work on literals alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/Crypto.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/Xml.h"
#include "support/TestEnv.h"

using namespace platform;

class CoreTest : public testsupport::TestEnv {};

TEST_F(CoreTest, UserDefaultsKeepEveryTypeAcrossARestart) {
    auto when = clock->now();
    {
        // The reference lives only in this block; after the restart it is fetched again, so no
        // check reads through the earlier one.
        auto& d = UserDefaults::standard();
        d.setObject(Value::text("å ö"), "text");
        // Five billion does not fit in 32 bits, so a narrower integer anywhere on the way to the
        // file and back would show.
        d.setObject(Value::integer(-5'000'000'000LL), "int");
        d.setObject(Value::real(1.5), "real");
        d.setObject(Value::boolean(true), "bool");
        d.setObject(Value::date(when), "date");
        d.setObject(Value::data({0, 1, 255}), "data");
        d.setObject(Value::list({Value::text("a"), Value::integer(2)}), "list");
        d.setObject(Value::dict({{"k", Value::boolean(false)}}), "dict");
        ASSERT_TRUE(d.synchronize());
    }
    restartDefaults();
    auto& d = UserDefaults::standard();
    EXPECT_EQ(*d.objectForKey("text")->asText(), "å ö");
    EXPECT_EQ(d.objectForKey("int")->intValue(), -5'000'000'000LL);
    EXPECT_EQ(d.objectForKey("real")->doubleValue(), 1.5);
    // The type is checked, not just the value: a boolean that came back as the integer 1 would
    // fail here.
    EXPECT_EQ(d.objectForKey("bool")->type(), Value::Type::Boolean);
    // The cast drops fractions, so a date may differ by less than one millisecond in either
    // direction and still pass.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*d.objectForKey("date")->asDate() - when).count(),
              0);
    EXPECT_EQ(*d.objectForKey("data")->asData(), (Bytes{0, 1, 255}));
    EXPECT_TRUE(valuesEqual(d.objectForKey("list"), Value::list({Value::text("a"), Value::integer(2)})));
    EXPECT_FALSE(d.objectForKey("dict")->asDict()->at("k")->boolValue());
}

TEST_F(CoreTest, UserDefaultsWriteTextThatIsNotUtf8WithReplacementCharacters) {
    {
        auto& d = UserDefaults::standard();
        d.setObject(Value::text("user\xff"), "username");
        d.setObject(Value::dict({{"k\xfe", Value::text("v")}}), "dict");
        d.setObject(Value::list({Value::text("cut \xc3")}), "list");
        d.setObject(Value::text("å"), "other");
        std::size_t replaced = 0;
        (void)valueDictToJson(d.dictionaryRepresentation(), &replaced);
        // One each for the user name, the dictionary key and the list item. "\xc3" counts because
        // it opens a two-byte sequence that never ends; the valid "å" adds nothing.
        EXPECT_EQ(replaced, 3u);
        ASSERT_TRUE(d.synchronize());
    }
    restartDefaults();
    auto& d = UserDefaults::standard();
    // U+FFFD, the replacement character, as UTF-8.
    const std::string replacement = "\xef\xbf\xbd";
    EXPECT_EQ(*d.objectForKey("username")->asText(), "user" + replacement);
    // Keys are repaired as well as values, so the entry is now found under the changed key.
    EXPECT_EQ(*d.objectForKey("dict")->asDict()->at("k" + replacement)->asText(), "v");
    EXPECT_EQ(*d.objectForKey("list")->asList()->at(0)->asText(), "cut " + replacement);
    EXPECT_EQ(*d.objectForKey("other")->asText(), "å");
}

// A damaged settings file is kept aside untouched, the log says where, and the program
// starts as a new install does: nothing of the old values, the user signed out.
TEST_F(CoreTest, DamagedDefaultsAreKeptAsideAndTheProgramStartsAfresh) {
    namespace fs = std::filesystem;
    const std::string path = UserDefaults::standard().path();
    UserDefaults::standard().setObject(Value::text("someone"), "username");
    UserDefaults::standard().setObject(Value::text(std::string(300, 'p')), "password");
    ASSERT_TRUE(UserDefaults::standard().synchronize());
    const std::string whole = testsupport::readFile(path);
    struct Case {
        const char* name;
        std::string content;
    };
    // An empty file counts as damaged too, unlike a file that does not exist.
    for (const Case& c : {Case{"cut in half", whole.substr(0, whole.size() / 2)}, Case{"garbage", "\x01\xff{not json"},
                          Case{"empty", ""}}) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case left, since the check below allows exactly one copy
        // aside.
        for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) fs::remove(e.path());
        ASSERT_TRUE(testsupport::writeFile(path, c.content));
        // Must be in place before the restart, or the message about the damaged file could be
        // missed.
        log::Capture logs;
        restartDefaults();
        auto& d = UserDefaults::standard();
        EXPECT_TRUE(d.dictionaryRepresentation().empty());
        EXPECT_FALSE(d.objectForKey("username"));
        // rfind with position 0 matches only at the start of the name, so whatever follows the
        // prefix is left open.
        std::vector<std::string> aside;
        for (const auto& e : fs::directory_iterator(fs::path(path).parent_path()))
            if (e.path().filename().string().rfind("defaults.json.unreadable-", 0) == 0) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(testsupport::readFile(aside[0]), c.content);
        EXPECT_TRUE(logs.contains("kept aside as " + aside[0])) << logs.all();
        // The damaged file is moved rather than copied: nothing remains at the old path until the
        // next synchronize().
        EXPECT_FALSE(fs::exists(path));
        // The next write makes a new file; the one kept aside stays as it was.
        d.setObject(Value::boolean(true), "fresh");
        ASSERT_TRUE(d.synchronize());
        EXPECT_EQ(testsupport::readFile(aside[0]), c.content);
        // A further restart shows that the new file reads back normally with the old copy still
        // beside it.
        restartDefaults();
        EXPECT_TRUE(UserDefaults::standard().objectForKey("fresh"));
    }
}

// Settings found damaged at start after start leave only the three newest copies aside.
TEST_F(CoreTest, DamagedDefaultsLeaveOnlyTheNewestCopiesAside) {
    namespace fs = std::filesystem;
    const std::string path = UserDefaults::standard().path();
    log::Capture logs;
    // Each round has its own content, so the survivors can be told apart. The directory is not
    // emptied between rounds: the copies have to pile up until the fourth pushes out "{1".
    for (const char* damage : {"{1", "{2", "{3", "{4"}) {
        ASSERT_TRUE(testsupport::writeFile(path, damage));
        restartDefaults();
        EXPECT_TRUE(UserDefaults::standard().dictionaryRepresentation().empty());
    }
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(fs::path(path).parent_path()))
        if (e.path().filename().string().rfind("defaults.json.unreadable-", 0) == 0)
            aside.push_back(testsupport::readFile(e.path()));
    // Directory iteration has no defined order, so the contents are sorted before they are
    // compared.
    std::sort(aside.begin(), aside.end());
    EXPECT_EQ(aside, (std::vector<std::string>{"{2", "{3", "{4"}));
    EXPECT_TRUE(logs.contains("an older copy of a damaged file")) << logs.all();
}

TEST(ReportingTest, MemoryKeepsTheLatestCallsOnly) {
    auto& r = Reporting::shared();
    r.clear();
    // The loop runs to kKeptEvents inclusive, one call more than may be kept, so at least the
    // first event has to go. The last one recorded is named after kKeptEvents itself.
    for (std::size_t i = 0; i <= Reporting::kKeptEvents; ++i) r.record({"event", std::to_string(i), {}});
    auto events = r.events();
    ASSERT_FALSE(events.empty());
    // Only an upper bound is required, which leaves room for dropping several old events at once.
    EXPECT_LE(events.size(), Reporting::kKeptEvents);
    EXPECT_EQ(events.back().name, std::to_string(Reporting::kKeptEvents));
    r.clear();
}

TEST(CryptoTest, KnownAnswers) {
    EXPECT_EQ(crypto::md5Hex(std::string_view("")), "d41d8cd98f00b204e9800998ecf8427e");
    crypto::Md5 incremental;
    // Twenty and 23 bytes, both short of MD5's 64-byte block, so the first part has to be carried
    // over to the second call.
    incremental.update("The quick brown fox ", 20);
    incremental.update("jumps over the lazy dog", 23);
    EXPECT_EQ(incremental.finishHex(), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(crypto::base64Encode(std::string_view("user:")), "dXNlcjo=");
    EXPECT_EQ(crypto::base64Decode("dXNlcjo="), (Bytes{'u', 's', 'e', 'r', ':'}));
    // Three characters are not a full group of four, and the padding is missing.
    EXPECT_FALSE(crypto::base64Decode("abc"));

    Bytes key(32, 'k'), iv(16, 0), plain{'h', 'i'};
    auto cipher = crypto::aes256CbcEncrypt(key, iv, plain);
    ASSERT_TRUE(cipher);
    // Two bytes of text are padded up to one whole 16-byte block.
    EXPECT_EQ(cipher->size(), 16u);
    EXPECT_EQ(crypto::aes256CbcDecrypt(key, iv, *cipher), plain);
    int status = 0;
    Bytes wrongKey(32, 'x');
    auto bad = crypto::aes256CbcDecrypt(wrongKey, iv, *cipher, &status);
    if (!bad) {
        EXPECT_NE(status, 0);  // a wrong key fails the padding check, or yields other bytes
    }
    // Five bytes cannot be CBC output, whose length is a multiple of 16.
    EXPECT_FALSE(crypto::aes256CbcDecrypt(key, iv, Bytes(5, 1)));
}

TEST(XmlTest, TextsStayUndecodedAndAbsentAttributesAreToldFromEmpty) {
    auto doc = xml::Document::parse(R"(<root a="" b="x&amp;y"><f>A &amp;lt; B</f><f><![CDATA[c]]></f><g/></root>)");
    ASSERT_TRUE(doc);
    auto root = doc->root();
    EXPECT_EQ(root.name(), "root");
    EXPECT_EQ(root.attribute("a"), "");
    EXPECT_EQ(root.attribute("b"), "x&amp;y");
    EXPECT_FALSE(root.attribute("c"));
    auto f = root.firstChild("f");
    // Entities are handed over as written; decoding even once would turn "&amp;lt;" into "&lt;".
    EXPECT_EQ(f.text(), "A &amp;lt; B");
    EXPECT_EQ(f.nextSibling("f").text(), "c");
    // Searching by name passes over the <g/> that follows and finds nothing, while the call
    // without a name stops at it.
    EXPECT_FALSE(f.nextSibling("f").nextSibling("f"));
    EXPECT_EQ(f.nextSibling("f").nextSibling().name(), "g");
    // A missing element can still be asked for children or text, so lookups chain without a check
    // at each step.
    EXPECT_FALSE(root.firstChild("missing").firstChild("deeper"));
    EXPECT_EQ(root.firstChild("missing").text(), "");
}

// A text is handed over in place only when it is the element's whole text.
TEST(XmlTest, TextInPlaceOnlyWhenTheTextIsOnePiece) {
    auto doc = xml::Document::parse(
        R"(<r><a>one &amp; all</a><b/><c><![CDATA[x]]></c><d>x<e/>y</d><f>x<!-- c -->y</f><g><e/>z</g></r>)");
    ASSERT_TRUE(doc);
    auto root = doc->root();
    EXPECT_EQ(root.firstChild("a").textInPlace(), "one &amp; all");
    // No text at all gives an empty text, not an absent one, for the empty element here and the
    // missing one below.
    EXPECT_EQ(root.firstChild("b").textInPlace(), "");
    // CDATA, a child between two texts, a comment between them, and a text after a child: none is
    // one plain piece, though text() can still be read.
    for (const char* split : {"c", "d", "f", "g"}) {
        auto e = root.firstChild(split);
        EXPECT_FALSE(e.textInPlace()) << split << " reads " << e.text();
    }
    EXPECT_EQ(root.firstChild("missing").textInPlace(), "");
    EXPECT_TRUE(root.firstChild("a").hasName("a"));
    EXPECT_FALSE(root.firstChild("a").hasName("ab"));
    // A missing element matches no name, not even the empty one.
    EXPECT_FALSE(root.firstChild("missing").hasName(""));
}

TEST(XmlTest, MalformedInputIsAnErrorValue) {
    // The last input is a proper declaration but has no root element.
    for (const char* bad : {"", "<a>", "<a></b>", "not xml", "<?xml version=\"1.0\"?>"}) {
        // Declared anew for each input, so a domain set by an earlier failure cannot satisfy the
        // check.
        Error e;
        EXPECT_FALSE(xml::Document::parse(bad, &e)) << bad;
        EXPECT_EQ(e.domain, "XML");
    }
}
