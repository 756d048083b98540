/*
 * Starts an installed Apache or lighttpd as a child process that guards one page with Digest
 * authentication. Both start functions follow the same path: find the program, let prepare fill a
 * temporary directory and pick a port, write the server's configuration there, then launch and
 * wait for the port. The directory holds the page, the password file, the configuration and the
 * log, and the destructor removes it after ending the process.
 */
#include "tests/support/digest_http_peers.h"

#include <fstream>
#include <stdexcept>

#include <pwd.h>
#include <unistd.h>

#include "foundation/base/hex.h"
#include "foundation/base/md5.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/peer_process.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

namespace {

std::string md5Hex(const std::string& text) {
    Md5 md5;
    md5.update(text.data(), text.data() + text.size());
    md5.finalize();
    return toHex(md5.digestBegin(), md5.digestEnd());
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // Checks the stream once for both opening and writing, since a failed open leaves it in a
    // failed state too.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

fs::path makeTemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "tarvo-peer-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable, and it holds the
    // real directory name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

}  // namespace

void DigestHttpPeer::prepare(const Account& account) {
    directory_ = makeTemporaryDirectory();
    fs::create_directories(directory_ / "htdocs" / "protected");
    writeFile(directory_ / "htdocs" / "protected" / "index.html", "protected\n");
    // This is the htdigest format, user:realm:hash, where the hash is MD5 over
    // "user:realm:password". The realm is part of the hash, so the configurations must name
    // exactly the same realm or no password will match. Colons separate the fields, so neither
    // user nor realm may contain one.
    writeFile(directory_ / "digest",
              account.user + ":" + account.realm + ":" +
                  md5Hex(account.user + ":" + account.realm + ":" + account.password) + "\n");
    // A server that drops root to www-data must still read its files.
    for (const auto& entry : fs::recursive_directory_iterator(directory_)) {
        fs::permissions(entry.path(), fs::perms::others_read | fs::perms::group_read,
                        fs::perm_options::add);
        // Entering a directory takes the execute bit; read permission alone only lets its names be
        // listed.
        if (entry.is_directory()) {
            fs::permissions(entry.path(), fs::perms::others_exec | fs::perms::group_exec,
                            fs::perm_options::add);
        }
    }
    // The iterator above visits what is inside the directory but not the directory itself, which
    // mkdtemp creates for its owner alone.
    fs::permissions(directory_, fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    // The port has to be known before the configuration text is built, because both servers are
    // told it there.
    port_ = static_cast<uint16_t>(freePort(Transport::Tcp));
}

void DigestHttpPeer::launch(const std::vector<std::string>& arguments, const std::string& name) {
    process_ = std::make_unique<ChildProcess>(arguments);
    // An open port alone does not prove success: another process could hold it while the child has
    // already exited, so the child must be running too.
    if (!waitForPort(Transport::Tcp, port_) || !process_->running()) {
        throw std::runtime_error(name + " did not start; see " + directory_.string());
    }
}

std::unique_ptr<DigestHttpPeer> DigestHttpPeer::startApache(const Account& account) {
    const std::string program = findProgram("apache2");
    const fs::path modules = "/usr/lib/apache2/modules";
    // A missing digest module counts as not installed, so the caller gets null instead of a server
    // that cannot load its configuration.
    if (program.empty() || !fs::exists(modules / "mod_auth_digest.so")) {
        return nullptr;
    }
    // The constructor is private, which rules out make_unique. From here on the peer owns the
    // directory, so an exception in a later step still removes it.
    std::unique_ptr<DigestHttpPeer> peer(new DigestHttpPeer);
    peer->prepare(account);
    const std::string dir = peer->directory_.string();
    // The pid file, error log, runtime directory and mutex files are all directed into the peer's
    // own directory, away from those of a system-wide Apache.
    std::string config = "ServerRoot " + dir + "\nListen 127.0.0.1:" + std::to_string(peer->port_) +
                         "\nServerName 127.0.0.1\nPidFile " + dir + "/apache.pid\nErrorLog " + dir +
                         "/error.log\nDefaultRuntimeDir " + dir + "\nMutex file:" + dir +
                         " default\nDocumentRoot " + dir + "/htdocs\n";
    // Each name is expanded twice: auth_digest gives "LoadModule auth_digest_module
    // /usr/lib/apache2/modules/mod_auth_digest.so".
    for (const char* module :
         {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_digest"}) {
        config += std::string("LoadModule ") + module + "_module " + (modules / "mod_").string() +
                  module + ".so\n";
    }
    // Apache does not normally agree to serve requests as root, so a root start names an
    // unprivileged account, provided the system has it.
    if (geteuid() == 0 && getpwnam("www-data") != nullptr) {
        config += "User www-data\nGroup www-data\n";
    }
    config += "<Location /protected/>\n  AuthType Digest\n  AuthName \"" + account.realm +
              "\"\n  AuthDigestProvider file\n  AuthUserFile " + dir +
              "/digest\n  Require valid-user\n</Location>\n";
    writeFile(peer->directory_ / "apache.conf", config);
    // Without -DFOREGROUND Apache would detach, and the child watched by launch would exit while
    // the server ran on elsewhere.
    peer->launch({program, "-f", dir + "/apache.conf", "-DFOREGROUND"}, "apache2");
    return peer;
}

std::unique_ptr<DigestHttpPeer> DigestHttpPeer::startLighttpd(const Account& account) {
    const std::string program = findProgram("lighttpd");
    if (program.empty()) {
        return nullptr;
    }
    std::unique_ptr<DigestHttpPeer> peer(new DigestHttpPeer);
    peer->prepare(account);
    const std::string dir = peer->directory_.string();
    const std::string config =
        "server.document-root = \"" + dir +
        "/htdocs\"\nserver.port = " + std::to_string(peer->port_) +
        "\nserver.bind = \"127.0.0.1\"\nserver.errorlog = \"" + dir +
        "/error.log\"\nserver.modules = (\"mod_auth\", \"mod_authn_file\")\n"
        "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" +
        dir +
        "/digest\"\nauth.require = (\"/protected/\" => (\"method\" => \"digest\", \"realm\" => \"" +
        account.realm + "\", \"require\" => \"valid-user\"))\n";
    writeFile(peer->directory_ / "lighttpd.conf", config);
    // -D plays the same part here: lighttpd stays in the foreground as the process that the peer
    // owns.
    peer->launch({program, "-D", "-f", dir + "/lighttpd.conf"}, "lighttpd");
    return peer;
}

DigestHttpPeer::~DigestHttpPeer() {
    // The server goes first, since it may still be writing its log into the directory. The
    // error_code overload below reports a failed removal without throwing from the destructor.
    process_.reset();
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

std::string DigestHttpPeer::protectedUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/protected/index.html";
}

}  // namespace quorvel::testing
