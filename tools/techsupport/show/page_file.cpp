/*
 * Replaces a page in one step: the text goes into NAME.new in the same directory, which is then
 * renamed over NAME. A reader therefore finds the old page or the complete new one. The steps
 * after the check work relative to the descriptor that was checked, not to its path.
 */
#include "show/page_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "bundle/bundle.h"
#include "internal/checked_dir.h"
#include "internal/fd_io.h"
#include "internal/unique_fd.h"
#include "kit/throwing_io.h"

namespace ts::svc {
namespace {

constexpr mode_t kPageMode = 0600;

[[noreturn]] void fail_errno(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

void write_page_in(int dir, const std::string &dir_path, const std::string &name,
                   const std::string &text)
{
    struct stat st {};
    if (::fstat(dir, &st) != 0)
        fail_errno("cannot write in " + dir_path);
    if (!ts::dir_is_trusted(st, ::geteuid()))
        throw std::runtime_error("will not write in " + dir_path + ": " +
                                 (st.st_uid != 0 && st.st_uid != ::geteuid()
                                      ? "it belongs to uid " + std::to_string(st.st_uid)
                                      : std::string("others may write it")));
    const std::string temp = name + ".new", what = dir_path + "/" + name;
    // A leftover from an interrupted run would make O_EXCL fail below.
    if (::unlinkat(dir, temp.c_str(), 0) != 0 && errno != ENOENT)
        fail_errno("cannot write " + what);
    unique_fd out(retry_eintr([&] {
        return ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        kPageMode);
    }));
    if (!out)
        fail_errno("cannot write " + what);
    try {
        write_fully_or_throw(out.get(), text, what);
    } catch (const std::system_error &) {
        ::unlinkat(dir, temp.c_str(), 0);
        throw;
    }
    // close() may still report a write error, so it comes before the rename and a failure leaves
    // the old page in place. release() keeps the destructor from closing the descriptor again.
    if (::close(out.release()) != 0 || ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        // unlinkat() may overwrite errno, which fail_errno() reads.
        int err = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        errno = err;
        fail_errno("cannot write " + what);
    }
}

}  // namespace ts::svc
