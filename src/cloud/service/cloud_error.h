#pragma once

#include <string>

namespace quorvel {

// The result of cloud logins and connects.
namespace clouderror {
enum CloudError : unsigned {
    NoError = 0,
    AuthFailed = 1,
    RequestFailed = 2,
    BadResponse = 3,
    IceSessionFailed = 4,
    Canceled = 5,
};

// The code's name ("NoError" ... "Canceled"); a value past the table as its number.
std::string toString(unsigned code);
}  // namespace clouderror

}  // namespace quorvel
