#pragma once

#include <memory>
#include <string>

#include <boost/interprocess/sync/named_mutex.hpp>

#include "foundation/base/named_mutex.h"

namespace quorvel {

// NamedMutex on boost.interprocess. The name outlives the object until it is
// removed (create mode 0 removes it first).
class BoostNamedMutex : public NamedMutex {
public:
    enum CreateMode : int {
        RemoveThenOpenOrCreate = 0,
        CreateOnly = 1,
        OpenOrCreate = 2,
        OpenOnly = 3,
    };

    // Throws std::logic_error "Unknown create mode" for any other mode, and
    // boost::interprocess::interprocess_exception when the mutex exists (create
    // only) or is missing (open only).
    BoostNamedMutex(const std::string& name, int createMode);

    // Waits as long as it takes; after one second it logs a warning on
    // "namedmutex", once per call.
    void lock() override;
    void unlock() override;

private:
    std::unique_ptr<boost::interprocess::named_mutex> mutex_;
};

}  // namespace quorvel
