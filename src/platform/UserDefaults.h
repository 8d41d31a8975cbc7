#pragma once
// The user defaults: typed values persisted in the app's sandbox
// (Library/Preferences/defaults.json, mode 0600), written atomically on synchronize.
#include <memory>
#include <mutex>
#include <string>

#include "platform/Value.h"

namespace platform {

class UserDefaults {
public:
    // The standard defaults of the current sandbox, loaded on first use.
    static UserDefaults& standard();
    // Drops the standard instance so that the next standard() loads from disk again,
    // as at a new start of the program. Tests.
    static void resetStandard();

    explicit UserDefaults(std::string path);

    ValuePtr objectForKey(const std::string& key) const;
    void setObject(ValuePtr value, const std::string& key);  // null removes
    void removeObject(const std::string& key);
    Value::Dict dictionaryRepresentation() const;
    // Writes to disk (temp file, fsync, rename). Answers false on a failed write.
    bool synchronize();
    const std::string& path() const { return path_; }
    // How many times synchronize() wrote the file. Tests.
    std::size_t writeCount() const;

private:
    void load();
    std::string path_;
    mutable std::mutex mu_;
    Value::Dict values_;
    std::size_t writes_ = 0;
};

// Serialisation of values to and from JSON text with their types kept. Neither throws:
// a text or key that is not UTF-8 is written with U+FFFD in place of each bad sequence
// (`replaced`, when given, counts such texts), and unreadable JSON answers false.
std::string valueDictToJson(const Value::Dict& d, std::size_t* replaced = nullptr);
bool valueDictFromJson(const std::string& json, Value::Dict& out);

}  // namespace platform
