// An owned stdio stream, closed when its owner goes.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace ts::storage {

class unique_file {
public:
    unique_file() noexcept = default;
    // Opens path for reading, close-on-exec; check with operator bool.
    explicit unique_file(const char *path) noexcept : file_(std::fopen(path, "re")) {}
    unique_file(const unique_file &) = delete;
    unique_file &operator=(const unique_file &) = delete;
    unique_file(unique_file &&other) noexcept : file_(other.file_) { other.file_ = nullptr; }
    unique_file &operator=(unique_file &&other) noexcept
    {
        if (this != &other) {
            close();
            file_ = other.file_;
            other.file_ = nullptr;
        }
        return *this;
    }
    ~unique_file() { close(); }

    explicit operator bool() const noexcept { return file_ != nullptr; }
    std::FILE *get() const noexcept { return file_; }

    // Reads the next piece of a line, at most size - 1 characters and a NUL,
    // into buf. false at the end of the file or on a read error.
    bool read_piece(char *buf, std::size_t size) noexcept
    {
        return std::fgets(buf, static_cast<int>(size), file_) != nullptr;
    }

private:
    // Keeps errno: the caller reports the error that made it stop.
    void close() noexcept
    {
        if (file_ != nullptr) {
            const int saved = errno;
            std::fclose(file_);
            errno = saved;
            file_ = nullptr;
        }
    }

    std::FILE *file_ = nullptr;
};

}  // namespace ts::storage
