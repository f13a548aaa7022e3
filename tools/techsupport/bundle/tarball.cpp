/*
 * Packs a bundle's files into a gzip-compressed tar stream and reads such an archive back into
 * memory. write_archive sets up the libarchive writer, hands each listed file to add_file, then
 * closes the archive and syncs it. A file that cannot be opened any more is left out, whereas a
 * libarchive error ends the work with an exception from archive_failure. read_archive goes through
 * the headers in order and collects each entry's name, mode and content.
 */
#include "bundle/tarball.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "bundle/bundle.h"
#include "internal/checked_dir.h"
#include "internal/fd_io.h"
#include "internal/unique_fd.h"
#include "kit/path_parts.h"

namespace ts::svc {
namespace {

// These deleters let unique_ptr free the libarchive objects when archive_failure throws halfway.
struct WriterDeleter {
    void operator()(struct archive *a) const { archive_write_free(a); }
};
struct ReaderDeleter {
    void operator()(struct archive *a) const { archive_read_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry *e) const { archive_entry_free(e); }
};

[[noreturn]] void archive_failure(struct archive *a, const std::string &what)
{
    int err = archive_errno(a);
    std::string message =
        what + ": " + (archive_error_string(a) ? archive_error_string(a) : "failed");
    // libarchive also has codes of its own that are not errno values, such as a negative one for
    // miscellaneous errors; those become a plain runtime_error.
    if (err > 0)
        throw std::system_error(err, std::generic_category(), message);
    throw std::runtime_error(message);
}

// Every entry alike: private, never executable, whatever the file was.
constexpr mode_t kEntryMode = 0600;

void add_file(struct archive *a, const Bundle &bundle, const std::string &relative)
{
    unique_fd dir;
    try {
        dir = bundle.open_dir(parent_of(relative), false);
    } catch (const std::system_error &) {
        return;  // vanished or replaced since the listing: not part of the bundle
    }
    std::string name = name_of(relative);
    unique_fd in(ts::open_checked_file(dir.get(), name.c_str(), O_RDONLY, 0));
    struct stat st {};
    // No header has been written yet, so leaving here keeps the archive well formed.
    if (!in || ::fstat(in.get(), &st) != 0)
        return;
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), (bundle.name() + "/" + relative).c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), kEntryMode);
    archive_entry_set_size(entry.get(), st.st_size);
    archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
        archive_failure(a, "archive " + relative);
    // The header fixed the size: write exactly that many bytes, padding a
    // file that shrank meanwhile.
    std::string buf(256 * 1024, '\0');
    auto left = static_cast<std::uint64_t>(st.st_size);
    while (left > 0) {
        // Never asks for more than the header promised, so data appended meanwhile is not read. A
        // file of 600 KiB is read in pieces of at most 256, 256 and 88 KiB.
        std::size_t want = left < buf.size() ? static_cast<std::size_t>(left) : buf.size();
        ssize_t n = retry_eintr([&] { return ::read(in.get(), buf.data(), want); });
        if (n <= 0) {
            // End of file and a read error are treated alike: if 1000 bytes were promised and only
            // 400 could be read, 600 zero bytes follow. Stopping short would leave the entry
            // smaller than its header says.
            std::fill(buf.begin(), buf.end(), '\0');
            n = static_cast<ssize_t>(want);
        }
        if (archive_write_data(a, buf.data(), static_cast<std::size_t>(n)) < 0)
            archive_failure(a, "archive " + relative);
        left -= static_cast<std::uint64_t>(n);
    }
}

}  // namespace

void write_archive(const Bundle &bundle, int out, const std::string &what)
{
    std::unique_ptr<struct archive, WriterDeleter> a(archive_write_new());
    // The restricted pax format adds extended headers only for entries that plain tar headers
    // cannot describe.
    if (!a || archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
        archive_write_open_fd(a.get(), out) != ARCHIVE_OK)
        archive_failure(a.get(), "archive " + what);
    for (const std::string &relative : bundle.files())
        add_file(a.get(), bundle, relative);
    // Closed explicitly because the last compressed data and the end of the archive are written
    // here; the deleter would ignore a failure. It also has to come before the sync.
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        archive_failure(a.get(), "archive " + what);
    // fsync gives EINVAL for a descriptor that cannot be synced, such as a pipe, and that is no
    // failure here.
    if (::fsync(out) != 0 && errno != EINVAL)
        throw std::system_error(errno, std::generic_category(), "sync " + what);
}

std::vector<ArchiveEntry> read_archive(const std::string &archive_path)
{
    std::unique_ptr<struct archive, ReaderDeleter> a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
        archive_failure(a.get(), "open " + archive_path);
    std::vector<ArchiveEntry> entries;
    archive_entry *entry = nullptr;
    int r;
    while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        ArchiveEntry e{
            archive_entry_pathname(entry), static_cast<unsigned>(archive_entry_perm(entry)), {}};
        char buf[64 * 1024];
        la_ssize_t n;
        // Gathers the whole content in memory; 0 ends the entry and a negative value is an error.
        while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0)
            e.content.append(buf, static_cast<std::size_t>(n));
        if (n < 0)
            archive_failure(a.get(), "read " + archive_path);
        entries.push_back(std::move(e));
    }
    // Every result but ARCHIVE_OK ends the loop, and of those only the end of the archive is
    // normal; even a warning is thrown as an error.
    if (r != ARCHIVE_EOF)
        archive_failure(a.get(), "read " + archive_path);
    return entries;
}

}  // namespace ts::svc
