/*
 * Owns one temporary directory: the constructor makes it, the other methods create entries below
 * it, and the destructor deletes it with its contents. A failed creation ends the process, so
 * callers get only usable paths.
 */
#include "scratch_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace ts::bench::watch {

ScratchTree::ScratchTree()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/var/tmp") +
                          "/ts-watch-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror(pattern.c_str());
        std::exit(1);
    }
    root_ = pattern;
    dirs_.push_back(root_);
}

ScratchTree::~ScratchTree()
{
    // With an error code remove_all reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string ScratchTree::dir(const std::string &relative)
{
    std::string path = root_ + "/" + relative;
    // An existing directory fails too, so each name works once.
    if (::mkdir(path.c_str(), 0755) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    dirs_.push_back(path);
    return path;
}

std::string ScratchTree::file(const std::string &relative)
{
    std::string path = root_ + "/" + relative;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    ::close(fd);
    return path;
}

}  // namespace ts::bench::watch
