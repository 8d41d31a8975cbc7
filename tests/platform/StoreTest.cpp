// The object store on real SQLite files in the test sandbox.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>

#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/store/Db.h"
#include "platform/store/Store.h"
#include "support/TestEnv.h"

namespace store = platform::store;
using store::Context;

namespace {

// Doc and Tag name each other in their relations, so Tag is announced first. Doc's constants use
// it only as a template argument, which an incomplete type can be.
class Tag;

// The number at the head of an attribute or relation is its position in the matching list given to
// the Entity below. Attributes and relations count separately, so kName and kParent are both 0.
// Adding one means keeping number and list position equal, since values are also reached by index.
class Doc : public store::Object {
public:
    // With a folded index the table also holds a folded copy of the value in a column
    // "name__folded". Comparisons that ignore case go by that copy, and a test further down spoils
    // it on purpose.
    static constexpr store::Attr<std::string> kName{0, "name", store::kFoldedIndex};
    static constexpr store::Attr<std::string> kBody{1, "body"};
    // The -1 is what a row answers until a size is set, and what rows of an older file get when
    // the column is added. The doc() helper sets a size every time, so rows made through it show 0
    // and not this default.
    static constexpr store::Attr<std::int64_t> kSize{2, "size", store::kNoFlags, -1};
    static constexpr store::Attr<bool> kFlag{3, "flag"};
    static constexpr store::Attr<platform::Date> kWhen{4, "when"};
    // One relation seen from two sides: the key lies in the member's "parent", and "items" is the
    // set of docs whose key names this one. Setting either side changes the other.
    static constexpr store::ToOne<Doc> kParent{0, "parent", "Doc", "items"};
    static constexpr auto kItems = store::ToMany<Doc>::keyed(1, "items", "Doc", "parent");
    // A linked set has rows of its own in a link table, so a doc can have many tags and a tag many
    // docs. Naming "docs" as the other side makes the two sets mirror each other.
    static constexpr auto kTags = store::ToMany<Tag>::linked(2, "tags", "Tag", "docs");
    // This set names no other side, so a member has no relation that leads back to the docs
    // linking to it. Its order is the order in which members joined, kept by the ids of the rows
    // in "Doc_links".
    static constexpr auto kLinks = store::ToMany<Doc>::linked(3, "links", "Doc");
    static constexpr store::ToOne<Tag> kOwner{4, "owner", "Tag", "owned"};
    // The static is built on the first call and shared from then on, so the model and every Doc
    // refer to one description. The function given to it lets the store make an empty object of
    // the right class for a row it reads.
    static const store::Entity& entity() {
        static const store::Entity e("Doc", []() -> std::shared_ptr<store::Object> { return std::make_shared<Doc>(); },
                                     {kName, kBody, kSize, kFlag, kWhen}, {kParent, kItems, kTags, kLinks, kOwner});
        return e;
    }
    Doc() : Object(entity()) {}
    const std::string& name() const { return get(kName); }
};

class Tag : public store::Object {
public:
    static constexpr store::Attr<std::string> kLabel{0, "label", store::kIndexed};
    static constexpr auto kDocs = store::ToMany<Doc>::linked(0, "docs", "Doc", "tags");
    // Cascade makes deleting a Tag delete the docs it owns. Doc::kItems has no such rule, and
    // deleting a parent there only clears the key in its items.
    static constexpr auto kOwned = store::ToMany<Doc>::keyed(1, "owned", "Doc", "owner", store::DeleteRule::Cascade);
    static const store::Entity& entity() {
        static const store::Entity e("Tag", []() -> std::shared_ptr<store::Object> { return std::make_shared<Tag>(); },
                                     {kLabel}, {kDocs, kOwned});
        return e;
    }
    Tag() : Object(entity()) {}
};

// The first version of "Doc": fewer columns, no tags.
class OldDoc : public store::Object {
public:
    static constexpr store::Attr<std::string> kName{0, "name"};
    static constexpr store::Attr<std::string> kBody{1, "body"};
    // The entity carries the same name, "Doc", as the full class, so a store opened with this one
    // makes the very table the current model later finds too narrow.
    static const store::Entity& entity() {
        static const store::Entity e(
            "Doc", []() -> std::shared_ptr<store::Object> { return std::make_shared<OldDoc>(); }, {kName, kBody});
        return e;
    }
    OldDoc() : Object(entity()) {}
};

// Both entities belong in the model because their relations name each other. The pointer is made
// once, so every open in these tests passes the same constant model.
std::shared_ptr<const store::Model> model() {
    static auto m = std::make_shared<const store::Model>(store::Model{&Doc::entity(), &Tag::entity()});
    return m;
}

class StoreTest : public testsupport::TestEnv {
protected:
    // One path serves the whole fixture, which is what lets a test open the store twice, or change
    // the file with raw SQL in between.
    std::string path() const { return platform::Sandbox::documents() + "/Test.sqlite"; }
    // Each call makes a new context, so objects fetched through it are not those of an earlier
    // one. In "ctx = open()" the new context is made before the old one is let go, so for a moment
    // both exist. A failed open is recorded as a test failure and answers null.
    std::shared_ptr<Context> open() {
        auto s = store::Store::open(path(), model());
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().description);
        return s ? Context::make(*s, Context::Kind::Main) : nullptr;
    }
    // The row is only inserted, not saved; that is left to the caller, as many tests need unsaved
    // rows.
    std::shared_ptr<Doc> doc(Context& ctx, const std::string& name, std::int64_t size = 0) {
        auto d = ctx.insert<Doc>();
        d->set(Doc::kName, name);
        d->set(Doc::kSize, size);
        return d;
    }
    // Keeps the order it is given, which the tests of link order and sorting depend on.
    std::vector<std::string> names(const std::vector<std::shared_ptr<Doc>>& ds) {
        std::vector<std::string> out;
        for (auto& d : ds) out.push_back(d->name());
        return out;
    }
    // Fetches in name order, so expected lists in the tests are written by name and not by
    // insertion. The check on r.ok() matters where a test expects nothing, because a failed fetch
    // also comes back as an empty list.
    std::vector<std::string> find(Context& ctx, const store::Predicate& p) {
        auto r = ctx.fetch(store::Fetch<Doc>().where(p).sortBy(store::ascending(Doc::kName)));
        EXPECT_TRUE(r.ok());
        return r ? names(*r) : std::vector<std::string>{};
    }
    // Runs raw SQL on the store file, as another program would.
    void rawSql(const std::string& sql) {
        sqlite3* db = nullptr;
        // ASSERT leaves only this function, not the calling test, and it needs a function that
        // returns void.
        ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        // sqlite3_exec runs several statements separated by semicolons, and callers pass such
        // lists. It allocates the error text itself, so that goes back through sqlite3_free, which
        // accepts the null left when nothing failed.
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }
};

TEST_F(StoreTest, RowsAndRelationsSurviveReopening) {
    {
        // The block ends the life of the context and its objects, so what the second half reads
        // has to come from the file.
        auto ctx = open();
        auto root = doc(*ctx, "root");
        auto a = doc(*ctx, "a"), b = doc(*ctx, "b");
        a->set(Doc::kParent, root);  // through the to-one
        root->add(Doc::kItems, b);   // through the keyed set
        auto t = ctx->insert<Tag>();
        t->set(Tag::kLabel, std::string("red"));
        a->add(Doc::kTags, t);
        // b is linked before a, against both the order of insertion and that of the names. Reading
        // back "b", "a" can therefore only come from the order of linking.
        root->add(Doc::kLinks, b);
        root->add(Doc::kLinks, a);
        // The value has nanoseconds down to the last digit. As a double of seconds, a date near
        // 1.7e9 could only be kept in steps of about 238 ns, so an exact match after reopening
        // shows that nothing was rounded.
        a->set(Doc::kWhen, platform::Date(std::chrono::nanoseconds(1700000000123456789)));
        a->set(Doc::kFlag, true);
        // One member came through the to-one of a and one through the set itself; both must count
        // before any save.
        EXPECT_EQ(root->count(Doc::kItems), 2u);
        EXPECT_EQ(t->count(Tag::kDocs), 1u);  // the mirror set follows
        ASSERT_TRUE(ctx->save().ok());
    }
    auto ctx = open();
    auto root = ctx->fetchFirst(store::Fetch<Doc>().where(Doc::kName == "root"));
    ASSERT_TRUE(root.ok() && *root);
    EXPECT_EQ(names((*root)->get(Doc::kItems)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names((*root)->get(Doc::kLinks)), (std::vector<std::string>{"b", "a"}));  // order kept
    auto a = (*root)->get(Doc::kLinks)[1];
    // Compares pointers, not contents: following the key must lead to the very object the fetch
    // gave, as a context keeps one object for a row.
    EXPECT_EQ(a->get(Doc::kParent), *root);
    EXPECT_TRUE(a->get(Doc::kFlag));
    EXPECT_EQ(a->get(Doc::kWhen), platform::Date(std::chrono::nanoseconds(1700000000123456789)));
    ASSERT_EQ(a->get(Doc::kTags).size(), 1u);
    EXPECT_EQ(a->get(Doc::kTags)[0]->get(Tag::kLabel), "red");
    EXPECT_EQ(a->get(Doc::kTags)[0]->get(Tag::kDocs)[0], a);  // one object per row
    // Reading attributes and loading sets must not mark anything as changed, or every reader would
    // have something to save.
    EXPECT_FALSE(ctx->hasChanges());
}

TEST_F(StoreTest, NewRowsTakeDeclaredDefaults) {
    auto ctx = open();
    // Inserted directly and not through doc(), which would set name and size and hide what an
    // untouched row answers. A declared default is read as a value, while an attribute without one
    // stays nil.
    auto d = ctx->insert<Doc>();
    EXPECT_EQ(d->get(Doc::kSize), -1);
    EXPECT_FALSE(d->has(Doc::kName));
}

// Each predicate is asked of saved rows (SQL) and of the same rows unsaved (memory).
TEST_F(StoreTest, PredicatesMeanTheSameInSqlAndInMemory) {
    // The sizes differ from row to row, so a size comparison can single out one name. Body is
    // never set and is nil in each row, which the nil cases below rest on.
    const std::vector<std::pair<std::string, std::int64_t>> rows = {
        {"årsrapport.pdf", 10}, {"Ärende", 20}, {"100%_done", 30}, {"100 percent", 40},
        {"naïve café", 50},     {"straße", 60}, {"", 70}};
    // The literal cases guard against LIKE wildcards. "0%" occurs only in "100%_done", but with %
    // as a wildcard "100 percent" would match too. "0_" occurs nowhere, yet with _ as any
    // character it would match "100 percent" at the "0 ".
    struct Case {
        const char* what;
        store::Predicate p;
        std::vector<std::string> expected;
    };
    // In plain SQL a comparison with NULL is neither true nor false, so a row with a nil body
    // would drop out of both "body != 'x'" and the NOT of a comparison. The cases ask for plain
    // logic instead: nil differs from "x", so != holds, == does not, and NOT turns a false
    // comparison true. For AND / OR the sizes 30 and 40 pass the range and the empty name joins by
    // the second half, which gives three rows.
    const std::vector<Case> cases = {
        {"==[c] across scripts", Doc::kName.equals("ÅRSRAPPORT.PDF", store::kCaseInsensitive), {"årsrapport.pdf"}},
        {"== respects case", Doc::kName == "ÅRSRAPPORT.PDF", {}},
        {"==[c] full folding", Doc::kName.equals("STRASSE", store::kCaseInsensitive), {"straße"}},
        {"CONTAINS[cd]",
         Doc::kName.contains("CAFE", store::kCaseInsensitive | store::kDiacriticInsensitive),
         {"naïve café"}},
        {"CONTAINS[c] keeps accents", Doc::kName.contains("CAFE", store::kCaseInsensitive), {}},
        {"% is literal", Doc::kName.contains("0%"), {"100%_done"}},
        {"_ is literal", Doc::kName.contains("%_d"), {"100%_done"}},
        {"_ is not a wildcard", Doc::kName.contains("0_"), {}},
        {"BEGINSWITH[c]", Doc::kName.beginsWith("ÄR", store::kCaseInsensitive), {"Ärende"}},
        {"BEGINSWITH literal", Doc::kName.beginsWith("100%"), {"100%_done"}},
        {"empty CONTAINS matches nothing", Doc::kName.contains(""), {}},
        {"IN", Doc::kSize.in({20, 60, 99}), {"straße", "Ärende"}},
        {"AND / OR", (Doc::kSize > 20 && Doc::kSize <= 40) || Doc::kName == "", {"", "100 percent", "100%_done"}},
        {"NOT", !(Doc::kSize >= 20), {"årsrapport.pdf"}},
        {"!= keeps nil bodies", Doc::kBody != "x" && Doc::kSize < 20, {"årsrapport.pdf"}},
        {"nil never equals", Doc::kBody == "x", {}},
        {"isNil", Doc::kBody.isNil() && Doc::kSize == 70, {""}},
        {"NOT of a comparison with nil", !(Doc::kBody.contains("x")) && Doc::kSize == 10, {"årsrapport.pdf"}},
    };
    for (bool saved : {true, false}) {
        // The second pass must start without the file, or the seven saved rows of the first would
        // be found next to the unsaved ones and each match would come twice.
        std::filesystem::remove_all(path());
        auto ctx = open();
        for (auto& [name, size] : rows) doc(*ctx, name, size);
        if (saved) {
            ASSERT_TRUE(ctx->save().ok());
        }
        for (const auto& c : cases) {
            auto got = find(*ctx, c.p);
            // find() answers in the store's order of names, which need not be the byte order
            // std::sort uses. Sorting both lists the same way leaves only the question of which
            // rows matched.
            std::sort(got.begin(), got.end());
            auto want = c.expected;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want) << c.what << (saved ? " (saved)" : " (unsaved)");
        }
    }
}

