/*
 * Writes a reverse-proxy configuration for one upstream into a temporary directory, runs nginx on
 * it as a child process and hands the object out once the port listens. The port is chosen first
 * because the configuration names it.
 */
#include "tests/support/nginx_web_proxy.h"

#include <fstream>
#include <stdexcept>

#include "tests/support/loopback_ports.h"
#include "tests/support/peer_process.h"

namespace quorvel::testing {

std::unique_ptr<NginxWebProxy> NginxWebProxy::start(const std::string& upstream) {
    const std::string program = findProgram("nginx");
    if (program.empty()) {
        return nullptr;
    }
    std::unique_ptr<NginxWebProxy> proxy(new NginxWebProxy);
    proxy->port_ = freePort(Transport::Tcp);
    const std::string dir = proxy->directory_.path();
    const std::string timeout = std::to_string(kStreamTimeoutSeconds) + "s";
    // Upgrade and Connection are hop-by-hop headers that nginx does not forward by itself, so they
    // are set explicitly. The map picks the Connection value: a request with "Upgrade: websocket"
    // goes upstream with "Connection: upgrade", one without the header with "Connection: close". A
    // body size of 0 lifts the limit on request bodies, and the two timeouts bound the gap between
    // two reads or writes, not the whole stream.
    const std::string config =
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir +
        "/nginx.pid;\nerror_log " + dir +
        "/error.log;\n"
        "events { worker_connections 256; }\n"
        "http {\n"
        "  log_format requests '$request $status';\n"
        "  access_log " +
        dir + "/access.log requests;\n  client_body_temp_path " + dir +
        "/body;\n  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " + dir +
        "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " + dir +
        "/scgi;\n"
        "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
        "  server {\n"
        "    listen 127.0.0.1:" +
        std::to_string(proxy->port_) +
        ";\n"
        "    location / {\n"
        "      proxy_pass http://" +
        upstream +
        ";\n"
        "      proxy_http_version 1.1;\n"
        "      proxy_set_header Host $http_host;\n"
        "      proxy_set_header Upgrade $http_upgrade;\n"
        "      proxy_set_header Connection $connection_upgrade;\n"
        "      proxy_buffering off;\n"
        "      proxy_request_buffering off;\n"
        "      proxy_read_timeout " +
        timeout + ";\n      proxy_send_timeout " + timeout +
        ";\n"
        "      client_max_body_size 0;\n"
        "    }\n"
        "  }\n"
        "}\n";
    // The temporary stream is closed, and so flushed, at the end of this statement, before nginx
    // is started and reads the file.
    std::ofstream(dir + "/nginx.conf") << config;
    proxy->process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        program, "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"});
    // The child must still be running as well, since the port could be answered by some other
    // process.
    if (!waitForPort(Transport::Tcp, proxy->port_) || !proxy->process_->running()) {
        throw std::runtime_error("nginx did not start; see " + dir);
    }
    return proxy;
}

NginxWebProxy::~NginxWebProxy() {
    process_.reset();
}

// Empty while there is no log file yet. A kept-open stream or WebSocket gets its line only when it
// ends.
std::vector<std::string> NginxWebProxy::accessLog() const {
    std::ifstream in(directory_.file("access.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace quorvel::testing
