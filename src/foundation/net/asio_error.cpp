/*
 * Translates boost.asio results into errno values by testing success and end of stream first, then
 * the portable generic condition, then boost.asio's own codes.
 */
#include "foundation/net/asio_error.h"

#include <cerrno>

#include <boost/asio/error.hpp>

namespace quorvel {

int toSocketError(const boost::system::error_code& error) {
    if (!error || error == boost::asio::error::eof) {
        return 0;
    }
    const boost::system::error_condition condition = error.default_error_condition();
    if (condition.category() == boost::system::generic_category()) {
        return condition.value();
    }
    if (error == boost::asio::error::already_open) {
        return EISCONN;
    }
    if (error == boost::asio::error::not_found) {
        return ENOENT;
    }
    if (error == boost::asio::error::fd_set_failure) {
        return EMFILE;
    }
    // Codes with no errno counterpart land here, as host_not_found does.
    return EIO;
}

}  // namespace quorvel
