/*
 * Writes the files of an archive below a new top directory, working through directory descriptors
 * so that no link in the target is followed. unpack_bundle makes that directory and rewinds the
 * archive; a member must then pass the checks of name, type and size before open_below gives its
 * parent and the file is created. A member that fails a check is skipped, while a failed read or
 * write throws.
 */
#include "fleet/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>

#include "bundle/bundle.h"
#include "internal/fd_io.h"
#include "internal/unique_fd.h"
#include "kit/throwing_io.h"

namespace ts::svc {
namespace {

// Takes the reason from errno, so it has to come right after the failed call.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The directory relative below top, made where missing; no link followed.
unique_fd open_below(int top, const std::string &relative, const std::string &what)
{
    // Starts from a duplicate, so that top stays open for the next member. For "a/b/c" it makes
    // and opens a, then b, and returns b; a path without a slash returns the duplicate itself.
    unique_fd dir(::dup(top));
    std::size_t from = 0;
    for (std::size_t slash; (slash = relative.find('/', from)) != std::string::npos;
         from = slash + 1) {
        const std::string part = relative.substr(from, slash - from);
        // An earlier member may have made the directory already. If something else holds the name,
        // the openat below refuses it.
        if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST)
            fail("cannot make a directory for " + what);
        unique_fd next(retry_eintr([&] {
            return ::openat(dir.get(), part.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
        if (!next)
            fail("cannot open a directory for " + what);
        dir = std::move(next);
    }
    return dir;
}

// The sizes the manifest gives its files, and its own two files.
std::map<std::string, std::uint64_t> expected_sizes(const nlohmann::json &manifest)
{
    // An entry without a text path or an unsigned size is left out, so its member is not unpacked.
    std::map<std::string, std::uint64_t> sizes;
    if (manifest.contains("files") && manifest.at("files").is_array())
        for (const auto &f : manifest.at("files"))
            if (f.is_object() && f.contains("path") && f.at("path").is_string() &&
                f.contains("size") && f.at("size").is_number_unsigned())
                sizes.emplace(f.at("path").get<std::string>(), f.at("size").get<std::uint64_t>());
    return sizes;
}

}  // namespace

void unpack_bundle(const ReceivedBundle &b, int dir, const std::string &dir_path)
{
    const std::string into = dir_path + "/" + b.top;
    // Creating the directory is also the test for an earlier one: if the name is taken, nothing is
    // written.
    if (::mkdirat(dir, b.top.c_str(), 0700) != 0) {
        if (errno == EEXIST)
            return;
        fail("cannot make " + into);
    }
    unique_fd top(retry_eintr([&] {
        return ::openat(dir, b.top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!top)
        fail("cannot open " + into);
    std::map<std::string, std::uint64_t> sizes = expected_sizes(b.manifest);
    // The descriptor is shared with b and may stand anywhere after earlier reads.
    if (::lseek(b.archive_fd.get(), 0, SEEK_SET) != 0)
        fail("cannot read " + b.path);
    ArchiveReader a = open_archive_reader(b.archive_fd.get(), b.path);
    archive_entry *entry = nullptr;
    while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
        auto path = archive_member_path(archive_entry_pathname(entry), b.top);
        // Directory members are skipped as well, since open_below makes the directories that files
        // need.
        if (!path || archive_entry_filetype(entry) != AE_IFREG ||
            archive_entry_hardlink(entry) != nullptr || !archive_entry_size_is_set(entry))
            continue;
        const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
        const bool own = *path == "manifest.json" || *path == "index.html";
        auto listed = sizes.find(*path);
        // A file listed at 100 bytes whose member says 120 is skipped. The manifest and the page
        // pass without being listed and have a fixed limit instead.
        if (!own && (listed == sizes.end() || listed->second != size))
            continue;
        if (own && size > kMaxManifestBytes)
            continue;
        const std::string what = into + "/" + *path;
        unique_fd parent = open_below(top.get(), *path, what);
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the
        // name.
        const std::string name = path->substr(path->rfind('/') + 1);
        unique_fd out(retry_eintr([&] {
            return ::openat(parent.get(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        if (!out)
            continue;  // a second member of the name: the first stays
        char buf[64 * 1024];
        la_ssize_t n;
        while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0)
            write_fully_or_throw(out.get(), std::string_view(buf, static_cast<std::size_t>(n)),
                                 what);
        if (n < 0)
            throw std::runtime_error("cannot read " + b.path + ": " +
                                     archive_error_string(a.get()));
    }
}

}  // namespace ts::svc