TEST_F(StoreTest, FetchSeesUnsavedChangesOfItsContext) {
    auto ctx = open();
    auto a = doc(*ctx, "Alpha", 1);
    doc(*ctx, "beta", 2);
    ASSERT_TRUE(ctx->save().ok());
    // Unsaved insert, change and delete.
    auto g = doc(*ctx, "Gamma", 3);
    // The file still says "Alpha" for this row until a save. A query must therefore leave out a
    // row that SQL would return and bring in one that SQL would miss, judging changed rows by
    // their values in memory.
    a->set(Doc::kName, std::string("Omega"));
    auto b = ctx->fetchFirst(store::Fetch<Doc>().where(Doc::kName == "beta"));
    ctx->deleteObject(*b);
    EXPECT_EQ(find(*ctx, Doc::kName.equals("gamma", store::kCaseInsensitive)), std::vector<std::string>{"Gamma"});
    EXPECT_TRUE(find(*ctx, Doc::kName == "Alpha").empty());
    EXPECT_EQ(find(*ctx, Doc::kName.equals("OMEGA", store::kCaseInsensitive)), std::vector<std::string>{"Omega"});
    EXPECT_TRUE(find(*ctx, Doc::kName == "beta").empty());
    // Sorted and limited over saved and unsaved rows together.
    auto r = ctx->fetch(store::Fetch<Doc>().sortBy(store::descending(Doc::kSize)).limit(1));
    // Gamma has size 3 and exists only in memory. The file still holds the deleted beta with size
    // 2 as its largest row, so a limit applied to the SQL result alone would answer the wrong one.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(names(*r), std::vector<std::string>{"Gamma"});
    // Two rows are left: Omega, which was Alpha, and the unsaved Gamma. The deleted beta no longer
    // counts although its row is still in the file.
    EXPECT_EQ(*ctx->count(store::Fetch<Doc>()), 2u);
    // The same object whichever way it is reached.
    EXPECT_EQ(*ctx->fetchFirst(store::Fetch<Doc>().where(Doc::kName == "Gamma")), g);
}

TEST_F(StoreTest, DeletedRowLeavesEverySet) {
    std::shared_ptr<Context> ctx = open();
    // a becomes a member in each way a doc can: by key in root's items, by link in the sets of two
    // docs that a cannot name, and in a mirrored set of a tag.
    auto root = doc(*ctx, "root"), other = doc(*ctx, "other");
    auto a = doc(*ctx, "a"), b = doc(*ctx, "b");
    auto t = ctx->insert<Tag>();
    root->add(Doc::kItems, a);
    root->add(Doc::kItems, b);
    root->add(Doc::kLinks, a);
    other->add(Doc::kLinks, a);
    a->add(Doc::kTags, t);
    ASSERT_TRUE(ctx->save().ok());

    // The sets are checked before the save, so the delete itself has to take a out of them in
    // memory. The "links" sets are the harder part, since they have no other side to follow from
    // a.
    ctx->deleteObject(a);
    EXPECT_EQ(names(root->get(Doc::kItems)), std::vector<std::string>{"b"});
    EXPECT_TRUE(root->get(Doc::kLinks).empty());
    EXPECT_FALSE(other->contains(Doc::kLinks, *a));
    EXPECT_TRUE(t->get(Tag::kDocs).empty());
    ASSERT_TRUE(ctx->save().ok());

    ctx = open();  // and so it stays on disk
    // root belongs to the context just replaced, so the row is fetched anew to see what the file
    // says.
    auto r2 = *ctx->fetchFirst(store::Fetch<Doc>().where(Doc::kName == "root"));
    EXPECT_EQ(names(r2->get(Doc::kItems)), std::vector<std::string>{"b"});
    EXPECT_TRUE(r2->get(Doc::kLinks).empty());
    EXPECT_TRUE((*ctx->fetchFirst(store::Fetch<Tag>()))->get(Tag::kDocs).empty());
}

