/*
 * Derives the service's directories, sockets and files from one root, and prepares directories on
 * disk. from_environment() picks the root and below() does the derivation, without touching the
 * file system. make_directories() reports failure by throwing, protect_directory() by returning
 * false.
 */
#include "paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tsvc {

RuntimePaths RuntimePaths::from_environment()
{
    const char *root = std::getenv("TMPDIR");
    return below(root != nullptr ? root : "/tmp");
}

RuntimePaths RuntimePaths::below(const std::string &root)
{
    RuntimePaths p;
    p.root = root;
    p.service_dir = root + "/mng/tech_support";
    p.module_socket = root + "/mng/tech_support/.tech_mdl_listen";
    p.dump_socket = root + "/mng/tech_support/.tech_listen";
    p.control_socket = p.service_dir + "/.techsupport_ctl";
    p.dump_list = root + "/mng/tech_support/.tech_dump.txt";
    p.dev_intell_dir = root + "/mng/tech_support/dev_intell/";
    p.exper_collect_dir = root + "/exper_collect";
    return p;
}

void make_directories(const std::string &dir)
{
    // Starts at 1 so that a leading "/" is not itself created: "/a/b" makes "/a", then "/a/b" when
    // pos reaches the end.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/')
            continue;
        std::string prefix = dir.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "mkdir " + prefix);
    }
    // EEXIST above also covers a plain file of that name, so the final path is checked to be a
    // directory.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::system_error(ENOTDIR, std::generic_category(), "mkdir " + dir);
}

bool protect_directory(const std::string &dir)
{
    // lstat() does not follow a link, so a link to a directory is refused.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // With the sticky bit, users who can write to the directory still cannot remove or rename each
    // other's entries.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0)
        return true;
    return st.st_uid == ::geteuid() && ::chmod(dir.c_str(), (st.st_mode & 07777) | S_ISVTX) == 0;
}

}  // namespace tsvc
