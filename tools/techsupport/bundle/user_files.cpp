/*
 * Opens and lists files with the rights of a given uid. Each public call becomes one request
 * through ask, which either answers it in this process, when here_ is set, or sends it to a forked
 * helper that has taken on that uid. Both ways run the same answer function; from the helper, an
 * opened descriptor travels back over a socket pair. The helper starts with the first request that
 * needs it and serves the later ones. Once refusal_ is set, requests that need a helper are
 * refused and none is started again.
 */
#include "bundle/user_files.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/fd_io.h"
#include "kit/dir_check.h"
#include "kit/dir_entries.h"

namespace ts::svc {
namespace {

// Requests: one operation byte, then root, dir and name, each ended by a
// NUL. Replies: one status byte, then a text (a reason, or NUL-ended names
// for a listing), with the descriptor of an open attached.
constexpr char kOpenFile = 'f';
constexpr char kListDirs = 'd';
constexpr char kListFiles = 'l';
constexpr char kOpenWritableDir = 'w';

// The value is the first byte of a reply. kNames has the same letter as the request kListFiles,
// which does no harm because the two travel in opposite directions.
enum Status : char {
    kOpened = 'o',
    kMissing = 'm',
    kNotRegular = 'n',
    kRefused = 'r',
    kUnreadable = 'u',
    kNames = 'l',
};

// A listing is for a handful of day directories and collection files; this
// bounds what a user's directory can make the service hold.
constexpr std::size_t kMaxListing = 60 * 1024;
// Leaves room for the status byte beside a full listing, and limits the paths of a request as
// well.
constexpr std::size_t kMaxMessage = kMaxListing + 1024;
// An open that does not answer in this time (a hung network file system)
// ends the helper; the files still to open are refused.
constexpr int kReplyTimeoutMs = 10000;
// The helper's end of the socket pair.
constexpr int kHelperChannel = 3;

// fd is filled only with kOpened. text holds the names for kNames and otherwise a reason, which
// may be empty.
struct Answer {
    Status status = kUnreadable;
    std::string text;
    ts::unique_fd fd;
};

Answer refusal(std::string why)
{
    return {kRefused, std::move(why), ts::unique_fd()};
}

std::string uid_text(uid_t uid)
{
    return "uid " + std::to_string(uid);
}

// The checked walk to root/dir, or the answer that refuses it.
ts::unique_fd walk(const std::string &root, std::string_view dir, uid_t uid, Answer &failed)
{
    // An empty descriptor returned from here means that failed has been filled in, and callers
    // pass it on as their answer.
    ts::dir_refusal why;
    ts::unique_fd fd = ts::open_checked_dir(root.c_str(), dir, false, &why);
    if (fd)
        return fd;
    // Saved at once, since the calls that build the answer may change errno.
    int err = errno;
    // A refusal by the directory check comes first because it can say which rule was broken; errno
    // decides only when there is none.
    if (why.kind != ts::dir_refusal_kind::none)
        failed = refusal(describe_refusal(root, dir, why));
    else if (err == ENOENT)
        failed = {kMissing, "", ts::unique_fd()};
    else if (err == EACCES)
        failed =
            refusal(uid_text(uid) + " may not reach its directory (" + std::strerror(err) + ")");
    else if (err == EINVAL)
        failed = refusal("its path has a \".\" or \"..\" part or a part too long");
    else
        failed = {kUnreadable, std::strerror(err), ts::unique_fd()};
    return ts::unique_fd();
}

Answer open_file(const std::string &root, std::string_view dir, const std::string &name, uid_t uid)
{
    Answer a;
    ts::unique_fd d = walk(root, dir, uid, a);
    if (!d)
        return a;
    // Opened relative to the directory just checked, so the path is not resolved a second time.
    ts::unique_fd file(ts::open_checked_file(d.get(), name.c_str(), O_RDONLY | O_NOCTTY, 0));
    if (!file) {
        int err = errno;
        if (err == ENOENT)
            return {kMissing, "", ts::unique_fd()};
        if (err == ELOOP)
            return refusal("a symbolic link");
        if (err == EINVAL || err == ENXIO)
            return {kNotRegular, "", ts::unique_fd()};
        if (err == EACCES)
            return refusal("not readable by " + uid_text(uid) + " (" + std::strerror(err) + ")");
        return {kUnreadable, std::strerror(err), ts::unique_fd()};
    }
    struct stat dst {
    }, fst{};
    // Both checks use the open descriptors, so they hold for the very file that is handed over,
    // whatever its name points to by now.
    if (::fstat(d.get(), &dst) != 0 || ::fstat(file.get(), &fst) != 0)
        return {kUnreadable, std::strerror(errno), ts::unique_fd()};
    // Only a sticky directory passes the walk while others may write it.
    if ((dst.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // In such a directory anyone may have put the file there, so only one that belongs to the
        // uid itself is accepted.
        if (fst.st_uid != uid)
            return refusal("in a directory others may write, and it belongs to " +
                           uid_text(fst.st_uid) + ", not to " + uid_text(uid));
        // Ownership alone is not enough: another user may have linked one of the uid's own files
        // into this directory under a new name.
        if (fst.st_nlink != 1)
            return refusal("in a directory others may write, and it has " +
                           std::to_string(fst.st_nlink) + " names (hard links)");
    }
    return {kOpened, "", std::move(file)};
}

Answer list(const std::string &root, std::string_view dir, bool directories, uid_t uid)
{
    Answer a;
    ts::unique_fd d = walk(root, dir, uid, a);
    if (!d)
        return a;
    std::vector<std::string> names;
    std::size_t size = 0;
    for (std::string &name : entry_names(d.get())) {
        // Looks at the entry itself and not at a link's target, so symbolic links appear in
        // neither kind of listing. An entry that has vanished since is skipped.
        struct stat st {};
        if (::fstatat(d.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            (directories ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
            continue;
        // Counts each name with its closing NUL, as it will be sent. At the limit the listing is
        // cut short without an error.
        size += name.size() + 1;
        if (size > kMaxListing)
            break;
        names.push_back(std::move(name));
    }
    Answer out{kNames, "", ts::unique_fd()};
    for (const std::string &n : names)
        out.text += n + '\0';
    return out;
}

Answer open_writable_dir(const std::string &path, uid_t uid)
{
    ts::unique_fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) {
        if (errno == EACCES)
            return refusal(uid_text(uid) + " may not open it (" + std::strerror(errno) + ")");
        return {errno == ENOENT ? kMissing : kUnreadable, std::strerror(errno), ts::unique_fd()};
    }
    // Creating a file takes both write and search permission on the directory. AT_EACCESS checks
    // the effective ids, which are the ones that count when a file is created.
    if (::faccessat(d.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
        return refusal(uid_text(uid) + " may not create files in it");
    return {kOpened, "", std::move(d)};
}

Answer answer(char op, const std::string &root, std::string_view dir, const std::string &name,
              uid_t uid)
{
    switch (op) {
    case kOpenFile:
        return open_file(root, dir, name, uid);
    case kListDirs:
    case kListFiles:
        return list(root, dir, op == kListDirs, uid);
    case kOpenWritableDir:
        // This request carries its whole path in the root part; dir and name are empty.
        return open_writable_dir(root, uid);
    default:
        return {kUnreadable, "unknown request", ts::unique_fd()};
    }
}

bool send_with_fd(int channel, const std::string &bytes, int fd)
{
    iovec iov{const_cast<char *>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    // A negative fd sends the bytes alone, as requests do.
    if (fd >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    // The socket keeps message boundaries, so a message goes out whole or the call fails.
    return retry_eintr([&] { return ::sendmsg(channel, &msg, MSG_NOSIGNAL); }) ==
           static_cast<ssize_t>(bytes.size());
}

// One message and the descriptor that came with it, if any.
ssize_t receive_with_fd(int channel, std::string &bytes, unique_fd &fd)
{
    bytes.resize(kMaxMessage);
    iovec iov{bytes.data(), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = retry_eintr([&] { return ::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC); });
    for (cmsghdr *c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int received = -1;
            // The kernel has made a new descriptor for this process; giving it to fd at once makes
            // sure that it gets closed.
            std::memcpy(&received, CMSG_DATA(c), sizeof received);
            fd.reset(received);
        }
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // A message or control data that was cut off counts as a failure, though fd may already be
    // set; the caller has to drop it.
    return (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ? -1 : n;
}

std::string next_part(std::string_view &rest)
{
    // Without a NUL the rest is one part, and an empty rest gives an empty part, so a short
    // request yields empty strings and no read past its end.
    std::size_t nul = rest.find('\0');
    std::string part(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    return part;
}

// The helper: takes the user's identity for good, then answers requests
// until its channel closes.
[[noreturn]] void helper_main(int channel, uid_t uid, gid_t gid)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // dup3 fails when both numbers are the same, hence the test before it.
    if (channel != kHelperChannel && ::dup3(channel, kHelperChannel, O_CLOEXEC) < 0)
        ::_exit(1);
    // Nothing of the service's stays open in a process that the user can
    // signal: not its sockets, not its bundle.
    ::close_range(kHelperChannel + 1, ~0U, 0);
    uid_t r = 0, e = 0, s = 0;
    // The order matters: after setresuid the process may no longer change its groups. Setting the
    // real, effective and saved ids together leaves no way back, and getresuid confirms the result
    // before any request is served.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0 || ::getresuid(&r, &e, &s) != 0 || r != uid || e != uid ||
        s != uid)
        ::_exit(1);
    ::prctl(PR_SET_DUMPABLE, 0);
    std::string request(kMaxMessage, '\0');
    for (;;) {
        // One recv takes one whole request. 0 means that the service has closed its end, and the
        // helper then leaves.
        ssize_t n =
            retry_eintr([&] { return ::recv(kHelperChannel, request.data(), request.size(), 0); });
        if (n <= 0)
            ::_exit(0);
        std::string_view rest(request.data(), static_cast<std::size_t>(n));
        char op = rest.front();
        rest.remove_prefix(1);
        std::string root = next_part(rest), dir = next_part(rest), name = next_part(rest);
        Answer a = answer(op, root, dir, name, uid);
        // The service receives its own copy of the descriptor, so the helper's closes with a at
        // the end of each round.
        if (!send_with_fd(kHelperChannel, std::string(1, a.status) + a.text, a.fd.get()))
            ::_exit(1);
    }
}

}  // namespace

struct UserFiles::Reply {
    Answer answer;
    unique_fd fd;
};

UserFiles::UserFiles(uid_t uid, gid_t gid) : uid_(uid), gid_(gid)
{
    uid_t euid = ::geteuid();
    // Root's files read with a lesser uid's rights are never more than root
    // could read.
    here_ = uid == euid || uid == 0;
    // For example, a service running as uid 1000 can serve uid 1000 but refuses uid 1001 from the
    // start.
    if (!here_ && euid != 0)
        refusal_ = "the service runs as " + uid_text(euid) + ", not as root, and cannot read as " +
                   uid_text(uid);
}

UserFiles::~UserFiles()
{
    stop_helper();
}

void UserFiles::start_helper()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        refusal_ =
            std::string("cannot start a helper as ") + uid_text(uid_) + ": " + std::strerror(errno);
        return;
    }
    // theirs closes in the service when this function returns, so the end of the helper shows up
    // as a closed channel.
    unique_fd ours(pair[0]), theirs(pair[1]);
    pid_t pid = ::fork();
    if (pid < 0) {
        refusal_ = "cannot start a helper as " + uid_text(uid_) + ": " + std::strerror(errno);
        return;
    }
    // helper_main never returns, so the lines below run only in the service.
    if (pid == 0)
        helper_main(theirs.get(), uid_, gid_);
    helper_ = pid;
    channel_ = std::move(ours);
}

void UserFiles::stop_helper()
{
    channel_.reset();
    if (helper_ > 0) {
        ::kill(helper_, SIGKILL);
        // Collects the exit status so that no zombie process stays behind.
        retry_eintr([&] { return ::waitpid(helper_, nullptr, 0); });
        // Lets a later call, such as the destructor's after a failed request, find nothing to
        // stop.
        helper_ = -1;
    }
}

UserFiles::Reply UserFiles::ask(char op, const std::string &root, std::string_view dir,
                                const std::string &name)
{
    Reply r;
    if (here_) {
        r.answer = answer(op, root, dir, name, uid_);
        // Moved so that callers find the descriptor in r.fd whichever way the request was
        // answered.
        r.fd = std::move(r.answer.fd);
        return r;
    }
    if (refusal_.empty() && helper_ < 0)
        start_helper();
    if (!refusal_.empty()) {
        r.answer = refusal(refusal_);
        return r;
    }
    std::string request(1, op);
    request += root + '\0' + std::string(dir) + '\0' + name + '\0';
    pollfd p{channel_.get(), POLLIN, 0};
    std::string bytes;
    // The tests run in order and stop at the first failure: size, send, wait, receive. poll
    // returns 0 on a timeout and -1 on an error, and both count as no answer.
    if (request.size() > kMaxMessage || !send_with_fd(channel_.get(), request, -1) ||
        retry_eintr([&] { return ::poll(&p, 1, kReplyTimeoutMs); }) != 1 ||
        receive_with_fd(channel_.get(), bytes, r.fd) <= 0) {
        // The refusal is kept for good. A late reply left in the channel would otherwise be taken
        // for the answer to the next request.
        refusal_ = "the helper reading as " + uid_text(uid_) + " did not answer";
        stop_helper();
        // A failed receive may still have delivered a descriptor.
        r.fd.reset();
        r.answer = refusal(refusal_);
        return r;
    }
    r.answer.status = static_cast<Status>(bytes.front());
    r.answer.text = bytes.substr(1);
    // The descriptor and the status have to agree: one that comes with any other status is closed,
    // and kOpened without one becomes an error.
    if (r.answer.status != kOpened)
        r.fd.reset();
    else if (!r.fd)
        r.answer = {kUnreadable, "no descriptor came back", ts::unique_fd()};
    return r;
}

namespace {

Opened opened(Status status, std::string text, unique_fd fd)
{
    switch (status) {
    case kOpened:
        // kCopied is provisional, as nothing but the open has happened yet; ModuleFiles::copy_file
        // replaces it with the result of the copy.
        return {std::move(fd), FileStatus::kCopied, ""};
    case kMissing:
        return {unique_fd(), FileStatus::kMissing, ""};
    case kNotRegular:
        return {unique_fd(), FileStatus::kNotRegular, ""};
    case kRefused:
        return {unique_fd(), FileStatus::kRefused, std::move(text)};
    // Also catches kNames and any byte that is not a known status.
    default:
        return {unique_fd(), FileStatus::kUnreadable, std::move(text)};
    }
}

}  // namespace

Opened UserFiles::open_file(const std::string &root, std::string_view dir, const std::string &name)
{
    Reply r = ask(kOpenFile, root, dir, name);
    return opened(r.answer.status, std::move(r.answer.text), std::move(r.fd));
}

std::vector<std::string> UserFiles::list(const std::string &root, std::string_view dir,
                                         bool directories)
{
    Reply r = ask(directories ? kListDirs : kListFiles, root, dir, "");
    std::vector<std::string> names;
    // Any failure gives an empty list, so callers cannot tell a missing or refused directory from
    // an empty one.
    if (r.answer.status != kNames)
        return names;
    std::string_view rest = r.answer.text;
    while (!rest.empty())
        names.push_back(next_part(rest));
    return names;
}

Opened UserFiles::open_writable_dir(const std::string &path)
{
    Reply r = ask(kOpenWritableDir, path, "", "");
    return opened(r.answer.status, std::move(r.answer.text), std::move(r.fd));
}

}  // namespace ts::svc
