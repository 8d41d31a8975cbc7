#pragma once
// A managed object: one row of an entity, registered with the context that fetched or
// inserted it. Entity classes derive from it and declare typed keys for their
// attributes and relations; accessors read and write through the keys.
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/store/Schema.h"

namespace platform::store {

class Context;

// A row's identity as a plain value: safe to hand to another queue, where
// Context::object() turns it back into that context's object.
struct ObjectId {
    const Entity* entity = nullptr;
    RowId row = 0;  // 0 until the object's first save
    bool operator==(const ObjectId&) const = default;
    explicit operator bool() const { return entity && row != 0; }
};

// The members of one to-many relation of one object, in the order they joined
// (stored sets are read in link order). Removal leaves a hole that is compacted later,
// so that merges of large folders stay linear.
//
// Members are found through an open-addressing table of positions in the member list
// (linear probing, at most half full, a removal shifts the following entries back):
// four bytes a slot and no allocation per member, where a node map cost a node each.
class MemberSet {
public:
    bool contains(const Object* o) const { return find(o) != kNone; }
    bool add(std::shared_ptr<Object> o);
    bool erase(const Object* o);
    void clear();
    template <class F>
    void forEach(F&& f) const {
        for (const auto& o : items_)
            if (o) f(o);
    }
    std::size_t size() const { return count_; }
    void reserve(std::size_t n) {
        if (n <= items_.size()) return;
        items_.reserve(n);
        if (2 * n > table_.size()) rebuild(n);
    }

private:
    static constexpr std::size_t kNone = ~std::size_t{0};
    static std::size_t hashOf(const Object* o) {
        auto x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(o));
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<std::size_t>(x);
    }
    // The table slot holding o, or kNone.
    std::size_t find(const Object* o) const;
    // Makes a table for at least `n` members and enters every live member.
    void rebuild(std::size_t n);
    void compact();
    std::vector<std::shared_ptr<Object>> items_;
    // Each slot: 0 for empty, else 1 + the member's position in items_.
    std::vector<std::uint32_t> table_;
    std::size_t count_ = 0;
};

class Object : public std::enable_shared_from_this<Object> {
public:
    explicit Object(const Entity& e);
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const Entity& entity() const { return *entity_; }
    ObjectId objectID() const { return {entity_, id_}; }
    RowId rowId() const { return id_; }
    std::shared_ptr<Context> context() const { return ctx_.lock(); }
    bool isInserted() const { return state_ == State::Inserted; }
    // Deleted in its context (saved or not), or discarded by a rollback.
    bool isDeleted() const { return state_ == State::Deleted || state_ == State::Invalid; }
    bool isUpdated() const { return dirty_ && state_ == State::Saved; }
    bool hasChanges() const { return dirty_ || state_ == State::Inserted || state_ == State::Deleted; }
    std::string debugDescription() const;

    // ---- attributes (no queue check: reads are cheap and frequent) ----
    // Each attribute lives in a slot of its own type inside the row's block (see
    // Entity::fieldOffset), or, when declared kSparse, in a small side table made when
    // the row first holds one; one presence bit per attribute tells nil apart.
    bool has(const AttrBase& a) const { return present(idx(a)); }
    template <class T>
    const T& get(const Attr<T>& a) const {
        static const T kNil{};
        const std::size_t k = idx(a);
        if (!present(k) || entity_->attributes()[k].type != TypeOf<T>::value) return kNil;
        if (const T* p = slot<T>(k)) return *p;
        return kNil;
    }
    template <class T>
    void set(const Attr<T>& a, T v) {
        const std::size_t k = idx(a);
        if (entity_->attributes()[k].type != TypeOf<T>::value) return setField(a.index, Field(std::move(v)));
        if (present(k))
            if (const T* cur = slot<T>(k); cur && *cur == v) return;
        willChange(k);
        *slotForWrite<T>(k) = std::move(v);
        didChange(k);
    }
    void setNil(const AttrBase& a) { setField(a.index, Field{}); }
    // The value as a Field (a copy); nil when unset.
    Field field(int index) const;
    // Every attribute's value in the entity's order (copies), for generic code.
    std::vector<Field> values() const;
    // Whether the attribute holds exactly this value (nil equals only nil), without a copy.
    bool fieldEquals(int index, const Field& f) const;
    // Sets from a Field; a value of another type than the attribute's is converted
    // between the number types and otherwise stored as nil.
    void setField(int index, Field v);
    // A text attribute's value in place; nullptr when nil or not a text.
    const std::string* textIfSet(int index) const {
        const auto k = static_cast<std::size_t>(index);
        return present(k) && entity_->attributes()[k].type == Type::Text ? slot<std::string>(k) : nullptr;
    }
    // Binds attribute k to parameter i of a statement (an sqlite3_stmt) without a copy:
    // the row must stay unchanged until the statement is reset. For the store's writes.
    void bindStatic(void* stmt, int i, std::size_t k) const;

