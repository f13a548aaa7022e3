/*
 * Turns a failed write_fully into an exception, clearing errno first so that a failure that sets
 * none is reported as EIO, not as some earlier error.
 */
#include "kit/throwing_io.h"

#include <cerrno>
#include <system_error>

#include "internal/fd_io.h"

namespace ts::svc {

void write_fully_or_throw(int fd, std::string_view data, const std::string &what)
{
    errno = 0;
    if (!write_fully(fd, data.data(), data.size()))
        throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), "write " + what);
}

}  // namespace ts::svc