TEST_F(StoreTest, DeletingAParentClearsTheKeysOfItsItems) {
    auto ctx = open();
    auto root = doc(*ctx, "root"), a = doc(*ctx, "a");
    root->add(Doc::kItems, a);
    ASSERT_TRUE(ctx->save().ok());
    // "items" has no cascade rule, so the member outlives its parent and only loses its key. It
    // does so at once in memory and, after the save, in the file.
    ctx->deleteObject(root);
    EXPECT_EQ(a->get(Doc::kParent), nullptr);
    ASSERT_TRUE(ctx->save().ok());
    ctx = open();
    auto again = *ctx->fetchFirst(store::Fetch<Doc>().where(Doc::kName == "a"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(Doc::kParent), nullptr);
}

TEST_F(StoreTest, CascadeDeletesTheMembers) {
    auto ctx = open();
    auto t = ctx->insert<Tag>();
    auto a = doc(*ctx, "a"), b = doc(*ctx, "b");
    // One doc is owned by way of the set and the other by way of its own key; the cascade has to
    // reach both.
    t->add(Tag::kOwned, a);
    b->set(Doc::kOwner, t);
    ASSERT_TRUE(ctx->save().ok());
    // In the new context the tag's members have not been loaded, so the cascade must find them in
    // the file and not among objects in memory.
    ctx = open();
    ctx->deleteObject(*ctx->fetchFirst(store::Fetch<Tag>()));
    ASSERT_TRUE(ctx->save().ok());
    EXPECT_EQ(*ctx->count(store::Fetch<Doc>()), 0u);
}

TEST_F(StoreTest, ChangesMadeThroughTheOtherSideAreSeenWhenASetIsFirstRead) {
    auto ctx = open();
    auto a = doc(*ctx, "a");
    auto t = ctx->insert<Tag>();
    t->set(Tag::kLabel, std::string("x"));
    ASSERT_TRUE(ctx->save().ok());
    // The new context starts with no set loaded. A first read of a set from the file alone would
    // miss the change just made through the other side, so the unsaved link or key has to be laid
    // over what the file holds.
    ctx = open();
    auto t2 = *ctx->fetchFirst(store::Fetch<Tag>());
    auto a2 = *ctx->fetchFirst(store::Fetch<Doc>());
    t2->add(Tag::kDocs, a2);  // a2's tags are not in memory yet
    EXPECT_EQ(a2->get(Doc::kTags).size(), 1u);
    auto n = doc(*ctx, "n");
    n->set(Doc::kParent, a2);  // a2's items not read yet
    EXPECT_EQ(names(a2->get(Doc::kItems)), std::vector<std::string>{"n"});
}

TEST_F(StoreTest, AFailedSaveAnswersAnErrorAndKeepsTheChanges) {
    auto ctx = open();
    auto a = doc(*ctx, "a", 1);
    ASSERT_TRUE(ctx->save().ok());
    // Another program makes the store refuse new rows named "bad".
    rawSql(
        "CREATE TRIGGER refuse BEFORE INSERT ON Doc WHEN NEW.name = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // This change would succeed by itself. It shares the save with the refused row so that the
    // test can show it is undone along with it.
    a->set(Doc::kSize, std::int64_t{2});
    auto bad = doc(*ctx, "bad");
    auto saved = ctx->save();
    // The word "refused" comes from the trigger's RAISE, so the error has to carry SQLite's own
    // message and not just a general one.
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().domain, "NSCocoaErrorDomain");
    EXPECT_NE(saved.error().description.find("refused"), std::string::npos);
    EXPECT_TRUE(ctx->hasChanges());
    // A new row has the id 0 until a save that succeeds, so a failed one must not leave an id
    // behind that no row in the file has.
    EXPECT_EQ(bad->rowId(), 0);
    EXPECT_EQ(find(*ctx, Doc::kSize == 2), std::vector<std::string>{"a"});

    // Nothing of the failed transaction reached the file.
    {
        // A second context sees only what the file holds. There a still has size 1, although its
        // update was not the statement that failed.
        auto other = open();
        EXPECT_EQ(find(*other, Doc::kSize == 1), std::vector<std::string>{"a"});
        EXPECT_EQ(find(*other, Doc::kName == "bad"), std::vector<std::string>{});
    }
    // Once the cause is gone the kept changes are written.
    rawSql("DROP TRIGGER refuse");
    // Nothing is set again before this save. Both the new size and the new row must come from what
    // the context kept after the failure.
    ASSERT_TRUE(ctx->save().ok());
    EXPECT_FALSE(ctx->hasChanges());
    auto other = open();
    EXPECT_EQ(find(*other, Doc::kSize == 2), std::vector<std::string>{"a"});
    EXPECT_EQ(find(*other, Doc::kName == "bad"), std::vector<std::string>{"bad"});
}

// A context holding an object whose row another context deleted must never write onto or
// delete the row that context inserted next, also in a file made before ids were kept.
TEST_F(StoreTest, AStaleObjectNeverTouchesARowInsertedAfterItsOwnWasDeleted) {
    // With ids 1, 2 and 3 in use and 2 and 3 deleted, SQLite by default gives the next row the
    // highest id plus one, which is 2 again. An object that still stands for the old row 2 would
    // then write onto a stranger. The test runs this through for a new file and for one without
    // the table that keeps the ids.
    for (bool olderFile : {false, true}) {
        SCOPED_TRACE(olderFile ? "a file from before ids were kept" : "a new file");
        store::Store::destroy(path());
        if (olderFile) {
            // The file is made by the current store and then stripped of its sequence table. The
            // context is let go first, so the tables are dropped while no context of the test
            // holds the file.
            auto before = open();
            doc(*before, "first");
            ASSERT_TRUE(before->save().ok());
            before.reset();
            rawSql(
                "DROP TABLE kavlo_sequence; DROP TRIGGER IF EXISTS Doc_kavlo_deleted; "
                "DROP TRIGGER IF EXISTS Tag_kavlo_deleted");
        }
        auto s = store::Store::open(path(), model());
        ASSERT_TRUE(s.ok());
        // Both contexts share one store, but each has its own objects. That is how one of them can
        // go on holding a row the other has removed.
        auto mine = Context::make(*s, Context::Kind::Main), theirs = Context::make(*s, Context::Kind::Main);
        // In the other pass "first" is already in the file. Adding it here gives both passes the
        // same three rows, and the same list at the end.
        if (!olderFile) doc(*mine, "first");
        auto renamed = doc(*mine, "photo.jpg", 1), dropped = doc(*mine, "other.jpg", 2);
        ASSERT_TRUE(mine->save().ok());
        const auto renamedRow = renamed->rowId(), droppedRow = dropped->rowId();

        // The other context deletes both (the highest rows) and inserts two new ones.
        theirs->deleteObject(theirs->object<Doc>(renamed->objectID()));
        theirs->deleteObject(theirs->object<Doc>(dropped->objectID()));
        ASSERT_TRUE(theirs->save().ok());
        auto a = doc(*theirs, "new-a.jpg", 10), b = doc(*theirs, "new-b.jpg", 20);
        ASSERT_TRUE(theirs->save().ok());
        // droppedRow was the highest id given so far, so being above it rules out the reuse of
        // either deleted id.
        EXPECT_GT(a->rowId(), droppedRow);
        EXPECT_GT(b->rowId(), droppedRow);

        // The stale delete loses nothing; the stale change is refused and kept.
        mine->deleteObject(dropped);
        // Deleting a row that is already gone leaves the file as wanted, so the save succeeds. A
        // change to a row that is gone would be lost, which is why the next one has to fail.
        ASSERT_TRUE(mine->save().ok());
        renamed->set(Doc::kName, std::string("old-renamed.txt"));
        auto saved = mine->save();
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().code, store::kStoreSaveError);
        EXPECT_NE(saved.error().description.find("deleted by another context"), std::string::npos);
        EXPECT_TRUE(mine->hasChanges());
        // The refused change would make each later save fail as well. Rolling back drops it, and
        // the context can be used again.
        mine->rollback();
        EXPECT_TRUE(mine->save().ok());
        EXPECT_EQ(renamed->rowId(), renamedRow);

        auto check = open();
        // Each surviving row has a size of 0 or more, so this lists the whole table: neither new
        // row was deleted by the stale delete or renamed by the stale change.
        EXPECT_EQ(find(*check, Doc::kSize >= 0), (std::vector<std::string>{"first", "new-a.jpg", "new-b.jpg"}));
        EXPECT_EQ(find(*check, Doc::kName == "old-renamed.txt"), std::vector<std::string>{});
        // Reopening keeps the ids given so far: the next row still takes a new one.
        check->deleteObject(check->object<Doc>(b->objectID()));
        ASSERT_TRUE(check->save().ok());
        auto again = open();
        // b was the highest row and is deleted, and then the store is opened again. An id above
        // b's can only come from a record kept in the file, as the rows left no longer show it.
        auto c = doc(*again, "c");
        ASSERT_TRUE(again->save().ok());
        EXPECT_GT(c->rowId(), b->rowId());
    }
}

// A file of the earlier layout, whose "kavlo_sequence" a trigger raised at every deleted
// row, keeps the ids it kept; the trigger goes, and a save that deletes rows keeps their
// ids from reuse by itself.
TEST_F(StoreTest, AFileOfTheEarlierLayoutKeepsItsIdsAndLosesItsDeleteTrigger) {
    {
        auto ctx = open();
        for (int i = 1; i <= 5; ++i) doc(*ctx, "doc " + std::to_string(i));
        ASSERT_TRUE(ctx->save().ok());
    }
    // The triggers are made first and the rows 4 and 5 deleted after that in the same run, so the
    // deletes fire them. The recorded number then stands at 5 while the highest row left is 3.
    std::string earlier;
    for (const char* entity : {"Doc", "Tag"})
        earlier += fmt::format(
            "CREATE TRIGGER \"{0}_kavlo_deleted\" AFTER DELETE ON \"{0}\" BEGIN UPDATE \"kavlo_sequence\" SET "
            "\"seq\" = OLD.\"_id\" WHERE \"name\" = '{0}' AND \"seq\" < OLD.\"_id\"; END;",
            entity);
    rawSql(earlier + "DELETE FROM \"Doc\" WHERE \"_id\" >= 4");  // the highest ids, kept by the trigger
    // Answers the first column of the first row, or -1 if a step fails, a value none of the checks
    // expects. The statement is finalized before the close because sqlite3_close refuses while one
    // is open; both calls accept null.
    auto scalar = [&](const std::string& q) {
        sqlite3* db = nullptr;
        sqlite3_stmt* s = nullptr;
        std::int64_t out = -1;
        if (sqlite3_open(path().c_str(), &db) == SQLITE_OK &&
            sqlite3_prepare_v2(db, q.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            out = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        sqlite3_close(db);
        return out;
    };

    auto ctx = open();
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 0);
    auto sixth = doc(*ctx, "doc 6");
    ASSERT_TRUE(ctx->save().ok());
    // Only rows 1 to 3 are left, so an id of 6 and not 4 shows that the number raised by the old
    // trigger was taken over.
    EXPECT_EQ(sixth->rowId(), 6);
    // Rows deleted in one save, the highest among them: the next row still takes a new id.
    auto rest = ctx->fetch(store::Fetch<Doc>().where(Doc::kName != "doc 1"));
    ASSERT_TRUE(rest.ok());
    // Left besides "doc 1" are "doc 2", "doc 3" and "doc 6", the ids 4 and 5 having gone with the
    // raw delete.
    ASSERT_EQ(rest->size(), 3u);
    for (auto& d : *rest) ctx->deleteObject(d);
    ASSERT_TRUE(ctx->save().ok());
    // No trigger is there to record the deleted id 6 any more, so the save itself must have seen
    // to it. The highest row left is 1, and yet the next one becomes 7.
    EXPECT_EQ(scalar("SELECT \"seq\" FROM \"kavlo_sequence\" WHERE \"name\" = 'Doc'"), 6);
    auto seventh = doc(*ctx, "doc 7");
    ASSERT_TRUE(ctx->save().ok());
    EXPECT_EQ(seventh->rowId(), 7);
}

TEST_F(StoreTest, RollbackRestoresSavedValuesAndSets) {
    auto ctx = open();
    auto root = doc(*ctx, "root"), a = doc(*ctx, "a", 5);
    // The link to a and the owner are saved, so a rollback has something to return to that is
    // neither empty nor nil.
    root->add(Doc::kLinks, a);
    auto tag = ctx->insert<Tag>();
    a->set(Doc::kOwner, tag);
    ASSERT_TRUE(ctx->save().ok());
    a->set(Doc::kSize, std::int64_t{9});
    // More changed values than a changed row keeps in place, and both its to-ones.
    a->set(Doc::kBody, std::string("changed"));
    a->set(Doc::kFlag, true);
    a->set(Doc::kParent, root);
    a->set(Doc::kOwner, std::shared_ptr<Tag>());
    auto n = doc(*ctx, "new");
    root->add(Doc::kLinks, n);
    // The deleted object also carries unsaved changes. The rollback has to undo both, bringing the
    // row back with its saved values and not those it had when it was deleted.
    ctx->deleteObject(a);
    ctx->rollback();
    EXPECT_FALSE(ctx->hasChanges());
    EXPECT_FALSE(a->isDeleted());
    EXPECT_EQ(a->get(Doc::kSize), 5);
    EXPECT_FALSE(a->has(Doc::kBody));
    EXPECT_FALSE(a->get(Doc::kFlag));
    EXPECT_EQ(a->get(Doc::kParent), nullptr);
    EXPECT_EQ(a->get(Doc::kOwner), tag);
    // A row that was never saved has nothing to go back to, so its object counts as deleted
    // afterwards and has left the set it had joined.
    EXPECT_TRUE(n->isDeleted());
    EXPECT_EQ(names(root->get(Doc::kLinks)), std::vector<std::string>{"a"});
    EXPECT_EQ(find(*ctx, Doc::kName == "new"), std::vector<std::string>{});
}

TEST_F(StoreTest, AStoreMissingNewColumnsIsMigratedAndKeepsItsRows) {
    {
        // A model with the narrow Doc alone makes a file without the size, flag and date columns,
        // the folded name and the whole Tag table.
        auto old = std::make_shared<const store::Model>(store::Model{&OldDoc::entity()});
        auto s = store::Store::open(path(), old);
        ASSERT_TRUE(s.ok());
        auto ctx = Context::make(*s, Context::Kind::Main);
        auto d = ctx->insert<OldDoc>();
        d->set(OldDoc::kName, std::string("Ånother"));
        d->set(OldDoc::kBody, std::string("kept"));
        ASSERT_TRUE(ctx->save().ok());
    }
    auto ctx = open();
    // The name begins with a letter outside ASCII, which SQLite's built-in case handling leaves
    // alone. It is found only if the migration filled the column with the store's own folding.
    auto d = ctx->fetchFirst(store::Fetch<Doc>().where(Doc::kName.equals("ånOTHER", store::kCaseInsensitive)));
    ASSERT_TRUE(d.ok() && *d);  // the new folded column was filled from the old rows
    EXPECT_EQ((*d)->get(Doc::kBody), "kept");
    EXPECT_EQ((*d)->get(Doc::kSize), -1);  // new column: its default
    EXPECT_FALSE((*d)->has(Doc::kWhen));
    auto t = ctx->insert<Tag>();  // new table
    (*d)->add(Doc::kTags, t);
    EXPECT_TRUE(ctx->save().ok());
}

TEST_F(StoreTest, MissingStoreIsSeededFromTheResourceAndDestroyedWithItsCompanions) {
    {
        auto ctx = open();
        doc(*ctx, "from the seed");
        ASSERT_TRUE(ctx->save().ok());
    }
    // Only the database file is copied, so it has to hold the row by itself. The context above is
    // gone by then, and SQLite moves the WAL into the database when its last connection closes.
    std::filesystem::copy_file(path(), resources->file("Seed.db"));
    ASSERT_TRUE(store::Store::destroy(path()));
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(path() + suffix)) << suffix;

    // The resource is used because destroy() left no file at the path.
    auto s = store::Store::open(path(), model(), {.seedResource = "Seed.db"});
    ASSERT_TRUE(s.ok());
    auto ctx = Context::make(*s, Context::Kind::Main);
    EXPECT_EQ(find(*ctx, Doc::kName == "from the seed").size(), 1u);

    // Without the resource the store starts empty.
    ctx.reset();
    ASSERT_TRUE(store::Store::destroy(path()));
    // A seed that cannot be found is no error; the store opens all the same and has no rows.
    auto s2 = store::Store::open(path(), model(), {.seedResource = "Missing.db"});
    ASSERT_TRUE(s2.ok());
    // A predicate made without a condition matches every row, so an empty answer means an empty
    // table.
    EXPECT_TRUE(find(*Context::make(*s2, Context::Kind::Main), store::Predicate()).empty());
}

