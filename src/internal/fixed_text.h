// Text in fixed-size buffers: cut on purpose where a text may be cut, and
// refused where a cut text would name another file.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace ts {

// Pieces of a string_view that never throw (string_view::substr throws on a
// position past the end, which must never reach the C boundary): the first
// n characters, all of them when there are fewer; and what follows pos,
// empty when pos is past the end.
constexpr std::string_view head_of(std::string_view text, std::size_t n) noexcept
{
    return std::string_view(text.data(), n < text.size() ? n : text.size());
}

constexpr std::string_view tail_from(std::string_view text, std::size_t pos) noexcept
{
    return pos < text.size() ? std::string_view(text.data() + pos, text.size() - pos)
                             : std::string_view();
}

// starts_with and ends_with without string_view's own, which compare
// through substr.
constexpr bool begins_with(std::string_view text, std::string_view head) noexcept
{
    return text.size() >= head.size() && head_of(text, head.size()) == head;
}

constexpr bool finishes_with(std::string_view text, std::string_view tail) noexcept
{
    return text.size() >= tail.size() &&
           std::string_view(text.data() + text.size() - tail.size(), tail.size()) == tail;
}

// Copies at most max_chars characters of src (and a NUL) into dst of size
// bytes, never past it. Returns the number of characters copied.
inline std::size_t copy_cut(char *dst, std::size_t size, const char *src,
                            std::size_t max_chars) noexcept
{
    if (size == 0)
        return 0;
    std::size_t n = src != nullptr ? ::strnlen(src, max_chars) : 0;
    if (n > size - 1)
        n = size - 1;
    if (n > 0)
        std::memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

// Joins parts into dst of size bytes when the whole text and its NUL fit;
// otherwise dst is left empty and false is returned.
inline bool join_fits(char *dst, std::size_t size,
                      std::initializer_list<std::string_view> parts) noexcept
{
    if (size == 0)
        return false;
    std::size_t total = 0;
    for (std::string_view part : parts)
        total += part.size();
    if (total >= size) {
        dst[0] = '\0';
        return false;
    }
    char *at = dst;
    for (std::string_view part : parts) {
        std::memcpy(at, part.data(), part.size());
        at += part.size();
    }
    *at = '\0';
    return true;
}

// vsnprintf into dst that reports the length kept (not the length wanted),
// 0 when formatting fails.
inline std::size_t format_cut(char *dst, std::size_t size, const char *fmt,
                              std::va_list args) noexcept
{
    if (size == 0)
        return 0;
    int n = std::vsnprintf(dst, size, fmt, args);
    if (n < 0) {
        dst[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

}  // namespace ts
