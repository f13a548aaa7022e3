// An owned stdio stream, closed when its owner goes.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>

namespace ts {

class unique_file {
public:
    unique_file() noexcept = default;
    explicit unique_file(std::FILE *file) noexcept : file_(file) {}
    unique_file(const unique_file &) = delete;
    unique_file &operator=(const unique_file &) = delete;
    unique_file(unique_file &&other) noexcept : file_(other.release()) {}
    unique_file &operator=(unique_file &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~unique_file() { reset(); }

    explicit operator bool() const noexcept { return file_ != nullptr; }
    std::FILE *get() const noexcept { return file_; }

    std::FILE *release() noexcept
    {
        std::FILE *file = file_;
        file_ = nullptr;
        return file;
    }

    // Closes the stream held, if any, keeping errno: the caller reports the
    // error that made it stop.
    void reset(std::FILE *file = nullptr) noexcept
    {
        if (file_ != nullptr) {
            int saved = errno;
            std::fclose(file_);
            errno = saved;
        }
        file_ = file;
    }

private:
    std::FILE *file_ = nullptr;
};

// path opened for reading, close-on-exec; check with operator bool.
inline unique_file open_for_reading(const char *path) noexcept
{
    return unique_file(std::fopen(path, "re"));
}

// Reads the next piece of a line (at most size - 1 characters and a NUL)
// into buf; false at the end of the stream or on a read error.
inline bool read_piece(unique_file &file, char *buf, std::size_t size) noexcept
{
    int n = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    return std::fgets(buf, n, file.get()) != nullptr;
}

}  // namespace ts
