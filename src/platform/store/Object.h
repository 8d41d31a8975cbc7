#pragma once
// A managed object: one row of an entity, registered with the context that fetched or
// inserted it. Entity classes derive from it and declare typed keys for their
// attributes and relations; accessors read and write through the keys.
#include <functional>
#include <memory>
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
class MemberSet {
public:
    bool loaded = false;
    bool contains(const Object* o) const { return pos_.count(o) != 0; }
    bool add(std::shared_ptr<Object> o);
    bool erase(const Object* o);
    void clear();
    template <class F>
    void forEach(F&& f) const {
        for (const auto& o : items_)
            if (o) f(o);
    }
    std::size_t size() const { return pos_.size(); }

private:
    void compact();
    std::vector<std::shared_ptr<Object>> items_;
    std::unordered_map<const Object*, std::size_t> pos_;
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
    bool has(const AttrBase& a) const { return values_[idx(a)].index() != 0; }
    template <class T>
    const T& get(const Attr<T>& a) const {
        static const T kNil{};
        const T* p = std::get_if<T>(&values_[idx(a)]);
        return p ? *p : kNil;
    }
    template <class T>
    void set(const Attr<T>& a, T v) {
        setField(idx(a), Field(std::move(v)));
    }
    void setNil(const AttrBase& a) { setField(idx(a), Field{}); }
    const Field& field(int index) const { return values_[static_cast<std::size_t>(index)]; }
    const std::vector<Field>& values() const { return values_; }
    void setField(int index, Field v);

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

private:
    friend class Context;
    enum class State : std::uint8_t { Detached, Inserted, Saved, Deleted, Invalid };
    struct ToOneSlot {
        RowId id = 0;
        std::weak_ptr<Object> obj;
    };
    struct Snapshot {
        std::vector<Field> values;
        std::vector<ToOneSlot> toOnes;
    };

    std::size_t idx(const AttrBase& a) const { return static_cast<std::size_t>(a.index); }
    void markDirty();
    void checkQueue() const;
    std::shared_ptr<Context> liveContext() const;
    MemberSet& loadedSet(const Relation& r, const std::shared_ptr<Context>& ctx);
    // In-memory side of relation changes, without recording anything for the save.
    void linkInMemory(const Relation& r, const std::shared_ptr<Object>& o, bool add);
    RowId toOneId(int slot) const;

    const Entity* entity_;
    std::weak_ptr<Context> ctx_;
    RowId id_ = 0;
    State state_ = State::Detached;
    bool dirty_ = false;
    bool indexQueued_ = false;
    std::uint64_t pendingSeq_ = 0;  // when the object last became unsaved in its context  // waiting to enter the
                                    // context's lookup index of unsaved objects
    std::vector<Field> values_;
    std::vector<ToOneSlot> toOnes_;
    std::vector<MemberSet> toManys_;
    std::unique_ptr<Snapshot> snapshot_;
    // An inserted object's attributes set after its creation values (one bit each; an
    // attribute past the 64th counts as set). All set unless the insert gave creation values.
    std::uint64_t setSinceCreation_ = ~std::uint64_t{0};
    bool setSinceCreation(std::size_t index) const { return index >= 64 || (setSinceCreation_ >> index) & 1; }
};

}  // namespace platform::store
