#include "foundation/net/asio_error.h"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Callers compare socket errors with errno values; boost.asio's own categories reuse
// small numbers (its end of file is 2, which is ENOENT in errno space), so each must
// be translated, never passed on as its raw value.
TEST(AsioError, EndOfStreamIsNoErrorAndEveryOtherCodeIsAnErrnoValue) {
    namespace error = boost::asio::error;
    struct Case {
        boost::system::error_code code;
        int expected;
    };
    const Case cases[] = {
        {{}, 0},
        {error::eof, 0},
        {error::connection_reset, ECONNRESET},
        {error::connection_refused, ECONNREFUSED},
        {error::operation_aborted, ECANCELED},
        {error::broken_pipe, EPIPE},
        {error::already_open, EISCONN},
        {error::not_found, ENOENT},
        {error::fd_set_failure, EMFILE},
        {error::host_not_found, EIO},
        {boost::system::error_code(ETIMEDOUT, boost::system::generic_category()), ETIMEDOUT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toSocketError(c.code), c.expected) << c.code.message();
    }
}

}  // namespace
}  // namespace quorvel
