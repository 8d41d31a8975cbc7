#pragma once
// Stores (one SQLite file each) and the object contexts that read and write them.
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/store/Object.h"

namespace platform::store {

class Db;
class Checkpointer;

// A fetch request: entity (the type), predicate, sort order, limit and relations to load
// with the rows.
class FetchRequest {
public:
    explicit FetchRequest(const Entity& e) : entity_(&e) {}
    FetchRequest& where(Predicate p) {
        predicate_ = std::move(p);
        return *this;
    }
    FetchRequest& sortBy(SortDescriptor s) {
        sorts_.push_back(s);
        return *this;
    }
    FetchRequest& limit(std::size_t n) {
        limit_ = n;
        return *this;
    }
    FetchRequest& prefetch(const RelBase& r) {
        prefetch_.push_back(r.index);
        return *this;
    }
    const Entity& entity() const { return *entity_; }
    const Predicate& predicate() const { return predicate_; }
    const std::vector<SortDescriptor>& sorts() const { return sorts_; }
    std::size_t fetchLimit() const { return limit_; }  // 0: no limit
    const std::vector<int>& prefetched() const { return prefetch_; }

private:
    const Entity* entity_;
    Predicate predicate_;
    std::vector<SortDescriptor> sorts_;
    std::size_t limit_ = 0;
    std::vector<int> prefetch_;
};

template <class T>
class Fetch : public FetchRequest {
public:
    Fetch() : FetchRequest(T::entity()) {}
    Fetch& where(Predicate p) { return static_cast<Fetch&>(FetchRequest::where(std::move(p))); }
    Fetch& sortBy(SortDescriptor s) { return static_cast<Fetch&>(FetchRequest::sortBy(s)); }
    Fetch& limit(std::size_t n) { return static_cast<Fetch&>(FetchRequest::limit(n)); }
    Fetch& prefetch(const RelBase& r) { return static_cast<Fetch&>(FetchRequest::prefetch(r)); }
};

// Tests: while on, no store file of this process grows by a page: a save that needs
// one fails as on a full disk (SQLite's "database or disk is full") and writes nothing.
void simulateFullDisk(bool on);

struct OpenOptions {
    // A resource of the application bundle copied to the store's path when no file is
    // there yet (a failed copy is ignored and an empty store is made).
    std::string seedResource;
    // For a store whose rows can be had again: a file that SQLite, reading it with its
    // WAL, cannot open or finds damaged (no database, corrupt or missing pages; asked
    // only when the open fails or the header counts more pages than the file holds, which
    // a crash during a checkpoint also leaves) is kept aside as "<path>.unreadable-<n>"
    // (files::keepAside, the three newest copies kept), the log says where, and a new
    // empty store is made in its place. Other failures (a full disk, no permission, a
    // lock) leave the file where it is and answer the error.
    bool renewDamaged = false;
};

// One SQLite file in WAL mode with foreign keys on, its tables made to fit the model
// when opened (missing tables, columns and indexes are added; nothing is dropped).
class Store : public std::enable_shared_from_this<Store> {
public:
    static Result<std::shared_ptr<Store>> open(const std::string& path, std::shared_ptr<const Model> model,
                                               const OpenOptions& options = {});
    // Removes the store file with its -wal and -shm companions. Answers whether no file is left.
    static bool destroy(const std::string& path);

    const std::string& path() const { return path_; }
    const Model& model() const { return *model_; }

    // A new connection to the file, made for one context. Internal.
    Result<std::unique_ptr<Db>> connect() const;
    // Ends the store's own work on the file (its checkpoints) once the contexts using it
    // have disconnected, so that the file can be removed.
    void close();

    // Internal: the store of a file opened and fitted to the model.
    static std::shared_ptr<Store> make(std::string path, std::shared_ptr<const Model> model);

private:
    Store(std::string path, std::shared_ptr<const Model> model);
    std::string path_;
    std::shared_ptr<const Model> model_;
    // Checkpoints of the file, off the threads that save; shared with every connection
    // made here, so it lives until the store and all of them are gone.
    std::shared_ptr<Checkpointer> checkpointer_;
};

// An object context: keeps one object per row (held weakly: an unchanged row lives while
// someone uses it; rows with unsaved changes are held until save) and the changes made
// to them until save() writes them in one transaction or rollback() drops them. After a
// save, loaded sets are let go and read again when next used. A context belongs to the main loop or to a serial queue
// of its own; its objects are touched only there (checked in debug builds). Other queues reach it through perform /
// performAndWait and pass ObjectIds, not objects.
class Context : public std::enable_shared_from_this<Context> {
public:
    enum class Kind { Main, Private };
    static std::shared_ptr<Context> make(std::shared_ptr<Store> store, Kind kind, const std::string& label = "");
    ~Context();
    Context(const Context&) = delete;

