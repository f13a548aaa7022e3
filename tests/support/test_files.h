// Small helpers for tests that work with real files and descriptors.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ts::test {

// A scratch directory, removed with its contents when the owner goes. It is
// made below $TS_TEST_SCRATCH (set by CTest to a folder of the build tree),
// else below /var/tmp.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string operator/(std::string_view name) const;

private:
    std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the owner's
// lifetime, then puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The whole content of path, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string &path);
// Replaces path's content; false on failure.
bool write_file(const std::string &path, std::string_view content, mode_t mode = 0644);
// Removes path and everything below it.
void remove_tree(const std::string &path);
// Size of path in bytes, -1 when it does not exist.
long long file_size(const std::string &path);
bool exists(const std::string &path);

// The descriptors open in this process, as listed by /proc/self/fd.
std::vector<int> open_fds();

}  // namespace ts::test
