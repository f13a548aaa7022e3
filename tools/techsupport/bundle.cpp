#include "bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace tsvc {
namespace {

[[noreturn]] void fail(int err, const std::string &what)
{
    throw std::system_error(err, std::generic_category(), what);
}

std::string time_name()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, "techsupport-%Y%m%d-%H%M%S", &local);
    return text;
}

}  // namespace

// write() may take less than it is given: of 100 bytes it may take 60, and the next round offers
// the remaining 40. A result of 0 is turned into EIO, since going on would loop without progress.
void write_all(int fd, std::string_view data, const std::string &what)
{
    while (!data.empty()) {
        ssize_t n = retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
        if (n < 0)
            fail(errno, "write " + what);
        if (n == 0)
            fail(EIO, "write " + what);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

Bundle Bundle::create(const std::string &out_dir)
{
    Bundle b;
    std::string base = time_name();
    for (int n = 1;; ++n) {
        b.name_ = n == 1 ? base : base + "-" + std::to_string(n);
        b.path_ = out_dir + "/" + b.name_;
        if (::mkdir(b.path_.c_str(), 0755) == 0)
            return b;
        if (errno != EEXIST || n == 1000)
            fail(errno, "mkdir " + b.path_);
    }
}

std::string Bundle::absolute(std::string_view relative) const
{
    return path_ + "/" + std::string(relative);
}

void Bundle::make_dirs(std::string_view relative) const
{
    std::string dir = path_;
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t slash = relative.find('/', start);
        if (slash == std::string_view::npos)
            slash = relative.size();
        dir += '/';
        dir.append(relative.substr(start, slash - start));
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            fail(errno, "mkdir " + dir);
        struct stat st {};
        // A directory planted as a link must not take our files elsewhere.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            fail(ENOTDIR, "mkdir " + dir);
        start = slash + 1;
    }
}

Fd Bundle::create_file(std::string_view relative, mode_t mode) const
{
    std::size_t slash = relative.rfind('/');
    if (slash != std::string_view::npos)
        make_dirs(relative.substr(0, slash));
    std::string target = absolute(relative);
    Fd fd(retry_eintr([&] {
        return ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    }));
    if (!fd)
        fail(errno, "create " + target);
    return fd;
}

CopyResult Bundle::copy_in(const std::string &source, std::string_view relative,
                           bool follow_links) const
{
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    Fd in(retry_eintr([&] { return ::open(source.c_str(), flags); }));
    if (!in) {
        if (errno == ENOENT)
            return {"missing", 0};
        if (errno == ELOOP)
            return {"not a regular file", 0};
        return {std::string("unreadable: ") + std::strerror(errno), 0};
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return {"not a regular file", 0};
    // A file that is still growing is taken as it was when we looked.
    auto left = static_cast<std::uint64_t>(st.st_size);
    Fd out = create_file(relative);
    std::string what = absolute(relative);
    std::string buf(256 * 1024, '\0');
    std::uint64_t copied = 0;
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        ssize_t n = retry_eintr([&] { return ::read(in.get(), buf.data(), want); });
        if (n < 0)
            return {std::string("unreadable: ") + std::strerror(errno), copied};
        if (n == 0)
            break;
        write_all(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)), what);
        copied += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
    }
    if (::close(out.release()) != 0)
        fail(errno, "close " + what);
    return {"copied", copied};
}

std::vector<std::string> Bundle::files() const
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec))
            out.push_back(std::filesystem::relative(it->path(), path_, ec).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

void BufferedFile::append(std::string_view data)
{
    if (buf_.size() + data.size() > kBuffer) {
        write_all(fd_.get(), buf_, what_);
        buf_.clear();
    }
    if (data.size() >= kBuffer)
        write_all(fd_.get(), data, what_);
    else
        buf_.append(data);
}

void BufferedFile::close()
{
    if (!fd_)
        return;
    std::string pending = std::move(buf_);
    buf_.clear();
    Fd fd = std::move(fd_);
    write_all(fd.get(), pending, what_);
    if (::close(fd.release()) != 0)
        fail(errno, "close " + what_);
}

}  // namespace tsvc
