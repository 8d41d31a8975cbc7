#include "platform/store/Context.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <tuple>
#include <unordered_set>

#include "platform/Log.h"
#include "platform/store/Db.h"
#include "platform/store/Predicate.h"

namespace platform::store {

struct Context::EntityState {
    const Entity* entity = nullptr;
    // Identity map of stored rows. Held weakly: a row lives while someone uses it or while
    // it has unsaved changes (the pending lists hold those), so memory does not grow with
    // every row ever read. Entries of rows that are gone are swept as the map grows.
    std::unordered_map<RowId, std::weak_ptr<Object>> objects;
    std::size_t sweepAt = 1024;
    std::string columns;  // "_id", attributes, to-one keys
    std::string insertSql, deleteSql, byIdSql, nextIdSql;
    // Statements of the save, kept here so that writing a row does not look its text up.
    sqlite3_stmt* insertStmt = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> updateStmts;  // by changedColumns() mask
    std::unordered_map<const Relation*, sqlite3_stmt*> linkAdd, linkAddBatch, linkRemove;
    std::size_t pending = 0;         // unsaved inserts, changes and deletes of this entity
    std::size_t pendingSaved = 0;    // of which stored rows (changed or deleted)
    std::vector<Object*> unindexed;  // unsaved objects waiting to enter `index` (held by the pending lists)
    std::unordered_map<int, std::unordered_multimap<std::string, Object*>> index;  // attr*2+folded
};

namespace {

bool hasIndex(const AttrBase& a) {
    return a.type == Type::Text && (a.flags & (kIndexed | kFoldedIndex));
}

}  // namespace

// ---- lifetime and queue ----

std::shared_ptr<Context> Context::make(std::shared_ptr<Store> store, Kind kind, const std::string& label) {
    return std::shared_ptr<Context>(new Context(std::move(store), kind, label));
}

Context::Context(std::shared_ptr<Store> store, Kind kind, const std::string& label)
    : store_(std::move(store)), kind_(kind) {
    if (kind_ == Kind::Private) queue_ = std::make_unique<SerialQueue>(label.empty() ? "store.context" : label);
    if (auto db = store_->connect())
        db_ = std::move(*db);
    else
        dbError_ = db.error();
}

Context::~Context() {
    detachAll();
    db_.reset();
}

bool Context::isOnQueue() const {
    return kind_ == Kind::Main ? MainLoop::main().isMainThread() : queue_->isCurrent();
}

void Context::checkQueue() const {
#ifndef NDEBUG
    if (!isOnQueue()) {
        KSYSLOG("Object store: a context was used off its queue");
        std::abort();
    }
#endif
}

void Context::perform(std::function<void()> work) {
    auto self = shared_from_this();
    auto task = [self, work = std::move(work)] { work(); };
    if (kind_ == Kind::Main)
        MainLoop::main().post(std::move(task));
    else
        queue_->async(std::move(task));
}

void Context::closeQueue() {
    if (queue_) queue_->close();
}

void Context::performAndWait(const std::function<void()>& work) {
    if (isOnQueue()) {
        work();
        return;
    }
    if (kind_ == Kind::Private) {
        queue_->sync(work);
        return;
    }
    Semaphore done;
    MainLoop::main().post([&] {
        work();
        done.signal();
    });
    done.wait();
}

Result<void> Context::requireDb() const {
    if (db_) return {};
    if (dbError_) return *dbError_;
    return makeError(kStoreErrorDomain, kStoreOpenError, "The store is not open.");
}

Context::EntityState& Context::stateOf(const Entity& e) {
    auto it = entities_.find(&e);
    if (it != entities_.end()) return *it->second;
    if (!store_->model().contains(e)) {
        KSYSLOG("Object store: entity {} is not in this store's model", e.name());
        std::abort();
    }
    auto st = std::make_unique<EntityState>();
    st->entity = &e;
    const std::string table = quoted(e.name());
    std::string cols = quoted("_id"), insertCols, marks;
    auto addWritten = [&](const std::string& name) {
        insertCols += (insertCols.empty() ? "" : ", ") + quoted(name);
        marks += marks.empty() ? "?" : ", ?";
    };
    for (const auto& a : e.attributes()) {
        cols += ", " + quoted(a.name);
        addWritten(a.name);
        if (hasShadow(a)) addWritten(foldedColumn(a));
    }
    for (const auto& r : e.relations())
        if (r.decl.kind == RelKind::ToOne) {
            cols += ", " + quoted(r.decl.name);
            addWritten(r.decl.name);
        }
    st->columns = cols;
    // The row id last: it is chosen by the save (see nextRowId), never by SQLite.
    st->insertSql = "INSERT INTO " + table + " (" + insertCols + (insertCols.empty() ? "" : ", ") +
                    "\"_id\") VALUES (" + marks + (marks.empty() ? "?" : ", ?") + ")";
    st->nextIdSql = "SELECT MAX(COALESCE((SELECT MAX(\"_id\") FROM " + table + "), 0), COALESCE((SELECT \"seq\" FROM " +
                    quoted(kRowIdTable) + " WHERE \"name\" = " + literal(e.name()) + "), 0)) + 1";
    st->deleteSql = "DELETE FROM " + table + " WHERE \"_id\" = ?";
    st->byIdSql = "SELECT " + cols + " FROM " + table + " WHERE \"_id\" = ?";
    auto& ref = *st;
    entities_.emplace(&e, std::move(st));
    return ref;
}

// ---- objects ----

std::shared_ptr<Object> Context::insertObject(const Entity& e) {
    checkQueue();
    auto& es = stateOf(e);
    auto o = e.make();
    if (!o || &o->entity() != &e) {
        KSYSLOG("Object store: the factory of {} made another entity", e.name());
        std::abort();
    }
    o->ctx_ = weak_from_this();
    o->state_ = Object::State::Inserted;
    o->pendingSeq_ = ++pendingSeq_;
    o->forEachSetSlot([](Object::SetSlot& set) { set.loaded = true; });
    inserted_.push_back(o);
    ++es.pending;
    es.unindexed.push_back(o.get());
    o->indexQueued_ = true;
    return o;
}

void Context::sealCreationValues(Object& o) {
    if (o.state_ == Object::State::Inserted) o.setSinceCreation_ = 0;
}

void Context::objectBecameDirty(Object& o) {
    auto& es = stateOf(o.entity());
    updated_.push_back(o.shared_from_this());
    o.pendingSeq_ = ++pendingSeq_;
    ++es.pending;
    ++es.pendingSaved;
    if (!o.indexQueued_) {
        es.unindexed.push_back(&o);
        o.indexQueued_ = true;
    }
}

void Context::indexedValueChanged(Object& o) {
    if (o.indexQueued_) return;
    stateOf(o.entity()).unindexed.push_back(&o);
    o.indexQueued_ = true;
}

void Context::recordLink(const Relation& owning, const std::shared_ptr<Object>& owner,
                         const std::shared_ptr<Object>& member, bool add) {
    linkOps_.push_back(LinkOp{&owning, owner, member, add});
}

const std::unordered_multimap<const Object*, std::size_t>& Context::linkOpsByObject() {
    for (; linkOpsIndexed_ < linkOps_.size(); ++linkOpsIndexed_) {
        const auto& op = linkOps_[linkOpsIndexed_];
        linkOpsOf_.emplace(op.owner.get(), linkOpsIndexed_);
        if (op.member != op.owner) linkOpsOf_.emplace(op.member.get(), linkOpsIndexed_);
    }
    return linkOpsOf_;
}

void Context::deleteObject(const std::shared_ptr<Object>& o) {
    checkQueue();
    if (!o || o->isDeleted() || o->ctx_.lock().get() != this) return;
    auto& es = stateOf(o->entity());
    if (o->state_ == Object::State::Inserted) {
        o->state_ = Object::State::Invalid;  // stays in inserted_ until the next save, which skips it
    } else if (o->state_ == Object::State::Saved) {
        o->state_ = Object::State::Deleted;
        deleted_.push_back(o);
        ++es.pending;
        ++es.pendingSaved;
    } else {
        return;
    }
    // Take it out of the sets that hold it through keys, and apply the delete rules.
    for (const auto& r : o->entity().relations()) {
        if (r.decl.kind == RelKind::ToOne) {
            if (!r.inverse) continue;
            auto& s = o->toOneSlot(r.slot);
            std::shared_ptr<Object> target = s.obj.lock();
            if (!target && s.id) {
                auto& ts = stateOf(*r.target);
                auto it = ts.objects.find(s.id);
                if (it != ts.objects.end()) target = it->second.lock();
            }
            if (target) target->linkInMemory(*r.inverse, o, false);
            continue;
        }
        if (r.decl.kind == RelKind::ToManyLinked && r.decl.rule == DeleteRule::Nullify)
            continue;  // link rows go with the row; other sets skip deleted members
        std::vector<std::shared_ptr<Object>> members;
        if (auto* set = o->loadedSet(r, shared_from_this()))
            set->forEach([&](const std::shared_ptr<Object>& m) {
                if (!m->isDeleted()) members.push_back(m);
            });
        for (auto& m : members) {
            if (r.decl.rule == DeleteRule::Cascade)
                deleteObject(m);
            else
                m->setToOne(r.inverse->decl.index, nullptr);
        }
    }
}

// Enters a row into the identity map. Entries of rows that are gone are swept whenever
// the map has doubled since the last sweep: an expired entry still holds its row's
// memory block, so the map must not keep every row ever read or saved.
void Context::remember(EntityState& es, RowId id, const std::shared_ptr<Object>& o) {
    if (es.objects.size() >= es.sweepAt) {
        std::erase_if(es.objects, [](const auto& entry) { return entry.second.expired(); });
        es.sweepAt = std::max<std::size_t>(1024, es.objects.size() * 2);
    }
    es.objects[id] = o;
}

std::shared_ptr<Object> Context::materialize(const Entity& e, void* stmt, bool* fresh) {
    auto* s = static_cast<sqlite3_stmt*>(stmt);
    auto& es = stateOf(e);
    RowId id = sqlite3_column_int64(s, 0);
    auto it = es.objects.find(id);
    std::shared_ptr<Object> known = it != es.objects.end() ? it->second.lock() : nullptr;
    if (fresh) *fresh = !known;
    if (known) return known;
    auto o = e.make();
    o->ctx_ = weak_from_this();
    o->id_ = id;
    o->state_ = Object::State::Saved;
    int c = 1;
    for (const auto& a : e.attributes()) o->storeColumn(static_cast<std::size_t>(a.index), s, c++);
    for (const auto& r : e.relations())
        if (r.decl.kind == RelKind::ToOne) {
            o->toOneSlot(r.slot).id = sqlite3_column_type(s, c) == SQLITE_NULL ? 0 : sqlite3_column_int64(s, c);
            ++c;
        }
    if (it != es.objects.end())
        it->second = o;
    else
        remember(es, id, o);
    return o;
}

std::shared_ptr<Object> Context::objectWithId(const ObjectId& id) {
    checkQueue();
    if (!id || !db_) return nullptr;
    auto& es = stateOf(*id.entity);
    auto it = es.objects.find(id.row);
    if (it != es.objects.end())
        if (auto o = it->second.lock()) return o->isDeleted() ? nullptr : o;
    sqlite3_stmt* s = db_->prepare(es.byIdSql);
    if (!s) return nullptr;
    StmtScope scope(s);
    sqlite3_bind_int64(s, 1, id.row);
    if (sqlite3_step(s) != SQLITE_ROW) return nullptr;
    return materialize(*id.entity, s);
}

bool Context::isMember(const Entity& owner, const RelBase& set, const Object& member) {
    checkQueue();
    const Relation& r = owner.relation(set.index);
    if (r.decl.kind != RelKind::ToManyLinked || !r.ownsTable || !db_) return false;
    std::unordered_map<const Object*, std::shared_ptr<Object>> owners;
    if (member.id_) {
        sqlite3_stmt* s = db_->prepare("SELECT \"owner\" FROM " + quoted(r.table) + " WHERE \"member\" = ?");
        if (!s) {
            KSYSLOG("Object store: {}",
                    db_->error(kStoreFetchError, std::string("owners in ") + r.decl.name).description);
            return true;  // unknown: keep the row rather than lose it
        }
        std::vector<RowId> ids;
        {
            StmtScope scope(s);
            sqlite3_bind_int64(s, 1, member.id_);
            while (sqlite3_step(s) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(s, 0));
        }
        for (RowId id : ids)
            if (auto o = objectWithId({&owner, id})) owners.emplace(o.get(), std::move(o));
    }
    std::vector<std::size_t> ops;
    auto range = linkOpsByObject().equal_range(&member);
    for (auto it = range.first; it != range.second; ++it) ops.push_back(it->second);
    std::sort(ops.begin(), ops.end());
    for (std::size_t i : ops) {
        const auto& op = linkOps_[i];
        if (op.rel != &r || op.member.get() != &member) continue;
        if (op.add)
            owners[op.owner.get()] = op.owner;
        else
            owners.erase(op.owner.get());
    }
    for (auto& [p, o] : owners)
        if (!o->isDeleted()) return true;
    return false;
}

Result<void> Context::loadMembers(Object& owner, const Relation& r, Object::SetSlot& slot) {
    if (auto ok = requireDb(); !ok) return ok;
    const Entity& target = *r.target;
    auto& ts = stateOf(target);
    std::string sql;
    if (r.decl.kind == RelKind::ToManyKeyed) {
        sql = "SELECT " + ts.columns + " FROM " + quoted(target.name()) + " WHERE " + quoted(r.inverse->decl.name) +
              " = ? ORDER BY \"_id\"";
    } else {
        const char* mine = r.ownsTable ? "owner" : "member";
        const char* theirs = r.ownsTable ? "member" : "owner";
        std::string cols;
        // Qualify the target's columns: the link table has an "_id" of its own.
        std::string qualified = "t." + ts.columns;
        std::size_t pos = 0;
        while ((pos = qualified.find(", \"", pos)) != std::string::npos) {
            qualified.replace(pos, 2, ", t.");
            pos += 4;
        }
        sql = "SELECT " + qualified + " FROM " + quoted(r.table) + " l JOIN " + quoted(target.name()) +
              " t ON t.\"_id\" = l." + quoted(theirs) + " WHERE l." + quoted(mine) + " = ? ORDER BY l.\"_id\"";
    }
    sqlite3_stmt* s = db_->prepare(sql);
    if (!s) return db_->error(kStoreFetchError, std::string("relation ") + r.decl.name);
    {
        StmtScope scope(s);
        sqlite3_bind_int64(s, 1, owner.id_);
        int rc;
        std::vector<std::shared_ptr<Object>> rows;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) rows.push_back(materialize(target, s));
        if (rc != SQLITE_DONE) return db_->error(kStoreFetchError, std::string("relation ") + r.decl.name);
        if (!rows.empty()) slot.set().reserve(rows.size());
        for (auto& m : rows) {
            // A keyed member whose key was changed in memory belongs where the key says now.
            if (r.decl.kind == RelKind::ToManyKeyed && m->dirty_) {
                const auto& cur = m->toOneSlot(r.inverse->slot);
                auto p = cur.obj.lock();
                if (p ? p.get() != &owner : cur.id != owner.id_) continue;
            }
            slot.set().add(m);
        }
    }
    // Unsaved changes made while the set was not in memory.
    if (r.decl.kind == RelKind::ToManyKeyed) {
        auto consider = [&](const std::shared_ptr<Object>& m) {
            if (&m->entity() != &target || m->isDeleted()) return;
            const auto& cur = m->toOneSlot(r.inverse->slot);
            if (cur.obj.lock().get() == &owner) slot.set().add(m);
        };
        for (auto& m : inserted_) consider(m);
        for (auto& m : updated_) consider(m);
    } else {
        const Relation& owning = r.ownsTable ? r : *r.inverse;
        // The object's link changes in the order they were made.
        std::vector<std::size_t> ops;
        auto range = linkOpsByObject().equal_range(&owner);
        for (auto it = range.first; it != range.second; ++it) ops.push_back(it->second);
        std::sort(ops.begin(), ops.end());
        for (std::size_t i : ops) {
            const auto& op = linkOps_[i];
            if (op.rel != &owning) continue;
            const auto& self = r.ownsTable ? op.owner : op.member;
            if (self.get() != &owner) continue;
            const auto& other = r.ownsTable ? op.member : op.owner;
            if (op.add)
                slot.set().add(other);
            else if (slot.members)
                slot.members->erase(other.get());
        }
    }
    slot.loaded = true;
    return {};
}

