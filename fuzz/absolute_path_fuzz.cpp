// Path resolution with any cmddir, against a small tree of directories, a
// file and links in a private scratch directory that serves as the mount
// directory. The curdir buffer is a heap block of exactly the size each
// caller is told to give (the longest result for get_absolute_path, len
// bytes for get_absolute_path_with_len), so that a write past it is caught.
// Whatever cmddir holds, the result stays at or below the mount directory.
// The storage table is not needed: both routines take the mount directory
// from their caller.
#include <techsupport/fsui.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace {

const std::string &mount_dir()
{
    static const std::string dir = [] {
        std::string m = ts::fuzz::scratch_dir() + "/m";
        for (const char *sub : {"", "/a", "/a/b", "/c"})
            TS_FUZZ_CHECK(::mkdir((m + sub).c_str(), 0755) == 0);
        ts::fuzz::write_whole(m + "/f", "file");
        TS_FUZZ_CHECK(::symlink("a", (m + "/l").c_str()) == 0);
        TS_FUZZ_CHECK(::symlink("loop", (m + "/loop").c_str()) == 0);
        return m;
    }();
    return dir;
}

// The current directories a caller may hold inside the mount directory.
std::string start_dir(std::uint8_t choice)
{
    static const char *const k_below[] = {"", "/a", "/a/b", "/c", "/f", "/l", "/x", "/x/y"};
    return mount_dir() + k_below[choice % std::size(k_below)];
}

bool at_or_below(const char *path, const std::string &dir)
{
    std::size_t n = dir.size();
    return std::strncmp(path, dir.c_str(), n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// A writable copy of text, NUL-terminated, in a block of its exact size.
std::vector<char> writable(std::string_view text)
{
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    return copy;
}

void resolve_unbounded(const std::string &curdir, std::string_view cmd)
{
    std::vector<char> cmddir = writable(cmd);
    const std::size_t longest =
        std::max(curdir.size(), mount_dir().size()) + std::strlen(cmddir.data()) + 2;
    std::vector<char> buf(longest, '\0');
    std::memcpy(buf.data(), curdir.c_str(), curdir.size() + 1);
    const int r = get_absolute_path(buf.data(), cmddir.data(), mount_dir().c_str());
    TS_FUZZ_CHECK(r == 0 || r == -32);
    TS_FUZZ_CHECK(std::memchr(buf.data(), '\0', buf.size()) != nullptr);
    TS_FUZZ_CHECK(at_or_below(buf.data(), mount_dir()));
}

void resolve_bounded(const std::string &curdir, std::string_view cmd, std::size_t spare)
{
    std::vector<char> cmddir = writable(cmd);
    const std::size_t len = curdir.size() + 1 + spare;
    std::vector<char> buf(len, '\0');
    std::memcpy(buf.data(), curdir.c_str(), curdir.size() + 1);
    const int r = get_absolute_path_with_len(buf.data(), cmddir.data(), mount_dir().c_str(),
                                             static_cast<int>(len));
    TS_FUZZ_CHECK(r == 0 || r == -1);
    TS_FUZZ_CHECK(std::memchr(buf.data(), '\0', buf.size()) != nullptr);
    TS_FUZZ_CHECK(at_or_below(buf.data(), mount_dir()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    mount_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ts::fuzz::Input in(data, size);
    const std::string curdir = start_dir(in.byte());
    const std::size_t spare = in.byte();
    std::string_view cmd = in.rest();
    cmd = cmd.substr(0, cmd.find('\0'));  // a C string ends at its first NUL
    resolve_unbounded(curdir, cmd);
    resolve_bounded(curdir, cmd, spare);
    return 0;
}
