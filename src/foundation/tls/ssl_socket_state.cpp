/*
 * Moves TLS ciphertext between OpenSSL and an asynchronous transport by way of a custom BIO and
 * two ring buffers. Outbound, an SSL call passes through bioWrite, writeOutput and sendOutput; the
 * completion enters onSent, which sends what has gathered since and wakes the observer. Inbound,
 * startRead lends the input ring to the transport, onReceived wakes the observer, and its SSL
 * calls drain the ring through bioRead and readInput. The two pending flags mark ring memory that
 * the transport still uses, so a ring is not regrown while its flag is set. On shutdown,
 * CloseNotifySender can take over the last alert and outlive the state.
 */
#include "foundation/tls/ssl_socket_state.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "foundation/base/hex_dump.h"
#include "foundation/log/logger.h"

namespace quorvel {
namespace {

const Logger logger("sslsocket");
// A channel of its own, so that the record trace with its hex dumps can be turned on without the
// socket's other debug lines.
const Logger messageLogger("sslmsg");

constexpr int kClearableFlags =
    BIO_FLAGS_READ | BIO_FLAGS_WRITE | BIO_FLAGS_IO_SPECIAL | BIO_FLAGS_SHOULD_RETRY;

template <typename Buffer>
std::string describeRegions(const Buffer* regions, int count) {
    std::ostringstream out;
    out << '[';
    for (int i = 0; i < count; ++i) {
        // Two regions of 100 and 28 bytes come out as "[(0x7f10, 100), (0x7f00, 28)]". std::hex
        // sticks to the stream, so without std::dec the 28 would print as 1c.
        out << (i > 0 ? ", " : "") << "(0x" << std::hex
            << reinterpret_cast<uintptr_t>(regions[i].data) << std::dec << ", " << regions[i].size
            << ')';
    }
    out << ']';
    return out.str();
}

template <typename Buffer>
uint64_t totalSize(const Buffer* regions, int count) {
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += regions[i].size;
    }
    return total;
}

SslSocketState* stateOf(BIO* bio) {
    return static_cast<SslSocketState*>(BIO_get_data(bio));
}

// A full output ring becomes -1 with the write retry flag, which SSL_get_error reports as
// SSL_ERROR_WANT_WRITE. A partly filled request returns the smaller count, and OpenSSL offers the
// rest again. The old flags are cleared first so that a stale retry mark cannot colour this call's
// result.
int bioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_flags(bio, kClearableFlags);
    if (BIO_get_init(bio) == 0 || data == nullptr || length <= 0) {
        return 0;
    }
    const int stored = stateOf(bio)->writeOutput(data, length);
    if (stored == 0) {
        BIO_set_flags(bio, BIO_FLAGS_SHOULD_RETRY | BIO_FLAGS_WRITE);
        return -1;
    }
    return stored;
}

int bioPuts(BIO* bio, const char* text) {
    return bioWrite(bio, text, text == nullptr ? 0 : static_cast<int>(std::strlen(text)));
}

// An empty input ring becomes -1 with the read retry flag, hence SSL_ERROR_WANT_READ. A transport
// that has ended looks the same from here, so the observer learns of the end from onSocketError
// and not from SSL_read.
int bioRead(BIO* bio, char* buffer, int length) {
    BIO_clear_flags(bio, kClearableFlags);
    if (BIO_get_init(bio) == 0 || buffer == nullptr || length <= 0) {
        return 0;
    }
    const int got = stateOf(bio)->readInput(buffer, length);
    if (got == 0) {
        BIO_set_flags(bio, BIO_FLAGS_SHOULD_RETRY | BIO_FLAGS_READ);
        return -1;
    }
    return got;
}

