/*
 * Holds the values, links and sets of one row in memory. An object keeps its attribute slots,
 * to-one slots and set slots in a single block laid out by its Entity. A value set with setField
 * passes through willChange, which keeps the old one for a saved row, then store, then didChange,
 * which tells the context about indexed attributes. Sets are read through the context when first
 * used, and a change to a relation is mirrored in memory on the inverse side, if there is one.
 * MemberSet keeps members in the order they were added and finds them through a hash table of
 * positions.
 */
#include "platform/store/Object.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/Log.h"
#include "platform/store/Context.h"
#include "platform/store/Db.h"

namespace platform::store {

// ---- MemberSet ----

std::size_t MemberSet::find(const Object* o) const {
    // The result is a slot in table_, not a position in items_. A table entry is the position plus
    // 1, so that 0 can mean a free slot. The search ends at a free slot, and add and rebuild keep
    // at least half of them free.
    if (table_.empty() || !o) return kNone;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = hashOf(o) & mask;; i = (i + 1) & mask) {
        const std::uint32_t at = table_[i];
        if (at == 0) return kNone;
        if (items_[at - 1].get() == o) return i;
    }
}

// n must be at least the number of live members, or the search for a free slot might not end. The
// size is a power of two so that the mask works: n = 4 gives 8 slots and n = 5 gives 16.
void MemberSet::rebuild(std::size_t n) {
    std::size_t size = 8;
    while (size < 2 * n) size *= 2;
    table_.assign(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t p = 0; p < items_.size(); ++p) {
        if (!items_[p]) continue;
        std::size_t i = hashOf(items_[p].get()) & mask;
        while (table_[i] != 0) i = (i + 1) & mask;
        table_[i] = static_cast<std::uint32_t>(p + 1);
    }
}

bool MemberSet::add(std::shared_ptr<Object> o) {
    if (!o || contains(o.get())) return false;
    // Eight slots hold four members; the fifth makes 2 * 5 > 8 and calls rebuild(8), which gives
    // 16 slots. The new member is not in items_ yet, so it takes its slot afterwards.
    if (2 * (count_ + 1) > table_.size()) rebuild(std::max<std::size_t>(count_ + 1, 2 * count_));
    const std::size_t mask = table_.size() - 1;
    std::size_t i = hashOf(o.get()) & mask;
    while (table_[i] != 0) i = (i + 1) & mask;
    table_[i] = static_cast<std::uint32_t>(items_.size() + 1);
    items_.push_back(std::move(o));
    ++count_;
    return true;
}

bool MemberSet::erase(const Object* o) {
    std::size_t hole = find(o);
    if (hole == kNone) return false;
    // This may release the last reference to o, so o is not looked at after this line.
    items_[table_[hole] - 1].reset();
    table_[hole] = 0;
    --count_;
    // Shift back the entries after the hole that could not sit in their own slot.
    const std::size_t mask = table_.size() - 1;
    // Freeing the slot alone would make later searches stop too early. With 8 slots, if two
    // members both have home 2 and sit in 2 and 3, erasing the first moves the second to 2, as its
    // home is not in (2, 3]. Across the end, an entry at 0 with home 7 moves into a hole at 7 in
    // the same way.
    for (std::size_t j = (hole + 1) & mask; table_[j] != 0; j = (j + 1) & mask) {
        const std::size_t home = hashOf(items_[table_[j] - 1].get()) & mask;
        // The entry at j may move to the hole unless its home lies cyclically in (hole, j].
        const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (stays) continue;
        table_[hole] = table_[j];
        table_[j] = 0;
        hole = j;
    }
    // With 40 positions, the erase that leaves 19 members packs them, so a position in items_ may
    // not be kept across an erase.
    if (items_.size() > 32 && count_ < items_.size() / 2) compact();
    return true;
}

void MemberSet::clear() {
    items_.clear();
    table_.clear();
    count_ = 0;
}

void MemberSet::compact() {
    std::vector<std::shared_ptr<Object>> kept;
    kept.reserve(count_);
    for (auto& o : items_)
        if (o) kept.push_back(std::move(o));
    items_ = std::move(kept);
    rebuild(count_);
}

