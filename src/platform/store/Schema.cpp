/*
 * Checks and lays out the object store's entities and ties them together into models. An entity's
 * constructor copies its declared attributes, unique key and relations, checks that they agree,
 * and computes where each attribute sits in an object's field block. Relation targets and inverses
 * stay unset until a model is built from the entities: resolve() then looks them up by name and
 * writes them into the entities' own relation lists. A declaration that fails a check is logged
 * and aborts the process. Models can also be kept by name in one process-wide table guarded by a
 * mutex.
 */
#include "platform/store/Schema.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/Log.h"
#include "platform/store/Predicate.h"

namespace platform::store {

namespace {

[[noreturn]] void modelFault(const std::string& what) {
    KSYSLOG("Object store model error: {}", what);
    std::abort();
}

}  // namespace

Entity::Entity(const char* name, Factory make, std::initializer_list<AttrBase> attributes,
               std::initializer_list<RelBase> relations, std::initializer_list<KeyPart> uniqueKey,
               std::optional<AttrBase> keepOnMerge)
    : name_(name), make_(make), attributes_(attributes), uniqueKey_(uniqueKey), keepOnMerge_(keepOnMerge) {
    if (keepOnMerge_ && !hasAttribute(*keepOnMerge_))
        modelFault(name_ + ": the merge preference names an attribute it lacks");
    // An attribute's index is used directly as a subscript into attributes_ and offsets_, so it
    // must equal the attribute's place in the list.
    for (std::size_t i = 0; i < attributes_.size(); ++i)
        if (attributes_[i].index != static_cast<int>(i))
            modelFault(name_ + "." + attributes_[i].name + " is not at its declared position");
    for (const auto& k : uniqueKey_) {
        if (!hasAttribute(k.attr)) modelFault(name_ + ": the unique key names an attribute it lacks");
        const AttrBase& a = attributes_[static_cast<std::size_t>(k.attr.index)];
        // The Is form compares a number, so text is refused; both folded forms need a text
        // attribute that has a folded shadow column.
        if (k.form == KeyPart::Form::Is ? a.type == Type::Text
                                        : a.type != Type::Text || !(a.flags & (kFolded | kFoldedIndex)))
            modelFault(name_ + "." + a.name + " cannot be a part of the unique key in that form");
    }
    for (const auto& r : relations) {
        if (r.index != static_cast<int>(relations_.size()))
            modelFault(name_ + "." + r.name + " is not at its declared position");
        Relation rel;
        rel.decl = r;
        // To-one and to-many relations are numbered apart: the kinds ToOne, ToManyLinked, ToOne
        // get slots 0, 0, 1.
        rel.slot = r.kind == RelKind::ToOne ? toOnes_++ : toManys_++;
        relations_.push_back(rel);
    }
    layOut();
}

void Entity::layOut() {
    // Rounds up to a multiple of the alignment: 13 with alignment 8 gives (13 + 7) / 8 * 8 = 16.
    auto align = [](std::uint32_t at, std::size_t a) { return static_cast<std::uint32_t>((at + a - 1) / a * a); };
    // Presence bits fill whole 64-bit words: 65 attributes need (65 + 63) / 64 = 2 words, so slots
    // start at byte 16.
    std::uint32_t at = static_cast<std::uint32_t>((attributes_.size() + 63) / 64 * sizeof(std::uint64_t));
    offsets_.assign(attributes_.size(), kSparseSlot);
    // Widest slots first, so that padding is only needed after the booleans at the end.
    auto place = [&](Type t, std::size_t size, std::size_t alignment) {
        for (const auto& a : attributes_) {
            if (a.type != t || (a.flags & kSparse)) continue;
            at = align(at, alignment);
            offsets_[static_cast<std::size_t>(a.index)] = at;
            at += static_cast<std::uint32_t>(size);
        }
    };
    place(Type::Text, sizeof(std::string), alignof(std::string));
    place(Type::Data, sizeof(Bytes), alignof(Bytes));
    place(Type::Integer, sizeof(std::int64_t), alignof(std::int64_t));
    place(Type::Real, sizeof(double), alignof(double));
    place(Type::Date, sizeof(Date), alignof(Date));
    place(Type::Boolean, sizeof(bool), alignof(bool));
    at = align(at, alignof(void*));
    sparseOffset_ = at;
    at += sizeof(void*);
    fieldBlockSize_ = align(at, alignof(std::max_align_t));
}

// The name is compared as well as the index, because a key of another entity can carry the same
// index.
bool Entity::hasAttribute(const AttrBase& a) const {
    return a.index >= 0 && static_cast<std::size_t>(a.index) < attributes_.size() &&
           std::strcmp(attributes_[static_cast<std::size_t>(a.index)].name, a.name) == 0;
}

Model::Model(std::initializer_list<const Entity*> entities) : entities_(entities) {
    resolve();
}

Model::Model(std::vector<const Entity*> entities) : entities_(std::move(entities)) {
    resolve();
}

const Entity* Model::find(const std::string& name) const {
    for (auto* e : entities_)
        if (e->name() == name) return e;
    return nullptr;
}

// Compares addresses, so a different entity object with the same name does not count.
bool Model::contains(const Entity& e) const {
    for (auto* x : entities_)
        if (x == &e) return true;
    return false;
}

void Model::resolve() {
    for (auto* e : entities_) {
        for (auto& r : e->relations_) {
            const Entity* target = find(r.decl.target);
            if (!target) modelFault(e->name() + "." + r.decl.name + ": no entity " + r.decl.target);
            r.target = target;
            r.inverse = nullptr;
            if (r.decl.inverse) {
                // The inverse points into the target's relation vector, which grows only in the
                // constructor, so the pointer holds as long as the target entity lives.
                for (auto& t : target->relations_)
                    if (std::strcmp(t.decl.name, r.decl.inverse) == 0) r.inverse = &t;
                if (!r.inverse) modelFault(e->name() + "." + r.decl.name + ": no inverse " + r.decl.inverse);
            }
            if (r.decl.kind == RelKind::ToManyKeyed && (!r.inverse || r.inverse->decl.kind != RelKind::ToOne))
                modelFault(e->name() + "." + r.decl.name + " needs a to-one inverse");
            if (r.decl.kind == RelKind::ToManyLinked && r.inverse && r.inverse->decl.kind != RelKind::ToManyLinked)
                modelFault(e->name() + "." + r.decl.name + " and its inverse must both be linked sets");
        }
    }
    // Second pass: inverses point both ways, and one side of a mirrored pair owns the table.
    for (auto* e : entities_) {
        for (auto& r : e->relations_) {
            // The to-one side may have declared no inverse, so the keyed side fills it in. The
            // first pass could not do this: it resets the inverse of every relation it reaches,
            // which would wipe the link on entities later in the list.
            if (r.decl.kind == RelKind::ToManyKeyed) const_cast<Relation*>(r.inverse)->inverse = &r;
            if (r.decl.kind == RelKind::ToManyLinked) {
                std::string mine = e->name() + "_" + r.decl.name;
                r.ownsTable = true;
                r.table = mine;
                if (r.inverse) {
                    std::string theirs = r.target->name() + "_" + r.inverse->decl.name;
                    // The smaller name wins, so two sides that name each other agree: with A_x and
                    // B_y both use A_x, and only the A side owns it. A set that is its own inverse
                    // compares equal and stays the owner.
                    if (theirs < mine) {
                        r.ownsTable = false;
                        r.table = theirs;
                    }
                }
            }
        }
    }
}

namespace {
struct NamedModels {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<const Model>> models;
};
NamedModels& namedModels() {
    // Made on first use and never deleted, so the table outlives every static object that may
    // still use it at exit.
    static auto* m = new NamedModels();
    return *m;
}
}  // namespace

void Model::registerNamed(const std::string& name, std::shared_ptr<const Model> model) {
    auto& n = namedModels();
    std::lock_guard lk(n.mu);
    // Registering a name again replaces its model; callers that hold the earlier shared pointer
    // keep that one alive.
    n.models[name] = std::move(model);
}

std::shared_ptr<const Model> Model::named(const std::string& name) {
    auto& n = namedModels();
    std::lock_guard lk(n.mu);
    auto it = n.models.find(name);
    return it == n.models.end() ? nullptr : it->second;
}

}  // namespace platform::store