// ---- fetching ----

Result<std::vector<std::shared_ptr<Object>>> Context::fetchObjects(const FetchRequest& request) {
    checkQueue();
    if (auto ok = requireDb(); !ok) return ok.error();
    const Entity& e = request.entity();
    auto& es = stateOf(e);
    std::string sql = "SELECT " + es.columns + " FROM " + quoted(e.name()) + " WHERE ";
    std::vector<Field> binds;
    if (!compilePredicate(request.predicate(), e, sql, binds))
        return makeError(kStoreErrorDomain, kStoreFetchError,
                         "The predicate names an attribute " + e.name() + " lacks.");
    sql += " ORDER BY ";
    for (const auto& sd : request.sorts()) {
        if (!e.hasAttribute(sd.attr))
            return makeError(kStoreErrorDomain, kStoreFetchError,
                             "The sort names an attribute " + e.name() + " lacks.");
        sql += columnExpression(sd.attr, sd.options) + (sd.ascending ? " ASC, " : " DESC, ");
    }
    sql += "\"_id\"";
    const bool pending = es.pending > 0;
    std::size_t limit = request.fetchLimit();
    if (limit) sql += " LIMIT " + std::to_string(pending ? limit + es.pendingSaved : limit);

    sqlite3_stmt* s = db_->prepare(sql);
    if (!s) return db_->error(kStoreFetchError, "fetch " + e.name());
    std::vector<std::shared_ptr<Object>> out;
    bool anyDirty = false;
    {
        StmtScope scope(s);
        for (std::size_t i = 0; i < binds.size(); ++i) bindField(s, static_cast<int>(i + 1), binds[i]);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            auto o = materialize(e, s);
            if (o->isDeleted()) continue;
            if (o->dirty_) {
                if (!evaluatePredicate(request.predicate(), *o)) continue;
                anyDirty = true;
            }
            out.push_back(std::move(o));
        }
        if (rc != SQLITE_DONE) return db_->error(kStoreFetchError, "fetch " + e.name());
    }

    if (pending) {
        std::unordered_set<const Object*> seen;
        for (auto& o : out) seen.insert(o.get());
        bool added = false;
        auto consider = [&](Object* o) {
            if (&o->entity() != &e || seen.count(o)) return;
            bool live = o->state_ == Object::State::Inserted || (o->state_ == Object::State::Saved && o->dirty_);
            if (!live || !evaluatePredicate(request.predicate(), *o)) return;
            seen.insert(o);
            out.push_back(o->shared_from_this());
            added = true;
        };
        if (auto key = indexKeyOf(request.predicate())) {
            // Bring the lookup index of unsaved objects up to date, then look up.
            for (Object* o : es.unindexed) {
                o->indexQueued_ = false;
                for (const auto& a : e.attributes()) {
                    if (!hasIndex(a)) continue;
                    const auto* v = o->textIfSet(a.index);
                    if (!v) continue;
                    if (a.flags & kFoldedIndex) es.index[a.index * 2 + 1].emplace(fold(*v, kCaseInsensitive), o);
                    if (a.flags & kIndexed) es.index[a.index * 2].emplace(*v, o);
                }
            }
            es.unindexed.clear();
            auto& idx = es.index[key->attr * 2 + (key->folded ? 1 : 0)];
            auto range = idx.equal_range(key->key);
            std::vector<Object*> candidates;
            for (auto it = range.first; it != range.second; ++it) candidates.push_back(it->second);
            // Unsaved matches in the order they became unsaved, as a full scan would give them.
            std::sort(candidates.begin(), candidates.end(),
                      [](const Object* a, const Object* b) { return a->pendingSeq_ < b->pendingSeq_; });
            for (auto* c : candidates) consider(c);
        } else {
            for (auto& o : inserted_) consider(o.get());
            for (auto& o : updated_) consider(o.get());
        }
        if (added || (anyDirty && !request.sorts().empty())) {
            if (!request.sorts().empty()) {
                std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
                    for (const auto& sd : request.sorts()) {
                        int c = compareFields(a->field(sd.attr.index), b->field(sd.attr.index), sd.options);
                        if (c) return sd.ascending ? c < 0 : c > 0;
                    }
                    return false;
                });
            }
        }
    }
    if (limit && out.size() > limit) out.resize(limit);
    for (int rel : request.prefetched()) {
        const Relation& r = e.relation(rel);
        if (r.decl.kind == RelKind::ToOne) {
            for (auto& o : out) o->toOne(rel);
        } else {
            auto self = shared_from_this();
            for (auto& o : out) o->loadedSet(r, self);
        }
    }
    return out;
}