// ---- Object ----

namespace {

// The constructor and the destructor both go through here, so what is constructed in the block is
// also destroyed. Attributes with kSparseSlot have no place in the block; their values live in the
// sparse table.
template <class F>
void forEachSlotType(const Entity& e, F&& f) {
    for (const auto& a : e.attributes()) {
        const std::uint32_t off = e.fieldOffset(a.index);
        if (off != Entity::kSparseSlot) f(a, off);
    }
}

// A Field of another type than the attribute's, as the attribute's type (or nil).
Field converted(Type t, Field v) {
    auto number = [&]() -> std::optional<double> {
        if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
        if (const auto* d = std::get_if<double>(&v)) return *d;
        if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
        return std::nullopt;
    };
    switch (t) {
        case Type::Text:
            if (std::holds_alternative<std::string>(v)) return v;
            break;
        case Type::Data:
            if (std::holds_alternative<Bytes>(v)) return v;
            break;
        case Type::Date:
            if (std::holds_alternative<Date>(v)) return v;
            break;
        case Type::Integer:
            // An integer passes as it is, since going through double would lose digits above 2^53.
            // A real is cut toward zero below: 2.9 becomes 2 and -2.9 becomes -2.
            if (std::holds_alternative<std::int64_t>(v)) return v;
            if (std::holds_alternative<bool>(v)) return std::int64_t{std::get<bool>(v) ? 1 : 0};
            if (auto n = number()) return static_cast<std::int64_t>(*n);
            break;
        case Type::Real:
            if (auto n = number()) return *n;
            break;
        case Type::Boolean:
            if (std::holds_alternative<bool>(v)) return v;
            if (auto n = number()) return *n != 0;
            break;
    }
    return Field{};
}

}  // namespace

Object::Object(const Entity& e) : entity_(&e) {
    const std::size_t fields = e.fieldBlockSize();
    // The to-one slots follow the fields without rounding, so fieldBlockSize() has to be a
    // multiple of their alignment already. The sets are rounded up: at an alignment of 8, an end
    // at 52 puts them at 56.
    toOneOffset_ = static_cast<std::uint32_t>(fields);
    const std::size_t ones = toOneCount() * sizeof(ToOneSlot);
    setOffset_ =
        static_cast<std::uint32_t>((fields + ones + alignof(SetSlot) - 1) / alignof(SetSlot) * alignof(SetSlot));
    const std::size_t total = setOffset_ + setCount() * sizeof(SetSlot);
    block_ = static_cast<std::byte*>(::operator new(total));
    std::memset(block_, 0, fields);  // presence words, numbers, dates, booleans, the sparse pointer
    // Texts, data and dates need real objects in their slots even while nil, since later writes
    // assign to them.
    forEachSlotType(e, [&](const AttrBase& a, std::uint32_t off) {
        if (a.type == Type::Text)
            new (block_ + off) std::string();
        else if (a.type == Type::Data)
            new (block_ + off) Bytes();
        else if (a.type == Type::Date)
            new (block_ + off) Date();
    });
    for (std::size_t i = 0; i < toOneCount(); ++i) new (toOneSlots() + i) ToOneSlot();
    for (std::size_t i = 0; i < setCount(); ++i) new (setSlots() + i) SetSlot();
    // Defaults go through store and not setField, so they are not noted as changes and no context
    // hears of them.
    for (const auto& a : e.attributes()) {
        if (!a.hasDefault) continue;
        const auto k = static_cast<std::size_t>(a.index);
        if (a.type == Type::Boolean)
            store(k, a.defaultNumber != 0);
        else if (a.type == Type::Real)
            store(k, static_cast<double>(a.defaultNumber));
        else
            store(k, a.defaultNumber);
    }
}

Object::~Object() {
    for (std::size_t i = 0; i < setCount(); ++i) setSlots()[i].~SetSlot();
    for (std::size_t i = 0; i < toOneCount(); ++i) toOneSlots()[i].~ToOneSlot();
    forEachSlotType(*entity_, [&](const AttrBase& a, std::uint32_t off) {
        if (a.type == Type::Text)
            std::launder(reinterpret_cast<std::string*>(block_ + off))->~basic_string();
        else if (a.type == Type::Data)
            std::launder(reinterpret_cast<Bytes*>(block_ + off))->~Bytes();
    });
    // The pointer to the sparse table lies in the block, so the table has to go first.
    delete sparse();
    ::operator delete(block_);
}