long bioCtrl(BIO* bio, int command, long number, void*) {
    if (logger.isEnabled(log::Debug)) {
        logger.write(log::Debug, log::formatText("bioCtrl(%d, %d)", command, number));
    }
    switch (command) {
        case BIO_CTRL_GET_CLOSE:
            return BIO_get_shutdown(bio);
        case BIO_CTRL_SET_CLOSE:
            BIO_set_shutdown(bio, static_cast<int>(number));
            return 0;
        case BIO_CTRL_PENDING:
            return BIO_get_init(bio) != 0 ? static_cast<long>(stateOf(bio)->input().size()) : 0;
        case BIO_CTRL_WPENDING:
            return BIO_get_init(bio) != 0 ? static_cast<long>(stateOf(bio)->output().size()) : 0;
        // OpenSSL flushes after handshake messages and takes a result of zero or less as a
        // failure. There is nothing to push: writeOutput has already started a send or left the
        // bytes for onSent.
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:
            return 1;
        default:
            return 0;
    }
}

// Leaves the BIO uninitialised. The constructor sets the data pointer and then the init flag;
// until then reads and writes return 0 without following the pointer.
int bioCreate(BIO*) {
    return 1;
}
// Frees nothing, because the BIO borrows the state through a plain pointer.
int bioDestroy(BIO*) {
    return 1;
}

// One method for the process, made on first use and kept for its life.
BIO_METHOD* bioMethod() {
    // A function-local static is initialised once even when threads race to it. A null from a
    // failed creation is kept too, and later constructors then throw.
    static BIO_METHOD* method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "SslSocketState");
        if (made != nullptr) {
            BIO_meth_set_write(made, bioWrite);
            BIO_meth_set_read(made, bioRead);
            BIO_meth_set_puts(made, bioPuts);
            BIO_meth_set_ctrl(made, bioCtrl);
            BIO_meth_set_create(made, bioCreate);
            BIO_meth_set_destroy(made, bioDestroy);
        }
        return made;
    }();
    return method;
}

// The result may point into scratch, so the caller's array must live as long as the name is used.
// An unlisted type is printed as a number: 257 gives "0x101".
const char* contentTypeName(int type, char (&scratch)[16]) {
    switch (type) {
        case 20:
            return "CHANGE_CIPHER_SPEC";
        case 21:
            return "ALERT";
        case 22:
            return "HANDSHAKE";
        case 23:
            return "APPLICATION_DATA";
        case 256:
            return "HEADER";
        default:
            std::snprintf(scratch, sizeof(scratch), "0x%x", static_cast<unsigned>(type));
            return scratch;
    }
}

// Sends what is left in the output ring (the close_notify alert) after the state
// has let go of the transport, then closes the transport. The transport's earlier
// operations were cancelled first, so this send's is the only completion that can
// still come. On a reactor the linger time-out that gives up on a peer that does
// not read is its owner: the reactor releases it with the rest of its delayed work
// once its loop has ended, so a close after the loop's end leaves nothing behind
// (owning itself, it would hold the transport, and the transport the reactor, for
// ever). Without a reactor it owns itself until the send's completion.
class CloseNotifySender {
public:
    // The output reference points into the object that rings owns, so both must come from the same
    // allocation; holding rings is what keeps the reference valid after the state is gone.
    static void start(std::shared_ptr<AsyncSocket> socket, std::shared_ptr<void> rings,
                      SocketBuffer& output, const std::shared_ptr<Reactor>& reactor) {
        auto sender = std::shared_ptr<CloseNotifySender>(
            new CloseNotifySender(std::move(socket), std::move(rings), output));
        if (reactor != nullptr) {
            reactor->postDelayed(sender->lingerOwner_, SslSocketState::kCloseNotifyLinger,
                                 [sender] { sender->finish(); });
        } else {
            sender->self_ = sender;
        }
        // An empty ring or a quick failure can end the job within this call; the local pointer
        // keeps the sender alive until start returns.
        sender->sendNext();
    }

private:
    CloseNotifySender(std::shared_ptr<AsyncSocket> socket, std::shared_ptr<void> rings,
                      SocketBuffer& output)
        : socket_(std::move(socket)), rings_(std::move(rings)), output_(output) {}