Result<std::size_t> Context::count(const FetchRequest& request) {
    checkQueue();
    if (auto ok = requireDb(); !ok) return ok.error();
    const Entity& e = request.entity();
    if (stateOf(e).pending > 0 || request.fetchLimit()) {
        auto r = fetchObjects(request);
        if (!r) return r.error();
        return r->size();
    }
    std::string sql = "SELECT COUNT(*) FROM " + quoted(e.name()) + " WHERE ";
    std::vector<Field> binds;
    if (!compilePredicate(request.predicate(), e, sql, binds))
        return makeError(kStoreErrorDomain, kStoreFetchError,
                         "The predicate names an attribute " + e.name() + " lacks.");
    sqlite3_stmt* s = db_->prepare(sql);
    if (!s) return db_->error(kStoreFetchError, "count " + e.name());
    StmtScope scope(s);
    for (std::size_t i = 0; i < binds.size(); ++i) bindField(s, static_cast<int>(i + 1), binds[i]);
    if (sqlite3_step(s) != SQLITE_ROW) return db_->error(kStoreFetchError, "count " + e.name());
    return static_cast<std::size_t>(sqlite3_column_int64(s, 0));
}

Result<std::int64_t> Context::sum(const Entity& e, const AttrBase& a, const Predicate& where) {
    checkQueue();
    if (auto ok = requireDb(); !ok) return ok.error();
    if (!e.hasAttribute(a)) return makeError(kStoreErrorDomain, kStoreFetchError, "No such attribute.");
    std::string sql = "SELECT COALESCE(SUM(" + quoted(a.name) + "), 0) FROM " + quoted(e.name()) + " WHERE ";
    std::vector<Field> binds;
    if (!compilePredicate(where, e, sql, binds))
        return makeError(kStoreErrorDomain, kStoreFetchError,
                         "The predicate names an attribute " + e.name() + " lacks.");
    sqlite3_stmt* s = db_->prepare(sql);
    if (!s) return db_->error(kStoreFetchError, "sum " + e.name());
    StmtScope scope(s);
    for (std::size_t i = 0; i < binds.size(); ++i) bindField(s, static_cast<int>(i + 1), binds[i]);
    if (sqlite3_step(s) != SQLITE_ROW) return db_->error(kStoreFetchError, "sum " + e.name());
    return static_cast<std::int64_t>(sqlite3_column_int64(s, 0));
}