TEST_F(StoreTest, AFileThatIsNoStoreIsAnErrorNotACrash) {
    // The file needs some content, because SQLite takes an empty one for a new database. No option
    // to renew is given here, so the damage must come back as an error and not be repaired.
    ASSERT_TRUE(testsupport::writeFile(path(), std::string(4096, 'x')));
    auto s = store::Store::open(path(), model());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, store::kStoreOpenError);
}

// A store whose rows can be had again is made anew when its file is damaged; the damaged
// file is kept aside byte for byte and the log says where. An empty file is an empty
// store.
TEST_F(StoreTest, ADamagedFileIsKeptAsideAndAFreshStoreMadeInItsPlace) {
    namespace fs = std::filesystem;
    std::string whole;
    {
        auto ctx = open();
        // At 200 bytes a body the 2000 rows come to some 400 kB, well over the size asserted
        // below, so cutting the file in half takes away many pages.
        for (int i = 0; i < 2000; ++i) doc(*ctx, "row " + std::to_string(i))->set(Doc::kBody, std::string(200, 'b'));
        ASSERT_TRUE(ctx->save().ok());
        ctx.reset();
        // Brings all that is in the WAL into the database file and empties the WAL, so the bytes
        // read next are the whole store.
        rawSql("PRAGMA wal_checkpoint(TRUNCATE)");
        whole = testsupport::readFile(path());
        ASSERT_GT(whole.size(), 100000u);
    }
    struct Case {
        const char* name;
        std::string content;
        bool keptAside;
    };
    // In the half file the beginning still looks like a database and only later pages are missing,
    // whereas the garbage fails from the first byte. An empty file is not damage, and nothing may
    // be set aside for it.
    for (const Case& c : {Case{"cut in half", whole.substr(0, whole.size() / 2), true},
                          Case{"garbage", std::string(8192, 'Z'), true}, Case{"empty", "", false}}) {
        SCOPED_TRACE(c.name);
        // Clears the sandbox folder, so copies set aside for the last case are not counted for
        // this one and no old WAL stands beside the new content.
        for (const auto& e : fs::directory_iterator(platform::Sandbox::documents())) fs::remove(e.path());
        ASSERT_TRUE(testsupport::writeFile(path(), c.content));
        // The capture has to be in place before the open, which is where the message about the
        // copy is logged.
        platform::log::Capture logs;
        store::OpenOptions renew;
        renew.renewDamaged = true;
        auto s = store::Store::open(path(), model(), renew);
        ASSERT_TRUE(s.ok()) << s.error().description;
        auto ctx = Context::make(*s, Context::Kind::Main);
        EXPECT_EQ(find(*ctx, Doc::kSize >= -1), std::vector<std::string>{});
        // The store made in place of the damaged one must also take writes, not just open and
        // answer that it is empty.
        doc(*ctx, "new");
        EXPECT_TRUE(ctx->save().ok());
        std::vector<std::string> aside;
        for (const auto& e : fs::directory_iterator(platform::Sandbox::documents()))
            if (e.path().filename().string().rfind("Test.sqlite.unreadable-", 0) == 0) aside.push_back(e.path());
        if (!c.keptAside) {
            EXPECT_TRUE(aside.empty());
            continue;
        }
        // Exactly one copy: neither lost, nor made again by the later use of the store.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(testsupport::readFile(aside[0]), c.content);
        EXPECT_TRUE(logs.contains("kept aside as " + aside[0])) << logs.all();
    }
}

// A file damaged again and again leaves only its three newest copies aside; the older
// ones go, and the log says so.
TEST_F(StoreTest, OnlyTheNewestCopiesOfADamagedFileStayAside) {
    namespace fs = std::filesystem;
    platform::log::Capture logs;
    store::OpenOptions renew;
    renew.renewDamaged = true;
    for (char damage : {'A', 'B', 'C', 'D', 'E'}) {
        // Takes away the store of the last round but leaves the copies set aside, so they add up
        // over the five rounds.
        ASSERT_TRUE(store::Store::destroy(path()));
        ASSERT_TRUE(testsupport::writeFile(path(), std::string(8192, damage)));
        ASSERT_TRUE(store::Store::open(path(), model(), renew).ok());
    }
    std::vector<std::string> copies;
    // The files consist of one repeated letter, so the first byte tells which round a copy comes
    // from.
    for (const auto& e : fs::directory_iterator(platform::Sandbox::documents()))
        if (e.path().string().rfind(path() + ".unreadable-", 0) == 0)
            copies.push_back(testsupport::readFile(e.path()).substr(0, 1));
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<std::string>{"C", "D", "E"}));
    const auto lines = logs.lines();
    // With three kept, the fourth copy pushes out A and the fifth pushes out B, which makes two
    // messages.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("an older copy of a damaged file") != l.npos; }),
              2)
        << logs.all();
}

TEST_F(StoreTest, PrivateContextWorksOnItsOwnQueueAndHandsOverIds) {
    auto s = store::Store::open(path(), model());
    ASSERT_TRUE(s.ok());
    auto bg = Context::make(*s, Context::Kind::Private, "test.store");
    store::ObjectId id;
    // A private context is used on its own queue. The call returns only when the block is done, so
    // the id it writes can be read afterwards without a lock.
    bg->performAndWait([&] {
        EXPECT_TRUE(bg->isOnQueue());
        auto d = bg->insert<Doc>();
        d->set(Doc::kName, std::string("made in the background"));
        ASSERT_TRUE(bg->save().ok());
        // Taken after the save, when the row has its lasting id. The id is what crosses over to
        // the main context, not the object, which stays with its own.
        id = d->objectID();
    });
    EXPECT_FALSE(bg->isOnQueue());
    auto main = Context::make(*s, Context::Kind::Main);
    auto d = main->object<Doc>(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name(), "made in the background");

    // Written on the queue and read on the main thread, hence atomic.
    std::atomic<bool> ran{false};
    bg->perform([&] {
        ran = bg->fetchFirst(store::Fetch<Doc>()).ok();
        // Posted after the flag is set, so the main loop gets something to run and looks at the
        // condition again. The block refers to locals of the test, which the wait below keeps
        // alive until the flag is set.
        platform::MainLoop::main().post([] {});
    });
    EXPECT_TRUE(platform::MainLoop::main().runUntil([&] { return ran.load(); }));
}

TEST_F(StoreTest, SumIsComputedByTheStore) {
    auto ctx = open();
    doc(*ctx, "a", 3);
    doc(*ctx, "b", 4);
    doc(*ctx, "c", -1);
    ASSERT_TRUE(ctx->save().ok());
    // 3 + 4 gives 7. The row with -1 is there to show that the predicate is applied, as without it
    // the answer would be 6.
    EXPECT_EQ(*ctx->sum(Doc::entity(), Doc::kSize, Doc::kSize >= 0), 7);
}

// Count and sum match what a fetch of the same rows gives, through unsaved inserts,
// changes and deletes, saves, rollbacks and writes by another connection, over a long
// run of random steps.
TEST_F(StoreTest, AggregatesAgreeWithAFetchThroughChangesSavesAndOtherWriters) {
    auto ctx = open();
    // These cover no condition, a condition on the summed attribute itself, one on folded text,
    // and a mix of a flag with a negation. A change can therefore move a row into or out of the
    // match in several ways.
    const std::vector<std::pair<const char*, store::Predicate>> predicates = {
        {"all", store::Predicate()},
        {"size >= 50", Doc::kSize >= 50},
        {"name ==[c] b", Doc::kName.equals("B", store::kCaseInsensitive)},
        {"flag and not name == a", Doc::kFlag == true && Doc::kName != "a"},
    };
    // The seed is fixed and the numbers are cut down with a plain remainder, so the steps are the
    // same in each run and a failure at a given step can be had again. The standard distributions
    // may differ between libraries.
    std::mt19937 rng(7);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Hides the fixture's names() inside this test.
    const char* names[] = {"a", "b", "B", "c"};
    for (int step = 0; step < 600; ++step) {
        auto rows = ctx->fetch(store::Fetch<Doc>());
        ASSERT_TRUE(rows.ok());
        // Inserts get two of the eight cases so that the table grows in spite of the deletes.
        // Rollbacks and foreign writes are thinned out further, to 1 in 24 and 1 in 32 steps, so
        // unsaved changes can pile up between them.
        switch (pick(8)) {
            case 0:
            case 1:
                doc(*ctx, names[pick(4)], pick(100));
                break;
            case 2:
                if (!rows->empty())
                    (*rows)[pick(static_cast<int>(rows->size()))]->set(Doc::kSize, std::int64_t(pick(100)));
                break;
            case 3:
                if (!rows->empty()) {
                    auto& d = (*rows)[pick(static_cast<int>(rows->size()))];
                    d->set(Doc::kName, std::string(names[pick(4)]));
                    d->set(Doc::kFlag, pick(2) == 1);
                }
                break;
            case 4:
                if (!rows->empty()) ctx->deleteObject((*rows)[pick(static_cast<int>(rows->size()))]);
                break;
            case 5:
                ASSERT_TRUE(ctx->save().ok());
                break;
            case 6:
                if (pick(3) == 0) ctx->rollback();
                break;
            case 7:
                if (pick(4) == 0) {
                    // Another program changes saved rows; this context's own changes are kept.
                    ASSERT_TRUE(ctx->save().ok());
                    // The sizes change behind the context's back. Its changes were saved just
                    // before, so the reset that follows loses nothing and only makes it read the
                    // rows again.
                    rawSql("UPDATE \"Doc\" SET \"size\" = \"size\" + 1 WHERE \"_id\" % 3 = 0");
                    ctx->reset();
                }
                break;
        }
        for (const auto& [what, p] : predicates) {
            // The fetch is the yardstick: its rows are counted and added up by hand, and the
            // aggregate has to give the same two numbers after every step, whatever mix of saved
            // and unsaved rows there is.
            auto matched = ctx->fetch(store::Fetch<Doc>().where(p));
            ASSERT_TRUE(matched.ok());
            std::int64_t sum = 0;
            for (const auto& d : *matched) sum += d->get(Doc::kSize);
            auto got = ctx->aggregate(store::Fetch<Doc>().where(p), Doc::kSize);
            ASSERT_TRUE(got.ok());
            ASSERT_EQ(got->count, static_cast<std::int64_t>(matched->size())) << what << " at step " << step;
            ASSERT_EQ(got->sum, sum) << what << " at step " << step;
        }
    }
    // The attribute belongs to Tag and is text, so there is nothing to sum over Doc. The answer
    // must be an error, not a zero.
    auto bad = ctx->aggregate(store::Fetch<Doc>(), Tag::kLabel);
    EXPECT_FALSE(bad.ok());
}

}  // namespace