    void sendNext() {
        const int count = output_.readRegions(regions_);
        if (count == 0) {
            finish();
            return;
        }
        socket_->send(regions_, static_cast<size_t>(count),
                      makeDelegate<&CloseNotifySender::onSent>(this));
    }

    void onSent(size_t bytes, int error) {
        if (error != 0) {
            finish();
            return;
        }
        // A send may take fewer bytes than offered. Only the bytes taken leave the ring, and
        // sendNext offers the rest until readRegions finds none.
        output_.advanceRead(bytes);
        sendNext();
    }

    // Reached from a completion or from the linger time-out, whichever comes first. The empty
    // socket pointer marks the job as done, so a second call does nothing.
    void finish() {
        if (socket_ == nullptr) {
            return;
        }
        // When the time-out fires, a send may still be reading the ring. It is cancelled, and the
        // rings are handed to the transport so that the memory outlasts the operation.
        socket_->cancel();
        socket_->attach(std::move(rings_));
        socket_.reset();
        lingerOwner_ = AsyncHandle();
        self_.reset();
    }

    std::shared_ptr<AsyncSocket> socket_;
    std::shared_ptr<void> rings_;
    SocketBuffer& output_;
    ConstBuffer regions_[2]{};
    AsyncHandle lingerOwner_;
    std::shared_ptr<CloseNotifySender> self_;
};

}  // namespace

SslSocketState::SslSocketState(std::shared_ptr<AsyncSocket> socket, SSL_CTX* context,
                               std::shared_ptr<Reactor> reactor)
    : socket_(std::move(socket)), reactor_(std::move(reactor)), rings_(std::make_shared<Rings>()) {
    ssl_ = SSL_new(context);
    if (ssl_ == nullptr) {
        throw std::runtime_error("Failed to create new SSL state");
    }
    BIO_METHOD* method = bioMethod();
    bio_ = method != nullptr ? BIO_new(method) : nullptr;
    if (bio_ == nullptr) {
        // The destructor does not run when a constructor throws, so the SSL object has to be freed
        // here.
        SSL_free(ssl_);
        ssl_ = nullptr;
        throw std::runtime_error("Failed to create SSL BIO pair");
    }
    BIO_set_data(bio_, this);
    BIO_set_init(bio_, 1);
    // One BIO serves both directions, and the SSL object takes over its single reference. SSL_free
    // therefore frees the BIO too, and bio_ must not be freed separately.
    SSL_set_bio(ssl_, bio_, bio_);
    SSL_set_msg_callback(ssl_, &SslSocketState::messageCallback);
    SSL_set_msg_callback_arg(ssl_, this);
    updateName();
}

SslSocketState::~SslSocketState() {
    shutdown();
}

void SslSocketState::startRead() {
    if (readPending_ || readEnded_ || socket_ == nullptr) {
        return;
    }
    // Growing comes before the regions are taken, because the regions point into the ring's
    // storage and must stay put until the receive completes.
    growRings();
    const int count = rings_->input.writeRegions(receiveRegions_);
    // No room means no receive. readInput starts the next one once OpenSSL has taken bytes out.
    if (count == 0) {
        return;
    }
    if (logger.isEnabled(log::Debug)) {
        logger.write(log::Debug, log::formatText("[%s] Starting read of %u bytes from socket: %s",
                                                 name_, totalSize(receiveRegions_, count),
                                                 describeRegions(receiveRegions_, count)));
    }
    socket_->receive(receiveRegions_, static_cast<size_t>(count), false,
                     makeDelegate<&SslSocketState::onReceived>(this));
    // Set after the call, so this relies on the completion arriving later; one delivered from
    // inside receive would have its cleared flag overwritten.
    readPending_ = true;
}