    // ---- relations (on the context's queue) ----
    template <class T>
    std::shared_ptr<T> get(const ToOne<T>& r) {
        return std::static_pointer_cast<T>(toOne(r.index));
    }
    template <class T>
    void set(const ToOne<T>& r, const std::shared_ptr<T>& target) {
        setToOne(r.index, target);
    }
    // Live members (deleted rows are left out).
    template <class T>
    std::vector<std::shared_ptr<T>> get(const ToMany<T>& r) {
        std::vector<std::shared_ptr<T>> out;
        out.reserve(heldCount(r.index));  // a large folder's members are copied once
        forEachMember(r.index,
                      [&](const std::shared_ptr<Object>& o) { out.push_back(std::static_pointer_cast<T>(o)); });
        return out;
    }
    template <class T>
    bool contains(const ToMany<T>& r, const Object& o) {
        return containsMember(r.index, o);
    }
    // Adds or removes a member (answers whether the set changed) and keeps the inverse in step.
    template <class T>
    bool add(const ToMany<T>& r, const std::shared_ptr<T>& o) {
        return addMember(r.index, o);
    }
    template <class T>
    bool remove(const ToMany<T>& r, const std::shared_ptr<T>& o) {
        return removeMember(r.index, o);
    }
    template <class T>
    std::size_t count(const ToMany<T>& r) {
        std::size_t n = 0;
        forEachMember(r.index, [&](const std::shared_ptr<Object>&) { ++n; });
        return n;
    }
    // Untyped forms, for generic code.
    std::shared_ptr<Object> toOne(int rel);
    void setToOne(int rel, const std::shared_ptr<Object>& target);
    void forEachMember(int rel, const std::function<void(const std::shared_ptr<Object>&)>& f);
    bool containsMember(int rel, const Object& o);
    bool addMember(int rel, const std::shared_ptr<Object>& o);
    bool removeMember(int rel, const std::shared_ptr<Object>& o);
    // How many members the set holds, deleted ones included (read from the store when
    // not in memory yet): room to reserve before a copy of its live members.
    std::size_t heldCount(int rel);
    // Makes room for `n` members in the set (a listing about to fill it), so that a
    // large one is not rehashed and moved as it grows. Changes nothing else.
    void reserveMembers(int rel, std::size_t n);

private:
    friend class Context;
    enum class State : std::uint8_t { Detached, Inserted, Saved, Deleted, Invalid };
    struct ToOneSlot {
        RowId id = 0;
        std::weak_ptr<Object> obj;
    };
    // A to-many relation's members, made when first needed: a new row or one whose set
    // was never read holds none.
    struct SetSlot {
        std::unique_ptr<MemberSet> members;
        bool loaded = false;
        MemberSet& set() {
            if (!members) members = std::make_unique<MemberSet>();
            return *members;
        }
        void clear() {
            if (members) members->clear();
        }
        void release() {
            members.reset();
            loaded = false;
        }
    };
    // A changed stored row: the saved value of each attribute changed since it was read
    // or last saved (taken at its first change), and its to-one keys.
    // A listing changes a few values of a row: the first two stay in the snapshot's own
    // block, more spill over. The to-one keys follow the block's fixed part, as many as
    // the entity has, so most changed rows cost one allocation of no more than they use.
    class Snapshot {
    public:
        static constexpr std::size_t kInline = 2;
        static std::unique_ptr<Snapshot> make(const ToOneSlot* ones, std::size_t count) {
            void* p = ::operator new(sizeof(Snapshot) + count * sizeof(ToOneSlot));
            return std::unique_ptr<Snapshot>(new (p) Snapshot(ones, count));
        }
        ~Snapshot() {
            for (std::size_t k = 0; k < toOneCount_; ++k) ones()[k].~ToOneSlot();
        }
        static void operator delete(void* p) { ::operator delete(p); }
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;

        void keep(int index, Field f) {
            if (valueCount < kInline) {
                firstValues[valueCount] = {index, std::move(f)};
            } else {
                if (!moreValues) moreValues = std::make_unique<std::vector<std::pair<int, Field>>>();
                moreValues->emplace_back(index, std::move(f));
            }
            ++valueCount;
        }
        // Each kept (attribute index, saved value), in the order they were kept.
        template <class F>
        void forEachValue(F&& f) {
            for (std::size_t i = 0; i < valueCount; ++i) {
                auto& v = i < kInline ? firstValues[i] : (*moreValues)[i - kInline];
                f(v.first, v.second);
            }
        }
        const Field* saved(std::size_t index) const {
            for (std::size_t i = 0; i < valueCount; ++i) {
                const auto& v = i < kInline ? firstValues[i] : (*moreValues)[i - kInline];
                if (static_cast<std::size_t>(v.first) == index) return &v.second;
            }
            return nullptr;
        }
        ToOneSlot& toOne(std::size_t k) { return ones()[k]; }