namespace {

std::int64_t numberIn(const std::vector<Field>& values, const AttrBase& a) {
    const Field& f = values[static_cast<std::size_t>(a.index)];
    if (const auto* i = std::get_if<std::int64_t>(&f)) return *i;
    if (const auto* b = std::get_if<bool>(&f)) return *b ? 1 : 0;
    if (const auto* d = std::get_if<double>(&f)) return static_cast<std::int64_t>(*d);
    return 0;
}

// A bound value as part of a text key.
std::string keyOf(const Field& f) {
    std::string out = std::to_string(f.index()) + ":";
    if (const auto* s = std::get_if<std::string>(&f)) return out + std::to_string(s->size()) + ":" + *s;
    if (const auto* i = std::get_if<std::int64_t>(&f)) return out + std::to_string(*i);
    if (const auto* d = std::get_if<double>(&f)) return out + fmt::format("{}", *d);
    if (const auto* b = std::get_if<bool>(&f)) return out + (*b ? "1" : "0");
    if (const auto* t = std::get_if<Date>(&f)) return out + std::to_string(dateToStored(*t));
    if (const auto* bytes = std::get_if<Bytes>(&f))
        return out + std::to_string(bytes->size()) + ":" + std::string(bytes->begin(), bytes->end());
    return out;
}

}  // namespace

void Context::addPending(const SavedAggregate& a, Aggregate& figures) {
    const Entity& e = *a.entity;
    if (stateOf(e).pending == 0) return;
    auto take = [&](const std::vector<Field>& values, std::int64_t sign) {
        if (!evaluatePredicate(a.predicate, e, values)) return;
        figures.count += sign;
        figures.sum += sign * numberIn(values, a.summed);
    };
    // A stored row counts as saved (the values its snapshot kept, when changed) and as it
    // is now.
    auto saved = [](const Object& o) {
        std::vector<Field> values = o.values();
        if (o.snapshot_)
            for (std::size_t k = 0; k < values.size(); ++k)
                if (const Field* f = o.snapshot_->saved(k)) values[k] = *f;
        return values;
    };
    std::unordered_set<const Object*> seen;
    for (const auto& o : updated_)
        if (&o->entity() == &e && o->dirty_ && o->state_ == Object::State::Saved && seen.insert(o.get()).second) {
            take(saved(*o), -1);
            take(o->values(), 1);
        }
    for (const auto& o : deleted_)
        if (&o->entity() == &e && seen.insert(o.get()).second) take(saved(*o), -1);
    for (const auto& o : inserted_)
        if (&o->entity() == &e && o->state_ == Object::State::Inserted) take(o->values(), 1);
}

Result<Context::Aggregate> Context::aggregate(const FetchRequest& request, const AttrBase& summed) {
    checkQueue();
    if (auto ok = requireDb(); !ok) return ok.error();
    const Entity& e = request.entity();
    if (!e.hasAttribute(summed)) return makeError(kStoreErrorDomain, kStoreFetchError, "No such attribute.");
    std::string where;
    std::vector<Field> binds;
    if (!compilePredicate(request.predicate(), e, where, binds))
        return makeError(kStoreErrorDomain, kStoreFetchError,
                         "The predicate names an attribute " + e.name() + " lacks.");

    // Another connection's commit makes every kept figure unknown.
    sqlite3_stmt* v = db_->prepare("PRAGMA data_version");
    if (!v) return db_->error(kStoreFetchError, "data version");
    std::int64_t version = -1;
    {
        StmtScope scope(v);
        if (sqlite3_step(v) != SQLITE_ROW) return db_->error(kStoreFetchError, "data version");
        version = sqlite3_column_int64(v, 0);
    }
    if (version != dataVersion_) {
        aggregates_.clear();
        dataVersion_ = version;
    }

    std::string key = e.name() + "\n" + summed.name + "\n" + where;
    for (const auto& b : binds) key += "\n" + keyOf(b);
    auto it = aggregates_.find(key);
    if (it == aggregates_.end()) {
        std::string sql = "SELECT COUNT(*), COALESCE(SUM(" + quoted(summed.name) + "), 0) FROM " + quoted(e.name()) +
                          " WHERE " + where;
        sqlite3_stmt* s = db_->prepare(sql);
        if (!s) return db_->error(kStoreFetchError, "aggregate " + e.name());
        SavedAggregate a{&e, request.predicate(), summed, {}};
        {
            StmtScope scope(s);
            for (std::size_t i = 0; i < binds.size(); ++i) bindField(s, static_cast<int>(i + 1), binds[i]);
            if (sqlite3_step(s) != SQLITE_ROW) return db_->error(kStoreFetchError, "aggregate " + e.name());
            a.figures = {sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1)};
        }
        it = aggregates_.emplace(std::move(key), std::move(a)).first;
    }
    Aggregate out = it->second.figures;
    addPending(it->second, out);
    return out;
}

// ---- changes ----

bool Context::hasChanges() const {
    for (const auto& o : inserted_)
        if (o->state_ == Object::State::Inserted) return true;
    for (const auto& o : updated_)
        if (o->dirty_ && o->state_ == Object::State::Saved) return true;
    return !deleted_.empty() || !linkOps_.empty();
}