// A WAL that one large save grew is cut back once it has been copied and starts over,
// instead of keeping its largest size while the store stays open.
TEST_F(StoreTest, AWalGrownByALargeSaveIsCutBackWhenItStartsOver) {
    // Works on the connection class alone, without a store or context, so no other writer touches
    // the WAL between the statements.
    auto db = store::Db::open(path());
    ASSERT_TRUE(db.ok());
    auto& conn = **db;
    ASSERT_TRUE(conn.exec("CREATE TABLE t (v BLOB)"));
    // In one transaction the 24 blobs of 1 MiB all go into the WAL before anything can be copied
    // out, which makes it at least 24 MiB long.
    ASSERT_TRUE(conn.exec("BEGIN"));
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (zeroblob(1048576))"));
    ASSERT_TRUE(conn.exec("COMMIT"));  // SQLite's own checkpoint copies it all at this commit
    const auto wal = path() + "-wal";
    EXPECT_GT(std::filesystem::file_size(wal), std::uintmax_t(store::Db::kWalKeptBytes));
    // A fully copied WAL keeps its length until the next write begins again at its start. This
    // small row is that write, and only then can the file be cut back.
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (x'00')"));  // starts the WAL over
    EXPECT_LE(std::filesystem::file_size(wal), std::uintmax_t(store::Db::kWalKeptBytes));
}

// Checkpoints of large saves run off the saving thread: the rows are readable at once
// from every connection, the database file takes the pages while the store stays open,
// and closing leaves nothing behind.
TEST_F(StoreTest, LargeSavesAreCheckpointedInTheBackgroundAndNothingIsLost) {
    const std::string body(1 << 20, 'x');  // 24 of them are well past the checkpoint size
    {
        auto ctx = open();
        // A second context on the same store, to see the saves from outside the one that made
        // them.
        auto reader = Context::make(ctx->store(), Context::Kind::Main);
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 12; ++i) doc(*ctx, "d" + std::to_string(round * 12 + i))->set(Doc::kBody, body);
            ASSERT_TRUE(ctx->save().ok());
        }
        // The rows must be visible right after the save, wherever the checkpoint stands, because
        // SQLite readers take pages from the WAL as well as from the database file.
        auto counted = reader->count(store::Fetch<Doc>());
        ASSERT_TRUE(counted.ok());
        EXPECT_EQ(*counted, 24u);
        // The database file only reaches the size of the 24 bodies once the checkpoint has copied
        // them. That happens on another thread, so the test waits for it, and gives up after 30
        // seconds.
        EXPECT_TRUE(platform::MainLoop::main().runUntil(
            [&] { return std::filesystem::file_size(path()) >= 24u * body.size(); }, std::chrono::seconds(30)));
        // One more save after the checkpoint, so the count below also covers a write that comes
        // later than the copying.
        doc(*ctx, "after");
        ASSERT_TRUE(ctx->save().ok());
    }
    auto ctx = open();
    auto all = ctx->fetch(store::Fetch<Doc>());
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 25u);
    for (auto& d : *all) {
        if (d->name() != "after") {
            EXPECT_EQ(d->get(Doc::kBody), body) << d->name();
        }
    }
    // The context goes before the store is destroyed, and neither the WAL nor the shared memory
    // file may be left beside the path.
    ctx.reset();
    ASSERT_TRUE(store::Store::destroy(path()));
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(path() + suffix)) << suffix;
}

namespace {

// Folding works on whole characters, but a name may hold bytes that form none. Those have to pass
// through unchanged, since turning them all into one replacement character would make different
// names equal.
TEST(FoldTest, BytesThatAreNotUtf8StayDistinctAndValidTextFoldsAsBefore) {
    using store::fold;
    using store::kCaseInsensitive;
    // The stray bytes are equal within a pair and only the letters around them differ in case. In
    // the last pair a two-byte letter stands between two stray bytes and still has to be folded.
    const std::pair<std::string, std::string> same[] = {
        {"Ånother", "ånother"}, {"BAD\xff", "bad\xff"}, {"X\xc3", "x\xc3"}, {"\xff\xc3\xa9\xfe", "\xff\xc3\x89\xfe"}};
    for (auto& [a, b] : same) EXPECT_EQ(fold(a, kCaseInsensitive), fold(b, kCaseInsensitive)) << a;
    // Each pair would fall together if bad bytes were replaced or decoded loosely. A stray 0xFF is
    // not the real U+FFFD, two encoded surrogates stay two, and the overlong form of a slash is no
    // slash.
    const std::pair<std::string, std::string> apart[] = {
        {"bad\xff", "bad\xfe"}, {"bad\xff", "bad\xef\xbf\xbd"}, {"\xed\xa0\x80", "\xed\xa0\x81"}, {"a\xc0\xaf", "a/"}};
    for (auto& [a, b] : apart) EXPECT_NE(fold(a, kCaseInsensitive), fold(b, kCaseInsensitive)) << a;
    EXPECT_EQ(fold("\xc3\x85", kCaseInsensitive), "\xc3\xa5");
    // The literal is in two pieces because a \x escape takes in every hex digit that follows, so
    // an "e" written straight after 9f would become part of the number.
    EXPECT_EQ(fold("Stra\xc3\x9f"
                   "e",
                   kCaseInsensitive),
              "strasse");
}

}  // namespace

TEST_F(StoreTest, FoldedValuesOfOlderFilesAreComputedAgain) {
    {
        auto ctx = open();
        doc(*ctx, "bad\xff");
        doc(*ctx, "Plain");
        ASSERT_TRUE(ctx->save().ok());
    }
    // An older file: folded with the stray byte turned into U+FFFD.
    rawSql("UPDATE \"Doc\" SET \"name__folded\" = 'bad' || char(65533) WHERE \"_id\" = 1; PRAGMA user_version = 0");
    // The version was set back to 0, which makes this open compute the folded values again. With
    // the old value left, the stored U+FFFD would not match the stray byte that is looked for.
    auto ctx = open();
    EXPECT_EQ(find(*ctx, Doc::kName.equals("BAD\xff", store::kCaseInsensitive)), std::vector<std::string>{"bad\xff"});
    EXPECT_TRUE(find(*ctx, Doc::kName.equals("bad\xfe", store::kCaseInsensitive)).empty());
    EXPECT_EQ(find(*ctx, Doc::kName.equals("plain", store::kCaseInsensitive)), std::vector<std::string>{"Plain"});
}

TEST_F(StoreTest, UnchangedRowsLiveOnlyWhileUsedAndChangedOnesUntilSaved) {
    auto ctx = open();
    auto parent = doc(*ctx, "parent");
    for (int i = 0; i < 3; ++i) parent->add(Doc::kLinks, doc(*ctx, "child" + std::to_string(i)));
    ASSERT_TRUE(ctx->save().ok());
    const auto id = parent->objectID();
    std::weak_ptr<Doc> child;
    {
        // The block lets go of the vector, so from here on the parent's loaded set is all that
        // keeps the children alive. The weak pointer then shows when they go.
        auto kids = parent->get(Doc::kLinks);
        ASSERT_EQ(kids.size(), 3u);
        child = kids[0];
    }
    // The held parent's set is let go after a save, and with it the unused children.
    ASSERT_TRUE(ctx->save().ok());
    EXPECT_TRUE(child.expired());
    EXPECT_EQ(names(parent->get(Doc::kLinks)), (std::vector<std::string>{"child0", "child1", "child2"}));
    EXPECT_EQ(ctx->object<Doc>(id), parent);  // a used row stays the one object of its row

    // A changed row nobody holds keeps its change until the save writes it.
    parent->get(Doc::kLinks)[1]->set(Doc::kBody, std::string("edited"));
    // The child is reached again through its parent, with nobody having held it in between. Had it
    // been let go like an unchanged row, a fresh object without the edit would have come back.
    ASSERT_TRUE(ctx->object<Doc>(id)->get(Doc::kLinks)[1]->hasChanges());
    ASSERT_TRUE(ctx->save().ok());
    parent.reset();
    for (int i = 0; i < 3000; ++i) doc(*ctx, "filler" + std::to_string(i));  // the map sweeps as it grows
    ASSERT_TRUE(ctx->save().ok());
    ASSERT_TRUE(ctx->fetch(store::Fetch<Doc>()).ok());
    auto again = open();
    auto edited = again->fetchFirst(store::Fetch<Doc>().where(Doc::kName == std::string("child1")));
    ASSERT_TRUE(edited.ok() && *edited);
    EXPECT_EQ((*edited)->get(Doc::kBody), "edited");
}

// ---- row layout ----

