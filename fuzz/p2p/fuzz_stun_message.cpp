// Datagrams from the network through the STUN test, the validating copy and every
// reader: nothing may throw, and a message that validates walks its attributes
// inside its own bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "p2p/stun/stun_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvel::stun;
    isStunMessage(data, size, true);
    isStunMessage(data, size, false);
    const Message message(data, size);
    if (message.isValid() && message.size() != size) {
        __builtin_trap();
    }
    for (const Attribute& attribute : message) {
        if (attribute.value.data() + attribute.value.size() > message.data() + message.size()) {
            __builtin_trap();
        }
    }
    std::string reason;
    message.errorCode(reason);
    message.mappedAddress();
    message.checkMessageIntegrity("password");
    message.checkUsernameAndIntegrity("remote:local", "password");
    message.messageClass();
    message.method();
    message.transactionId();
    return 0;
}
