/*
 * Gathers the files that modules want collected and decides which of them count for a given
 * module. Lines from the socket are kept in memory with their sender by add_socket_line(), while
 * read_shared_list() reads the list anew on each call. for_module() splits both kinds with
 * split_registration() and compares the uid behind each line with the module's. lines_, known_ and
 * per_uid_ describe the same lines and must change together.
 */
#include "registry/dump_registrations.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/checked_dir.h"
#include "internal/fd_io.h"
#include "internal/unique_fd.h"

namespace ts::svc {

bool split_registration(std::string_view line, const std::vector<std::string> &known_names,
                        std::string &file, std::string &module)
{
    // Position of the comma that splits the line. The longest matching name has the leftmost
    // comma: with "c" and "b,c" known, "/var/a,b,c" matches at 8 and at 6, and 6 wins, giving
    // "/var/a" and "b,c".
    std::size_t best = std::string_view::npos;
    for (const std::string &name : known_names) {
        // Leaves at least one character for the file, and keeps the subtraction below from
        // wrapping round.
        if (line.size() <= name.size() + 1)
            continue;
        std::size_t comma = line.size() - name.size() - 1;
        if (line[comma] == ',' && line.substr(comma + 1) == name &&
            (best == std::string_view::npos || comma < best))
            best = comma;
    }
    if (best == std::string_view::npos)
        best = line.rfind(',');
    if (best == std::string_view::npos || best == 0)
        return false;
    file = std::string(line.substr(0, best));
    module = std::string(line.substr(best + 1));
    return true;
}

SharedList read_shared_list(int dir, const char *name, const std::string &path,
                            std::string &warning)
{
    SharedList list;
    unique_fd fd(ts::open_checked_file(dir, name, O_RDONLY, 0));
    if (!fd) {
        if (errno == ELOOP || errno == EINVAL)
            warning = "shared dump-file list " + path + " not read: not a regular file";
        else if (errno != ENOENT)
            warning = "shared dump-file list " + path + " not read: " + std::strerror(errno);
        return list;
    }
    // Looks at the open descriptor, not the path, so the file checked is the one read even if the
    // name is given to another file meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        warning = "shared dump-file list " + path + " not read: " + std::strerror(errno);
        return list;
    }
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        warning = "shared dump-file list " + path +
                  " not read: it is owned by another user than root or the service's, or "
                  "writable by others";
        return list;
    }
    // for_module() compares this owner with the module's uid, so it is taken from the same
    // fstat().
    list.owner = st.st_uid;
    list.group = st.st_gid;
    std::string content;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
        if (n <= 0)
            break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t nl = content.find('\n', start);
        // A last line without a newline still counts; empty lines are skipped below.
        if (nl == std::string::npos)
            nl = content.size();
        if (nl > start)
            list.lines.push_back(content.substr(start, nl - start));
        start = nl + 1;
    }
    return list;
}

void DumpRegistrations::drop_gone(uid_t uid)
{
    // Moves the kept lines forward over the dropped ones in a single pass, so their order stays.
    auto kept = lines_.begin();
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        // Only ESRCH proves that the process is gone; EPERM means it runs under another user.
        // Lines without a positive pid are kept, since nothing can be asked about them.
        if (it->uid == uid && it->pid > 0 && ::kill(it->pid, 0) != 0 && errno == ESRCH) {
            known_.erase({it->uid, it->text});
            --per_uid_[uid];
        } else {
            // Until the first line is dropped both iterators are equal, and moving a string onto
            // itself could lose its text.
            if (kept != it)
                *kept = std::move(*it);
            ++kept;
        }
    }
    lines_.erase(kept, lines_.end());
}

DumpRegistrations::Added DumpRegistrations::add_socket_line(std::string line, uid_t uid, gid_t gid,
                                                            pid_t pid)
{
    // Comes before the limit, so a uid that has used up its share still gets kKnown for a line it
    // sent before.
    if (known_.count({uid, line}) != 0)
        return Added::kKnown;
    // Processes are checked only when the limit is reached, which spares a kill() per line in the
    // usual case. The count is then read again, as drop_gone() lowers it.
    if (per_uid_[uid] >= kMaxLinesPerUid)
        drop_gone(uid);
    if (per_uid_[uid] >= kMaxLinesPerUid)
        return Added::kFull;
    // Copies the text, so this must come before the move into lines_.
    known_.insert({uid, line});
    ++per_uid_[uid];
    lines_.push_back({std::move(line), uid, gid, pid});
    return Added::kNew;
}

std::vector<RegisteredFile>
DumpRegistrations::for_module(const std::string &name, uid_t uid,
                              const std::vector<std::string> &known_names,
                              const SharedList &list) const
{
    std::vector<RegisteredFile> taken, refused;
    // seen serves both loops, so a file named on the socket and in the list comes back once, as
    // "socket". seen_refused also has the uid or "list" in its key, so one file can be refused
    // once for each sender.
    std::set<std::string> seen, seen_refused;
    std::string file, module;
    for (const Line &l : lines_) {
        if (!split_registration(l.text, known_names, file, module) || module != name)
            continue;
        if (l.uid == uid) {
            if (seen.insert(file).second)
                taken.push_back({file, "socket", l.uid, l.gid, l.pid, ""});
        } else if (seen_refused.insert(file + '\0' + std::to_string(l.uid)).second) {
            refused.push_back({file, "socket", l.uid, l.gid, l.pid,
                               "registered by uid " + std::to_string(l.uid) + " (pid " +
                                   std::to_string(l.pid) + "), not by the module's uid " +
                                   std::to_string(uid)});
        }
    }
    // The list's lines are its owner's: a module of another uid that took
    // the name of the owner's module gets them refused, never read with the
    // owner's rights.
    for (const std::string &line : list.lines) {
        if (!split_registration(line, known_names, file, module) || module != name)
            continue;
        if (list.owner == uid) {
            if (seen.insert(file).second)
                taken.push_back({file, "list", list.owner, list.group, 0, ""});
        } else if (seen_refused.insert(file + '\0' + "list").second) {
            refused.push_back({file, "list", list.owner, list.group, 0,
                               "in the shared list of uid " + std::to_string(list.owner) +
                                   ", not of the module's uid " + std::to_string(uid)});
        }
    }
    // A refusal is reported only when nobody entitled registered the same file. If uid 1000 owns
    // the module and both 1000 and 1001 named a file, it is collected and the line of 1001 goes
    // unmentioned.
    for (RegisteredFile &r : refused)
        if (seen.count(r.file) == 0)
            taken.push_back(std::move(r));
    return taken;
}

}  // namespace ts::svc
