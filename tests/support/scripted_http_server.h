#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

// A small HTTP server on 127.0.0.1 for the cases real servers do not produce: cut
// bodies, bytes after the body, HTTP/1.0 answers, slow heads, silence. Each
// connection runs on its own thread; for every complete request (head plus
// Content-Length or chunked body) it asks the script for a reply.
class ScriptedHttpServer {
public:
    struct Reply {
        // Sent one after another, `pause` apart.
        std::vector<std::string> pieces;
        std::chrono::milliseconds pause{0};
        // Close the connection after the reply.
        bool close = false;
        // Send nothing and keep the connection open until the server stops.
        bool hold = false;
    };
    struct Request {
        int connection = 0;
        std::string head;
        std::string body;
    };
    // Called with the request and its index on its connection (0 for the first).
    using Script = std::function<Reply(const Request& request, int indexOnConnection)>;

    explicit ScriptedHttpServer(Script script);
    // Stops accepting, closes every connection and joins the threads.
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:port".
    std::string authority() const;
    int connections() const { return connections_.load(); }
    std::vector<Request> requests() const;

    // A complete response with a Content-Length body.
    static std::string response(const std::string& status, const std::string& body,
                                const std::string& extraFields = "");

private:
    void acceptLoop();
    void serve(int fd, int index);

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> sockets_;
    std::vector<Request> requests_;
};

}  // namespace quorvel::testing
