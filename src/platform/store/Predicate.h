#pragma once
// Internal: predicate trees, their SQL form and their evaluation in memory.
#include <string>
#include <vector>

#include "platform/store/Schema.h"

namespace platform::store {

class Object;

struct Predicate::Node {
    Op op = Op::True;
    AttrBase attr{};
    unsigned options = kExact;  // text comparisons; values are stored folded already
    std::vector<Field> values;
    std::vector<std::shared_ptr<const Node>> kids;
};

// Appends the SQL condition to `sql` and its parameters to `binds`. Answers false when
// the predicate names an attribute the entity does not have.
bool compilePredicate(const Predicate& p, const Entity& e, std::string& sql, std::vector<Field>& binds);
bool evaluatePredicate(const Predicate& p, const Object& o);
// The same test on a row's values (in the entity's attribute order), for example the
// values a changed row had when it was last saved.
bool evaluatePredicate(const Predicate& p, const Entity& e, const std::vector<Field>& values);
// The SQL expression a text comparison or sort with these options reads.
std::string columnExpression(const AttrBase& a, unsigned options);
// Three-way comparison of two stored values in SQLite's order (nil first).
int compareFields(const Field& a, const Field& b, unsigned options);

// An equality on an indexed text attribute that every match must satisfy: the
// context looks its unsaved objects up by it instead of testing them all.
struct IndexKey {
    int attr = -1;
    bool folded = false;
    std::string key;
};
std::optional<IndexKey> indexKeyOf(const Predicate& p);

}  // namespace platform::store