// One attribute of every type in a slot of its own and again in the sparse side table.
class Sheet : public store::Object {
public:
    // The attributes come in pairs of one type, the even index in a slot and the odd one sparse.
    // Values read from the wrong place would therefore show up.
    static constexpr store::Attr<std::string> kTitle{0, "title"};
    static constexpr store::Attr<std::string> kNote{1, "note", store::kSparse};
    static constexpr store::Attr<std::int64_t> kCount{2, "count"};
    static constexpr store::Attr<std::int64_t> kTotal{3, "total", store::kSparse};
    static constexpr store::Attr<double> kRatio{4, "ratio"};
    static constexpr store::Attr<double> kScale{5, "scale", store::kSparse};
    static constexpr store::Attr<bool> kDone{6, "done"};
    static constexpr store::Attr<bool> kShared{7, "shared", store::kSparse};
    static constexpr store::Attr<platform::Date> kAt{8, "at"};
    static constexpr store::Attr<platform::Date> kSeen{9, "seen", store::kSparse};
    static constexpr store::Attr<platform::Bytes> kBlob{10, "blob"};
    static constexpr store::Attr<platform::Bytes> kExtra{11, "extra", store::kSparse};
    // Both flags at once: a text kept in the side table that also has a folded index, so the
    // lookup ignoring case must work for sparse values too.
    static constexpr store::Attr<std::string> kKey{12, "key", store::kFoldedIndex | store::kSparse};
    static const store::Entity& entity() {
        static const store::Entity e(
            "Sheet", []() -> std::shared_ptr<store::Object> { return std::make_shared<Sheet>(); },
            {kTitle, kNote, kCount, kTotal, kRatio, kScale, kDone, kShared, kAt, kSeen, kBlob, kExtra, kKey});
        return e;
    }
    Sheet() : Object(entity()) {}
};

class RowLayoutTest : public testsupport::TestEnv {
protected:
    std::shared_ptr<Context> open() {
        static auto m = std::make_shared<const store::Model>(store::Model{&Sheet::entity()});
        auto s = store::Store::open(platform::Sandbox::documents() + "/Sheets.sqlite", m);
        EXPECT_TRUE(s.ok());
        return s ? Context::make(*s, Context::Kind::Main) : nullptr;
    }
    // Answers the row only if there is exactly one. Otherwise the failure is recorded and null
    // comes back, which the callers check before going on.
    std::shared_ptr<Sheet> only(Context& ctx) {
        auto r = ctx.fetch(store::Fetch<Sheet>());
        EXPECT_TRUE(r.ok() && r->size() == 1u);
        return r && r->size() == 1u ? r->front() : nullptr;
    }
    // The values of every attribute, in two versions: a row's first values and the ones
    // it is changed to.
    struct Values {
        std::string text;
        std::int64_t number;
        double real;
        bool flag;
        platform::Date date;
        platform::Bytes bytes;
    };
    // Each sparse value is derived from its partner but differs from it: doubled, negated, a
    // second later or reversed. With the number 7, count is 7 and total 14; the bytes {1, 2, 3}
    // give {3, 2, 1}. A mix-up of the two places cannot go unnoticed.
    static void setAll(Sheet& s, const Values& v) {
        s.set(Sheet::kTitle, v.text);
        s.set(Sheet::kNote, v.text + " (note, long enough not to fit in place)");
        s.set(Sheet::kCount, v.number);
        s.set(Sheet::kTotal, v.number * 2);
        s.set(Sheet::kRatio, v.real);
        s.set(Sheet::kScale, v.real * 2);
        s.set(Sheet::kDone, v.flag);
        s.set(Sheet::kShared, !v.flag);
        s.set(Sheet::kAt, v.date);
        s.set(Sheet::kSeen, v.date + std::chrono::seconds(1));
        s.set(Sheet::kBlob, v.bytes);
        s.set(Sheet::kExtra, platform::Bytes(v.bytes.rbegin(), v.bytes.rend()));
        s.set(Sheet::kKey, "Key " + v.text);
    }
    // Must mirror setAll() line for line. The same checks run after several steps, so the trace
    // names the step that failed.
    static void expectAll(const Sheet& s, const Values& v, const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(s.get(Sheet::kTitle), v.text);
        EXPECT_EQ(s.get(Sheet::kNote), v.text + " (note, long enough not to fit in place)");
        EXPECT_EQ(s.get(Sheet::kCount), v.number);
        EXPECT_EQ(s.get(Sheet::kTotal), v.number * 2);
        EXPECT_EQ(s.get(Sheet::kRatio), v.real);
        EXPECT_EQ(s.get(Sheet::kScale), v.real * 2);
        EXPECT_EQ(s.get(Sheet::kDone), v.flag);
        EXPECT_EQ(s.get(Sheet::kShared), !v.flag);
        EXPECT_EQ(s.get(Sheet::kAt), v.date);
        EXPECT_EQ(s.get(Sheet::kSeen), v.date + std::chrono::seconds(1));
        EXPECT_EQ(s.get(Sheet::kBlob), v.bytes);
        EXPECT_EQ(s.get(Sheet::kExtra), platform::Bytes(v.bytes.rbegin(), v.bytes.rend()));
        EXPECT_EQ(s.get(Sheet::kKey), "Key " + v.text);
        // The generic form answers the same values.
        EXPECT_EQ(s.field(Sheet::kTitle.index), store::Field(v.text));
        EXPECT_EQ(s.field(Sheet::kTotal.index), store::Field(v.number * 2));
        EXPECT_EQ(s.field(Sheet::kShared.index), store::Field(!v.flag));
    }
};

TEST_F(RowLayoutTest, ValuesInPlaceAndSparseSurviveSaveRollbackAndNil) {
    const Values first{"first", 7, 0.25, true, platform::Date(std::chrono::seconds(1394039049)), {1, 2, 3}};
    const Values second{"second", -9, 1.5, false, platform::Date(std::chrono::seconds(1700000000)), {9, 8}};
    {
        auto ctx = open();
        auto s = ctx->insert<Sheet>();
        // All 13 attributes start out nil, whether they have a slot or live in the side table.
        for (int i = 0; i < 13; ++i) EXPECT_FALSE(s->has(Sheet::entity().attributes()[std::size_t(i)]));
        setAll(*s, first);
        expectAll(*s, first, "inserted");
        ASSERT_TRUE(ctx->save().ok());
    }
    {
        auto ctx = open();
        auto s = only(*ctx);
        ASSERT_TRUE(s);
        expectAll(*s, first, "read back");
        setAll(*s, second);
        expectAll(*s, second, "changed");
        // A changed text is found by its new value among the unsaved rows, not by its old one.
        auto byKey = ctx->fetch(store::Fetch<Sheet>().where(Sheet::kKey.equals("KEY SECOND", store::kCaseInsensitive)));
        ASSERT_TRUE(byKey.ok());
        EXPECT_EQ(byKey->size(), 1u);
        // Every attribute has been changed by now, so the rollback has to restore the slots and
        // the side table alike.
        ctx->rollback();
        expectAll(*s, first, "rolled back");
        EXPECT_FALSE(ctx->hasChanges());

        setAll(*s, second);
        // Nil is given to a sparse text, a text in its slot and a sparse number, as each of them
        // is cleared in another place.
        s->setNil(Sheet::kNote);
        s->setNil(Sheet::kTitle);
        s->setNil(Sheet::kTotal);
        EXPECT_FALSE(s->has(Sheet::kNote));
        // get() answers an empty text for nil, so only has() or the empty Field tells nil from a
        // text that is really empty.
        EXPECT_EQ(s->get(Sheet::kNote), "");
        EXPECT_EQ(s->field(Sheet::kTitle.index), store::Field{});
        ASSERT_TRUE(ctx->save().ok());
    }
    auto ctx = open();
    auto s = only(*ctx);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->has(Sheet::kNote));
    EXPECT_FALSE(s->has(Sheet::kTitle));
    EXPECT_FALSE(s->has(Sheet::kTotal));
    EXPECT_EQ(s->get(Sheet::kCount), second.number);
    EXPECT_EQ(s->get(Sheet::kScale), second.real * 2);
    // The bytes {9, 8} of the second values, reversed by setAll().
    EXPECT_EQ(s->get(Sheet::kExtra), platform::Bytes({8, 9}));
    EXPECT_EQ(s->get(Sheet::kSeen), second.date + std::chrono::seconds(1));
    // What the other columns say in SQL: nil is NULL, the rest as written.
    auto n = ctx->count(store::Fetch<Sheet>().where(Sheet::kNote.isNil() && Sheet::kTitle.isNil() &&
                                                    Sheet::kTotal.isNil() && Sheet::kShared == true &&
                                                    Sheet::kKey.equals("key second", store::kCaseInsensitive)));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1u);
}

// Sets written in runs of many links (a large merge) keep the order their members
// joined, across runs broken by removals and by links of another set.
TEST_F(StoreTest, LargeSetsKeepTheirLinkOrder) {
    std::vector<std::string> expected, tags;
    {
        auto ctx = open();
        auto parent = doc(*ctx, "parent");
        auto t = ctx->insert<Tag>();
        t->set(Tag::kLabel, std::string("t"));
        std::vector<std::shared_ptr<Doc>> kids;
        // Child number i is called "k" followed by 699 - i, so the names run against the order of
        // joining and sorting by name could not pass for link order.
        for (int i = 0; i < 700; ++i) kids.push_back(doc(*ctx, "k" + std::to_string(699 - i)));
        for (int i = 0; i < 700; ++i) {
            parent->add(Doc::kLinks, kids[std::size_t(i)]);
            // Happens at i = 299 and i = 599, the children "k400" and "k100". These are the two
            // docs the tag is expected to have at the end, in this order.
            if (i % 300 == 299) kids[std::size_t(i)]->add(Doc::kTags, t);  // a link of another set between
        }
        // Takes out "k689" by removing its link and "k299" by deleting the doc itself. The gaps at
        // 10 and 400 break up the long run of links.
        parent->remove(Doc::kLinks, kids[10]);
        ctx->deleteObject(kids[400]);
        for (int i = 0; i < 700; ++i)
            if (i != 10 && i != 400) expected.push_back("k" + std::to_string(699 - i));
        expected.push_back("k689");  // joins again, at the end
        parent->add(Doc::kLinks, kids[10]);
        ASSERT_TRUE(ctx->save().ok());
    }
    auto ctx = open();
    auto parent = ctx->fetchFirst(store::Fetch<Doc>().where(Doc::kName == std::string("parent")));
    ASSERT_TRUE(parent.ok() && *parent);
    EXPECT_EQ(names((*parent)->get(Doc::kLinks)), expected);
    auto t = ctx->fetchFirst(store::Fetch<Tag>());
    ASSERT_TRUE(t.ok() && *t);
    EXPECT_EQ(names((*t)->get(Tag::kDocs)), (std::vector<std::string>{"k400", "k100"}));
}

