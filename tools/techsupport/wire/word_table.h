// A vocabulary of the manifest, the page and the terminal: an enum whose
// every value has one row of a table, its identifier (what the manifest and
// the control socket carry, and the page's class for it) and its words (what
// a reader is shown). A vocabulary defines its table and the function
// word_table(E) that returns it; the rest is here. Adding a value is a line
// in the enum and its row in the table beside it.
//
// Values travel between the rooms as the enum; they become text only where
// a manifest, a reply, the page or the terminal is written, and are read
// back with named() only where a manifest is read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ts::svc {

template <typename E>
struct Word {
    E value;
    std::string_view identifier;  // "not_regular"
    std::string_view words;       // "not a regular file"
};

// A table in the order of its enum, each value once: a row out of place,
// given twice or missing before the last does not build.
template <typename E, std::size_t N>
constexpr bool in_enum_order(const Word<E> (&table)[N])
{
    for (std::size_t i = 0; i < N; ++i)
        if (static_cast<std::size_t>(table[i].value) != i)
            return false;
    return true;
}

template <typename E>
constexpr const Word<E> *word_of(E value)
{
    for (const Word<E> &w : word_table(value))
        if (w.value == value)
            return &w;
    return nullptr;
}

template <typename E>
constexpr std::string_view identifier(E value)
{
    const Word<E> *w = word_of(value);
    return w ? w->identifier : std::string_view("unknown");
}

template <typename E>
constexpr std::string_view words(E value)
{
    const Word<E> *w = word_of(value);
    return w ? w->words : std::string_view("unknown");
}

// The value an identifier names, or none.
template <typename E>
constexpr std::optional<E> named(std::string_view id)
{
    for (const Word<E> &w : word_table(E{}))
        if (w.identifier == id)
            return w.value;
    return std::nullopt;
}

// An identifier read from a document that may have come from elsewhere:
// its text as read, and the value it names when it names one.
template <typename E>
struct ReadName {
    std::string text;
    std::optional<E> value;

    ReadName() = default;
    explicit ReadName(std::string read) : text(std::move(read)), value(named<E>(text)) {}
    explicit ReadName(E e) : text(identifier(e)), value(e) {}
    bool is(E e) const { return value == e; }
    // Its words, or the text as read for one the vocabulary does not have.
    std::string words_or_text() const { return value ? std::string(words(*value)) : text; }
};

}  // namespace ts::svc
