/*
 * Builds row conditions as trees of shared nodes and tests them in two ways: as SQL text with a
 * list of values to bind, or directly on a row's values in memory. Leaves get their text values
 * folded when they are made, so both ways need to fold only the row's side. Each way walks the
 * tree recursively, settling And, Or and Not first and then the leaf's own comparison. A tree can
 * also yield one text equality to look up in an index, and the field ordering behind the in-memory
 * range tests is open to other callers.
 */
#include "platform/store/Predicate.h"

#include "platform/store/Db.h"
#include "platform/store/Object.h"

namespace platform::store {

namespace {

using Op = Predicate::Op;

// The new node points at the operands' nodes instead of copying them, so one subtree may belong to
// several predicates.
std::shared_ptr<const Predicate::Node> combine(Op op, const Predicate& a, const Predicate& b) {
    auto n = std::make_shared<Predicate::Node>();
    n->op = op;
    n->kids = {a.node(), b.node()};
    return n;
}

bool isText(const AttrBase& a) {
    return a.type == Type::Text;
}

// The value of the attribute as compared: folded for text comparisons with options.
Field comparable(const Field& f, const AttrBase& a, unsigned options) {
    if (options && isText(a))
        if (const auto* s = std::get_if<std::string>(&f)) return fold(*s, options);
    return f;
}

template <class T>
int three(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

Predicate::Predicate() : node_(std::make_shared<Node>()) {}

// Looks at the root only: a tree that merely works out to true, such as a negated negation of
// True, is not recognised.
bool Predicate::isTrue() const {
    return !node_ || node_->op == Op::True;
}

// Options are dropped for attributes that aren't text, so later code can take nonzero options to
// mean a folded text comparison.
Predicate Predicate::compare(const AttrBase& a, Op op, unsigned options, std::vector<Field> values) {
    auto n = std::make_shared<Node>();
    n->op = op;
    n->attr = a;
    n->options = isText(a) ? options : kExact;
    for (auto& v : values) v = comparable(v, a, n->options);
    n->values = std::move(values);
    return Predicate(std::move(n));
}

// True adds nothing to a conjunction, so a condition can be built up from an empty Predicate
// without extra nodes.
Predicate operator&&(const Predicate& a, const Predicate& b) {
    if (a.isTrue()) return b;
    if (b.isTrue()) return a;
    return Predicate(combine(Op::And, a, b));
}

// A True side has to stay in the tree: dropping it as the conjunction does would narrow "true or
// b" to b.
Predicate operator||(const Predicate& a, const Predicate& b) {
    return Predicate(combine(Op::Or, a, b));
}

Predicate operator!(const Predicate& a) {
    auto n = std::make_shared<Predicate::Node>();
    n->op = Op::Not;
    n->kids = {a.node()};
    return Predicate(std::move(n));
}

std::string columnExpression(const AttrBase& a, unsigned options) {
    if (!options || !isText(a)) return quoted(a.name);
    // The shadow column serves exactly the case-insensitive option; other combinations call the
    // fold function for each row, which the connection must have registered.
    if (options == kCaseInsensitive && hasShadow(a)) return quoted(foldedColumn(a));
    return "kavlo_fold(" + quoted(a.name) + ", " + std::to_string(options) + ")";
}

namespace {

// Appends to sql, and to binds in the order of the placeholders. On false both may hold a partial
// result, so the caller must discard them.
bool compileNode(const Predicate::Node& n, const Entity& e, std::string& sql, std::vector<Field>& binds) {
    switch (n.op) {
        case Op::True:
            sql += "1";
            return true;
        case Op::And:
        case Op::Or:
            sql += "(";
            if (!compileNode(*n.kids[0], e, sql, binds)) return false;
            sql += n.op == Op::And ? " AND " : " OR ";
            if (!compileNode(*n.kids[1], e, sql, binds)) return false;
            sql += ")";
            return true;
        case Op::Not:
            sql += "(NOT ";
            if (!compileNode(*n.kids[0], e, sql, binds)) return false;
            sql += ")";
            return true;
        default:
            break;
    }
    if (!e.hasAttribute(n.attr)) return false;
    const std::string lhs = columnExpression(n.attr, n.options);
    const Field nil;
    const Field& v = n.values.empty() ? nil : n.values[0];
    // Every comparison yields 0 or 1, never NULL, so NOT means what it means in memory.
    switch (n.op) {
        case Op::IsNil:
            // Tests the column itself, since nil needs no folding.
            sql += quoted(n.attr.name) + " IS NULL";
            return true;
        case Op::Eq:
        case Op::Ne:
            if (v.index() == 0) {
                sql += lhs + (n.op == Op::Eq ? " IS NULL" : " IS NOT NULL");
            } else {
                // With a plain "<>" a nil row would give NULL; IS NOT makes it count as different,
                // as evalNode does.
                sql += lhs + (n.op == Op::Eq ? " IS ?" : " IS NOT ?");
                binds.push_back(v);
            }
            return true;
        case Op::Lt:
        case Op::Le:
        case Op::Gt:
        case Op::Ge: {
            // The operator is picked by its distance from Lt, so Lt, Le, Gt and Ge must stay
            // consecutive in Op, in this order.
            static const char* ops[] = {" < ", " <= ", " > ", " >= "};
            // For a nil row "size < 5" is NULL, which becomes 0, so its negation matches the row.
            sql += "COALESCE(" + lhs + ops[static_cast<int>(n.op) - static_cast<int>(Op::Lt)] + "?, 0)";
            binds.push_back(v);
            return true;
        }
        case Op::Contains:
        case Op::BeginsWith: {
            const auto* s = std::get_if<std::string>(&v);
            if (!s || s->empty() || !isText(n.attr)) {
                sql += "0";
                return true;
            }
            // No LIKE: the text is taken literally, so "%" and "_" are plain characters.
            if (n.op == Op::Contains) {
                sql += "COALESCE(instr(" + lhs + ", ?) > 0, 0)";
                binds.push_back(v);
            } else {
                // The needle fills two placeholders, hence two binds: for "ab" the first two
                // characters of the text are compared with "ab".
                sql += "COALESCE(substr(" + lhs + ", 1, length(?)) = ?, 0)";
                binds.push_back(v);
                binds.push_back(v);
            }
            return true;
        }
        case Op::In: {
            // A plain "IN" term, so that an index on the column serves it. Nil values
            // never match here, and without them the term is never NULL.
            std::size_t count = 0;
            for (const auto& x : n.values) {
                if (x.index() == 0) continue;
                // The first value that isn't nil opens the term and later ones extend it: nil,
                // "a", "b" gives "IN (?, ?" with two binds, closed below.
                sql += count++ ? ", ?" : "(" + lhs + " IS NOT NULL AND " + lhs + " IN (?";
                binds.push_back(x);
            }
            sql += count ? "))" : "0";
            return true;
        }
        default:
            return false;
    }
}

// `values`: the row's attribute values, in the entity's order.
bool evalNode(const Predicate::Node& n, const Entity& e, const std::vector<Field>& values) {
    switch (n.op) {
        case Op::True:
            return true;
        case Op::And:
            return evalNode(*n.kids[0], e, values) && evalNode(*n.kids[1], e, values);
        case Op::Or:
            return evalNode(*n.kids[0], e, values) || evalNode(*n.kids[1], e, values);
        case Op::Not:
            return !evalNode(*n.kids[0], e, values);
        default:
            break;
    }
    // An attribute foreign to the entity, or past the end of a short value list, makes the leaf
    // false.
    if (!e.hasAttribute(n.attr) || static_cast<std::size_t>(n.attr.index) >= values.size()) return false;
    const Field& raw = values[static_cast<std::size_t>(n.attr.index)];
    if (n.op == Op::IsNil) return raw.index() == 0;
    Field f = comparable(raw, n.attr, n.options);
    const Field nil;
    const Field& v = n.values.empty() ? nil : n.values[0];
    switch (n.op) {
        case Op::Eq:
            return f == v;
        case Op::Ne:
            return !(f == v);
        case Op::Lt:
        case Op::Le:
        case Op::Gt:
        case Op::Ge: {
            // compareFields puts nil before everything, so without this test a nil row would match
            // "size < 5".
            if (f.index() == 0 || v.index() == 0 || f.index() != v.index()) return false;
            int c = compareFields(f, v, kExact);
            return n.op == Op::Lt ? c < 0 : n.op == Op::Le ? c <= 0 : n.op == Op::Gt ? c > 0 : c >= 0;
        }
        case Op::Contains:
        case Op::BeginsWith: {
            const auto* s = std::get_if<std::string>(&f);
            const auto* needle = std::get_if<std::string>(&v);
            // An empty needle would be found in every text; here it matches none, like the "0" in
            // the SQL.
            if (!s || !needle || needle->empty()) return false;
            return n.op == Op::Contains ? s->find(*needle) != std::string::npos : s->rfind(*needle, 0) == 0;
        }
        case Op::In:
            for (const auto& x : n.values)
                if (f == x) return true;
            return false;
        default:
            return false;
    }
}

}  // namespace

bool compilePredicate(const Predicate& p, const Entity& e, std::string& sql, std::vector<Field>& binds) {
    if (!p.node()) {
        sql += "1";
        return true;
    }
    return compileNode(*p.node(), e, sql, binds);
}

// Copies all of the row's values; to test several predicates on one row, copy them once and call
// the overload below.
bool evaluatePredicate(const Predicate& p, const Object& o) {
    return evaluatePredicate(p, o.entity(), o.values());
}

bool evaluatePredicate(const Predicate& p, const Entity& e, const std::vector<Field>& values) {
    return !p.node() || evalNode(*p.node(), e, values);
}

int compareFields(const Field& a, const Field& b, unsigned options) {
    if (a.index() == 0 || b.index() == 0) return three(a.index() != 0, b.index() != 0);  // nil first
    // Different types are ordered by their position in Field, not by value: the integer 5 sorts
    // before the double 1.0.
    if (a.index() != b.index()) return three(a.index(), b.index());
    // The case numbers are positions in Field's type list, so a change to that list must be
    // carried over here.
    switch (a.index()) {
        case 1: {
            const auto& x = std::get<std::string>(a);
            const auto& y = std::get<std::string>(b);
            if (options) return three(fold(x, options), fold(y, options));
            int c = x.compare(y);
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        case 2:
            return three(std::get<std::int64_t>(a), std::get<std::int64_t>(b));
        case 3:
            return three(std::get<double>(a), std::get<double>(b));
        case 4:
            return three(std::get<bool>(a), std::get<bool>(b));
        case 5:
            return three(std::get<Date>(a), std::get<Date>(b));
        case 6:
            return three(std::get<Bytes>(a), std::get<Bytes>(b));
    }
    return 0;
}

// The key only narrows the search: rows found by it must still pass the whole predicate. Or and
// Not give no key, because a row can satisfy them without holding that value.
std::optional<IndexKey> indexKeyOf(const Predicate& p) {
    const auto* n = p.node().get();
    if (!n) return std::nullopt;
    if (n->op == Op::And) {
        // Either side of an And will do, as a match must satisfy both; the left one is preferred.
        if (auto k = indexKeyOf(Predicate(n->kids[0]))) return k;
        return indexKeyOf(Predicate(n->kids[1]));
    }
    if (n->op != Op::Eq || !isText(n->attr) || n->values.empty()) return std::nullopt;
    const auto* s = std::get_if<std::string>(&n->values[0]);
    if (!s) return std::nullopt;
    if ((n->attr.flags & kIndexed) && n->options == kExact) return IndexKey{n->attr.index, false, *s};
    // An exact comparison may use the folded index too: equal texts fold alike, so no match is
    // lost, though "AB" may turn up for "Ab". Under further options, texts that count as equal
    // could have different keys here, so those get none.
    if ((n->attr.flags & kFoldedIndex) && (n->options & ~static_cast<unsigned>(kCaseInsensitive)) == 0)
        return IndexKey{n->attr.index, true, fold(*s, kCaseInsensitive)};
    return std::nullopt;
}

}  // namespace platform::store
