#pragma once

#include <boost/system/error_code.hpp>

namespace quorvel {

// The error a socket completion reports for a boost.asio result, so that callers
// only ever see errno values: 0 for success and for the peer's orderly close (the
// close is reported through endOfStream, never as an error), the errno value for a
// system error, and the nearest errno for boost.asio's own codes.
int toSocketError(const boost::system::error_code& error);

}  // namespace quorvel
