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
#include "show/bundle_verification.h"
#include "show/page_file.h"
#include "show/received_bundle.h"
#include "wire/request.h"

namespace ts::svc {
namespace {

[[noreturn]] void fail_errno(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// index.html in the bundle's directory; for an archive, NAME.html beside
// NAME.tar.gz, its links reaching into the directory the archive unpacks
// to beside it. Returns the page's path.
std::string write_page(const ReceivedBundle &b, const ManifestView &view)
{
    if (!b.archive) {
        write_page_in(b.dir.get(), b.path, "index.html", bundle_page(view));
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
    write_page_in(dir.get(), dir_path, name, bundle_page(view, b.top + "/"));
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
    if (options.verify) {
        Verification v = verify_bundle(b);
        std::fputs(verification_text(b, v).c_str(), stdout);
        return v.ok() ? kExitComplete : kExitNotVerified;
    }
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
