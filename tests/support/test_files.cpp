/*
 * Wraps POSIX and std::filesystem calls for tests: scratch directories and environment changes
 * that their destructors undo, whole-file reads and writes, and probes of paths and descriptors.
 * TempDir cleans up through remove_tree, which drops file-system errors, so a failed removal goes
 * unreported. The read, write and size helpers report failure in their return values, while
 * TempDir's constructor throws.
 */
#include "test_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ts::test {

TempDir::TempDir()
{
    const char *base = std::getenv("TS_TEST_SCRATCH");
    std::string root = base != nullptr && *base != '\0' ? base : "/var/tmp";
    std::filesystem::create_directories(root);
    std::string pattern = root + "/ts-XXXXXX";
    // mkdtemp writes the chosen name over the six X in place, so pattern holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir()
{
    remove_tree(path_);
}

std::string TempDir::operator/(std::string_view name) const
{
    return path_ + "/" + std::string(name);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name))
{
    // The old value is copied before the change, because getenv's pointer may not survive setenv.
    // If the variable was unset, old_ stays empty and the destructor unsets it again.
    if (const char *old = std::getenv(name_.c_str()))
        old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

std::optional<std::string> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool write_file(const std::string &path, std::string_view content, mode_t mode)
{
    // mode counts only when this call creates the file, and the umask still narrows it; an
    // existing file keeps its mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

void remove_tree(const std::string &path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

long long file_size(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool exists(const std::string &path)
{
    struct stat st {};
    // lstat looks at the link itself, so a dangling link exists here although file_size gives -1
    // for it.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<int> open_fds()
{
    std::vector<int> fds;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        fds.push_back(fd);
    }
    // The directory listing's own descriptor was open while it ran.
    std::vector<int> still;
    for (int fd : fds)
        if (::fcntl(fd, F_GETFD) != -1)
            still.push_back(fd);
    return still;
}

}  // namespace ts::test
