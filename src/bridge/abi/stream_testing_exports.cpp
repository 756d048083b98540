// Test controls of stream controllers in the C ABI: what a playback group does
// to one controller, for tests of a stream before there is a group.
#include "bridge/abi/abi_guard.h"
#include "bridge/abi/shared_cell.h"
#include "bridge/abi/tarvo_testing_abi.h"
#include "playback/stream/generic_stream_controller.h"

using namespace quorvel;
using namespace quorvel::abi;

extern "C" {

tarvo_status tarvo_testing_stream_controller_start_live(const tarvo_shared* controller,
                                                        char** message) {
    return guarded("tarvo_testing_stream_controller_start_live", message,
                   [&] { take<GenericStreamController>(controller)->startLive(); });
}

}  // extern "C"