    private:
        Snapshot(const ToOneSlot* from, std::size_t count) : toOneCount_(static_cast<std::uint32_t>(count)) {
            for (std::size_t k = 0; k < count; ++k) new (ones() + k) ToOneSlot(from[k]);
        }
        ToOneSlot* ones() {
            return reinterpret_cast<ToOneSlot*>(reinterpret_cast<std::byte*>(this) + sizeof(Snapshot));
        }
        std::pair<int, Field> firstValues[kInline];
        std::unique_ptr<std::vector<std::pair<int, Field>>> moreValues;
        std::uint32_t valueCount = 0;
        std::uint32_t toOneCount_ = 0;
    };
    static_assert(sizeof(Snapshot) % alignof(ToOneSlot) == 0);
    using Sparse = std::vector<std::pair<int, std::unique_ptr<Field>>>;

    std::size_t idx(const AttrBase& a) const { return static_cast<std::size_t>(a.index); }
    bool present(std::size_t k) const { return (words()[k / 64] >> (k % 64)) & 1; }
    void setPresent(std::size_t k, bool on) {
        if (on)
            words()[k / 64] |= std::uint64_t{1} << (k % 64);
        else
            words()[k / 64] &= ~(std::uint64_t{1} << (k % 64));
    }
    std::uint64_t* words() const { return reinterpret_cast<std::uint64_t*>(block_); }
    Sparse*& sparse() const { return *reinterpret_cast<Sparse**>(block_ + entity_->sparseOffset()); }
    Field* sparseField(std::size_t k) const;
    Field& sparseFieldForWrite(std::size_t k);
    // The typed slot of attribute k (in place or sparse); nullptr when a sparse one is unset.
    template <class T>
    const T* slot(std::size_t k) const {
        const std::uint32_t off = entity_->fieldOffset(static_cast<int>(k));
        if (off != Entity::kSparseSlot) return reinterpret_cast<const T*>(block_ + off);
        const Field* f = sparseField(k);
        return f ? std::get_if<T>(f) : nullptr;
    }
    template <class T>
    T* slotForWrite(std::size_t k) {
        setPresent(k, true);
        const std::uint32_t off = entity_->fieldOffset(static_cast<int>(k));
        if (off != Entity::kSparseSlot) return reinterpret_cast<T*>(block_ + off);
        Field& f = sparseFieldForWrite(k);
        if (!std::holds_alternative<T>(f)) f = T{};
        return &std::get<T>(f);
    }
    // Stores a value of the attribute's own type (or nil) without any bookkeeping: for
    // reading rows and restoring saved values.
    void store(std::size_t k, Field v);
    void storeColumn(std::size_t k, void* stmt, int column);
    // Before and after a change of attribute k by a setter.
    void willChange(std::size_t k);
    void didChange(std::size_t k);

    ToOneSlot* toOneSlots() const { return reinterpret_cast<ToOneSlot*>(block_ + toOneOffset_); }
    ToOneSlot& toOneSlot(int slot) const { return toOneSlots()[slot]; }
    std::size_t toOneCount() const { return static_cast<std::size_t>(entity_->toOneCount()); }
    SetSlot* setSlots() const { return reinterpret_cast<SetSlot*>(block_ + setOffset_); }
    SetSlot& setSlot(int slot) const { return setSlots()[slot]; }
    std::size_t setCount() const { return static_cast<std::size_t>(entity_->toManyCount()); }
    template <class F>
    void forEachSetSlot(F&& f) {
        for (std::size_t i = 0; i < setCount(); ++i) f(setSlots()[i]);
    }

    void markDirty();
    void checkQueue() const;
    std::shared_ptr<Context> liveContext() const;
    MemberSet* loadedSet(const Relation& r, const std::shared_ptr<Context>& ctx);
    // In-memory side of relation changes, without recording anything for the save.
    void linkInMemory(const Relation& r, const std::shared_ptr<Object>& o, bool add);
    RowId toOneId(int slot) const;

    const Entity* entity_;
    // One allocation holding the row: presence words and attribute slots (laid out by the
    // entity), the sparse table pointer, then the to-one slots and the set slots.
    std::byte* block_ = nullptr;
    std::uint32_t toOneOffset_ = 0, setOffset_ = 0;
    std::weak_ptr<Context> ctx_;
    RowId id_ = 0;
    State state_ = State::Detached;
    bool dirty_ = false;
    bool indexQueued_ = false;      // waiting to enter the context's lookup index of unsaved objects
    std::uint64_t pendingSeq_ = 0;  // when the object last became unsaved in its context
    std::unique_ptr<Snapshot> snapshot_;
    // An inserted object's attributes set after its creation values (one bit each; an
    // attribute past the 64th counts as set). All set unless the insert gave creation values.
    std::uint64_t setSinceCreation_ = ~std::uint64_t{0};
    bool setSinceCreation(std::size_t index) const { return index >= 64 || (setSinceCreation_ >> index) & 1; }
};

}  // namespace platform::store
