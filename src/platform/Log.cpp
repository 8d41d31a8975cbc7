/*
 * Routes each log line through token masking to one of two stderr loggers, then copies it into
 * every capture alive at that moment. Captures enrol themselves in a process-wide registry on
 * construction and leave it on destruction. Reporting is separate from that path: it keeps events
 * in a bounded list and, when a path is set, appends them to a file, all under its own mutex.
 */
#include "platform/Log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>

#include "platform/Url.h"

namespace platform {

namespace {

// Lines also go to every live capture.
struct CaptureRegistry {
    std::mutex mu;
    // Weak, so the registry never prolongs a capture's life; void, because Capture::Impl is
    // defined only further down.
    std::vector<std::weak_ptr<void>> captures;
};

CaptureRegistry& registry() {
    // Never deleted, so lines written while statics are destroyed at exit still find it.
    static auto* r = new CaptureRegistry();
    return *r;
}

std::shared_ptr<spdlog::logger> makeLogger(const char* name) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_pattern("%H:%M:%S.%e [%n] %v");
    const char* level = std::getenv("KAVLO_LOG");
    // Only the exact text "off" silences stderr; captures still receive the lines.
    logger->set_level(level && std::string(level) == "off" ? spdlog::level::off : spdlog::level::info);
    return logger;
}

spdlog::logger& logger(LogChannel ch) {
    static auto* breadcrumb = new std::shared_ptr<spdlog::logger>(makeLogger("crumb"));
    static auto* system = new std::shared_ptr<spdlog::logger>(makeLogger("sys"));
    return ch == LogChannel::Breadcrumb ? **breadcrumb : **system;
}

}  // namespace

struct log::Capture::Impl {
    mutable std::mutex mu;
    std::vector<std::string> lines;
};

namespace log {

void write(LogChannel ch, const std::string& written) {
    // An address's token never reaches a log, whoever writes the line.
    const std::string line = maskedTokens(written);
    // The line goes in as an argument, so braces in it are not read as format fields.
    logger(ch).info("{}", line);
    // Strong references are gathered under the registry lock and used after its release: a capture
    // destroyed meanwhile leaves its Impl valid, and the two locks are never held together.
    std::vector<std::shared_ptr<void>> live;
    {
        auto& r = registry();
        std::lock_guard lk(r.mu);
        for (auto& w : r.captures)
            if (auto p = w.lock()) live.push_back(p);
    }
    for (auto& p : live) {
        auto* impl = static_cast<Capture::Impl*>(p.get());
        std::lock_guard lk(impl->mu);
        impl->lines.push_back((ch == LogChannel::Breadcrumb ? "B: " : "S: ") + line);
    }
}

std::string prefix(const char* function, int line) {
    return fmt::format("{} line {} $ ", function, line);
}

Capture::Capture() : impl_(std::make_shared<Impl>()) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.captures.push_back(std::static_pointer_cast<void>(impl_));
}

Capture::~Capture() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.captures.erase(std::remove_if(r.captures.begin(), r.captures.end(),
                                    [&](const std::weak_ptr<void>& w) {
                                        // Expired entries are dropped along with this capture's
                                        // own.
                                        auto p = w.lock();
                                        return !p || p.get() == impl_.get();
                                    }),
                     r.captures.end());
}

std::vector<std::string> Capture::lines() const {
    std::lock_guard lk(impl_->mu);
    return impl_->lines;
}

bool Capture::contains(const std::string& needle) const {
    return all().find(needle) != std::string::npos;
}

std::string Capture::all() const {
    std::string s;
    for (auto& l : lines()) s += l + "\n";
    return s;
}

}  // namespace log

Reporting& Reporting::shared() {
    static auto* r = new Reporting();
    return *r;
}

void Reporting::record(ReportEvent e) {
    std::lock_guard lk(mu_);
    if (!file_.empty()) {
        std::ofstream out(file_, std::ios::app);
        out << e.kind << "\t" << e.name;
        for (auto& [k, v] : e.attributes) out << "\t" << k << "=" << v;
        out << "\n";
    }
    // Moved only after the file write has read it. The 10,001st event triggers the trim below,
    // which drops the oldest 5,001 and keeps 5,000, so trimming stays rare.
    events_.push_back(std::move(e));
    // The program records for as long as it runs; memory keeps the latest calls only
    // (the file, when set, keeps them all).
    if (events_.size() > kKeptEvents)
        events_.erase(events_.begin(), events_.end() - static_cast<std::ptrdiff_t>(kKeptEvents / 2));
}

std::vector<ReportEvent> Reporting::events() const {
    std::lock_guard lk(mu_);
    return events_;
}

void Reporting::clear() {
    // Empties memory only; the file keeps its lines.
    std::lock_guard lk(mu_);
    events_.clear();
}

void Reporting::setFile(std::string path) {
    // An empty path turns file recording off.
    std::lock_guard lk(mu_);
    file_ = std::move(path);
}

}  // namespace platform