// A set is read in link order straight from an index on (owner, link row), so loading a
// large set sorts nothing; a store file made before that index gains it on opening.
TEST_F(StoreTest, SetsAreReadInLinkOrderWithoutASortAlsoFromOlderFiles) {
    {
        auto ctx = open();
        auto parent = doc(*ctx, "parent");
        // Linked in an order that is not alphabetical, so the last check tells link order from
        // name order.
        for (const char* n : {"c", "a", "b"}) parent->add(Doc::kLinks, doc(*ctx, n));
        ASSERT_TRUE(ctx->save().ok());
    }
    // Asks SQLite how it would run this read and does not run it. It is a lambda so that the same
    // question can be put before the index is dropped, after that, and after reopening.
    auto plan = [&] {
        return testsupport::queryPlan(path(),
                                      "SELECT t.\"_id\", t.\"name\" FROM \"Doc_links\" l JOIN \"Doc\" t ON t.\"_id\" = "
                                      "l.\"member\" WHERE l.\"owner\" = ? ORDER BY l.\"_id\"");
    };
    // "TEMP B-TREE" is SQLite's wording in a query plan for a separate sort, so its absence means
    // that the rows come out of an index in order.
    EXPECT_EQ(plan().find("TEMP B-TREE"), std::string::npos) << plan();
    rawSql("DROP INDEX \"Doc_links_owner\"");  // the file as an earlier version left it
    // Shows that the check can fail: without the index the same read has to sort.
    EXPECT_NE(plan().find("TEMP B-TREE"), std::string::npos) << plan();
    auto ctx = open();
    EXPECT_EQ(plan().find("TEMP B-TREE"), std::string::npos) << plan();
    auto parent = ctx->fetchFirst(store::Fetch<Doc>().where(Doc::kName == std::string("parent")));
    ASSERT_TRUE(parent.ok() && *parent);
    EXPECT_EQ(names((*parent)->get(Doc::kLinks)), (std::vector<std::string>{"c", "a", "b"}));
}

// ---- unique keys ----

// A node of a tree, found by path ignoring case, with "recent" rows (kind 11) apart, and
// by name where a lookup asks for one: the shape of the main store's File rows.
class Node : public store::Object {
public:
    static constexpr store::Attr<std::string> kPath{0, "path", store::kFoldedIndex};
    static constexpr store::Attr<std::string> kName{1, "name", store::kFolded};
    static constexpr store::Attr<std::int64_t> kKind{2, "kind"};
    static constexpr store::Attr<std::string> kNote{3, "note"};
    static constexpr store::Attr<std::int64_t> kSize{4, "size"};
    // Neither relation names the other as its counterpart, so setting one leaves the other alone.
    // Tests that want both sides set both.
    static constexpr store::ToOne<Node> kParent{0, "parent", "Node"};
    static constexpr auto kItems = store::ToMany<Node>::linked(1, "items", "Node");
    // The last list is the unique key: the folded path, whether the kind is 11, and the folded
    // name, with a missing name counting as empty. "/f/Report.pdf" of kind 1 and "/F/report.PDF"
    // of kind 2 share a key, while the same path with kind 11 stands apart. Rows without a path do
    // not clash at all, as a test below shows with two of them.
    static const store::Entity& entity() {
        static const store::Entity e(
            "Node", []() -> std::shared_ptr<store::Object> { return std::make_shared<Node>(); },
            {kPath, kName, kKind, kNote, kSize}, {kParent, kItems},
            {store::KeyPart::folded(kPath), store::KeyPart::is(kKind, 11), store::KeyPart::foldedOrEmpty(kName)});
        return e;
    }
    Node() : Object(entity()) {}
};

// The same table before it had a key.
class UnkeyedNode : public store::Object {
public:
    // Borrows Node's attributes and relations and leaves out only the key, so both classes
    // describe one table and a file made with this one can hold rows the key would not allow.
    static const store::Entity& entity() {
        static const store::Entity e(
            "Node", []() -> std::shared_ptr<store::Object> { return std::make_shared<UnkeyedNode>(); },
            {Node::kPath, Node::kName, Node::kKind, Node::kNote, Node::kSize}, {Node::kParent, Node::kItems});
        return e;
    }
    UnkeyedNode() : Object(entity()) {}
};

// Builds on the fixture above for its path, but hands out the store itself, since these tests need
// several contexts on one store.
class KeyTest : public StoreTest {
protected:
    std::shared_ptr<store::Store> openStore(bool keyed = true) {
        static auto withKey = std::make_shared<const store::Model>(store::Model{&Node::entity()});
        static auto without = std::make_shared<const store::Model>(store::Model{&UnkeyedNode::entity()});
        auto s = store::Store::open(path(), keyed ? withKey : without);
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().description);
        return s ? *s : nullptr;
    }
    // A row as a find-or-create makes it: path and name are its creation values.
    template <class T = Node>
    static std::shared_ptr<T> made(Context& ctx, const std::string& path, const std::string& name,
                                   std::int64_t kind = 1) {
        // What is set inside this function counts as given at creation, and what is set on the
        // returned row counts as a change. The difference matters when the row is merged into an
        // existing one: changes are written over it, creation values are not.
        return ctx.insert<T>([&](T& n) {
            n.set(Node::kPath, path);
            n.set(Node::kName, name);
            n.set(Node::kKind, kind);
        });
    }
    static std::vector<std::shared_ptr<Node>> all(Context& ctx) {
        auto r = ctx.fetch(store::Fetch<Node>().sortBy(store::ascending(Node::kPath)));
        EXPECT_TRUE(r.ok());
        return r ? *r : std::vector<std::shared_ptr<Node>>{};
    }
    // Joins path and name as "path:name". A row without a path shows as ":name", because a nil
    // text reads as empty.
    static std::vector<std::string> paths(const std::vector<std::shared_ptr<Node>>& ns) {
        std::vector<std::string> out;
        for (auto& n : ns) out.push_back(n->get(Node::kPath) + ":" + n->get(Node::kName));
        return out;
    }
};

TEST_F(KeyTest, ARowInsertedByTwoContextsIsOneRowWhicheverSavesFirst) {
    // Which context merges depends on who saves second, so both orders are run, each from an empty
    // store.
    for (bool privateFirst : {true, false}) {
        SCOPED_TRACE(privateFirst ? "private context saves first" : "main context saves first");
        ASSERT_TRUE(store::Store::destroy(path()));
        auto s = openStore();
        auto main = Context::make(s, Context::Kind::Main);
        auto bg = Context::make(s, Context::Kind::Private, "test.keys");
        auto folder = made(*main, "/f", "f");
        ASSERT_TRUE(main->save().ok());

        // Both look the row up, find nothing and make it; neither has saved yet.
        auto mine = made(*main, "/f/Report.pdf", "Report.pdf");
        mine->set(Node::kNote, std::string("listed"));
        folder->add(Node::kItems, mine);
        mine->set(Node::kParent, folder);
        std::shared_ptr<Node> theirs;
        // The private context and its objects are touched only inside such blocks, here and
        // further down.
        bg->performAndWait([&] {
            theirs = made(*bg, "/F/report.PDF", "report.PDF", 2);
            theirs->set(Node::kSize, std::int64_t{7});
            made(*bg, "/f/Report.pdf", "Report.pdf", 11);  // kept apart by its kind
        });
        auto saveBg = [&] { bg->performAndWait([&] { EXPECT_TRUE(bg->save().ok()); }); };
        if (privateFirst) saveBg();
        ASSERT_TRUE(main->save().ok());
        if (!privateFirst) saveBg();

        auto check = Context::make(s, Context::Kind::Main);
        // The folder, the one merged row and the row of kind 11. Without the key there would be
        // four.
        EXPECT_EQ(all(*check).size(), 3u);
        auto found = check->fetch(store::Fetch<Node>().where(
            Node::kPath.equals("/f/report.pdf", store::kCaseInsensitive) && Node::kKind != 11));
        ASSERT_TRUE(found.ok());
        ASSERT_EQ(found->size(), 1u);
        auto row = found->front();
        // The later save wrote what its context set after making the row, not what the
        // lookup gave the new row (its spelling of the path and name, its kind).
        EXPECT_EQ(row->get(Node::kPath), privateFirst ? "/F/report.PDF" : "/f/Report.pdf");
        // The spelling and the kind stay those of the first saver, as they were creation values
        // for the later one. Note and size were set afterwards, one by each context, and so both
        // survive.
        EXPECT_EQ(row->get(Node::kName), privateFirst ? "report.PDF" : "Report.pdf");
        EXPECT_EQ(row->get(Node::kKind), privateFirst ? 2 : 1);
        EXPECT_EQ(row->get(Node::kNote), "listed");
        EXPECT_EQ(row->get(Node::kSize), 7);
        auto parent = row->get(Node::kParent);
        ASSERT_TRUE(parent);
        // The two objects belong to different contexts and are never the same pointer, so their
        // row ids are compared. On the next line everything comes from one context, and there the
        // pointers themselves must match.
        EXPECT_EQ(parent->rowId(), folder->rowId());
        EXPECT_EQ(parent->get(Node::kItems), std::vector<std::shared_ptr<Node>>{row});

        // The later saver's object now stands for that row, with its values, and its
        // context finds it there.
        EXPECT_FALSE(main->hasChanges());
        EXPECT_EQ(mine->rowId(), row->rowId());
        auto again = main->fetchFirst(store::Fetch<Node>().where(
            Node::kPath.equals("/F/REPORT.PDF", store::kCaseInsensitive) && Node::kKind != 11));
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, mine);
        // Only the later saver met the other's row and took in its values. That is the main
        // context when the private one saved first, and the other way round in the second pass.
        if (privateFirst) {
            EXPECT_EQ(mine->get(Node::kSize), 7);
        }
        bg->performAndWait([&] {
            EXPECT_FALSE(bg->hasChanges());
            EXPECT_EQ(theirs->rowId(), row->rowId());
            if (!privateFirst) {
                EXPECT_EQ(theirs->get(Node::kNote), "listed");
            }
        });
    }
}

TEST_F(KeyTest, KeysGivenUpAndTakenInOneSaveAreWrittenInTurn) {
    auto ctx = Context::make(openStore(), Context::Kind::Main);
    auto a = made(*ctx, "/a", "a"), b = made(*ctx, "/b", "b");
    ASSERT_TRUE(ctx->save().ok());
    // A deleted row's key and a renamed row's old key are free for new rows of this save.
    ctx->deleteObject(a);
    auto a2 = made(*ctx, "/A", "A");
    b->set(Node::kPath, std::string("/c"));
    auto b2 = made(*ctx, "/b", "b");
    ASSERT_TRUE(ctx->save().ok());
    // Three different rows in the end: nothing was merged, although each new key had an owner when
    // the save began.
    EXPECT_NE(a2->rowId(), b2->rowId());
    EXPECT_NE(b2->rowId(), b->rowId());
    EXPECT_EQ(paths(all(*Context::make(openStore(), Context::Kind::Main))),
              (std::vector<std::string>{"/A:A", "/b:b", "/c:b"}));
}

