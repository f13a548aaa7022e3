// Files opened with the rights of a user. The service runs as root and
// copies files that less privileged peers name: it opens each of them only
// as the peer's uid could itself, so that naming a file can never show the
// peer more than it may read. For root, and for the service's own uid, the
// opens happen here; for any other uid, in a short-lived child that takes
// that uid and group (no supplementary groups) and hands each descriptor
// back over a socket pair. A service that is not root cannot take another
// uid and refuses every open for one.
//
// Every open walks from its root down one component at a time with no link
// followed (src/internal/checked_dir.h, with the user as the one trusted
// besides root): a directory of the path owned by a third user, or open to
// other writers without the sticky bit, refuses the file. In a directory
// that others may write (such as /tmp), where anyone can leave a file or
// a hard link under a name a module is expected to use, the file must be
// the user's own and have no other name.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/unique_fd.h"
#include "wire/file_status.h"

namespace ts::svc {

struct Opened {
    unique_fd fd;  // open for reading, when the open succeeded
    // Why it was not opened: kMissing, kNotRegular, kRefused or kUnreadable.
    FileStatus status = FileStatus::kUnreadable;
    std::string reason;  // why, for kRefused and kUnreadable
    bool ok() const { return static_cast<bool>(fd); }
};

class UserFiles {
public:
    UserFiles(uid_t uid, gid_t gid);
    ~UserFiles();
    UserFiles(const UserFiles &) = delete;
    UserFiles &operator=(const UserFiles &) = delete;

    uid_t uid() const { return uid_; }
    // Why nothing can be opened as this user (the service is not root, or
    // its helper failed), or empty.
    const std::string &why_not() const { return refusal_; }

    // The regular file name in the directory root/dir (dir relative, "/"
    // separated; empty for root itself). root itself may be reached
    // through a link (its owner's choice) but must pass the same check.
    Opened open_file(const std::string &root, std::string_view dir, const std::string &name);
    // The names of the subdirectories (directories set) or regular files
    // of root/dir, sorted, after the same walk; none when it fails.
    std::vector<std::string> list(const std::string &root, std::string_view dir, bool directories);
    // A directory the user names for the service to write in: opened as the
    // user would open it (a link there is the user's own choice), and only
    // when the user may create entries in it.
    Opened open_writable_dir(const std::string &path);

private:
    struct Reply;
    Reply ask(char op, const std::string &root, std::string_view dir, const std::string &name);
    void start_helper();
    void stop_helper();

    uid_t uid_;
    gid_t gid_;
    bool here_ = false;    // our own rights are the user's, or fewer
    std::string refusal_;  // why nothing can be opened as this user, or empty
    pid_t helper_ = -1;    // the child that took the uid
    unique_fd channel_;    // our end of its socket pair
};

}  // namespace ts::svc