bool SslSocketState::setExpectedHost(const std::string& host) {
    expectedHost_ = host;
    if (ssl_ == nullptr) {
        return false;
    }
    std::string literal = host;
    // "[::1]" becomes "::1" for the address parsers. The size test leaves "[]" as it is, which
    // then goes down the host name path.
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
        literal = literal.substr(1, literal.size() - 2);
    }
    unsigned char scratch[16];
    const bool isIp = inet_pton(AF_INET, literal.c_str(), scratch) == 1 ||
                      inet_pton(AF_INET6, literal.c_str(), scratch) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // The null host clears a name set by an earlier call, so that the address alone is compared.
    if (isIp) {
        // Server Name Indication carries host names only.
        return X509_VERIFY_PARAM_set1_host(param, nullptr, 0) == 1 &&
               X509_VERIFY_PARAM_set1_ip_asc(param, literal.c_str()) == 1;
    }
    // A certificate name such as "www*.example.com" is not matched as a wildcard; "*.example.com"
    // still is.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 &&
           X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
}

void SslSocketState::updateName() {
    // Without a transport the last name stays, so log lines after shutdown can still be tied to
    // their connection.
    if (socket_ == nullptr) {
        return;
    }
    const SocketAddress remote = socket_->remoteAddress();
    if (!remote.isValid()) {
        name_ = "unconnected";
        return;
    }
    std::ostringstream text;
    text << socket_->localAddress() << " <-> " << remote;
    name_ = text.str();
}

