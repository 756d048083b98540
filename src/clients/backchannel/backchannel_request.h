#pragma once

#include <memory>
#include <string>

#include "clients/control/stream_token_requester.h"

namespace quorvel {

// One camera the operator's audio goes to. Without a token requester the camera
// is asked for with an empty token.
struct BackchannelRequest {
    std::string cameraId;
    std::shared_ptr<StreamTokenRequester> tokenRequester;
};

}  // namespace quorvel
