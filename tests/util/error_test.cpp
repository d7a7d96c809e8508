// errno as an error value: the errno of the call that failed, and never
// success when the call left errno at 0.
#include "util/error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(LastError, IsTheErrnoOfTheFailedCallAndNeverSuccess) {
    errno = 0;
    ASSERT_LT(::open("/nonexistent/velmora", O_RDONLY | O_CLOEXEC), 0);
    EXPECT_EQ(util::lastError(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(&util::lastError().category(), &std::generic_category());

    // A call that failed without saying why.
    errno = 0;
    EXPECT_EQ(util::lastError(), std::errc::io_error);
    EXPECT_TRUE(util::lastError());

    EXPECT_EQ(util::makeError(EACCES), std::error_code(EACCES, std::generic_category()));
}

}  // namespace