    Kind kind() const { return kind_; }
    const std::shared_ptr<Store>& store() const { return store_; }
    bool isOnQueue() const;
    void perform(std::function<void()> work);                // later, on the context's queue
    void performAndWait(const std::function<void()>& work);  // inline when already on it
    // A private context's queue takes no more work once what is queued has run (see
    // SerialQueue::close); for the end of the process. Nothing for a main-loop context.
    void closeQueue();

    template <class T>
    std::shared_ptr<T> insert() {
        return std::static_pointer_cast<T>(insertObject(T::entity()));
    }
    // An insert whose `creationValues(T&)` sets what every new row of a find-or-create
    // starts with. Should the save find that another context inserted a row of the same
    // unique key first, it merges into that row writing only the values set after these
    // (a plain insert writes every value it holds that is not nil).
    template <class T, class F>
    std::shared_ptr<T> insert(F&& creationValues) {
        auto o = insert<T>();
        creationValues(*o);
        sealCreationValues(*o);
        return o;
    }
    std::shared_ptr<Object> insertObject(const Entity& e);
    // Marks the object deleted (written at the next save); it leaves every set at once.
    void deleteObject(const std::shared_ptr<Object>& o);

    // Rows matching the request, including unsaved inserts and changes of this context
    // and leaving out objects deleted in it.
    template <class T>
    Result<std::vector<std::shared_ptr<T>>> fetch(const Fetch<T>& request) {
        auto r = fetchObjects(request);
        if (!r) return r.error();
        std::vector<std::shared_ptr<T>> out;
        out.reserve(r->size());
        for (auto& o : *r) out.push_back(std::static_pointer_cast<T>(o));
        return out;
    }
    // The first match or nullptr.
    template <class T>
    Result<std::shared_ptr<T>> fetchFirst(Fetch<T> request) {
        request.limit(1);
        auto r = fetchObjects(request);
        if (!r) return r.error();
        if (r->empty()) return std::shared_ptr<T>();
        return std::static_pointer_cast<T>(r->front());
    }
    Result<std::vector<std::shared_ptr<Object>>> fetchObjects(const FetchRequest& request);
    Result<std::size_t> count(const FetchRequest& request);
    // Sum of a number attribute over the saved rows matching the predicate, computed by
    // SQLite without loading rows (unsaved changes are not counted).
    Result<std::int64_t> sum(const Entity& e, const AttrBase& a, const Predicate& where = Predicate());

    // The number of rows matching the request's predicate and the sum of a number
    // attribute over them, counting this context's unsaved changes, without loading rows.
    // SQLite computes the figures of the saved rows once; the context then carries them
    // through its own saves (and asks SQLite again once another connection has written
    // the file), so asking again costs only the unsaved changes. Sort and limit are not used.
    struct Aggregate {
        std::int64_t count = 0;
        std::int64_t sum = 0;
    };
    Result<Aggregate> aggregate(const FetchRequest& request, const AttrBase& summed);

    // The object of a row, from memory or the store; nullptr when there is no such row.
    template <class T>
    std::shared_ptr<T> object(const ObjectId& id) {
        return std::static_pointer_cast<T>(objectWithId(id));
    }
    std::shared_ptr<Object> objectWithId(const ObjectId& id);

    // Whether a live row of `owner` holds `member` in its linked set `set`, counting the
    // unsaved changes of this context (rows deleted here hold nothing).
    bool isMember(const Entity& owner, const RelBase& set, const Object& member);

    bool hasChanges() const;
    std::vector<std::shared_ptr<Object>> insertedObjects() const;
    std::vector<std::shared_ptr<Object>> updatedObjects() const;
    std::vector<std::shared_ptr<Object>> deletedObjects() const;

