#pragma once
// Declarations of the object store's model: attribute and relation keys, entities,
// models, predicates and sort descriptors. See platform/store/Store.h for an example.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"
#include "platform/store/Fold.h"

namespace platform::store {

class Object;
class Entity;

using RowId = std::int64_t;

enum class Type { Text, Integer, Real, Boolean, Date, Data };

// One stored value; monostate is nil.
using Field = std::variant<std::monostate, std::string, std::int64_t, double, bool, Date, Bytes>;

template <class T>
struct TypeOf;
template <>
struct TypeOf<std::string> {
    static constexpr Type value = Type::Text;
};
template <>
struct TypeOf<std::int64_t> {
    static constexpr Type value = Type::Integer;
};
template <>
struct TypeOf<double> {
    static constexpr Type value = Type::Real;
};
template <>
struct TypeOf<bool> {
    static constexpr Type value = Type::Boolean;
};
template <>
struct TypeOf<Date> {
    static constexpr Type value = Type::Date;
};
template <>
struct TypeOf<Bytes> {
    static constexpr Type value = Type::Data;
};

// A value or an error. Failures of the store are platform errors in "NSCocoaErrorDomain".
template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::move(v)) {}      // NOLINT: implicit on purpose
    Result(Error e) : v_(std::move(e)) {}  // NOLINT
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : e_(std::move(e)) {}  // NOLINT
    bool ok() const { return !e_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *e_; }

private:
    std::optional<Error> e_;
};

// Error codes of the store (the platform's persistence codes).
constexpr long kStoreOpenError = 134080;
constexpr long kStoreSaveError = 134030;
constexpr long kStoreFetchError = 134060;
constexpr const char* kStoreErrorDomain = "NSCocoaErrorDomain";

// ---- predicates ----------------------------------------------------------------------

struct AttrBase;

// A fetch predicate built from attribute keys: `File::kKind == 2 && File::kName.equals(n, kCaseInsensitive)`.
// It compiles to SQL with bound parameters only and is also evaluated in memory against
// unsaved objects, with the same meaning: nil is not equal to any value, ordering
// comparisons with nil are false, CONTAINS and BEGINSWITH take their argument literally
// (no wildcards) and an empty argument matches nothing.
class Predicate {
public:
    enum class Op { True, And, Or, Not, Eq, Ne, Lt, Le, Gt, Ge, Contains, BeginsWith, In, IsNil };
    struct Node;

    Predicate();  // always true
    explicit Predicate(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
    static Predicate compare(const AttrBase& a, Op op, unsigned options, std::vector<Field> values);

    friend Predicate operator&&(const Predicate& a, const Predicate& b);
    friend Predicate operator||(const Predicate& a, const Predicate& b);
    friend Predicate operator!(const Predicate& a);

    const std::shared_ptr<const Node>& node() const { return node_; }
    bool isTrue() const;

private:
    std::shared_ptr<const Node> node_;
};

// ---- attribute keys ------------------------------------------------------------------

enum AttrFlags : unsigned {
    kNoFlags = 0,
    kIndexed = 1,      // an SQL index on the column
    kFoldedIndex = 2,  // a case-folded shadow column with an index, for fast ==[c] lookups (text only)
    kFolded = 4,       // a case-folded shadow column without an index of its own (text only; for a unique key)
    kSparse = 8,       // most rows leave it nil: kept in a side table of the row, not in a slot of its own
};

struct AttrBase {
    int index;
    const char* name;
    Type type;
    unsigned flags;
    bool hasDefault;
    std::int64_t defaultNumber;  // default of a number or boolean attribute for new rows
};

// A typed attribute key: declare one per attribute as a static constexpr member of the
// entity class, with its position in the entity's attribute list.
template <class T>
struct Attr : AttrBase {
    constexpr Attr(int i, const char* n, unsigned f = kNoFlags) : AttrBase{i, n, TypeOf<T>::value, f, false, 0} {}
    constexpr Attr(int i, const char* n, unsigned f, std::int64_t def)
        : AttrBase{i, n, TypeOf<T>::value, f, true, def} {}

