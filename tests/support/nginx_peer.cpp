/*
 * Lays out a document tree and a configuration in a temporary directory, runs nginx on them as a
 * child process and waits until it listens. Ports and paths are settled before the configuration
 * text is built, because both are written into it. Afterwards the object only reads back what
 * start() left: the ports, the byte count and the log file in the directory.
 */
#include "tests/support/nginx_peer.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/loopback_ports.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

namespace {

// A failed open needs no check of its own: it leaves the stream failed, so the test after the
// write reports it too.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// The text depends on the byte count alone, so fileText() can rebuild what start() wrote. Each
// line has 60 letters and a newline, and the letters run a to w without restarting at a line:
// index 22 is 'w', 23 is 'a', 60 is the newline and 61 is 'p' (61 % 23 = 15).
std::string makeText(uint64_t bytes) {
    std::string text;
    text.reserve(bytes);
    for (uint64_t i = 0; i < bytes; ++i) {
        text.push_back(i % 61 == 60 ? '\n' : static_cast<char>('a' + i % 23));
    }
    return text;
}

}  // namespace

std::unique_ptr<NginxPeer> NginxPeer::start(uint64_t fileBytes, const std::string& tlsCert,
                                            const std::string& tlsKey) {
    const std::string program = findProgram("nginx");
    if (program.empty()) {
        return nullptr;
    }
    std::unique_ptr<NginxPeer> peer(new NginxPeer);
    const fs::path root = peer->directory_.path();
    peer->fileBytes_ = fileBytes;
    peer->port_ = freePort(Transport::Tcp);
    const std::string dir = peer->directory_.path();
    fs::create_directories(root / "htdocs" / "chunked");
    const std::string text = makeText(fileBytes);
    writeFile(root / "htdocs" / "file.txt", text);
    writeFile(root / "htdocs" / "chunked" / "text.txt", text);
    fs::create_directories(root / "htdocs" / "basic");
    writeFile(root / "htdocs" / "basic" / "index.html", "basic ok\n");
    writeFile(root / "basic.users", "bob:{PLAIN}b0b-pass\n");
    std::string tlsListen;
    // Without a certificate tlsPort_ stays 0 and tlsListen stays empty, which leaves the plain
    // listener alone in the configuration.
    if (!tlsCert.empty()) {
        peer->tlsPort_ = freePort(Transport::Tcp);
        tlsListen = "    listen 127.0.0.1:" + std::to_string(peer->tlsPort_) +
                    " ssl;\n    ssl_certificate " + tlsCert + ";\n    ssl_certificate_key " +
                    tlsKey + ";\n";
    }
    // With daemon and master process off, the started child is the server itself, so running()
    // speaks for it. The temporary paths point into the directory because the built-in ones may
    // not be writable. Replacing 'abc' by itself leaves the bytes as they were but makes nginx
    // give up the Content-Length.
    const std::string config =
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir +
        "/nginx.pid;\n"
        "error_log " +
        dir +
        "/error.log;\n"
        "events { worker_connections 256; }\n"
        "http {\n"
        "  log_format requests '$request $status $connection $connection_requests';\n"
        "  access_log " +
        dir +
        "/access.log requests;\n"
        "  client_body_temp_path " +
        dir + "/body;\n  proxy_temp_path " + dir +
        "/proxy;\n"
        "  fastcgi_temp_path " +
        dir + "/fastcgi;\n  uwsgi_temp_path " + dir +
        "/uwsgi;\n"
        "  scgi_temp_path " +
        dir +
        "/scgi;\n"
        "  keepalive_timeout 60s;\n  keepalive_requests 100000;\n  default_type text/plain;\n"
        "  if_modified_since before;\n"
        "  server {\n"
        "    listen 127.0.0.1:" +
        std::to_string(peer->port_) + ";\n" + tlsListen + "    root " + dir +
        "/htdocs;\n    absolute_redirect off;\n"
        "    location = /small { return 200 \"hello\"; }\n"
        "    location = /nothing { return 204; }\n"
        "    location = /moved { return 301 /small; }\n"
        "    location /basic/ { auth_basic \"tarvo basic\"; auth_basic_user_file " +
        dir +
        "/basic.users; }\n"
        "    location /chunked/ { sub_filter 'abc' 'abc'; sub_filter_once off; sub_filter_types *; "
        "}\n"
        "  }\n"
        "}\n";
    writeFile(root / "nginx.conf", config);
    peer->process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        program, "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"});
    // A listening port alone does not prove that this nginx holds it; running() catches a child
    // that quit, for example because another process took the port first.
    if (!waitForPort(Transport::Tcp, peer->port_) ||
        (peer->tlsPort_ != 0 && !waitForPort(Transport::Tcp, peer->tlsPort_)) ||
        !peer->process_->running()) {
        throw std::runtime_error("nginx did not start; see " + dir);
    }
    return peer;
}

// The child goes first, while the directory with its log and configuration still exists.
NginxPeer::~NginxPeer() {
    process_.reset();
}

std::string NginxPeer::authority() const {
    return "127.0.0.1:" + std::to_string(port_);
}

std::string NginxPeer::tlsAuthority() const {
    return "localhost:" + std::to_string(tlsPort_);
}

// Reads the file afresh on each call, and gives an empty list when it cannot be opened. nginx logs
// a request once it is finished, so a line may turn up shortly after the client has its response.
std::vector<std::string> NginxPeer::accessLog() const {
    std::ifstream in(directory_.file("access.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string NginxPeer::fileText() const {
    return makeText(fileBytes_);
}

}  // namespace quorvel::testing