Field* Object::sparseField(std::size_t k) const {
    if (Sparse* t = sparse())
        for (auto& [index, f] : *t)
            if (static_cast<std::size_t>(index) == k) return f.get();
    return nullptr;
}

Field& Object::sparseFieldForWrite(std::size_t k) {
    if (Field* f = sparseField(k)) return *f;
    Sparse*& t = sparse();
    if (!t) t = new Sparse();
    t->emplace_back(static_cast<int>(k), std::make_unique<Field>());
    return *t->back().second;
}

Field Object::field(int index) const {
    const auto k = static_cast<std::size_t>(index);
    // The presence bit tells a nil number from 0, as both can have the same bytes in the slot.
    if (!present(k)) return Field{};
    const std::uint32_t off = entity_->fieldOffset(index);
    if (off == Entity::kSparseSlot) {
        const Field* f = sparseField(k);
        return f ? *f : Field{};
    }
    const std::byte* p = block_ + off;
    switch (entity_->attributes()[k].type) {
        case Type::Text:
            return *reinterpret_cast<const std::string*>(p);
        case Type::Integer:
            return *reinterpret_cast<const std::int64_t*>(p);
        case Type::Real:
            return *reinterpret_cast<const double*>(p);
        case Type::Boolean:
            return *reinterpret_cast<const bool*>(p);
        case Type::Date:
            return *reinterpret_cast<const Date*>(p);
        case Type::Data:
            return *reinterpret_cast<const Bytes*>(p);
    }
    return Field{};
}

std::vector<Field> Object::values() const {
    std::vector<Field> out;
    out.reserve(entity_->attributes().size());
    for (const auto& a : entity_->attributes()) out.push_back(field(a.index));
    return out;
}

// Compares in place, without the copy that field() makes. Nothing is converted: a Field of another
// type is unequal, which is why setField converts first. A NaN differs from itself, so setting it
// again counts as a change.
bool Object::fieldEquals(int index, const Field& f) const {
    const auto k = static_cast<std::size_t>(index);
    if (!present(k)) return f.index() == 0;
    if (f.index() == 0) return false;
    switch (entity_->attributes()[k].type) {
        case Type::Text: {
            const auto* v = std::get_if<std::string>(&f);
            const auto* mine = slot<std::string>(k);
            return v && mine && *v == *mine;
        }
        case Type::Integer: {
            const auto* v = std::get_if<std::int64_t>(&f);
            const auto* mine = slot<std::int64_t>(k);
            return v && mine && *v == *mine;
        }
        case Type::Real: {
            const auto* v = std::get_if<double>(&f);
            const auto* mine = slot<double>(k);
            return v && mine && *v == *mine;
        }
        case Type::Boolean: {
            const auto* v = std::get_if<bool>(&f);
            const auto* mine = slot<bool>(k);
            return v && mine && *v == *mine;
        }
        case Type::Date: {
            const auto* v = std::get_if<Date>(&f);
            const auto* mine = slot<Date>(k);
            return v && mine && *v == *mine;
        }
        case Type::Data: {
            const auto* v = std::get_if<Bytes>(&f);
            const auto* mine = slot<Bytes>(k);
            return v && mine && *v == *mine;
        }
    }
    return false;
}

// Writes without a snapshot, a dirty mark or a notice to the context; setField adds those. A nil
// clears the presence bit, while a number's old bytes may stay in the slot unseen.
void Object::store(std::size_t k, Field v) {
    const Type t = entity_->attributes()[k].type;
    if (v.index() != 0) v = converted(t, std::move(v));
    if (v.index() == 0) {
        setPresent(k, false);
        const std::uint32_t off = entity_->fieldOffset(static_cast<int>(k));
        if (off == Entity::kSparseSlot) {
            if (Sparse* table = sparse())
                std::erase_if(*table, [&](const auto& e) { return static_cast<std::size_t>(e.first) == k; });
        } else if (t == Type::Text) {
            // A nil text lets go of its characters (a long one would stay allocated).
            std::string().swap(*reinterpret_cast<std::string*>(block_ + off));
        } else if (t == Type::Data) {
            Bytes().swap(*reinterpret_cast<Bytes*>(block_ + off));
        }
        return;
    }
    std::visit(
        [&](auto&& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (!std::is_same_v<T, std::monostate>) *slotForWrite<T>(k) = std::move(x);
        },
        std::move(v));
}

