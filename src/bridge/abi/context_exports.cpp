// The native context and the reactor lock in the C ABI.
#include "bridge/abi/abi_guard.h"
#include "bridge/abi/shared_cell.h"
#include "bridge/context/native_context.h"
#include "foundation/reactor/reactor.h"

using namespace quorvel;
using namespace quorvel::abi;

extern "C" {

tarvo_status tarvo_context_create(tarvo_shared* cell, char** message) {
    return guarded("tarvo_context_create", message, [&] {
        required(cell, "cell");
        store(cell, std::make_shared<NativeContext>());
    });
}

tarvo_status tarvo_context_run(const tarvo_shared* context, char** message) {
    return guarded("tarvo_context_run", message, [&] { take<NativeContext>(context)->run(); });
}

tarvo_status tarvo_context_stop(const tarvo_shared* context, char** message) {
    return guarded("tarvo_context_stop", message, [&] { take<NativeContext>(context)->stop(); });
}

tarvo_status tarvo_context_get_reactor(const tarvo_shared* context, tarvo_shared* reactor,
                                       char** message) {
    return guarded("tarvo_context_get_reactor", message, [&] {
        auto native = peek<NativeContext>(context);
        store(reactor, native ? native->getReactor() : nullptr);
    });
}

tarvo_status tarvo_context_add_trust_anchors(const tarvo_shared* context, const char* path,
                                             char** message) {
    return guarded("tarvo_context_add_trust_anchors", message,
                   [&] { take<NativeContext>(context)->addTrustAnchors(required(path, "path")); });
}

tarvo_status tarvo_reactor_lock(const tarvo_shared* reactor, int32_t* held, char** message) {
    return guarded("tarvo_reactor_lock", message, [&] {
        required(held, "held");
        *held = 0;
        if (auto native = peek<Reactor>(reactor)) {
            native->lock();
            *held = 1;
        }
    });
}

tarvo_status tarvo_reactor_unlock(const tarvo_shared* reactor, char** message) {
    return guarded("tarvo_reactor_unlock", message, [&] {
        if (auto native = peek<Reactor>(reactor)) {
            native->unlock();
        }
    });
}

}  // extern "C"
