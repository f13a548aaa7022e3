#include "show/received_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <stdexcept>

#include "internal/checked_dir.h"
#include "internal/fd_io.h"
#include "kit/path_parts.h"
#include "kit/safe_name.h"

namespace ts::svc {
namespace {

constexpr const char *kManifest = "manifest.json";

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what);
}

std::string errno_text()
{
    return std::strerror(errno);
}

nlohmann::json parse_manifest(const std::string &text, const std::string &what)
{
    // Without exceptions: a parse error's message quotes what it read.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded())
        fail(what + " is not JSON");
    return j;
}

std::string too_large(const std::string &what, std::uint64_t size)
{
    return what + " is " + std::to_string(size) + " bytes, more than the " +
           std::to_string(kMaxManifestBytes) + " a manifest may be";
}

void read_directory(ReceivedBundle &b)
{
    std::string what = b.path + "/" + kManifest;
    struct stat st {};
    unique_fd in(ts::open_checked_file(b.dir.get(), kManifest, O_RDONLY, 0, &st));
    if (!in)
        fail("cannot read " + what + ": " +
             (errno == ELOOP || errno == EINVAL ? "not a regular file" : errno_text()));
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxManifestBytes)
        fail(too_large(what, size));
    std::string text(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n =
            retry_eintr([&] { return ::read(in.get(), text.data() + got, text.size() - got); });
        if (n < 0)
            fail("cannot read " + what + ": " + errno_text());
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    b.manifest = parse_manifest(text, what);
    std::string name = b.path;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    b.top = name_of(name);
}

// The top directory of a member named "TOP/manifest.json", TOP one plain
// name; nullopt for every other member.
std::optional<std::string> manifest_top(const char *pathname)
{
    if (pathname == nullptr)
        return std::nullopt;
    auto parts = plain_parts(pathname);
    if (!parts || parts->size() != 2 || (*parts)[1] != kManifest)
        return std::nullopt;
    return (*parts)[0];
}

void read_archive_manifest(ReceivedBundle &b, int fd)
{
    ArchiveReader a = open_archive_reader(fd, b.path);
    archive_entry *entry = nullptr;
    int r;
    while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        auto top = manifest_top(archive_entry_pathname(entry));
        if (!top)
            continue;  // its data is skipped, never kept
        std::string what = b.path + ": " + *top + "/" + kManifest;
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
            fail(what + " is not a regular file");
        if (!archive_entry_size_is_set(entry))
            fail(what + " has no size");
        auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
        if (size > kMaxManifestBytes)
            fail(too_large(what, size));
        // The reader stops at the size the header gave.
        std::string text;
        char buf[64 * 1024];
        la_ssize_t n;
        while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        if (n < 0)
            fail("cannot read " + what + ": " + archive_error_string(a.get()));
        b.manifest = parse_manifest(text, what);
        b.top = *top;
        return;
    }
    if (r != ARCHIVE_EOF)
        fail("cannot read " + b.path + ": " +
             (archive_error_string(a.get()) ? archive_error_string(a.get()) : "damaged"));
    fail(b.path + " holds no bundle: no " + kManifest + " below one top directory");
}

}  // namespace

void ArchiveReaderDeleter::operator()(struct archive *a) const
{
    archive_read_free(a);
}

ArchiveReader open_archive_reader(int fd, const std::string &path)
{
    ArchiveReader a(archive_read_new());
    if (!a || archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
        archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK)
        fail(path + " is not a .tar.gz: " +
             (a && archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable"));
    return a;
}

std::optional<std::string> archive_member_path(const char *name, const std::string &top)
{
    // tar names a directory's member with a "/" at its end.
    std::string_view plain = name == nullptr ? "" : name;
    if (plain.size() > 1 && plain.back() == '/')
        plain.remove_suffix(1);
    auto parts = plain_parts(plain);
    if (!parts || parts->empty() || (*parts)[0] != top)
        return std::nullopt;
    std::string path;
    for (std::size_t i = 1; i < parts->size(); ++i)
        path += (i == 1 ? "" : "/") + (*parts)[i];
    return path;
}

ReceivedBundle read_bundle(const std::string &path)
{
    ReceivedBundle b;
    b.path = path;
    // Not blocking, so that a FIFO put where the bundle was expected cannot
    // hold us; a link is the choice of whoever named the path.
    unique_fd fd(
        retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0)
        fail("cannot open " + path + ": " + errno_text());
    if (S_ISDIR(st.st_mode)) {
        b.dir = std::move(fd);
        read_directory(b);
        return b;
    }
    if (!S_ISREG(st.st_mode))
        fail(path + " is neither a bundle directory nor an archive");
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        fail("cannot read " + path + ": " + errno_text());
    b.archive = true;
    read_archive_manifest(b, fd.get());
    b.archive_fd = std::move(fd);
    return b;
}

}  // namespace ts::svc
