#include "show/show.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "bundle/bundle.h"
#include "internal/checked_dir.h"
#include "internal/fd_io.h"
#include "kit/path_parts.h"
#include "kit/safe_name.h"
#include "kit/throwing_io.h"
#include "page/manifest_view.h"
#include "page/page.h"
#include "page/summary.h"
#include "show/received_bundle.h"

namespace ts::svc {
namespace {

// The page holds what the bundle holds: private, as the bundle's files.
constexpr mode_t kPageMode = 0600;

[[noreturn]] void fail_errno(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Writes name in dir as a new file renamed over what is there, so that a
// link planted there is replaced and never followed. Only in a directory
// that nobody but root and we can change: elsewhere another user could
// swap the new file before the rename.
void write_in(int dir, const std::string &dir_path, const std::string &name,
              const std::string &text)
{
    struct stat st {};
    if (::fstat(dir, &st) != 0)
        fail_errno("cannot write in " + dir_path);
    if (!ts::dir_is_trusted(st, ::geteuid()))
        throw std::runtime_error("will not write in " + dir_path + ": " +
                                 (st.st_uid != 0 && st.st_uid != ::geteuid()
                                      ? "it belongs to uid " + std::to_string(st.st_uid)
                                      : std::string("others may write it")));
    const std::string temp = name + ".new", what = dir_path + "/" + name;
    if (::unlinkat(dir, temp.c_str(), 0) != 0 && errno != ENOENT)
        fail_errno("cannot write " + what);
    unique_fd out(retry_eintr([&] {
        return ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        kPageMode);
    }));
    if (!out)
        fail_errno("cannot write " + what);
    try {
        write_fully_or_throw(out.get(), text, what);
    } catch (const std::system_error &) {
        ::unlinkat(dir, temp.c_str(), 0);
        throw;
    }
    if (::close(out.release()) != 0 || ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        int err = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        errno = err;
        fail_errno("cannot write " + what);
    }
}

// index.html in the bundle's directory; for an archive, NAME.html beside
// NAME.tar.gz, its links reaching into the directory the archive unpacks
// to beside it. Returns the page's path.
std::string write_page(const ReceivedBundle &b, const ManifestView &view)
{
    if (!b.archive) {
        write_in(b.dir.get(), b.path, "index.html", bundle_page(view));
        return b.path + "/index.html";
    }
    std::string name = name_of(b.path);
    std::string dir_path = name.size() == b.path.size() ? "." : parent_of(b.path);
    if (dir_path.empty())
        dir_path = "/";
    for (std::string_view suffix : {kArchiveSuffix, std::string_view(".tgz")})
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            name.resize(name.size() - suffix.size());
            break;
        }
    name += ".html";
    unique_fd dir(
        retry_eintr([&] { return ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!dir)
        fail_errno("cannot open " + dir_path);
    write_in(dir.get(), dir_path, name, bundle_page(view, b.top + "/"));
    return (dir_path == "/" ? "" : dir_path) + "/" + name;
}

// The header and the table as `collect` prints them; every text from the
// manifest made printable, so that none can steer the terminal.
std::string terminal_text(const ManifestView &view)
{
    std::string out;
    for (const auto &[label, value] : view.header())
        out += label + std::string(label.size() < 10 ? 10 - label.size() : 1, ' ') +
               printable(value.empty() ? "unknown" : value) + "\n";
    nlohmann::json rows = nlohmann::json::array(), warnings = nlohmann::json::array();
    for (const JobView &job : view.jobs)
        rows.push_back({{"module", printable(job.module)},
                        {"event", printable(job.event)},
                        {"status", printable(job.status.text)},
                        {"bytes", job.bytes},
                        {"dump_bytes", job.dump_bytes},
                        {"dump_files", job.dump_files.size()},
                        {"duration_ms", job.duration_ms ? nlohmann::json(*job.duration_ms)
                                                        : nlohmann::json(nullptr)}});
    for (const FileView &f : view.files)
        if (!f.kind.is(FileKind::kDump) && !f.kind.is(FileKind::kDetailDir) &&
            !f.status.is(FileStatus::kCopied))
            warnings.push_back(file_warning(printable(f.module), printable(f.kind.text),
                                            printable(f.source), printable(f.status.text),
                                            printable(f.reason)));
    return out + "\n" + summary_text(rows, view.totals, warnings);
}

}  // namespace

int run_show(const ShowOptions &options)
{
    ReceivedBundle b = read_bundle(options.bundle);
    ManifestView view = view_of(b.manifest);
    if (options.json)
        // ASCII only: whatever the manifest's texts hold reaches the
        // terminal as escapes.
        std::printf(
            "%s\n",
            b.manifest.dump(2, ' ', true, nlohmann::json::error_handler_t::replace).c_str());
    else if (options.html)
        std::printf("%s\n", write_page(b, view).c_str());
    else
        std::fputs(terminal_text(view).c_str(), stdout);
    return view.outcome().exit;
}

}  // namespace ts::svc