std::vector<std::shared_ptr<Object>> Context::insertedObjects() const {
    std::vector<std::shared_ptr<Object>> out;
    for (const auto& o : inserted_)
        if (o->state_ == Object::State::Inserted) out.push_back(o);
    return out;
}

std::vector<std::shared_ptr<Object>> Context::updatedObjects() const {
    std::vector<std::shared_ptr<Object>> out;
    for (const auto& o : updated_)
        if (o->dirty_ && o->state_ == Object::State::Saved) out.push_back(o);
    return out;
}

std::vector<std::shared_ptr<Object>> Context::deletedObjects() const {
    return deleted_;
}

namespace {

// Binds an object's written columns in the order of EntityState::insertSql, or only those
// `mask` marks (one flag per attribute, then one per to-one key). Values are bound without
// copies: they stay in the object, and folded texts in `folded`, until the step.
int bindRow(sqlite3_stmt* s, const Object& o, const std::vector<RowId>& toOneIds, std::vector<std::string>& folded,
            const std::string* mask = nullptr) {
    int i = 1;
    const auto& attrs = o.entity().attributes();
    folded.clear();
    folded.reserve(attrs.size());  // no reallocation: bound texts must not move
    for (std::size_t k = 0; k < attrs.size(); ++k) {
        if (mask && (*mask)[k] == '0') continue;
        const auto& a = attrs[k];
        o.bindStatic(s, i++, k);
        if (hasShadow(a)) {
            if (const auto* t = o.textIfSet(static_cast<int>(k))) {
                folded.push_back(fold(*t, kCaseInsensitive));
                const auto& v = folded.back();
                sqlite3_bind_text(s, i++, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
            } else {
                sqlite3_bind_null(s, i++);
            }
        }
    }
    for (std::size_t k = 0; k < toOneIds.size(); ++k) {
        if (mask && (*mask)[attrs.size() + k] == '0') continue;
        if (RowId id = toOneIds[k])
            sqlite3_bind_int64(s, i++, id);
        else
            sqlite3_bind_null(s, i++);
    }
    return i;
}

bool isKeyConflict(Db& db, int rc) {
    return (rc & 0xff) == SQLITE_CONSTRAINT && sqlite3_extended_errcode(db.handle()) == SQLITE_CONSTRAINT_UNIQUE;
}

}  // namespace

// What one save did beyond writing rows: rows merged with others, for the objects to
// follow once the transaction commits.
struct Context::SavePass {
    std::vector<RowId> ids;  // scratch: the to-one keys of the row being written
    std::vector<std::string> folded;
    std::vector<Object*> fixups;                       // inserted with keys to rows inserted later
    std::unordered_set<const Object*> adopted;         // objects that took another row (merged into it)
    std::unordered_set<const Object*> ahead, writing;  // stored rows written ahead of their turn / being written
    std::vector<std::pair<std::shared_ptr<Object>, RowId>>
        moved;                                     // stored objects now on another row, with the row before
    std::vector<std::shared_ptr<Object>> refresh;  // objects to take their row's values after the save
    std::vector<std::tuple<const Entity*, RowId, RowId>> victims;  // rows merged away: entity, row, the row kept
    struct Row {
        std::vector<Field> values;
        std::vector<RowId> keys;
    };
    std::map<std::pair<const Entity*, RowId>, std::optional<Row>>
        rows;  // values of the merged rows, read before commit
    // The objects inserted so far by row, built when first asked for (a merge).
    std::size_t insertedSoFar = 0, indexed = 0;
    std::map<std::pair<const Entity*, RowId>, Object*> insertedRows;
    std::unordered_map<const Entity*, RowId> nextIds;      // the id the next new row of an entity takes
    std::unordered_map<const Entity*, RowId> deletedUpTo;  // the highest row id deleted, by entity
};

const std::vector<RowId>& Context::keysOf(const Object& o, SavePass& pass, bool* unresolved) {
    pass.ids.clear();
    for (std::size_t slot = 0; slot < o.toOneCount(); ++slot) {
        RowId id = o.toOneId(static_cast<int>(slot));
        if (!id && unresolved)
            if (auto t = o.toOneSlot(static_cast<int>(slot)).obj.lock(); t && t->state_ == Object::State::Inserted)
                *unresolved = true;
        pass.ids.push_back(id);
    }
    return pass.ids;
}

std::shared_ptr<Object> Context::liveObject(const Entity& e, RowId id, SavePass& pass) {
    auto& es = stateOf(e);
    auto it = es.objects.find(id);
    auto o = it != es.objects.end() ? it->second.lock() : nullptr;
    if (o && o->id_ == id) return o;
    // Inserted in this save and not yet in the identity map.
    for (; pass.indexed < pass.insertedSoFar; ++pass.indexed) {
        auto& i = inserted_[pass.indexed];
        if (i->state_ == Object::State::Inserted && i->id_)
            pass.insertedRows.emplace(std::pair(&i->entity(), i->id_), i.get());
    }
    auto found = pass.insertedRows.find({&e, id});
    if (found == pass.insertedRows.end() || found->second->id_ != id) return nullptr;
    return found->second->shared_from_this();
}

Result<void> Context::insertRow(Object& o, SavePass& pass) {
    auto& es = stateOf(o.entity());
    if (!es.insertStmt) es.insertStmt = db_->prepare(es.insertSql);
    sqlite3_stmt* s = es.insertStmt;
    if (!s) return db_->error(kStoreSaveError, "insert " + o.entity().name());
    StmtScope scope(s);
    // Asked once per save and entity: the write lock is held, so no other connection
    // inserts or deletes until the commit.
    auto known = pass.nextIds.find(&o.entity());
    if (known == pass.nextIds.end()) {
        sqlite3_stmt* q = db_->prepare(es.nextIdSql);
        if (!q) return db_->error(kStoreSaveError, "insert " + o.entity().name());
        StmtScope scoped(q);
        if (sqlite3_step(q) != SQLITE_ROW) return db_->error(kStoreSaveError, "insert " + o.entity().name());
        known = pass.nextIds.emplace(&o.entity(), sqlite3_column_int64(q, 0)).first;
    }
    RowId& next = known->second;
    bool unresolved = false;
    sqlite3_bind_int64(s, bindRow(s, o, keysOf(o, pass, &unresolved), pass.folded), next);
    if (unresolved) pass.fixups.push_back(&o);
    for (;;) {
        int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) {
            o.id_ = next++;
            return {};
        }
        if (o.entity().uniqueKey().empty() || !isKeyConflict(*db_, rc))
            return db_->error(kStoreSaveError, "insert " + o.entity().name());
        // Another row holds the key: one inserted by another context since this one looked,
        // or one of ours whose change or deletion has not been written yet.
        sqlite3_reset(s);
        auto key = keyOf(o.entity(), o.values());
        auto existing = key ? findKeyRow(*db_, o.entity(), *key, 0) : Result<RowId>(RowId{0});
        if (!existing) return existing.error();
        if (!*existing) return db_->error(kStoreSaveError, "insert " + o.entity().name());
        auto ahead = writeAhead(o.entity(), *existing, pass);
        if (!ahead) return ahead.error();
        if (*ahead) {
            sqlite3_bind_int64(s, bindRow(s, o, keysOf(o, pass, nullptr), pass.folded), next);
            continue;
        }
        return mergeInsert(o, *existing, pass);
    }
}

