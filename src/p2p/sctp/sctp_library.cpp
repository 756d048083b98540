#include "p2p/sctp/sctp_library.h"

#include <atomic>
#include <mutex>

#include <usrsctp.h>

#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "foundation/reactor/reactor_alarm.h"
#include "p2p/sctp/sctp_address_registry.h"
#include "p2p/sctp/sctp_debug_print.h"

namespace quorvel {

namespace {

const Logger& sctpLogger() {
    static const Logger logger("usrsctp");
    return logger;
}

int connOutput(void* address, void* buffer, size_t length, uint8_t tos, uint8_t setDf) {
    return SctpAddressRegistry::instance().output(reinterpret_cast<uintptr_t>(address), buffer,
                                                  length, tos, setDf);
}

// The timer drive: one alarm re-armed on every tick, so the drive keeps one wait
// queued and allocates nothing per tick; dropping it drops the queued tick.
struct Drive {
    std::shared_ptr<Reactor> reactor;
    std::unique_ptr<ReactorAlarm> alarm;
};

struct LibraryState {
    // Guards everything below; always taken after the reactor lock, never before it.
    std::mutex mutex;
    size_t uses = 0;
    bool initialised = false;
    std::unique_ptr<Drive> drive;
    std::atomic<uint64_t> starts{0};
    std::atomic<uint64_t> ticks{0};
};

LibraryState& state() {
    static LibraryState instance;
    return instance;
}

// The tick runs under the reactor lock, and the drive is destroyed only under that
// lock, together with the alarm that calls this.
void tick(Drive* drive) {
    usrsctp_handle_timers(static_cast<uint32_t>(SctpLibrary::kTimerPeriod.totalMilliseconds()));
    state().ticks.fetch_add(1, std::memory_order_relaxed);
    drive->alarm->arm(SctpLibrary::kTimerPeriod);
}

void initialise() {
    usrsctp_init_nothreads(0, connOutput, sctpDebugPrint);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    state().starts.fetch_add(1, std::memory_order_relaxed);
}

// The library refuses to finish while sockets remain (an association still closing);
// it then stays initialised and the next first use takes it over as it is.
void shutDown(LibraryState& library) {
    if (usrsctp_finish() == 0) {
        library.initialised = false;
        return;
    }
    logf(sctpLogger(), log::Warning, "usrsctp still has sockets; it stays initialised");
}

}  // namespace

std::unique_ptr<SctpLibrary::Use> SctpLibrary::acquire(const std::shared_ptr<Reactor>& reactor) {
    // The alarm is armed under the reactor lock, which comes before the mutex.
    std::lock_guard<Reactor> reactorGuard(*reactor);
    LibraryState& library = state();
    std::lock_guard<std::mutex> guard(library.mutex);
    if (library.uses == 0) {
        if (!library.initialised) {
            initialise();
            library.initialised = true;
        }
        library.drive = std::make_unique<Drive>();
        Drive* drive = library.drive.get();
        drive->reactor = reactor;
        drive->alarm = reactor->createAlarm([drive] { tick(drive); });
        drive->alarm->arm(kTimerPeriod);
    }
    ++library.uses;
    std::unique_ptr<Use> use(new Use());
    use->reactor_ = library.drive->reactor;
    return use;
}

SctpLibrary::Use::~Use() {
    std::lock_guard<Reactor> reactorGuard(*reactor_);
    LibraryState& library = state();
    std::lock_guard<std::mutex> guard(library.mutex);
    if (--library.uses > 0) {
        return;
    }
    library.drive.reset();
    shutDown(library);
}

bool SctpLibrary::isRunning() {
    LibraryState& library = state();
    std::lock_guard<std::mutex> guard(library.mutex);
    return library.initialised;
}

uint64_t SctpLibrary::startCount() {
    return state().starts.load(std::memory_order_relaxed);
}

uint64_t SctpLibrary::tickCount() {
    return state().ticks.load(std::memory_order_relaxed);
}

}  // namespace quorvel
