/*
 * Serves scripted replies over plain loopback sockets. One thread accepts connections and starts a
 * worker for each; a worker gathers bytes until a whole request is there, records it, asks the
 * script for a reply and sends its pieces. The mutex guards the recorded requests, the open
 * sockets and the worker list, while the stop flag is polled about every 20 ms by the waiting
 * loops so that the destructor can join the threads.
 */
#include "tests/support/scripted_http_server.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::testing {

namespace {

// The length of the first complete request in `data`, or 0 when it is not complete.
size_t completeRequestLength(const std::string& data) {
    const size_t headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return 0;
    }
    // Bodies are counted from here, past the four bytes of the blank line.
    const size_t bodyStart = headEnd + 4;
    std::string head = data.substr(0, bodyStart);
    for (char& c : head) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
        // The search starts two bytes early, at the head's last CRLF, so that an empty chunked
        // body, which is just the closing zero chunk, matches too. The pattern is 7 bytes long,
        // hence end + 7.
        const size_t end = data.find("\r\n0\r\n\r\n", bodyStart - 2);
        return end == std::string::npos ? 0 : end + 7;
    }
    const size_t length = head.find("content-length:");
    if (length == std::string::npos) {
        return bodyStart;
    }
    // 15 is the length of "content-length:", and strtoul skips the space after it. With a 50-byte
    // head and a length of 10, the request is complete at 60 bytes.
    const size_t bodyLength = std::strtoul(head.c_str() + length + 15, nullptr, 10);
    return data.size() >= bodyStart + bodyLength ? bodyStart + bodyLength : 0;
}

bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the client into an error here instead of a SIGPIPE that would end the test
        // program.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        ::close(listener_);
        throw std::runtime_error("scripted server cannot listen");
    }
    // The port was left at 0, so the system picked a free one; it is read back here for port() and
    // authority().
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    stopping_ = true;
    // The acceptor goes first, so that no socket or worker is added while the lists below are
    // walked.
    acceptor_.join();
    {
        // The lock ends with this block, before the joins, because each worker takes the mutex to
        // finish.
        std::lock_guard lock(mutex_);
        for (int fd : sockets_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    for (auto& worker : workers_) {
        worker.join();
    }
    ::close(listener_);
}

std::string ScriptedHttpServer::authority() const {
    return "127.0.0.1:" + std::to_string(port_);
}

std::vector<ScriptedHttpServer::Request> ScriptedHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string ScriptedHttpServer::response(const std::string& status, const std::string& body,
                                         const std::string& extraFields) {
    // The caller ends each extra field with its own CRLF. For "200 OK" and "hi" the result is the
    // status line, "Content-Length: 2", a blank line and "hi".
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extraFields + "\r\n" + body;
}

void ScriptedHttpServer::acceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0) {
            continue;
        }
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        const int index = connections_++;
        // Held across both additions, so the new worker cannot remove its socket from the list
        // before it is there.
        std::lock_guard lock(mutex_);
        sockets_.push_back(fd);
        workers_.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

void ScriptedHttpServer::serve(int fd, int index) {
    std::string pending;
    int served = 0;
    bool open = true;
    while (open && !stopping_) {
        // Bytes left over from the last read may already hold the next request, so this is checked
        // before waiting for more.
        size_t length = completeRequestLength(pending);
        while (length == 0) {
            pollfd waiting{fd, POLLIN, 0};
            if (stopping_) {
                open = false;
                break;
            }
            if (::poll(&waiting, 1, 20) <= 0) {
                continue;
            }
            char buffer[16384];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            pending.append(buffer, static_cast<size_t>(n));
            length = completeRequestLength(pending);
        }
        if (!open) {
            break;
        }
        Request request;
        request.connection = index;
        const size_t headEnd = pending.find("\r\n\r\n") + 4;
        request.head = pending.substr(0, headEnd);
        request.body = pending.substr(headEnd, length - headEnd);
        // Only this request is dropped; anything sent after it stays for the next round.
        pending.erase(0, length);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        // Called without the mutex, so scripts may run on several connection threads at once and
        // must guard what they share.
        const Reply reply = script_(request, served++);
        if (reply.hold) {
            while (!stopping_) {
                pollfd waiting{fd, POLLIN, 0};
                if (::poll(&waiting, 1, 20) > 0) {
                    char buffer[1024];
                    // What the client sends meanwhile is read and thrown away; the wait ends early
                    // if it closes.
                    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) {
                        break;
                    }
                }
            }
            break;
        }
        for (size_t i = 0; i < reply.pieces.size() && open; ++i) {
            if (i > 0 && reply.pause.count() > 0) {
                std::this_thread::sleep_for(reply.pause);
            }
            open = sendAll(fd, reply.pieces[i]);
        }
        if (reply.close) {
            break;
        }
    }
    ::shutdown(fd, SHUT_WR);
    // Lets the client see the orderly close before the socket goes.
    for (int i = 0; i < 50 && !stopping_; ++i) {
        pollfd waiting{fd, POLLIN, 0};
        char buffer[1024];
        if (::poll(&waiting, 1, 20) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
            break;
        }
    }
    std::lock_guard lock(mutex_);
    // Taken off the list before the close, under the same lock, so the destructor cannot shut down
    // a descriptor number that has since been reused.
    std::erase(sockets_, fd);
    ::close(fd);
}

}  // namespace quorvel::testing