    Predicate operator==(const T& v) const { return cmp(Predicate::Op::Eq, v); }
    Predicate operator!=(const T& v) const { return cmp(Predicate::Op::Ne, v); }
    Predicate operator<(const T& v) const { return cmp(Predicate::Op::Lt, v); }
    Predicate operator<=(const T& v) const { return cmp(Predicate::Op::Le, v); }
    Predicate operator>(const T& v) const { return cmp(Predicate::Op::Gt, v); }
    Predicate operator>=(const T& v) const { return cmp(Predicate::Op::Ge, v); }
    // ==[c] and friends: options are CompareOptions, used by text attributes.
    Predicate equals(const T& v, unsigned options = kExact) const { return cmp(Predicate::Op::Eq, v, options); }
    Predicate contains(const T& v, unsigned options = kExact) const { return cmp(Predicate::Op::Contains, v, options); }
    Predicate beginsWith(const T& v, unsigned options = kExact) const {
        return cmp(Predicate::Op::BeginsWith, v, options);
    }
    Predicate in(const std::vector<T>& vs, unsigned options = kExact) const {
        std::vector<Field> f(vs.begin(), vs.end());
        return Predicate::compare(*this, Predicate::Op::In, options, std::move(f));
    }
    Predicate isNil() const { return Predicate::compare(*this, Predicate::Op::IsNil, kExact, {}); }

private:
    Predicate cmp(Predicate::Op op, const T& v, unsigned options = kExact) const {
        return Predicate::compare(*this, op, options, {Field(v)});
    }
};

struct SortDescriptor {
    AttrBase attr;
    bool ascending = true;
    unsigned options = kExact;  // kCaseInsensitive: compare folded texts
};

inline SortDescriptor ascending(const AttrBase& a, unsigned options = kExact) {
    return {a, true, options};
}
inline SortDescriptor descending(const AttrBase& a, unsigned options = kExact) {
    return {a, false, options};
}

// ---- unique keys ---------------------------------------------------------------------

// One part of an entity's unique key. The key is what the entity's find-or-create
// lookups match on: no two rows may share it. A save that meets a row of the same key
// (inserted by another context since the lookup) merges into that row, and opening a
// store merges rows that already share one (see Entity).
struct KeyPart {
    enum class Form : std::uint8_t {
        Folded,         // the text folded ignoring case; a row whose text is nil has no key
        FoldedOrEmpty,  // the same, a nil text counting as the empty one
        Is,             // whether the number equals `value`
    };
    AttrBase attr;
    Form form;
    std::int64_t value = 0;