void SslSocketState::shutdown() {
    bool closeNotifyQueued = false;
    if (ssl_ != nullptr) {
        // close_notify only on a healthy, established connection whose output ring
        // can still be sent in order.
        if (socket_ != nullptr && !transportFailed_ && !sendPending_ &&
            SSL_is_init_finished(ssl_) && (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) {
            // SSL_shutdown writes its alert through writeOutput. This flag keeps the alert in the
            // ring instead of starting a send tied to this object, so that CloseNotifySender can
            // send it.
            closing_ = true;
            ERR_clear_error();
            SSL_shutdown(ssl_);
            // The error queue belongs to the thread and not to this connection; an entry left here
            // could mislead the next SSL_get_error call on another one.
            ERR_clear_error();
            closeNotifyQueued = !rings_->output.isEmpty();
        }
        SSL_free(ssl_);
        ssl_ = nullptr;
        bio_ = nullptr;
    }
    if (socket_ != nullptr) {
        logf(logger, log::Debug, "[%s] Shutting down socket", name_);
        socket_->cancel();
        if (closeNotifyQueued) {
            CloseNotifySender::start(std::move(socket_), rings_, rings_->output, reactor_);
        } else {
            if (readPending_ || sendPending_) {
                // The transport may still fill or drain a region until its cancelled
                // operation has ended.
                socket_->attach(rings_);
            }
            socket_.reset();
        }
        readPending_ = false;
        sendPending_ = false;
    }
    observer_ = nullptr;
}

int SslSocketState::readInput(char* buffer, int length) {
    const int got = rings_->input.read(buffer, length);
    logf(logger, log::Debug, "[%s] Read %d of %d bytes from input buffer", name_, got, length);
    // An empty ring starts no receive, so the first one has to come from the owner's startRead
    // call.
    if (got == 0) {
        return 0;
    }
    // Taking bytes out makes room, and this restarts a receive that had stopped on a full ring.
    // With 17,408 bytes held and 100 read, the new receive gets 100 bytes of space.
    if (!readPending_ && !rings_->input.isFull()) {
        startRead();
    }
    return got;
}

int SslSocketState::writeOutput(const char* data, int length) {
    const int stored = rings_->output.write(data, length);
    logf(logger, log::Debug, "[%s] Wrote %d of %d bytes to output buffer", name_, stored, length);
    if (stored == 0) {
        return 0;
    }
    // With a send already outstanding, sendOutput returns at once and the new bytes wait for
    // onSent to pick them up.
    if (!closing_) {
        sendOutput();
    }
    return stored;
}

void SslSocketState::sendOutput() {
    if (sendPending_ || socket_ == nullptr || rings_->output.isEmpty()) {
        return;
    }
    growRings();
    const int count = rings_->output.readRegions(sendRegions_);
    if (logger.isEnabled(log::Debug)) {
        logger.write(log::Debug, log::formatText("[%s] Sending %u bytes from output buffer: %s",
                                                 name_, totalSize(sendRegions_, count),
                                                 describeRegions(sendRegions_, count)));
    }
    socket_->send(sendRegions_, static_cast<size_t>(count),
                  makeDelegate<&SslSocketState::onSent>(this));
    sendPending_ = true;
}

// Called before each new transport operation. It looks at both rings, so starting a receive can
// grow an idle output ring as well. The output ring may hold unsent bytes at that time, and
// growing has to keep them in order. Each ring goes from 17,408 to 139,264 bytes once.
void SslSocketState::growRings() {
    const bool inputSmall = !readPending_ && rings_->input.capacity() < kRingCapacity;
    const bool outputSmall = !sendPending_ && rings_->output.capacity() < kRingCapacity;
    if ((!inputSmall && !outputSmall) || ssl_ == nullptr || !SSL_is_init_finished(ssl_)) {
        return;
    }
    if (inputSmall) {
        rings_->input.grow(kRingCapacity);
    }
    if (outputSmall) {
        rings_->output.grow(kRingCapacity);
    }
}

void SslSocketState::onSent(size_t bytes, int error) {
    sendPending_ = false;
    if (error != 0) {
        logf(logger, log::Debug, "[%s] Raw send error %d", name_, error);
        // Makes shutdown skip the close_notify, since nothing more can be sent in order.
        transportFailed_ = true;
        if (observer_ != nullptr) {
            observer_->onSocketError(error, false);
        }
        return;
    }
    logf(logger, log::Debug, "[%s] Sent %u bytes from output buffer", name_, bytes);
    rings_->output.advanceRead(bytes);
    // The next send starts before the observer is told, because the observer may destroy the state
    // and no member may be touched afterwards.
    sendOutput();
    if (observer_ != nullptr && ssl_ != nullptr) {
        observer_->onActivity();
    }
}

void SslSocketState::onReceived(size_t bytes, int error, bool endOfStream) {
    // Cleared before the observer runs, so that readInput can start the next receive from inside
    // its SSL_read.
    readPending_ = false;
    if (error != 0 || endOfStream) {
        logf(logger, log::Debug, "[%s] Raw receive error %d/%d", name_, error, endOfStream ? 1 : 0);
        transportFailed_ = true;
        readEnded_ = true;
        if (observer_ != nullptr) {
            observer_->onSocketError(error, endOfStream);
        }
        return;
    }
    logf(logger, log::Debug, "[%s] Read %u bytes from socket", name_, bytes);
    rings_->input.advanceWrite(bytes);
    if (observer_ != nullptr && ssl_ != nullptr) {
        // The weak pointer lives on the stack and expires with the state, so it can be tested
        // after the callback. If the observer called shutdown instead, startRead below stops at
        // the empty socket pointer.
        const std::weak_ptr<int> alive = alive_;
        observer_->onActivity();
        if (alive.expired()) {
            return;
        }
    }
    if (!rings_->input.isFull()) {
        startRead();
    }
}

void SslSocketState::messageCallback(int writing, int version, int contentType, const void* data,
                                     size_t length, SSL*, void* arg) {
    // Tested before the dump is built, since OpenSSL calls this for each protocol message and
    // formatting it would cost time on busy connections.
    if (messageLogger.isEnabled(log::Debug) && arg != nullptr) {
        static_cast<SslSocketState*>(arg)->traceMessage(writing, version, contentType, data,
                                                        length);
    }
}

void SslSocketState::traceMessage(int writing, int version, int contentType, const void* data,
                                  size_t length) {
    char scratch[16];
    std::ostringstream dump;
    const auto* bytes = static_cast<const uint8_t*>(data);
    writeHexDump(bytes, bytes + length, dump);
    messageLogger.write(
        log::Debug,
        log::formatText("[%s] %s 0x%x %s (%u bytes)%s", name_, writing != 0 ? ">>>" : "<<<",
                        version, contentTypeName(contentType, scratch), length, dump.str()));
}

}  // namespace quorvel
