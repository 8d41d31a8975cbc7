/*
 * Builds shared, immutable values and reads them back, converting where a caller asks for another
 * kind. The factories wrap their argument in one variant, and the variant's index is the value's
 * type, which the readings switch on. A reading that has no conversion for the held type gives
 * zero, false or an empty text, while the as-accessors give null or nullopt. Equality and
 * valuesEqual call each other to walk nested lists and dictionaries.
 */
#include "platform/Value.h"

#include <cmath>
#include <cstdlib>

namespace platform {

ValuePtr Value::text(std::string s) {
    // The constructor is private, so std::make_shared could not reach it; the factories call new
    // themselves.
    return ValuePtr(new Value(Storage(std::move(s))));
}
ValuePtr Value::integer(std::int64_t n) {
    return ValuePtr(new Value(Storage(n)));
}
ValuePtr Value::real(double d) {
    return ValuePtr(new Value(Storage(d)));
}
// Like the platform's boolean numbers, YES and NO are each one shared object, so
// storing YES over YES is storing the very same value.
ValuePtr Value::boolean(bool b) {
    static const ValuePtr yes(new Value(Storage(true)));
    static const ValuePtr no(new Value(Storage(false)));
    return b ? yes : no;
}
ValuePtr Value::date(Date d) {
    return ValuePtr(new Value(Storage(d)));
}
ValuePtr Value::data(Bytes b) {
    return ValuePtr(new Value(Storage(std::move(b))));
}
ValuePtr Value::list(List l) {
    return ValuePtr(new Value(Storage(std::move(l))));
}
ValuePtr Value::dict(Dict d) {
    return ValuePtr(new Value(Storage(std::move(d))));
}

Value::Type Value::type() const {
    // This cast holds only while the enumerators of Type stand in the same order as the
    // alternatives of Storage: index 2 is double and also Type::Real. Change both together.
    return static_cast<Type>(v_.index());
}

bool Value::boolValue() const {
    switch (type()) {
        case Type::Boolean:
            return std::get<bool>(v_);
        case Type::Integer:
            return std::get<std::int64_t>(v_) != 0;
        case Type::Real:
            return std::get<double>(v_) != 0.0;
        case Type::Text: {
            const auto& s = std::get<std::string>(v_);
            if (s.empty()) return false;
            char c = s[0];
            // Only the first letter counts, so "yes" and "True" are true; "no" falls through to
            // atoll, which finds no digits and gives 0, hence false.
            if (c == 'Y' || c == 'y' || c == 'T' || c == 't') return true;
            return std::atoll(s.c_str()) != 0;
        }
        default:
            return false;
    }
}

std::int64_t Value::intValue() const {
    switch (type()) {
        case Type::Boolean:
            return std::get<bool>(v_) ? 1 : 0;
        case Type::Integer:
            return std::get<std::int64_t>(v_);
        case Type::Real:
            // The cast drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
            return static_cast<std::int64_t>(std::get<double>(v_));
        case Type::Text:
            return std::atoll(std::get<std::string>(v_).c_str());
        default:
            return 0;
    }
}

double Value::doubleValue() const {
    switch (type()) {
        case Type::Boolean:
            return std::get<bool>(v_) ? 1.0 : 0.0;
        case Type::Integer:
            return static_cast<double>(std::get<std::int64_t>(v_));
        case Type::Real:
            return std::get<double>(v_);
        case Type::Text:
            return std::atof(std::get<std::string>(v_).c_str());
        default:
            return 0.0;
    }
}

std::string Value::textValue() const {
    switch (type()) {
        case Type::Text:
            return std::get<std::string>(v_);
        case Type::Integer:
            return std::to_string(std::get<std::int64_t>(v_));
        case Type::Boolean:
            return std::get<bool>(v_) ? "1" : "0";
        case Type::Real: {
            double d = std::get<double>(v_);
            // Whole reals print without a fraction, 3.0 as "3", while 2.5 prints as "2.500000".
            // The bound keeps the cast within long long and sends infinity to the other branch.
            if (std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
            return std::to_string(d);
        }
        default:
            return {};
    }
}

const std::string* Value::asText() const {
    // The pointer leads into this value's own storage, so it must not outlive the value.
    return std::get_if<std::string>(&v_);
}
const Bytes* Value::asData() const {
    return std::get_if<Bytes>(&v_);
}
const Value::List* Value::asList() const {
    return std::get_if<List>(&v_);
}
const Value::Dict* Value::asDict() const {
    return std::get_if<Dict>(&v_);
}
std::optional<Date> Value::asDate() const {
    if (auto* d = std::get_if<Date>(&v_)) return *d;
    return std::nullopt;
}

bool Value::operator==(const Value& other) const {
    // Numbers compare across types: YES equals 1 and 1.0. Without a real on either side they
    // compare as integers, since a double cannot tell apart all whole numbers beyond 2^53.
    if (isNumber() && other.isNumber()) {
        if (type() == Type::Real || other.type() == Type::Real) return doubleValue() == other.doubleValue();
        return intValue() == other.intValue();
    }
    if (type() != other.type()) return false;
    switch (type()) {
        case Type::List: {
            const auto& a = std::get<List>(v_);
            const auto& b = std::get<List>(other.v_);
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!valuesEqual(a[i], b[i])) return false;
            return true;
        }
        case Type::Dict: {
            const auto& a = std::get<Dict>(v_);
            const auto& b = std::get<Dict>(other.v_);
            if (a.size() != b.size()) return false;
            // Both maps iterate in key order, so equal dictionaries match pair by pair; the size
            // check above keeps ib from running past its end.
            for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
                if (ia->first != ib->first || !valuesEqual(ia->second, ib->second)) return false;
            return true;
        }
        default:
            return v_ == other.v_;
    }
}

bool valuesEqual(const ValuePtr& a, const ValuePtr& b) {
    // Past this line both pointers are set, so the dereference below is valid.
    if (!a || !b) return !a && !b;
    return *a == *b;
}

}  // namespace platform