    // Folded parts need the attribute's shadow column (kFolded or kFoldedIndex).
    static constexpr KeyPart folded(const AttrBase& a) { return {a, Form::Folded, 0}; }
    static constexpr KeyPart foldedOrEmpty(const AttrBase& a) { return {a, Form::FoldedOrEmpty, 0}; }
    static constexpr KeyPart is(const AttrBase& a, std::int64_t v) { return {a, Form::Is, v}; }
};

// ---- relation keys -------------------------------------------------------------------

enum class RelKind {
    ToOne,        // a column holding the target's row id
    ToManyKeyed,  // the rows of the target whose to-one `inverse` points here
    ToManyLinked  // a set kept in a link table; `inverse` optionally names the mirror set on the target
};

// What deleting the owner does to the members of its to-many relation. Deleting a row
// always takes it out of every set that holds it and clears to-one keys pointing at it.
enum class DeleteRule { Nullify, Cascade };

struct RelBase {
    int index;
    const char* name;
    RelKind kind;
    const char* target;   // entity name
    const char* inverse;  // relation name on the target, or nullptr
    DeleteRule rule;
};

template <class T>
struct ToOne : RelBase {
    constexpr ToOne(int i, const char* n, const char* target, const char* inverse = nullptr)
        : RelBase{i, n, RelKind::ToOne, target, inverse, DeleteRule::Nullify} {}
};

template <class T>
struct ToMany : RelBase {
    // A set of its own (link table), optionally mirrored by `inverse` on the target.
    static constexpr ToMany linked(int i, const char* n, const char* target, const char* inverse = nullptr,
                                   DeleteRule rule = DeleteRule::Nullify) {
        return ToMany(RelBase{i, n, RelKind::ToManyLinked, target, inverse, rule});
    }
    // The rows of the target whose to-one `inverse` points at the owner.
    static constexpr ToMany keyed(int i, const char* n, const char* target, const char* inverse,
                                  DeleteRule rule = DeleteRule::Nullify) {
        return ToMany(RelBase{i, n, RelKind::ToManyKeyed, target, inverse, rule});
    }

private:
    constexpr explicit ToMany(RelBase b) : RelBase(b) {}
};

// ---- entities and models -------------------------------------------------------------

// A relation as resolved within a model.
struct Relation {
    RelBase decl;
    const Entity* target = nullptr;
    const Relation* inverse = nullptr;
    int slot = -1;          // index among the object's to-one or to-many slots
    bool ownsTable = true;  // linked: this side names the link table and records changes
    std::string table;      // linked: the link table
};

class Entity {
public:
    using Factory = std::shared_ptr<Object> (*)();
    // `uniqueKey`: the parts of the key no two rows may share (none: rows are told apart
    // by their row id only). `keepOnMerge`: when a store opens with rows sharing a key,
    // the one kept is the row with the highest value of this attribute (a nil value
    // lowest), then the lowest row id.
    Entity(const char* name, Factory make, std::initializer_list<AttrBase> attributes,
           std::initializer_list<RelBase> relations = {}, std::initializer_list<KeyPart> uniqueKey = {},
           std::optional<AttrBase> keepOnMerge = std::nullopt);
    Entity(const Entity&) = delete;

    const std::string& name() const { return name_; }
    const std::vector<AttrBase>& attributes() const { return attributes_; }
    const std::vector<Relation>& relations() const { return relations_; }
    const Relation& relation(int index) const { return relations_.at(static_cast<std::size_t>(index)); }
    int toOneCount() const { return toOnes_; }
    int toManyCount() const { return toManys_; }
    std::shared_ptr<Object> make() const { return make_(); }
    bool hasAttribute(const AttrBase& a) const;
    const std::vector<KeyPart>& uniqueKey() const { return uniqueKey_; }
    const std::optional<AttrBase>& keepOnMerge() const { return keepOnMerge_; }

    // Layout of a row's attributes in its object's block: presence words (one bit per
    // attribute), then a slot of the attribute's own type for each attribute that is not
    // sparse, then the pointer to the sparse ones' side table.
    static constexpr std::uint32_t kSparseSlot = ~std::uint32_t{0};
    std::uint32_t fieldOffset(int index) const { return offsets_[static_cast<std::size_t>(index)]; }
    std::uint32_t sparseOffset() const { return sparseOffset_; }
    std::uint32_t fieldBlockSize() const { return fieldBlockSize_; }

private:
    friend class Model;
    void layOut();
    std::vector<std::uint32_t> offsets_;
    std::uint32_t sparseOffset_ = 0, fieldBlockSize_ = 0;
    std::string name_;
    Factory make_;
    std::vector<AttrBase> attributes_;
    std::vector<KeyPart> uniqueKey_;
    std::optional<AttrBase> keepOnMerge_;
    mutable std::vector<Relation> relations_;  // targets resolved by the model
    int toOnes_ = 0;
    int toManys_ = 0;
};

// The entities of one store. Building it resolves relation targets and inverses by name;
// a model that does not hold together is a programming error and stops the process.
class Model {
public:
    Model(std::initializer_list<const Entity*> entities);
    explicit Model(std::vector<const Entity*> entities);
    const std::vector<const Entity*>& entities() const { return entities_; }
    const Entity* find(const std::string& name) const;
    bool contains(const Entity& e) const;

    // Models by name (the stand-in for compiled model resources).
    static void registerNamed(const std::string& name, std::shared_ptr<const Model> model);
    static std::shared_ptr<const Model> named(const std::string& name);

private:
    void resolve();
    std::vector<const Entity*> entities_;
};

}  // namespace platform::store
