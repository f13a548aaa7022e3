/*
 * Turns "file,module" lines from two sources into the list of files to collect for one module.
 * Socket lines are gathered in memory through add_socket_line, while read_shared_list returns the
 * lines of the shared list, which the caller passes to for_module. Lines are stored unsplit and
 * are split only in for_module, against the names known at that time.
 */
#include "dump_registrations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "fd.h"
#include "peer_credentials.h"

namespace tsvc {

bool split_registration(std::string_view line, const std::vector<std::string> &known_names,
                        std::string &file, std::string &module)
{
    // The smallest comma position means the longest matching name. With "/a,x,y" and the known
    // names "y" and "x,y", the commas found are 4 and 2, so the file is "/a" and the module "x,y".
    std::size_t best = std::string_view::npos;
    for (const std::string &name : known_names) {
        // Leaves at least one character for the file part and keeps the subtraction below from
        // wrapping around.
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

std::vector<std::string> read_shared_list(const std::string &path, const TrustPolicy &trust,
                                          std::string &warning)
{
    std::vector<std::string> lines;
    Fd fd(retry_eintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd) {
        if (errno != ENOENT)
            warning = "shared dump-file list " + path + " not read: " + std::strerror(errno);
        return lines;
    }
    struct stat st {};
    // The checks use the open descriptor, so they hold for the very file that is read, even if the
    // path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        warning = "shared dump-file list " + path + " not read: not a regular file";
        return lines;
    }
    if (!trust.trusts(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        warning = "shared dump-file list " + path +
                  " not read: it is owned by an untrusted user or writable by others";
        return lines;
    }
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
        // A last line without a newline still counts, and empty lines are dropped: "a,m\n\nb,n"
        // gives two lines.
        std::size_t nl = content.find('\n', start);
        if (nl == std::string::npos)
            nl = content.size();
        if (nl > start)
            lines.push_back(content.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

bool DumpRegistrations::add_socket_line(std::string line)
{
    // Tested before the limit, so a repeated line is still accepted when the store is full.
    if (known_.count(line) != 0)
        return true;
    if (socket_lines_.size() >= kMaxLines)
        return false;
    // The set takes its copy first, since the move below empties line.
    known_.insert(line);
    socket_lines_.push_back(std::move(line));
    return true;
}

std::vector<RegisteredFile>
DumpRegistrations::for_module(const std::string &name, const std::vector<std::string> &known_names,
                              const std::vector<std::string> &list_lines) const
{
    std::vector<RegisteredFile> out;
    std::set<std::string> seen;
    auto take = [&](const std::vector<std::string> &lines, const char *source) {
        for (const std::string &line : lines) {
            // A file in both sources is reported once, as "socket", because those lines are taken
            // first and seen is shared by both passes.
            std::string file, module;
            if (split_registration(line, known_names, file, module) && module == name &&
                seen.insert(file).second)
                out.push_back({file, source});
        }
    };
    take(socket_lines_, "socket");
    take(list_lines, "list");
    return out;
}

}  // namespace tsvc
