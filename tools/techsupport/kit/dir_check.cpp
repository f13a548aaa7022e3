/*
 * Turns a refusal from the directory walk into text for the operator. The path is rebuilt from the
 * root and the length the walk had reached, the reason is put behind it, and a separate remedy
 * continues that sentence.
 */
#include "kit/dir_check.h"

#include <cstdio>

namespace ts::svc {

std::string refused_dir(const std::string &root, std::string_view below, const ts::dir_refusal &why)
{
    // A length of 0 means root itself was refused, so it is returned unchanged.
    if (why.below_len == 0)
        return root;
    std::string dir = root;
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    // Root "/tmp", below "a/b" and a length of 1 give "/tmp/a"; root "/" gets no second slash and
    // gives "/a".
    return dir + std::string(below.substr(0, why.below_len));
}

std::string describe_refusal(const std::string &root, std::string_view below,
                             const ts::dir_refusal &why)
{
    std::string dir = refused_dir(root, below, why);
    switch (why.kind) {
    case ts::dir_refusal_kind::none:
        return "";
    case ts::dir_refusal_kind::not_directory:
        return dir + " is a symbolic link or no directory";
    case ts::dir_refusal_kind::foreign_owner:
        return dir + " belongs to uid " + std::to_string(why.owner);
    case ts::dir_refusal_kind::open_to_others:
        break;
    }
    char mode[8];
    // The mask drops the file type bits, so 040777 prints as 0777 and the text is at most four
    // digits, which fits the buffer.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(why.mode & 07777));
    return dir + " may be written by others (mode " + mode + ")";
}

std::string refusal_remedy(const std::string &dir, const ts::dir_refusal &why)
{
    switch (why.kind) {
    case ts::dir_refusal_kind::foreign_owner:
        return ": another user may have made it to take the service's sockets over. Remove it "
               "(rm -r " +
               dir + ") or give it to root, then start the service again";
    case ts::dir_refusal_kind::open_to_others:
        return ": another user could replace the service's sockets there. Run chmod go-w " + dir +
               " (or remove it), then start the service again";
    default:
        return ": remove it, then start the service again";
    }
}

}  // namespace ts::svc
