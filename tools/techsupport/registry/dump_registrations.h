// Files that modules asked the service to collect: TLV records received on
// the registration socket, and the lines of the shared dump-file list that
// modules append to when the socket is not there. Each is a line "file,module".
//
// A line from the socket belongs to the uid (and pid) of the connection
// that sent it, and is collected for a module only when that uid is the
// module's, with that uid's rights: a peer can name files for its own
// modules only, and only files it could read itself. Lines of the shared
// list are read with the rights of the list's owner (root or the service's
// uid: nobody else's list is read).
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ts::svc {

struct RegisteredFile {
    std::string file;
    std::string source;  // "socket" or "list"
    uid_t uid = 0;       // the sender, or the list's owner: whose rights read it
    gid_t gid = 0;
    pid_t pid = 0;        // the sender; 0 for the list
    std::string refused;  // why it is not collected for this module, or empty
};

// Splits "file,module" where module is the longest of known_names that ends
// the line; a line that ends with none of them splits at its last ",".
// Returns false for a line without "," or with an empty file part.
bool split_registration(std::string_view line, const std::vector<std::string> &known_names,
                        std::string &file, std::string &module);

struct SharedList {
    std::vector<std::string> lines;
    uid_t owner = 0;
    gid_t group = 0;
};

// The shared dump-file list, name in the service directory dir (path names
// it in messages). It is read only when it is a regular file (not a link)
// owned by root or the service's uid and writable by its owner alone:
// otherwise any local user could name files for the service to copy, and
// `warning` says why it was skipped. A missing list is no list.
SharedList read_shared_list(int dir, const char *name, const std::string &path,
                            std::string &warning);

class DumpRegistrations {
public:
    enum class Added { kNew, kKnown, kFull };
    // Keeps a line that a connection of uid (process pid, group gid) sent;
    // a line it already sent is kept once. Beyond kMaxLinesPerUid distinct
    // lines of one uid, those of its processes that are gone make room;
    // when none are, the new line is dropped, so that a flooding peer can
    // neither exhaust memory nor crowd out the registrations of others.
    Added add_socket_line(std::string line, uid_t uid, gid_t gid, pid_t pid);
    static constexpr std::size_t kMaxLinesPerUid = 4096;

    // The files registered for the module `name` of uid `uid`, each once,
    // socket ones first; lines that others sent for it, and the shared
    // list's lines when the list is another uid's, come back refused.
    std::vector<RegisteredFile> for_module(const std::string &name, uid_t uid,
                                           const std::vector<std::string> &known_names,
                                           const SharedList &list) const;

private:
    struct Line {
        std::string text;
        uid_t uid;
        gid_t gid;
        pid_t pid;
    };
    void drop_gone(uid_t uid);

    std::vector<Line> lines_;  // in the order they came
    std::set<std::pair<uid_t, std::string>> known_;
    std::map<uid_t, std::size_t> per_uid_;
};

}  // namespace ts::svc