    // Writes every change in one transaction. On failure nothing is written and the
    // changes stay in the context. Rows of an entity with a unique key never share it:
    // an inserted row whose key another context saved first is merged into that row (the
    // object then stands for it), and a changed row whose new key another row holds takes
    // that row in (its sets, the keys pointing at it and the values this one lacks).
    // Links to rows another context deleted meanwhile are dropped.
    Result<void> save();
    // Drops every unsaved change: inserted objects become deleted shells, changed ones
    // take their saved values again.
    void rollback();
    // Forgets every object (they are detached); unsaved changes are lost.
    void reset();
    // Forgets every object as reset() does and works on another store from now on (a
    // store file made anew in place of one that could not be emptied), so that whoever
    // holds this context goes on with it.
    Result<void> moveToStore(std::shared_ptr<Store> store);
    // Forgets every object and closes this context's connection: until moveToStore,
    // every read and save answers an error. For making the store's file anew.
    void disconnect();

private:
    friend class Object;
    struct EntityState;
    struct SavePass;
    struct LinkOp {
        const Relation* rel;  // the side that owns the link table
        std::shared_ptr<Object> owner, member;
        bool add;
    };

    Context(std::shared_ptr<Store> store, Kind kind, const std::string& label);
    EntityState& stateOf(const Entity& e);
    void checkQueue() const;
    Result<void> requireDb() const;

    // Called by objects.
    void objectBecameDirty(Object& o);
    void indexedValueChanged(Object& o);
    void recordLink(const Relation& owning, const std::shared_ptr<Object>& owner, const std::shared_ptr<Object>& member,
                    bool add);
    Result<void> loadMembers(Object& owner, const Relation& r, Object::SetSlot& slot);
    std::shared_ptr<Object> materialize(const Entity& e, void* stmt, bool* fresh = nullptr);
    void detachAll();
    void releaseLoadedSets();
    void remember(EntityState& es, RowId id, const std::shared_ptr<Object>& o);
    void clearPending();
    void sealCreationValues(Object& o);
    Result<void> writeChanges(SavePass& pass);
    Result<void> writeLinks();
    const std::vector<RowId>& keysOf(const Object& o, SavePass& pass, bool* unresolved);
    std::shared_ptr<Object> liveObject(const Entity& e, RowId id, SavePass& pass);
    Result<void> insertRow(Object& o, SavePass& pass);
    Result<void> mergeInsert(Object& o, RowId existing, SavePass& pass);
    Result<void> updateRow(Object& o, SavePass& pass, bool keysOnly);
    Result<void> writeColumns(Object& o, const std::string& mask, SavePass& pass);
    Result<bool> writeAhead(const Entity& e, RowId id, SavePass& pass);
    Result<void> deleteRow(Object& o, SavePass& pass);
    bool dropLinksToVanishedRows();

    std::shared_ptr<Store> store_;
    Kind kind_;
    std::unique_ptr<SerialQueue> queue_;
    std::unique_ptr<Db> db_;
    std::optional<Error> dbError_;
    std::unordered_map<const Entity*, std::unique_ptr<EntityState>> entities_;
    std::vector<std::shared_ptr<Object>> inserted_;
    std::vector<std::shared_ptr<Object>> updated_;
    std::vector<std::shared_ptr<Object>> deleted_;
    std::vector<LinkOp> linkOps_;
    // Positions in linkOps_ by object, brought up to date when first asked for after
    // changes (a merge records many links and rarely asks).
    std::unordered_multimap<const Object*, std::size_t> linkOpsOf_;
    std::size_t linkOpsIndexed_ = 0;
    const std::unordered_multimap<const Object*, std::size_t>& linkOpsByObject();
    std::uint64_t pendingSeq_ = 0;

    // Figures of the saved rows for aggregate(), by entity, predicate and attribute.
    struct SavedAggregate {
        const Entity* entity = nullptr;
        Predicate predicate;
        AttrBase summed{};
        Aggregate figures;
    };
    std::unordered_map<std::string, SavedAggregate> aggregates_;
    std::int64_t dataVersion_ = -1;  // of the file when aggregates_ were last known right
    // Adds the unsaved changes of this context to figures of the saved rows.
    void addPending(const SavedAggregate& a, Aggregate& figures);
};

}  // namespace platform::store
