#pragma once

#include <ostream>
#include <string>

namespace quorvel {

// The result code of HTTP requests, client connections and connectors.
namespace neterror {
enum NetError : unsigned {
    NoError = 0,
    BadHostName = 1,
    ConnectFailed = 2,
    ConnectionLost = 3,
    WriteFailed = 4,
    ReadFailed = 5,
    BadFormat = 6,
    OutOfMemory = 7,
    ResponseTimeout = 8,
    Aborted = 9,
    NegotiationFailed = 10,
    ProxyConnectFailed = 11,
    ProxyAuthFailed = 12,
    AuthFailed = 13,
    LoginFailed = 14,
};

// The code's name ("NoError" ... "LoginFailed"); a value past the table as its number.
std::string toString(unsigned code);
}  // namespace neterror

}  // namespace quorvel
