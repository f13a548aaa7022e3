/*
 * Copies a tree depth first: copy_entry opens one entry and picks a handler by its type, and
 * copy_dir calls copy_entry again for each name it finds. Entries are opened and created relative
 * to directory descriptors already held, so no full path is resolved again on the way down. The
 * first failure throws and ends the walk, and what was copied before it stays in the target.
 */
#include "demo/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "bundle/bundle.h"
#include "internal/fd_io.h"
#include "internal/unique_fd.h"
#include "kit/throwing_io.h"

namespace ts::svc {
namespace {

[[noreturn]] void fail(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void copy_file(int source, const struct stat &st, int to_dir, const std::string &name)
{
    // O_EXCL makes an existing name an error instead of overwriting it; the mask drops set-id and
    // sticky bits.
    unique_fd target(retry_eintr([&] {
        return ::openat(to_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        st.st_mode & 0777);
    }));
    if (!target)
        fail("create " + name);
    char buf[65536];
    for (;;) {
        ssize_t n = retry_eintr([&] { return ::read(source, buf, sizeof buf); });
        if (n < 0)
            fail("read " + name);
        if (n == 0)
            break;
        write_fully_or_throw(target.get(), std::string_view(buf, static_cast<std::size_t>(n)),
                             name);
    }
}

void copy_dir(int source, const struct stat &st, int to_dir, const std::string &name)
{
    if (::mkdirat(to_dir, name.c_str(), st.st_mode & 0777) != 0)
        fail("mkdir " + name);
    unique_fd target(
        ::openat(to_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target)
        fail("open " + name);
    // closedir closes only the duplicate, so source stays open for the openat calls in the loop
    // below.
    DIR *dir = ::fdopendir(::dup(source));
    if (dir == nullptr)
        fail("list " + name);
    errno = 0;
    std::vector<std::string> names;
    while (dirent *e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(dir);
    for (const std::string &entry : names)
        copy_entry(source, target.get(), entry);
}

}  // namespace

void copy_entry(int from_dir, int to_dir, const std::string &name)
{
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the type is only known
    // after fstat.
    unique_fd source(retry_eintr([&] {
        return ::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    if (!source) {
        if (errno == ELOOP)
            return;  // a link: left out
        fail("open " + name);
    }
    struct stat st {};
    if (::fstat(source.get(), &st) != 0)
        fail("stat " + name);
    if (S_ISREG(st.st_mode))
        copy_file(source.get(), st, to_dir, name);
    else if (S_ISDIR(st.st_mode))
        copy_dir(source.get(), st, to_dir, name);
}

}  // namespace ts::svc
