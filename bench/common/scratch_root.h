// A scratch temporary root for a benchmark: a fresh directory in the working
// directory (the build tree), named by TMPDIR while the owner lives, removed
// with its contents afterwards.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace ts::bench {

class ScratchRoot {
public:
    ScratchRoot()
    {
        char pattern[] = "ts-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path_ = std::filesystem::absolute(pattern).string();
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    ~ScratchRoot()
    {
        ::unsetenv("TMPDIR");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchRoot(const ScratchRoot &) = delete;
    ScratchRoot &operator=(const ScratchRoot &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace ts::bench