Result<void> Context::mergeInsert(Object& o, RowId existing, SavePass& pass) {
    // The row takes what this object was given after it was made (every value it holds
    // when it has no creation values); what it does not know stays as stored.
    const Entity& e = o.entity();
    const auto& attrs = e.attributes();
    const auto& keys = keysOf(o, pass, nullptr);
    std::string mask(attrs.size() + keys.size(), '0');
    for (std::size_t k = 0; k < attrs.size(); ++k) {
        if (!o.present(k) || !o.setSinceCreation(k)) continue;
        mask[k] = '1';
    }
    for (std::size_t k = 0; k < keys.size(); ++k)
        if (keys[k]) mask[attrs.size() + k] = '1';
    o.id_ = existing;
    pass.adopted.insert(&o);
    pass.refresh.push_back(o.shared_from_this());
    if (auto known = liveObject(e, existing, pass); known && known.get() != &o) pass.refresh.push_back(known);
    if (mask.find('1') == std::string::npos) return {};
    return writeColumns(o, mask, pass);
}

Result<void> Context::writeColumns(Object& o, const std::string& mask, SavePass& pass) {
    auto& es = stateOf(o.entity());
    const auto& attrs = o.entity().attributes();
    sqlite3_stmt*& s = es.updateStmts[mask];
    if (!s) {
        std::string sets;
        auto add = [&](const std::string& name) { sets += (sets.empty() ? "" : ", ") + quoted(name) + " = ?"; };
        for (std::size_t k = 0; k < attrs.size(); ++k) {
            if (mask[k] == '0') continue;
            add(attrs[k].name);
            if (hasShadow(attrs[k])) add(foldedColumn(attrs[k]));
        }
        std::size_t k = attrs.size();
        for (const auto& r : o.entity().relations())
            if (r.decl.kind == RelKind::ToOne && mask[k++] == '1') add(r.decl.name);
        s = db_->prepare("UPDATE " + quoted(o.entity().name()) + " SET " + sets + " WHERE \"_id\" = ?");
        if (!s) return db_->error(kStoreSaveError, "update " + o.entity().name());
    }
    StmtScope scope(s);
    for (;;) {
        int next = bindRow(s, o, keysOf(o, pass, nullptr), pass.folded, &mask);
        sqlite3_bind_int64(s, next, o.id_);
        int rc = sqlite3_step(s);
        // No row changed: another context deleted this object's row since it was read.
        // Ids are never given twice, so no other row can stand in its place; the change
        // has nowhere to go, and the save says so rather than dropping it unseen.
        if (rc == SQLITE_DONE && sqlite3_changes(db_->handle()) == 0)
            return makeError(kStoreErrorDomain, kStoreSaveError,
                             "The operation couldn't be completed. (update " + o.entity().name() +
                                 ": the row was deleted by another context)",
                             {{"ObjectId", Value::integer(o.id_)}});
        if (rc == SQLITE_DONE) return {};
        if (o.entity().uniqueKey().empty() || !isKeyConflict(*db_, rc))
            return db_->error(kStoreSaveError, "update " + o.entity().name());
        // The row's new key is another row's: write that row's own change first when it has
        // one, else make the two rows one, this one kept.
        sqlite3_reset(s);
        auto key = keyOf(o.entity(), o.values());
        auto other = key ? findKeyRow(*db_, o.entity(), *key, o.id_) : Result<RowId>(RowId{0});
        if (!other) return other.error();
        if (!*other) return db_->error(kStoreSaveError, "update " + o.entity().name());
        auto ahead = writeAhead(o.entity(), *other, pass);
        if (!ahead) return ahead.error();
        if (*ahead) continue;
        if (auto r = mergeRows(*db_, store_->model(), o.entity(), o.id_, *other); !r) return r;
        pass.victims.emplace_back(&o.entity(), *other, o.id_);
        pass.refresh.push_back(o.shared_from_this());
        if (auto gone = liveObject(o.entity(), *other, pass)) {
            // Whoever holds the other row's object holds this row now.
            pass.moved.emplace_back(gone, gone->id_);
            pass.adopted.insert(gone.get());
            gone->id_ = o.id_;
            pass.refresh.push_back(std::move(gone));
        }
    }
}

Result<bool> Context::writeAhead(const Entity& e, RowId id, SavePass& pass) {
    auto o = liveObject(e, id, pass);
    if (!o || pass.ahead.count(o.get()) || pass.writing.count(o.get())) return false;
    if (o->state_ == Object::State::Deleted) {
        pass.ahead.insert(o.get());
        if (auto r = deleteRow(*o, pass); !r) return r.error();
        return true;
    }
    if (o->state_ != Object::State::Saved || !o->dirty_) return false;
    pass.ahead.insert(o.get());
    if (auto r = updateRow(*o, pass, false); !r) return r.error();
    return true;
}

Result<void> Context::updateRow(Object& o, SavePass& pass, bool keysOnly) {
    // A stored row is written with the columns that changed since it was read or last
    // saved (its snapshot), so that unchanged indexed columns and keys cost nothing. A row
    // inserted in this pass has only its keys to rows inserted after it left to write.
    const auto& attrs = o.entity().attributes();
    const auto& keys = keysOf(o, pass, nullptr);
    std::string mask(attrs.size() + keys.size(), '1');
    if (keysOnly) {
        for (std::size_t k = 0; k < mask.size(); ++k) mask[k] = k >= attrs.size() && keys[k - attrs.size()] ? '1' : '0';
    } else if (o.snapshot_) {
        for (std::size_t k = 0; k < attrs.size(); ++k) {
            const Field* was = o.snapshot_->saved(k);
            mask[k] = !was || o.fieldEquals(static_cast<int>(k), *was) ? '0' : '1';
        }
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const auto& was = o.snapshot_->toOne(k);
            RowId before = was.id;
            if (auto t = was.obj.lock()) before = t->isDeleted() ? 0 : t->id_;
            mask[attrs.size() + k] = keys[k] != before ? '1' : '0';
        }
    }
    if (mask.find('1') == std::string::npos) return {};
    pass.writing.insert(&o);
    auto r = writeColumns(o, mask, pass);
    pass.writing.erase(&o);
    return r;
}

Result<void> Context::deleteRow(Object& o, SavePass& pass) {
    auto& es = stateOf(o.entity());
    sqlite3_stmt* s = db_->prepare(es.deleteSql);
    if (!s) return db_->error(kStoreSaveError, "delete " + o.entity().name());
    StmtScope scope(s);
    sqlite3_bind_int64(s, 1, o.id_);
    if (sqlite3_step(s) != SQLITE_DONE) return db_->error(kStoreSaveError, "delete " + o.entity().name());
    auto& upTo = pass.deletedUpTo[&o.entity()];
    upTo = std::max(upTo, o.id_);
    return {};
}

