/*
 * Opens a named mutex in one of four ways and splits each lock into a timed attempt and an
 * unbounded wait. The constructor opens the mutex, so a bad mode or a failed open leaves no object
 * to lock. The warning sits between the two waits, so a caller served within the first second logs
 * nothing.
 */
#include "foundation/reactor/boost_named_mutex.h"

#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "foundation/log/logger.h"

namespace quorvel {

namespace {

const Logger logger("namedmutex");

namespace ipc = boost::interprocess;

std::unique_ptr<ipc::named_mutex> openMutex(const std::string& name, int createMode) {
    switch (createMode) {
        case BoostNamedMutex::RemoveThenOpenOrCreate:
            // A missing name makes remove return false rather than throw, so a first run simply
            // goes on to create the mutex.
            ipc::named_mutex::remove(name.c_str());
            return std::make_unique<ipc::named_mutex>(ipc::open_or_create, name.c_str());
        case BoostNamedMutex::CreateOnly:
            return std::make_unique<ipc::named_mutex>(ipc::create_only, name.c_str());
        case BoostNamedMutex::OpenOrCreate:
            return std::make_unique<ipc::named_mutex>(ipc::open_or_create, name.c_str());
        case BoostNamedMutex::OpenOnly:
            return std::make_unique<ipc::named_mutex>(ipc::open_only, name.c_str());
        default:
            throw std::logic_error("Unknown create mode");
    }
}

}  // namespace

BoostNamedMutex::BoostNamedMutex(const std::string& name, int createMode)
    : mutex_(openMutex(name, createMode)) {}

void BoostNamedMutex::lock() {
    using boost::posix_time::microsec_clock;
    // timed_lock takes an absolute UTC deadline; a local time here would shift it by the zone
    // offset.
    const boost::posix_time::ptime start = microsec_clock::universal_time();
    if (mutex_->timed_lock(start + boost::posix_time::seconds(1))) {
        return;
    }
    if (logger.isEnabled(log::Warning)) {
        const auto waited = microsec_clock::universal_time() - start;
        logf(logger, log::Warning, "Failed to acquire named mutex after %s, still waiting",
             boost::posix_time::to_simple_string(waited));
    }
    mutex_->lock();
}

void BoostNamedMutex::unlock() {
    mutex_->unlock();
}

}  // namespace quorvel
