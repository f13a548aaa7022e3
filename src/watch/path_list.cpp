// List files of paths to watch and to leave out, one path a line.
#include <techsupport/fsui.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/unique_file.h"

namespace ts::watch {
namespace {

constexpr std::size_t k_growth = 1024;
constexpr int k_line_size = 4096;

// A NULL-terminated array of heap strings that grows by k_growth pointers.
// After a failed growth it takes no more paths, so what it holds is still
// terminated and whole.
class path_array {
public:
    bool allocate() noexcept
    {
        items_ = static_cast<char **>(std::malloc(k_growth * sizeof(char *)));
        if (items_ == nullptr)
            return false;
        capacity_ = k_growth;
        items_[0] = nullptr;
        return true;
    }

    // Appends a copy of text[0, len): false when memory ran out.
    bool append(const char *text, std::size_t len) noexcept
    {
        if (full_)
            return false;
        // One slot always stays free for the closing null entry.
        if (count_ == capacity_ - 1 && !grow())
            return false;
        auto *copy = static_cast<char *>(std::malloc(len + 1));
        if (copy == nullptr)
            return false;
        std::memcpy(copy, text, len);
        copy[len] = '\0';
        items_[count_++] = copy;
        items_[count_] = nullptr;
        return true;
    }

    void release() noexcept
    {
        for (std::size_t i = 0; i < count_; ++i)
            std::free(items_[i]);
        std::free(items_);
        items_ = nullptr;
        count_ = capacity_ = 0;
    }

    char **get() const noexcept { return items_; }

private:
    bool grow() noexcept
    {
        std::size_t capacity = capacity_ + k_growth;
        auto *items = static_cast<char **>(std::realloc(items_, capacity * sizeof(char *)));
        if (items == nullptr) {
            full_ = true;
            return false;
        }
        items_ = items;
        capacity_ = capacity;
        return true;
    }

    char **items_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
    bool full_ = false;
};

FileList failed(int error) noexcept
{
    return FileList{nullptr, nullptr, error};
}

}  // namespace
}  // namespace ts::watch

extern "C" {

FileList construct_path_list(const char *filename)
{
    if (filename == nullptr)
        return ts::watch::failed(EINVAL);
    ts::watch::path_array watch;
    ts::watch::path_array exclude;
    // Both arrays or neither: a caller that finds one of them null cannot
    // tell what failed, nor whether the other one is its to free.
    auto fail = [&](int error) {
        watch.release();
        exclude.release();
        return ts::watch::failed(error);
    };
    if (!watch.allocate())
        return fail(errno);
    if (!exclude.allocate())
        return fail(errno);
    ts::unique_file file = ts::open_for_reading(filename);
    if (!file)
        return fail(errno);

    int error = 0;
    char line[ts::watch::k_line_size];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        // A NUL byte inside a line ends the text there; a path cannot hold one.
        std::size_t len = std::strlen(line);
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        if (len == 0 || (len == 1 && line[0] == '@'))
            continue;
        bool stored = line[0] == '@' ? exclude.append(line + 1, len - 1) : watch.append(line, len);
        if (!stored)
            error = ENOMEM;
    }
    if (std::ferror(file.get()) && error == 0)
        error = errno;
    return FileList{watch.get(), exclude.get(), error};
}

}  // extern "C"