TEST_F(KeyTest, ARowChangedOntoAnotherRowsKeyTakesThatRowIn) {
    auto s = openStore();
    auto ctx = Context::make(s, Context::Kind::Main);
    auto folder = made(*ctx, "/f", "f");
    auto x = made(*ctx, "/f/x", "x"), y = made(*ctx, "/f/y", "Y");
    // One child hangs on y by its set and the other by its own parent key, so the merge has to
    // move links as well as keys.
    auto child = made(*ctx, "/f/y/c", "c"), under = made(*ctx, "/f/y/d", "d");
    folder->add(Node::kItems, y);
    y->add(Node::kItems, child);
    under->set(Node::kParent, y);
    y->set(Node::kSize, std::int64_t{3});
    x->set(Node::kNote, std::string("x's"));
    ASSERT_TRUE(ctx->save().ok());
    const auto xRow = x->rowId();

    // Another context renames x onto y's path and name, as a listing that saw it moved.
    auto other = Context::make(s, Context::Kind::Main);
    auto x2 = other->object<Node>(x->objectID());
    auto y2 = other->object<Node>(y->objectID());  // held there while its row goes
    // It takes both the path and the name to land on y's key. With the path alone the name would
    // still be "x" and the keys would differ.
    x2->set(Node::kPath, std::string("/F/Y"));
    x2->set(Node::kName, std::string("y"));
    ASSERT_TRUE(other->save().ok());

    auto check = Context::make(s, Context::Kind::Main);
    auto rows = all(*check);
    ASSERT_EQ(paths(rows), (std::vector<std::string>{"/F/Y:y", "/f:f", "/f/y/c:c", "/f/y/d:d"}));
    auto kept = rows[0];
    // The row that was changed keeps its id and the one it ran into goes, the reverse of an
    // insert, which gives way to the row already there.
    EXPECT_EQ(kept->rowId(), xRow);
    EXPECT_EQ(kept->get(Node::kNote), "x's");
    EXPECT_EQ(kept->get(Node::kSize), 3);  // what it lacked, from the row it took in
    // The folder listed y, and its link now leads to the row that took y in. The two lines after
    // it check the same for what y had below it.
    EXPECT_EQ(rows[1]->get(Node::kItems), std::vector<std::shared_ptr<Node>>{kept});
    EXPECT_EQ(kept->get(Node::kItems), std::vector<std::shared_ptr<Node>>{rows[2]});
    EXPECT_EQ(rows[3]->get(Node::kParent), kept);
    // In the saving context the other row's object follows the row it went into.
    EXPECT_EQ(y2->rowId(), xRow);
    EXPECT_EQ(y2->get(Node::kNote), "x's");
    EXPECT_EQ(other->object<Node>(x->objectID()), x2);
}

TEST_F(KeyTest, OpeningAStoreMergesRowsThatShareAKey) {
    {
        // Opened without the key, or the second "/F/A" would be merged at the save and there would
        // be nothing left for the opening to do.
        auto ctx = Context::make(openStore(false), Context::Kind::Main);
        auto folder = made<UnkeyedNode>(*ctx, "/f", "f");
        auto first = made<UnkeyedNode>(*ctx, "/f/a", "a");
        first->set(Node::kSize, std::int64_t{5});
        auto second = made<UnkeyedNode>(*ctx, "/F/A", "A");
        second->set(Node::kNote, std::string("second"));
        second->set(Node::kSize, std::int64_t{6});
        // Node's relations are typed for Node, so on this class they are reached by index.
        folder->addMember(Node::kItems.index, second);
        auto child = made<UnkeyedNode>(*ctx, "/f/a/c", "c");
        second->addMember(Node::kItems.index, child);
        child->setToOne(Node::kParent.index, second);
        // Not the same row by any lookup: another kind class, another name, no path.
        made<UnkeyedNode>(*ctx, "/f/a", "a", 11);
        made<UnkeyedNode>(*ctx, "/f/a", "a menu");
        ctx->insert<UnkeyedNode>()->set(Node::kName, std::string("a"));
        ctx->insert<UnkeyedNode>()->set(Node::kName, std::string("a"));
        ASSERT_TRUE(ctx->save().ok());
    }
    // The merge and its message belong to the opening, so the capture has to start before it.
    platform::log::Capture logs;
    auto s = openStore();
    EXPECT_TRUE(logs.contains("merged 1 Node rows"));
    auto ctx = Context::make(s, Context::Kind::Main);
    // Eight rows went in and seven come out, with only "/f/a" and "/F/A" having become one.
    auto rows = all(*ctx);
    ASSERT_EQ(paths(rows),
              (std::vector<std::string>{":a", ":a", "/f:f", "/f/a:a", "/f/a:a", "/f/a:a menu", "/f/a/c:c"}));
    // Two rows sort alike as "/f/a:a", the kept one and the one of kind 11, and either may come
    // first, so the kind decides.
    auto kept = rows[3]->get(Node::kKind) == 11 ? rows[4] : rows[3];
    // Both rows had a size, 5 and 6, and the earlier row's wins. Only the first was without a
    // note, so that is taken from the second.
    EXPECT_EQ(kept->get(Node::kSize), 5);         // the first row's values stand
    EXPECT_EQ(kept->get(Node::kNote), "second");  // and it takes what it lacked
    EXPECT_EQ(rows[2]->get(Node::kItems), std::vector<std::shared_ptr<Node>>{kept});
    EXPECT_EQ(kept->get(Node::kItems), std::vector<std::shared_ptr<Node>>{rows[6]});
    EXPECT_EQ(rows[6]->get(Node::kParent), kept);

    // The key holds from now on, and opening again finds nothing to merge.
    made(*ctx, "/F/a", "A");
    ASSERT_TRUE(ctx->save().ok());
    // The spelling differs, but the key is that of the kept row, so the save merges the new one
    // into it and the number of rows stays the same.
    EXPECT_EQ(all(*ctx).size(), rows.size());
    // Context and store are both let go, so the next call really opens the file again.
    ctx.reset();
    s.reset();
    platform::log::Capture again;
    openStore();
    EXPECT_FALSE(again.contains("merged"));
}

TEST_F(KeyTest, LinksToARowAnotherContextDeletedAreDroppedAtSave) {
    auto s = openStore();
    auto ctx = Context::make(s, Context::Kind::Main);
    auto gone = made(*ctx, "/gone", "gone");
    made(*ctx, "/kept", "kept");
    ASSERT_TRUE(ctx->save().ok());
    auto other = Context::make(s, Context::Kind::Main);
    // The first context is not told about this and goes on holding an object for the deleted row.
    other->deleteObject(other->object<Node>(gone->objectID()));
    ASSERT_TRUE(other->save().ok());

    auto fresh = made(*ctx, "/new", "new");
    fresh->add(Node::kItems, gone);
    fresh->set(Node::kParent, gone);
    // Storing the link or the key as asked would leave them pointing at no row. The save goes
    // through and drops both, since a missing target is no reason to lose the new row.
    ASSERT_TRUE(ctx->save().ok());
    auto check = Context::make(s, Context::Kind::Main);
    auto rows = all(*check);
    ASSERT_EQ(paths(rows), (std::vector<std::string>{"/kept:kept", "/new:new"}));
    // Drops "/kept", which makes "/new" the row at the front.
    rows.erase(rows.begin());
    EXPECT_EQ(rows[0]->count(Node::kItems), 0u);
    EXPECT_FALSE(rows[0]->get(Node::kParent));
}

// An insert that meets a row another context saved merges into it at the save: the
// count and sum kept for aggregates follow the merge instead of counting the row twice.
TEST_F(KeyTest, AggregatesFollowAnInsertMergedIntoAnotherContextsRow) {
    auto s = openStore();
    auto ctx = Context::make(s, Context::Kind::Main);
    made(*ctx, "/a", "a")->set(Node::kSize, std::int64_t{5});
    ASSERT_TRUE(ctx->save().ok());
    // Answers count and sum together, or -1 and -1 after a failure, a pair no step here expects.
    auto figures = [&] {
        auto r = ctx->aggregate(store::Fetch<Node>(), Node::kSize);
        EXPECT_TRUE(r.ok());
        return r ? std::pair{r->count, r->sum} : std::pair<std::int64_t, std::int64_t>{-1, -1};
    };
    EXPECT_EQ(figures(), (std::pair<std::int64_t, std::int64_t>{1, 5}));
    made(*ctx, "/b", "b")->set(Node::kSize, std::int64_t{3});
    auto other = Context::make(s, Context::Kind::Main);
    // The size is set after the row was made, so it is a change and not a creation value. The same
    // goes for the 3 above, which therefore wins when that row is merged.
    made(*other, "/B", "B")->set(Node::kSize, std::int64_t{2});
    ASSERT_TRUE(other->save().ok());
    EXPECT_EQ(figures(), (std::pair<std::int64_t, std::int64_t>{3, 10}));  // its own row not yet merged
    // Before this save the count is 3 and the sum 5 + 3 + 2 = 10, with "/b" and "/B" still two
    // rows. The save makes them one row of size 3, which leaves 2 rows and 5 + 3 = 8.
    ASSERT_TRUE(ctx->save().ok());
    EXPECT_EQ(figures(), (std::pair<std::int64_t, std::int64_t>{2, 8}));
    EXPECT_EQ(all(*ctx).size(), 2u);
}

// A set's members against a plain list through runs of additions and removals, with
// removals dense enough to compact the set and shift its table's entries back.
TEST(MemberSetTest, MembersStayFindableAndInJoiningOrderThroughRemovals) {
    // The objects belong to no context, so the set is tested by itself. The pool owns them and the
    // plain list keeps bare pointers.
    std::vector<std::shared_ptr<store::Object>> pool;
    for (int i = 0; i < 600; ++i) pool.push_back(std::make_shared<Tag>());
    store::MemberSet set;
    std::vector<store::Object*> expected;
    std::mt19937 rng(7);
    for (int step = 0; step < 6000; ++step) {
        auto& o = pool[rng() % pool.size()];
        // The plain list tells whether the object is a member, and so what the set's answer must
        // be: erase is true only for a member, add only for a newcomer.
        const bool in = std::find(expected.begin(), expected.end(), o.get()) != expected.end();
        // Mostly additions early on, mostly removals later, so the set both grows and thins out.
        const bool removing = (step / 1500) % 2 == 1 ? rng() % 4 != 0 : rng() % 4 == 0;
        // The balance turns every 1500 steps. Three of four steps add in the first and third
        // stretch, and three of four remove in the second and fourth, so the set is thinned out,
        // filled again and thinned out once more.
        if (removing) {
            EXPECT_EQ(set.erase(o.get()), in);
            std::erase(expected, o.get());
        } else {
            EXPECT_EQ(set.add(o), !in);
            if (!in) expected.push_back(o.get());
        }
        ASSERT_EQ(set.size(), expected.size());
        // The full comparison searches the list for each of the 600 objects, too slow to do at
        // each step. The size is still checked every time.
        if (step % 97 == 0) {
            std::vector<store::Object*> order;
            set.forEach([&](const std::shared_ptr<store::Object>& m) { order.push_back(m.get()); });
            ASSERT_EQ(order, expected) << "at step " << step;
            for (auto& p : pool)
                ASSERT_EQ(set.contains(p.get()),
                          std::find(expected.begin(), expected.end(), p.get()) != expected.end());
        }
    }
    // Null is neither a member nor accepted as one.
    EXPECT_FALSE(set.contains(nullptr));
    EXPECT_FALSE(set.add(nullptr));
    set.clear();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(set.contains(pool[0].get()));
    // After a clear an object can join again, so no trace of its earlier membership may be left in
    // the table.
    EXPECT_TRUE(set.add(pool[0]));
}