void Object::storeColumn(std::size_t k, void* stmt, int c) {
    auto* s = static_cast<sqlite3_stmt*>(stmt);
    const Type t = entity_->attributes()[k].type;
    if (sqlite3_column_type(s, c) == SQLITE_NULL) {
        if (present(k)) store(k, Field{});
        return;
    }
    switch (t) {
        case Type::Text: {
            // The text is asked for before its length, as sqlite3_column_text may convert the
            // value and change the byte count.
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
            slotForWrite<std::string>(k)->assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
            return;
        }
        case Type::Integer:
            *slotForWrite<std::int64_t>(k) = sqlite3_column_int64(s, c);
            return;
        case Type::Real:
            *slotForWrite<double>(k) = sqlite3_column_double(s, c);
            return;
        case Type::Boolean:
            *slotForWrite<bool>(k) = sqlite3_column_int64(s, c) != 0;
            return;
        case Type::Date:
            *slotForWrite<Date>(k) = storedToDate(sqlite3_column_int64(s, c));
            return;
        case Type::Data:
            store(k, readField(s, c, Type::Data));
            return;
    }
}

// Texts and data are bound without a copy, so the object must live and these values stay unchanged
// until the statement is bound anew or its bindings are cleared.
void Object::bindStatic(void* stmt, int i, std::size_t k) const {
    auto* s = static_cast<sqlite3_stmt*>(stmt);
    if (!present(k)) {
        sqlite3_bind_null(s, i);
        return;
    }
    switch (entity_->attributes()[k].type) {
        case Type::Text: {
            const auto* v = slot<std::string>(k);
            if (v)
                sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
            else
                sqlite3_bind_null(s, i);
            return;
        }
        case Type::Integer:
            if (const auto* v = slot<std::int64_t>(k)) sqlite3_bind_int64(s, i, *v);
            return;
        case Type::Real:
            if (const auto* v = slot<double>(k)) sqlite3_bind_double(s, i, *v);
            return;
        case Type::Boolean:
            if (const auto* v = slot<bool>(k)) sqlite3_bind_int(s, i, *v ? 1 : 0);
            return;
        case Type::Date:
            if (const auto* v = slot<Date>(k)) sqlite3_bind_int64(s, i, dateToStored(*v));
            return;
        case Type::Data:
            if (const auto* v = slot<Bytes>(k))
                sqlite3_bind_blob(s, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
            return;
    }
}

// The returned pointer keeps the context alive while the caller works with it. It is null for a
// detached object and once the context is gone.
std::shared_ptr<Context> Object::liveContext() const {
    if (state_ == State::Detached) return nullptr;
    return ctx_.lock();
}

void Object::checkQueue() const {
#ifndef NDEBUG
    if (auto ctx = liveContext(); ctx && !ctx->isOnQueue()) {
        KSYSLOG("Object store: a {} row was touched off its context's queue", entity_->name());
        std::abort();
    }
#endif
}

void Object::markDirty() {
    if (state_ != State::Saved || dirty_) return;
    // Has to happen before a to-one slot changes, because it copies those slots as they are now.
    // Attributes are not copied here; willChange keeps them one at a time.
    snapshot_ = Snapshot::make(toOneSlots(), toOneCount());
    dirty_ = true;
    if (auto ctx = ctx_.lock()) ctx->objectBecameDirty(*this);
}

// Must be called before the value is written, as it reads the old one. Changing a saved 1 to 2 and
// then to 3 keeps the 1, because the second call finds it already saved.
void Object::willChange(std::size_t k) {
    checkQueue();
    markDirty();
    // A stored row keeps the value it was read or saved with, once per attribute.
    if (snapshot_ && dirty_ && !snapshot_->saved(k)) snapshot_->keep(static_cast<int>(k), field(static_cast<int>(k)));
}

void Object::didChange(std::size_t k) {
    // The mask has 64 bits, so attributes from index 64 on are not noted here; shifting that far
    // would be undefined.
    if (state_ == State::Inserted && k < 64) setSinceCreation_ |= std::uint64_t{1} << k;
    const auto& a = entity_->attributes()[k];
    if ((a.flags & (kIndexed | kFoldedIndex)) && (state_ == State::Inserted || dirty_))
        if (auto ctx = ctx_.lock()) ctx->indexedValueChanged(*this);
}

void Object::setField(int index, Field v) {
    const auto k = static_cast<std::size_t>(index);
    // Converting first lets the comparison below work: 5.0 for an integer attribute holding 5
    // becomes 5, and the row does not become dirty.
    if (v.index() != 0) v = converted(entity_->attributes()[k].type, std::move(v));
    if (fieldEquals(index, v)) return;
    willChange(k);
    store(k, std::move(v));
    didChange(k);
}

std::string Object::debugDescription() const {
    std::string out = fmt::format("<{}: row {}> {{", entity_->name(), id_);
    for (const auto& a : entity_->attributes()) {
        const Field f = field(a.index);
        out += fmt::format("\n    {} = ", a.name);
        // The case numbers follow the order of Field's alternatives and have to change with it.
        switch (f.index()) {
            case 0:
                out += "nil";
                break;
            case 1:
                out += '"' + std::get<std::string>(f) + '"';
                break;
            case 2:
                out += std::to_string(std::get<std::int64_t>(f));
                break;
            case 3:
                out += fmt::format("{}", std::get<double>(f));
                break;
            case 4:
                out += std::get<bool>(f) ? "1" : "0";
                break;
            case 5:
                out += std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(std::get<Date>(f).time_since_epoch()).count());
                break;
            case 6:
                out += fmt::format("<{} bytes>", std::get<Bytes>(f).size());
                break;
        }
        out += ";";
    }
    return out + "\n}";
}

