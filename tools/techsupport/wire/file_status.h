// What became of a file a module's collection took or asked for
// (wire/word_table.h): copied, or why not.
#pragma once

#include "wire/word_table.h"

namespace ts::svc {

enum class FileStatus {
    kCopied,
    kMissing,
    kRefused,
    kUnreadable,
    kNotRegular,
    kNotAbsolute,
};

inline constexpr Word<FileStatus> kFileStatusWords[] = {
    {FileStatus::kCopied, "copied", "copied"},
    {FileStatus::kMissing, "missing", "missing"},
    {FileStatus::kRefused, "refused", "refused"},
    {FileStatus::kUnreadable, "unreadable", "unreadable"},
    {FileStatus::kNotRegular, "not_regular", "not a regular file"},
    {FileStatus::kNotAbsolute, "not_absolute", "not an absolute path"},
};
static_assert(in_enum_order(kFileStatusWords));

constexpr std::span<const Word<FileStatus>> word_table(FileStatus)
{
    return kFileStatusWords;
}

}  // namespace ts::svc
