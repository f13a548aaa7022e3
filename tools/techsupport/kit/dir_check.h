// The service's words for a directory that the checked walk of
// src/internal/checked_dir.h refused: which one, and why.
#pragma once

#include <string>
#include <string_view>

#include "internal/checked_dir.h"

namespace ts::svc {

// The directory refused: root, or root + "/" + the part of below that the
// walk had reached.
std::string refused_dir(const std::string &root, std::string_view below,
                        const ts::dir_refusal &why);

// "<dir> belongs to uid N", "<dir> may be written by others (mode 0777)"
// or "<dir> is a symbolic link or no directory"; empty when why names no
// refused directory.
std::string describe_refusal(const std::string &root, std::string_view below,
                             const ts::dir_refusal &why);

// What the operator can do about the refused directory dir, as a text that
// follows its description: ": Remove it (rm -r DIR) ..., then start the
// service again".
std::string refusal_remedy(const std::string &dir, const ts::dir_refusal &why);

}  // namespace ts::svc