RowId Object::toOneId(int slot) const {
    const auto& s = toOneSlot(slot);
    // The object's own id comes first: s.id is the id the target had when it was linked, which may
    // be older than the one it has now.
    if (auto o = s.obj.lock()) return o->isDeleted() ? 0 : o->id_;
    return s.id;
}

std::shared_ptr<Object> Object::toOne(int rel) {
    const Relation& r = entity_->relation(rel);
    checkQueue();
    auto& s = toOneSlot(r.slot);
    if (auto o = s.obj.lock()) return o->isDeleted() ? nullptr : o;
    if (s.id == 0) return nullptr;
    auto ctx = liveContext();
    if (!ctx || !r.target) return nullptr;
    auto o = ctx->objectWithId({r.target, s.id});
    if (!o || o->isDeleted()) return nullptr;
    s.obj = o;
    return o;
}

void Object::setToOne(int rel, const std::shared_ptr<Object>& target) {
    const Relation& r = entity_->relation(rel);
    // Fetched even if it is not in memory yet, so that its inverse set can be told that this row
    // has left.
    auto old = toOne(rel);
    if (old == target) return;
    markDirty();
    auto& s = toOneSlot(r.slot);
    s.id = target ? target->id_ : 0;
    s.obj = target;
    if (r.inverse) {
        auto self = shared_from_this();
        if (old) old->linkInMemory(*r.inverse, self, false);
        if (target) target->linkInMemory(*r.inverse, self, true);
    }
}

// Changes the memory of one side alone, with no dirty mark, no recorded link and no call back to
// the inverse, so the two sides cannot call each other without end. The relation must be one with
// a set slot.
void Object::linkInMemory(const Relation& r, const std::shared_ptr<Object>& o, bool add) {
    auto& slot = setSlot(r.slot);
    if (!slot.loaded) return;  // read from the store, with pending changes, when first used
    if (add)
        slot.set().add(o);
    else if (slot.members)
        slot.members->erase(o.get());
}