// Link changes in the order they were made. A run of additions to one relation is written
// with multi-row inserts; SQLite numbers the rows in the order of their values, so each
// set keeps its link order.
Result<void> Context::writeLinks() {
    constexpr int kBatch = 256;
    auto live = [](const LinkOp& op) {
        return !op.owner->isDeleted() && !op.member->isDeleted() && op.owner->id_ && op.member->id_;
    };
    auto statement = [&](const LinkOp& op, int rows) -> sqlite3_stmt* {
        auto& es = stateOf(op.owner->entity());
        auto& cached = op.add ? (rows > 1 ? es.linkAddBatch : es.linkAdd) : es.linkRemove;
        sqlite3_stmt*& s = cached[op.rel];
        if (s) return s;
        if (!op.add) {
            s = db_->prepare("DELETE FROM " + quoted(op.rel->table) + " WHERE \"owner\" = ? AND \"member\" = ?");
        } else {
            std::string sql =
                "INSERT OR IGNORE INTO " + quoted(op.rel->table) + " (\"owner\", \"member\") VALUES (?, ?)";
            for (int i = 1; i < rows; ++i) sql += ", (?, ?)";
            s = db_->prepare(sql);
        }
        return s;
    };
    std::vector<const LinkOp*> run;
    run.reserve(kBatch);
    std::size_t i = 0;
    while (i < linkOps_.size()) {
        const LinkOp& op = linkOps_[i];
        if (!live(op)) {
            ++i;
            continue;
        }
        run.clear();
        if (op.add) {
            for (; i < linkOps_.size() && run.size() < kBatch; ++i) {
                const LinkOp& next = linkOps_[i];
                if (!live(next)) continue;
                if (!next.add || next.rel != op.rel) break;
                run.push_back(&next);
            }
        } else {
            run.push_back(&op);
            ++i;
        }
        const int rows = run.size() == kBatch ? kBatch : 1;
        for (std::size_t done = 0; done < run.size(); done += static_cast<std::size_t>(rows)) {
            sqlite3_stmt* s = statement(op, rows);
            if (!s) return db_->error(kStoreSaveError, std::string("relation ") + op.rel->decl.name);
            StmtScope scope(s);
            for (int k = 0; k < rows; ++k) {
                sqlite3_bind_int64(s, 2 * k + 1, run[done + static_cast<std::size_t>(k)]->owner->id_);
                sqlite3_bind_int64(s, 2 * k + 2, run[done + static_cast<std::size_t>(k)]->member->id_);
            }
            if (sqlite3_step(s) != SQLITE_DONE)
                return db_->error(kStoreSaveError, std::string("relation ") + op.rel->decl.name);
        }
    }
    return {};
}

Result<void> Context::writeChanges(SavePass& pass) {
    // New rows; keys to rows inserted later in this pass are written afterwards.
    for (auto& o : inserted_) {
        if (o->state_ == Object::State::Inserted)
            if (auto r = insertRow(*o, pass); !r) return r;
        ++pass.insertedSoFar;
    }
    for (auto* o : pass.fixups)
        if (auto r = updateRow(*o, pass, true); !r) return r;
    for (auto& o : updated_)
        if (o->dirty_ && o->state_ == Object::State::Saved && !pass.ahead.count(o.get()))
            if (auto r = updateRow(*o, pass, false); !r) return r;
    if (auto r = writeLinks(); !r) return r;
    for (auto& o : deleted_)
        if (!pass.ahead.count(o.get()))
            if (auto r = deleteRow(*o, pass); !r) return r;
    // The ids of deleted rows are kept from reuse once per entity and save, not per row.
    for (auto& [entity, id] : pass.deletedUpTo)
        if (auto r = keepRowIdsAbove(*db_, *entity, id); !r) return r;
    // The merged rows as they stand now, for their objects after the commit.
    for (auto& o : pass.refresh) {
        auto& slot = pass.rows[{&o->entity(), o->id_}];
        if (slot) continue;
        auto& es = stateOf(o->entity());
        sqlite3_stmt* s = db_->prepare(es.byIdSql);
        if (!s) return db_->error(kStoreSaveError, "merge " + o->entity().name());
        StmtScope scope(s);
        sqlite3_bind_int64(s, 1, o->id_);
        if (sqlite3_step(s) != SQLITE_ROW) continue;
        SavePass::Row row;
        int c = 1;
        for (const auto& a : o->entity().attributes()) row.values.push_back(readField(s, c++, a.type));
        for (const auto& r : o->entity().relations())
            if (r.decl.kind == RelKind::ToOne) {
                row.keys.push_back(sqlite3_column_type(s, c) == SQLITE_NULL ? 0 : sqlite3_column_int64(s, c));
                ++c;
            }
        slot = std::move(row);
    }
    return {};
}

// A commit refused because a row this save links to or points at was deleted by another
// context meanwhile: those links and keys go (the row is gone), and the commit is tried
// again. Answers whether anything was dropped.
bool Context::dropLinksToVanishedRows() {
    struct Bad {
        std::string table;
        RowId row;
        int fk;
    };
    std::vector<Bad> bad;
    if (sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_->handle(), "PRAGMA foreign_key_check", -1, &s, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            if (t && sqlite3_column_type(s, 1) != SQLITE_NULL)
                bad.push_back({t, sqlite3_column_int64(s, 1), sqlite3_column_int(s, 3)});
        }
        sqlite3_finalize(s);
    }
    bool dropped = false;
    for (const auto& b : bad) {
        const Entity* e = store_->model().find(b.table);
        std::string sql;
        if (!e) {
            sql = "DELETE FROM " + quoted(b.table) + " WHERE rowid = " + std::to_string(b.row);  // a link row
        } else {
            // The key column of the entity's foreign key number `fk`.
            std::string column;
            sqlite3_stmt* s = nullptr;
            const std::string list = "PRAGMA foreign_key_list(" + quoted(b.table) + ")";
            if (sqlite3_prepare_v2(db_->handle(), list.c_str(), -1, &s, nullptr) == SQLITE_OK) {
                while (sqlite3_step(s) == SQLITE_ROW)
                    if (sqlite3_column_int(s, 0) == b.fk)
                        if (const auto* c = reinterpret_cast<const char*>(sqlite3_column_text(s, 3))) column = c;
                sqlite3_finalize(s);
            }
            if (column.empty()) continue;
            sql = "UPDATE " + quoted(b.table) + " SET " + quoted(column) +
                  " = NULL WHERE rowid = " + std::to_string(b.row);
        }
        if (db_->exec(sql)) dropped = true;
    }
    if (dropped) KSYSLOG("Object store: dropped {} links to rows deleted meanwhile", bad.size());
    return dropped;
}

