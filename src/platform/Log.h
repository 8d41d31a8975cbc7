#pragma once
// The two log channels: the crash reporter's breadcrumb log and the system log.
// Both are spdlog loggers; tests capture every line of both. Crash-reporter and
// analytics calls are recorded (to memory, and to a file when one is set).
#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

enum class LogChannel { Breadcrumb, System };

namespace log {
void write(LogChannel ch, const std::string& line);
inline void breadcrumb(const std::string& line) {
    write(LogChannel::Breadcrumb, line);
}
inline void system(const std::string& line) {
    write(LogChannel::System, line);
}

// "<function> line <n> $ " prefix of most diagnostic lines.
std::string prefix(const char* function, int line);

// Captures every line written to either channel while it lives. Tests.
class Capture {
public:
    Capture();
    ~Capture();
    std::vector<std::string> lines() const;  // "B: ..." or "S: ..." prefixed
    bool contains(const std::string& needle) const;
    std::string all() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};
}  // namespace log

// Recorded crash-reporter and analytics calls.
struct ReportEvent {
    std::string kind;  // "event", "screen", "nonfatal", "user", ...
    std::string name;
    std::map<std::string, std::string> attributes;
};

class Reporting {
public:
    static Reporting& shared();
    void record(ReportEvent e);
    std::vector<ReportEvent> events() const;
    void clear();
    void setFile(std::string path);
    static constexpr std::size_t kKeptEvents = 10000;  // the latest calls kept in memory

private:
    mutable std::mutex mu_;
    std::vector<ReportEvent> events_;
    std::string file_;
};

}  // namespace platform

// Breadcrumb line with the "<function> line <n> $ " prefix.
#define KLOG(...) ::platform::log::breadcrumb(::platform::log::prefix(__func__, __LINE__) + ::fmt::format(__VA_ARGS__))
// System-log line, no prefix.
#define KSYSLOG(...) ::platform::log::system(::fmt::format(__VA_ARGS__))
