/*
 * Runs one accept thread plus one worker thread per connection, so handlers for different
 * connections can run at the same time and off the test's own thread. A worker reads a request,
 * parses it into a RawRequest, records it under the mutex and then calls the handler with a Conn
 * to answer through. The handler's keepOpen flag decides whether the worker loops for another
 * request or closes the socket. Destruction raises the stop flag and joins the accept thread, then
 * the workers, so a handler that holds its answer back has to watch stopping() and return.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 that hands each raw request to the test, so a
// test sees the bytes libcurl put on the wire (header order included) and can answer
// any way it likes: at once, late, in trickles, or never.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httptest {

struct RawRequest {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order
    std::string body;
    std::string head;  // request line and header lines as received

    // Names match without regard to case and the first match in wire order wins. A missing header
    // and an empty one both give "", so use has() to tell them apart.
    std::string header(const std::string& name) const {
        for (auto& [n, v] : headers)
            if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
        return "";
    }
    bool has(const std::string& name) const {
        for (auto& [n, v] : headers)
            if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
        return false;
    }
};

class Conn {
public:
    explicit Conn(int fd) : fd_(fd) {}
    // Set by a handler that answered with a kept-alive reply: the connection then waits
    // for its next request instead of closing.
    bool keepOpen = false;
    // One ::send may take just part of the bytes, so the loop goes on from off until all are
    // handed over. MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a
    // SIGPIPE that would end the test process.
    bool send(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Adds its own Content-Length and "Connection: close" after the given headers. A handler that
    // sets keepOpen should therefore write its reply with send() instead.
    void reply(int status, const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
        for (auto& [n, v] : headers) r += n + ": " + v + "\r\n";
        r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        send(r);
    }

private:
    int fd_;
};

class RawServer {
public:
    using Handler = std::function<void(const RawRequest&, Conn&)>;

    explicit RawServer(Handler handler) : handler_(std::move(handler)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, so servers in parallel tests don't collide;
        // getsockname then reads back the chosen one.
        addr.sin_port = 0;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, once the socket listens and port_ is set. Being in the constructor body,
        // it also runs after the members declared below acceptor_ are built, which the thread
        // uses.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~RawServer() {
        stop_ = true;
        acceptor_.join();
        std::vector<std::thread> workers;
        {
            // With the accept thread gone, no worker can be added any more. The list is moved out
            // under the lock but joined outside it, because a worker takes mu_ to record its
            // request and would otherwise deadlock with this join.
            std::lock_guard lk(mu_);
            workers.swap(workers_);
        }
        for (auto& w : workers) w.join();
        ::close(listen_);
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<RawRequest> requests() const {
        std::lock_guard lk(mu_);
        return requests_;
    }
    size_t count() const {
        std::lock_guard lk(mu_);
        return requests_.size();
    }
    bool stopping() const { return stop_; }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            // The 20 ms timeout bounds how long the loop takes to notice stop_; a blocking accept
            // could keep the destructor waiting for a client.
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard lk(mu_);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string buf;
        while (serveOne(fd, buf)) {
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    // Reads one request from the connection (buf holds what came after the previous one)
    // and hands it to the handler; answers whether the connection stays open for another.
    bool serveOne(int fd, std::string& buf) {
        char chunk[4096];
        size_t headEnd;
        while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            // An idle connection wakes every 20 ms to look at stop_, so a kept-alive client can't
            // hold up the destructor here.
            if (::poll(&p, 1, 20) == 0) {
                if (stop_) return false;
                continue;
            }
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buf.append(chunk, static_cast<size_t>(n));
        }
        RawRequest req;
        req.head = buf.substr(0, headEnd);
        size_t lineEnd = req.head.find("\r\n");
        std::string first = req.head.substr(0, lineEnd);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the method "GET" and the
        // target "/a".
        auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        // A request without headers has no line break left in its head, so pos starts at the end
        // and the loop is skipped.
        size_t pos = lineEnd == std::string::npos ? req.head.size() : lineEnd + 2;
        while (pos < req.head.size()) {
            size_t e = req.head.find("\r\n", pos);
            if (e == std::string::npos) e = req.head.size();
            std::string line = req.head.substr(pos, e - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string v = line.substr(colon + 1);
                v.erase(0, v.find_first_not_of(' '));
                req.headers.emplace_back(line.substr(0, colon), v);
            }
            pos = e + 2;
        }
        req.body = buf.substr(headEnd + 4);
        size_t want = req.has("Content-Length") ? std::stoul(req.header("Content-Length")) : 0;
        while (req.body.size() < want) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            req.body.append(chunk, static_cast<size_t>(n));
        }
        buf.clear();
        // With a Content-Length of 5 and 12 bytes read, the body keeps 5 and the other 7 wait in
        // buf for the next call.
        if (req.has("Content-Length") && req.body.size() > want) {  // the start of the next request
            buf = req.body.substr(want);
            req.body.resize(want);
        }
        {
            // Recorded before the handler runs, so a test that the handler wakes already finds the
            // request in requests(). The lock is released first, which lets a handler call
            // requests() or count() itself.
            std::lock_guard lk(mu_);
            requests_.push_back(req);
        }
        Conn c(fd);
        handler_(req, c);
        return c.keepOpen;
    }

    Handler handler_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<RawRequest> requests_;
};

}  // namespace httptest
