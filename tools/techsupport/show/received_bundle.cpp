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

std::string reader_error(struct archive *a, const char *otherwise)
{
    const char *e = a ? archive_error_string(a) : nullptr;
    return e ? e : otherwise;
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
        fail(manifest_too_large(what, size));  // before any of it is read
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

// The member's data as the archive's header gives its size, which the
// reader skips (decompressing it) when it is not read.
std::uint64_t declared_size(archive_entry *entry)
{
    return archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
               ? static_cast<std::uint64_t>(archive_entry_size(entry))
               : 0;
}

std::string read_member(struct archive *a, archive_entry *entry, const std::string &what)
{
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
        fail(what + " is not a regular file");
    if (!archive_entry_size_is_set(entry))
        fail(what + " has no size");
    auto size = declared_size(entry);
    if (size > kMaxManifestBytes)
        fail(manifest_too_large(what, size));
    // The reader stops at the size the header gave.
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    char buf[64 * 1024];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    if (n < 0)
        fail("cannot read " + what + ": " + reader_error(a, "damaged"));
    return text;
}

// The sizes of the files the manifest lists, the most the members after it
// may hold together: what is beyond is not a bundle the service wrote.
std::uint64_t listed_bytes(const nlohmann::json &manifest)
{
    std::uint64_t sum = 0;
    auto files = manifest.find("files");
    if (manifest.is_object() && files != manifest.end() && files->is_array())
        for (const auto &f : *files)
            if (f.is_object() && f.contains("size") && f["size"].is_number_unsigned())
                sum += std::min<std::uint64_t>(f["size"].get<std::uint64_t>(), 1ull << 50);
    return sum;
}

// The archive is read from its start to its end once: its members' data is
// skipped, which for a .tar.gz means decompressed, and so is bounded. Before
// the manifest come only the page and its like (the service's archives hold
// the bundle's files in sorted order): kMaxBeforeManifest bytes at most.
// After it come the files it lists, no more than their sizes together and
// that bound again for what it does not list (the page). A
// second manifest is refused wherever it is, rather than one of the two
// chosen: an unpacker keeps the last, a reader that stops early sees the
// first, and a bundle shown by one and unpacked by the other would not be
// the same bundle. Every bound is checked on the header's size before the
// member is skipped, so that no more than the bound is ever decompressed.
void read_archive_manifest(ReceivedBundle &b, int fd)
{
    ArchiveReader a = open_archive_reader(fd, b.path);
    bool found = false;
    std::uint64_t skipped = 0, may_skip = kMaxBeforeManifest;
    archive_entry *entry = nullptr;
    int r;
    while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        auto top = manifest_top(archive_entry_pathname(entry));
        if (!top) {
            skipped += declared_size(entry);
            if (skipped > may_skip)
                fail(b.path + (found ? ": its members hold more than the " +
                                           std::to_string(may_skip) + " bytes its manifest lists"
                                     : ": no " + std::string(kManifest) + " within its first " +
                                           std::to_string(kMaxBeforeManifest) + " bytes"));
            continue;  // its data is skipped, never kept
        }
        std::string what = b.path + ": " + *top + "/" + kManifest;
        if (found)
            fail(b.path + " holds more than one " + kManifest + " (" + *top + "/" + kManifest +
                 " again): not one bundle");
        b.manifest = parse_manifest(read_member(a.get(), entry, what), what);
        b.top = *top;
        found = true;
        skipped = 0;
        // An archive packed again from the bundle's directory (by tar) may
        // put the page and files the manifest does not list after it.
        may_skip = listed_bytes(b.manifest) + kMaxBeforeManifest;
    }
    if (r != ARCHIVE_EOF)
        fail("cannot read " + b.path + ": " + reader_error(a.get(), "damaged"));
    if (!found)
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
