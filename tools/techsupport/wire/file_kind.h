// What a file of a module's collection is, besides its output
// (wire/word_table.h). The last two only the page and `show` name: a
// detail dump file, and what a module left in its detail directory that
// the bundle did not take.
#pragma once

#include "wire/word_table.h"

namespace ts::svc {

enum class FileKind {
    kRegistered,
    kExperCollect,
    kExperCollectLog,
    kDevIntell,
    kRuntime,
    kDump,
    kDetailDir,
};

inline constexpr Word<FileKind> kFileKindWords[] = {
    {FileKind::kRegistered, "registered", "registered"},
    {FileKind::kExperCollect, "exper_collect", "experience collection"},
    {FileKind::kExperCollectLog, "exper_collect_log", "experience collection log"},
    {FileKind::kDevIntell, "dev_intell", "device intelligence"},
    {FileKind::kRuntime, "runtime", "runtime files"},
    {FileKind::kDump, "dump", "detail dump file"},
    {FileKind::kDetailDir, "detail_dir", "left in the detail directory"},
};
static_assert(in_enum_order(kFileKindWords));

constexpr std::span<const Word<FileKind>> word_table(FileKind)
{
    return kFileKindWords;
}

}  // namespace ts::svc
