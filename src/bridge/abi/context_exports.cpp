// The native context and the reactor lock in the C ABI.
#include <memory>

#include "bridge/abi/abi_guard.h"
#include "bridge/abi/shared_cell.h"
#include "bridge/context/diagnostics_file.h"
#include "bridge/context/native_context.h"
#include "bridge/context/tarvo_decoder_factory.h"
#include "bridge/context/video_adapters.h"
#include "foundation/reactor/reactor.h"
#include "present/audio/direct_sound_device.h"

using namespace quorvel;
using namespace quorvel::abi;

// The reactor a lock was taken on, kept until that lock is given back, so the
// unlock reaches the same reactor even when its cell was emptied meanwhile.
struct tarvo_reactor_hold {
    // Never null in a hold the host receives: tarvo_reactor_lock sets it before handing the hold
    // out, which is why the unlock uses it without a test.
    std::shared_ptr<Reactor> reactor;
};

extern "C" {

// The new context is shared: the cell holds one reference, and the objects created from it may
// hold others.
tarvo_status tarvo_context_create(tarvo_shared* cell, char** message) {
    return guarded("tarvo_context_create", message, [&] {
        // Checked first, so that a missing cell does not cost the construction of a context.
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

// Gives the host a shared reference to the context's reactor, for use with tarvo_reactor_lock.
tarvo_status tarvo_context_get_reactor(const tarvo_shared* context, tarvo_shared* reactor,
                                       char** message) {
    return guarded("tarvo_context_get_reactor", message, [&] {
        // Read with peek because an empty context cell is allowed here: the reactor cell is then
        // emptied too and the call still succeeds.
        auto native = peek<NativeContext>(context);
        store(reactor, native ? native->getReactor() : nullptr);
    });
}

tarvo_status tarvo_context_add_trust_anchors(const tarvo_shared* context, const char* path,
                                             char** message) {
    return guarded("tarvo_context_add_trust_anchors", message,
                   [&] { take<NativeContext>(context)->addTrustAnchors(required(path, "path")); });
}

// Locks the reactor and returns a hold that tarvo_reactor_unlock needs to give the lock back. An
// empty reactor cell is no error: `held` becomes null and nothing is locked.
tarvo_status tarvo_reactor_lock(const tarvo_shared* reactor, tarvo_reactor_hold** held,
                               char** message) {
    return guarded("tarvo_reactor_lock", message, [&] {
        required(held, "held");
        *held = nullptr;
        // Takes a reference of its own, so a reset of the cell while this call waits for the lock
        // cannot destroy the reactor.
        auto native = peek<Reactor>(reactor);
        if (!native) {
            return;
        }
        // Allocated before locking, so a failed allocation leaves nothing locked. The unique_ptr
        // frees the hold if lock() throws, and ownership passes to the host only once the lock is
        // taken.
        auto hold = std::make_unique<tarvo_reactor_hold>();
        hold->reactor = std::move(native);
        hold->reactor->lock();
        *held = hold.release();
    });
}

// Unlocks and frees the hold, so each hold can be given back once. Null is accepted, which lets a
// host pass on whatever tarvo_reactor_lock gave it.
tarvo_status tarvo_reactor_unlock(tarvo_reactor_hold* held, char** message) {
    return guarded("tarvo_reactor_unlock", message, [&] {
        // Destroyed after the unlock below, so the reactor, if this was its last reference, goes
        // away unlocked. The hold is freed even when unlock() throws.
        std::unique_ptr<tarvo_reactor_hold> hold(held);
        if (hold) {
            hold->reactor->unlock();
        }
    });
}

// Reports 1 when the context has a DirectSound device and 0 when it has none. The two volume calls
// succeed in both cases, so this is how a host tells them apart.
tarvo_status tarvo_context_audio_available(const tarvo_shared* context, int32_t* available,
                                           char** message) {
    return guarded("tarvo_context_audio_available", message, [&] {
        *required(available, "available") =
            take<NativeContext>(context)->getDirectSoundDevice() ? 1 : 0;
    });
}

tarvo_status tarvo_context_get_global_volume(const tarvo_shared* context, double* volume,
                                             char** message) {
    return guarded("tarvo_context_get_global_volume", message, [&] {
        // Without a device the volume reads as 0.0, the same as a device turned down to zero.
        auto device = take<NativeContext>(context)->getDirectSoundDevice();
        *required(volume, "volume") = device ? device->getGlobalVolume() : 0.0;
    });
}

// With no device the value is dropped and the call still succeeds: setting 0.5 and then reading
// gives 0.0. The range is not checked here.
tarvo_status tarvo_context_set_global_volume(const tarvo_shared* context, double volume,
                                             char** message) {
    return guarded("tarvo_context_set_global_volume", message, [&] {
        if (auto device = take<NativeContext>(context)->getDirectSoundDevice()) {
            device->setGlobalVolume(volume);
        }
    });
}

// This and the other GPU settings live in the context's decoder factory, so they are shared by
// everything that uses that context.
tarvo_status tarvo_context_get_gpu_enabled(const tarvo_shared* context, int32_t* enabled,
                                           char** message) {
    return guarded("tarvo_context_get_gpu_enabled", message, [&] {
        *required(enabled, "enabled") =
            take<NativeContext>(context)->getDecoderFactory()->getGpuEnabled() ? 1 : 0;
    });
}

// Any nonzero value enables, while the getter reports exactly 1 or 0.
tarvo_status tarvo_context_set_gpu_enabled(const tarvo_shared* context, int32_t enabled,
                                           char** message) {
    return guarded("tarvo_context_set_gpu_enabled", message, [&] {
        take<NativeContext>(context)->getDecoderFactory()->setGpuEnabled(enabled != 0);
    });
}

tarvo_status tarvo_context_get_max_gpu_decoders(const tarvo_shared* context, int32_t* maximum,
                                                char** message) {
    return guarded("tarvo_context_get_max_gpu_decoders", message, [&] {
        *required(maximum, "maximum") =
            take<NativeContext>(context)->getDecoderFactory()->getMaxGpuDecoders();
    });
}

// The number goes to the factory as given; zero and negative values are not filtered here.
tarvo_status tarvo_context_set_max_gpu_decoders(const tarvo_shared* context, int32_t maximum,
                                                char** message) {
    return guarded("tarvo_context_set_max_gpu_decoders", message, [&] {
        take<NativeContext>(context)->getDecoderFactory()->setMaxGpuDecoders(maximum);
    });
}

tarvo_status tarvo_context_get_gpu_adapter_id(const tarvo_shared* context, int32_t* adapter,
                                              char** message) {
    return guarded("tarvo_context_get_gpu_adapter_id", message, [&] {
        *required(adapter, "adapter") =
            take<NativeContext>(context)->getDecoderFactory()->getGpuAdapterId();
    });
}

// The id is passed on without being compared with the adapters that tarvo_video_adapters lists.
tarvo_status tarvo_context_set_gpu_adapter_id(const tarvo_shared* context, int32_t adapter,
                                              char** message) {
    return guarded("tarvo_context_set_gpu_adapter_id", message, [&] {
        take<NativeContext>(context)->getDecoderFactory()->setGpuAdapterId(adapter);
    });
}

// Writes what the context has to report to the file at `path`, which the host must name.
tarvo_status tarvo_context_write_diagnostics(const tarvo_shared* context, const char* path,
                                             char** message) {
    return guarded("tarvo_context_write_diagnostics", message, [&] {
        writeDiagnosticsFile(*take<NativeContext>(context), required(path, "path"));
    });
}

// Needs no context. Calls `add` once per adapter, in list order and before returning; with no
// adapters it succeeds without a call.
tarvo_status tarvo_video_adapters(tarvo_text_callback add, void* user, char** message) {
    return guarded("tarvo_video_adapters", message, [&] {
        required(add, "add");
        // The list is a temporary that lives until the loop ends, so the text given to `add` is
        // valid only during that call and the host has to copy what it keeps.
        for (const auto& description : listVideoAdapters()) {
            add(user, description.c_str());
        }
    });
}

}  // extern "C"