Result<void> Context::save() {
    checkQueue();
    SavePass pass;
    if (hasChanges()) {
        if (auto ok = requireDb(); !ok) return ok;
        db_->followFullDisk();
        if (!db_->exec("BEGIN IMMEDIATE")) return db_->error(kStoreSaveError, "begin");
        auto written = writeChanges(pass);
        if (written && !db_->exec("COMMIT")) {
            const bool foreignKey = sqlite3_extended_errcode(db_->handle()) == SQLITE_CONSTRAINT_FOREIGNKEY;
            written = db_->error(kStoreSaveError, "commit");
            if (foreignKey && dropLinksToVanishedRows() && db_->exec("COMMIT")) written = {};
        }
        if (!written) {
            db_->exec("ROLLBACK");
            for (auto& o : inserted_)
                if (o->state_ == Object::State::Inserted) o->id_ = 0;
            for (auto& [o, id] : pass.moved) o->id_ = id;
            return written;
        }
        // The kept figures of the saved rows take in what was just written. An insert of
        // an entity with a unique key may have merged into a row another context saved:
        // those figures are read from the file again when next asked for.
        for (auto it = aggregates_.begin(); it != aggregates_.end();) {
            if (!it->second.entity->uniqueKey().empty()) {
                it = aggregates_.erase(it);
                continue;
            }
            addPending(it->second, it->second.figures);
            ++it;
        }
    }
    // Committed: the context now mirrors the store.
    std::unordered_map<const Entity*, std::unordered_set<RowId>> gone;
    for (auto& o : inserted_) {
        if (o->state_ != Object::State::Inserted) continue;
        o->state_ = Object::State::Saved;
        auto& es = stateOf(o->entity());
        auto it = es.objects.find(o->id_);
        auto known = it != es.objects.end() ? it->second.lock() : nullptr;
        // Merged into a row this context already has an object for: that one stays the
        // row's object, this one follows the row as well.
        if (!known || known == o || !pass.adopted.count(o.get())) remember(es, o->id_, o);
    }
    for (auto& o : updated_) {
        o->dirty_ = false;
        o->snapshot_.reset();
    }
    for (auto& o : deleted_) {
        o->dirty_ = false;
        o->snapshot_.reset();
        gone[&o->entity()].insert(o->id_);
        stateOf(o->entity()).objects.erase(o->id_);
        o->forEachSetSlot([](Object::SetSlot& set) { set.clear(); });
    }
    // Rows merged away: their objects follow the row they were merged into, and so do keys.
    for (auto& [entity, victim, kept] : pass.victims) {
        auto& es = stateOf(*entity);
        if (auto it = es.objects.find(victim); it != es.objects.end()) es.objects.erase(it);
        for (auto& [e, st] : entities_)
            for (const auto& r : e->relations()) {
                if (r.decl.kind != RelKind::ToOne || r.target != entity) continue;
                for (auto& [id, weak] : st->objects)
                    if (auto o = weak.lock()) {
                        auto& s = o->toOneSlot(r.slot);
                        if (s.id == victim) s.id = kept;
                    }
            }
    }
    for (auto& o : pass.refresh) {
        auto row = pass.rows.find({&o->entity(), o->id_});
        if (row == pass.rows.end() || !row->second) continue;
        for (std::size_t k = 0; k < row->second->values.size(); ++k) o->store(k, row->second->values[k]);
        for (std::size_t k = 0; k < o->toOneCount(); ++k) {
            auto& s = o->toOneSlot(static_cast<int>(k));
            auto t = s.obj.lock();
            if (!t || t->id_ != row->second->keys[k]) s = {row->second->keys[k], {}};
        }
        o->dirty_ = false;
        o->snapshot_.reset();
        o->forEachSetSlot([](Object::SetSlot& set) { set.release(); });
    }
    // Keys that pointed at deleted rows read nil now, as the store wrote them.
    if (!gone.empty()) {
        for (auto& [entity, es] : entities_) {
            for (const auto& r : entity->relations()) {
                if (r.decl.kind != RelKind::ToOne) continue;
                auto g = gone.find(r.target);
                if (g == gone.end()) continue;
                for (auto& [id, weak] : es->objects) {
                    auto o = weak.lock();
                    if (!o) continue;
                    auto& s = o->toOneSlot(r.slot);
                    if (s.id && g->second.count(s.id)) s = {};
                }
            }
        }
    }
    clearPending();
    // Nothing is unsaved now: loaded sets are let go (read again when next used), so that
    // a row someone holds does not keep every member it ever listed alive.
    releaseLoadedSets();
    return {};
}

void Context::rollback() {
    checkQueue();
    for (auto& o : inserted_) {
        o->state_ = Object::State::Invalid;
        o->forEachSetSlot([](Object::SetSlot& set) { set.clear(); });
    }
    for (auto& o : updated_) {
        if (o->snapshot_) {
            o->snapshot_->forEachValue(
                [&](int k, Field& was) { o->store(static_cast<std::size_t>(k), std::move(was)); });
            for (std::size_t k = 0; k < o->toOneCount(); ++k)
                o->toOneSlot(static_cast<int>(k)) = std::move(o->snapshot_->toOne(k));
            o->snapshot_.reset();
        }
        o->dirty_ = false;
    }
    for (auto& o : deleted_) o->state_ = Object::State::Saved;
    // Sets are read again from the store when next used.
    releaseLoadedSets();
    clearPending();
}

void Context::releaseLoadedSets() {
    for (auto& [entity, es] : entities_) {
        // Rows of an entity without sets hold none: its identity map (as large as every
        // row read lately) is not walked at each save.
        if (entity->toManyCount() == 0) continue;
        for (auto& [id, weak] : es->objects)
            if (auto o = weak.lock()) o->forEachSetSlot([](Object::SetSlot& set) { set.release(); });
    }
}

void Context::clearPending() {
    // The lookup index points at objects the pending lists keep alive: empty it first.
    for (auto& [entity, es] : entities_) {
        es->pending = es->pendingSaved = 0;
        for (Object* o : es->unindexed) o->indexQueued_ = false;
        es->unindexed.clear();
        es->index.clear();
    }
    inserted_.clear();
    updated_.clear();
    deleted_.clear();
    linkOps_.clear();
    linkOpsOf_.clear();
    linkOpsIndexed_ = 0;
}

void Context::reset() {
    checkQueue();
    detachAll();
}

void Context::disconnect() {
    checkQueue();
    detachAll();
    db_.reset();
    dbError_ = makeError(kStoreErrorDomain, kStoreOpenError, "The store is closed.");
}

Result<void> Context::moveToStore(std::shared_ptr<Store> store) {
    checkQueue();
    detachAll();
    db_.reset();
    dbError_.reset();
    store_ = std::move(store);
    auto db = store_->connect();
    if (!db) {
        dbError_ = db.error();
        return db.error();
    }
    db_ = std::move(*db);
    return {};
}

void Context::detachAll() {
    // Objects may outlive the context; cut them loose and break reference cycles between sets.
    auto detach = [](const std::shared_ptr<Object>& o) {
        o->ctx_.reset();
        if (o->state_ == Object::State::Inserted) o->state_ = Object::State::Invalid;
        if (o->state_ == Object::State::Saved) o->state_ = Object::State::Detached;
        o->forEachSetSlot([](Object::SetSlot& set) { set.clear(); });
        o->indexQueued_ = false;
    };
    for (auto& o : inserted_) detach(o);
    for (auto& o : updated_) detach(o);
    for (auto& o : deleted_) detach(o);
    for (auto& [entity, es] : entities_)
        for (auto& [id, weak] : es->objects)
            if (auto o = weak.lock()) detach(o);
    inserted_.clear();
    updated_.clear();
    deleted_.clear();
    linkOps_.clear();
    linkOpsOf_.clear();
    linkOpsIndexed_ = 0;
    entities_.clear();
}

}  // namespace platform::store
