#pragma once
// A dynamically typed value as the platform's property lists hold them: text, whole
// number, real number, boolean, date, byte block, list or dictionary. Values are
// immutable and shared; identity (the same object) is told apart from equality.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

class Value;
using ValuePtr = std::shared_ptr<const Value>;
using Bytes = std::vector<std::uint8_t>;
using Date = std::chrono::system_clock::time_point;

class Value {
public:
    using List = std::vector<ValuePtr>;
    using Dict = std::map<std::string, ValuePtr>;
    enum class Type { Text, Integer, Real, Boolean, Date, Data, List, Dict };

    static ValuePtr text(std::string s);
    static ValuePtr integer(std::int64_t n);
    static ValuePtr real(double d);
    static ValuePtr boolean(bool b);
    static ValuePtr date(Date d);
    static ValuePtr data(Bytes b);
    static ValuePtr list(List l);
    static ValuePtr dict(Dict d);

    Type type() const;
    bool isNumber() const { return type() == Type::Integer || type() == Type::Real || type() == Type::Boolean; }

    // Readings in the platform's manner: a number reads as boolean (non-zero), a text
    // "YES"/"true"/non-zero number reads as true; a wrong type gives the zero value.
    bool boolValue() const;
    std::int64_t intValue() const;
    double doubleValue() const;
    std::string textValue() const;  // text as is; numbers printed; others empty
    const std::string* asText() const;
    const Bytes* asData() const;
    const List* asList() const;
    const Dict* asDict() const;
    std::optional<Date> asDate() const;

    bool operator==(const Value& other) const;

private:
    using Storage = std::variant<std::string, std::int64_t, double, bool, Date, Bytes, List, Dict>;
    explicit Value(Storage s) : v_(std::move(s)) {}
    Storage v_;
};

// Equality of two possibly absent values (both absent compare equal).
bool valuesEqual(const ValuePtr& a, const ValuePtr& b);

}  // namespace platform