MemberSet* Object::loadedSet(const Relation& r, const std::shared_ptr<Context>& ctx) {
    auto& slot = setSlot(r.slot);
    if (slot.loaded) return slot.members.get();
    // Without a context or a stored row there is nothing to read from, and the set counts as
    // loaded from then on. A deleted row can still read its stored members.
    if (!ctx || id_ == 0 || (state_ != State::Saved && state_ != State::Deleted)) {
        slot.loaded = true;  // new objects start with empty sets
        return slot.members.get();
    }
    // A failed read is logged, and the caller gets whatever the slot holds, which may be null.
    if (auto res = ctx->loadMembers(*this, r, slot); !res)
        KSYSLOG("Object store: could not read {}.{}: {}", entity_->name(), r.decl.name, res.error().description);
    return slot.members.get();
}

void Object::forEachMember(int rel, const std::function<void(const std::shared_ptr<Object>&)>& f) {
    const Relation& r = entity_->relation(rel);
    checkQueue();
    auto* set = loadedSet(r, liveContext());
    if (!set) return;
    set->forEach([&](const std::shared_ptr<Object>& o) {
        if (!o->isDeleted()) f(o);
    });
}

std::size_t Object::heldCount(int rel) {
    const Relation& r = entity_->relation(rel);
    checkQueue();
    const auto* set = loadedSet(r, liveContext());
    // Takes the set's own size, without leaving out deleted members as forEachMember does.
    return set ? set->size() : 0;
}

void Object::reserveMembers(int rel, std::size_t n) {
    const Relation& r = entity_->relation(rel);
    checkQueue();
    if (r.decl.kind == RelKind::ToOne || !n) return;
    loadedSet(r, liveContext());
    setSlot(r.slot).set().reserve(n);
}

bool Object::containsMember(int rel, const Object& o) {
    const Relation& r = entity_->relation(rel);
    checkQueue();
    if (o.isDeleted()) return false;
    auto* set = loadedSet(r, liveContext());
    return set && set->contains(&o);
}

bool Object::addMember(int rel, const std::shared_ptr<Object>& o) {
    const Relation& r = entity_->relation(rel);
    if (!o || o->isDeleted() || isDeleted()) return false;
    checkQueue();
    auto ctx = liveContext();
    auto* loaded = loadedSet(r, ctx);
    if (loaded && loaded->contains(o.get())) return false;
    auto self = shared_from_this();
    // The link of a keyed set is held in the member's to-one slot, so a saved o becomes dirty
    // through setToOne and no link is recorded.
    if (r.decl.kind == RelKind::ToManyKeyed) {
        o->setToOne(r.inverse->decl.index, self);  // puts o into this set through the inverse
        return true;
    }
    setSlot(r.slot).set().add(o);
    if (r.inverse) o->linkInMemory(*r.inverse, self, true);
    // A pair is recorded from the side that owns the table, so adding b to a and adding a to b
    // give the same record. A linked relation without a table of its own therefore needs an
    // inverse.
    if (ctx) {
        if (r.ownsTable)
            ctx->recordLink(r, self, o, true);
        else
            ctx->recordLink(*r.inverse, o, self, true);
    }
    return true;
}

bool Object::removeMember(int rel, const std::shared_ptr<Object>& o) {
    const Relation& r = entity_->relation(rel);
    if (!o) return false;
    checkQueue();
    auto ctx = liveContext();
    auto* set = loadedSet(r, ctx);
    if (!set || !set->contains(o.get())) return false;
    auto self = shared_from_this();
    if (r.decl.kind == RelKind::ToManyKeyed) {
        // This usually takes o out of the set as well. If this row is deleted, though, toOne gives
        // null and setToOne returns early, so the erase below is still needed.
        o->setToOne(r.inverse->decl.index, nullptr);
        set->erase(o.get());
        return true;
    }
    // The caller has to pass a pointer of its own, not a reference to the set's element: erase
    // resets that element, and o is used after it.
    set->erase(o.get());
    if (r.inverse) o->linkInMemory(*r.inverse, self, false);
    if (ctx) {
        if (r.ownsTable)
            ctx->recordLink(r, self, o, false);
        else
            ctx->recordLink(*r.inverse, o, self, false);
    }
    return true;
}

}  // namespace platform::store
