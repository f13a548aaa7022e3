/*
 * Checks a received bundle against its manifest, collecting differences as problems instead of
 * stopping at the first. ListedFiles turns the manifest into a map from path to size, sum and a
 * seen mark; the directory walk or the archive pass then asks expect() about each file it meets
 * and hands the digest of its content to compare(). What is still unmarked after the whole pass is
 * missing, so report_missing() has to come last. All of them append to one Verification, which
 * verification_text() turns into lines. An archive that cannot be read to its end throws instead
 * of adding a problem.
 */
#include "show/bundle_verification.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <system_error>

#include "bundle/bundle.h"
#include "internal/fd_io.h"
#include "kit/digest.h"
#include "kit/dir_entries.h"
#include "kit/safe_name.h"

namespace ts::svc {
namespace {

// Far deeper than the service nests a bundle's directories.
constexpr int kMaxDepth = 32;
// A .sha256 file holds one line.
constexpr std::size_t kMaxChecksumBytes = 4096;

// Compares the whole path below the bundle, so "index.html" is passed over while "sub/index.html"
// is verified like other files. Callers skip these names before expect(), so a manifest that did
// list one of them would have it reported missing.
bool made_from_manifest(const std::string &relative)
{
    return relative == "manifest.json" || relative == "index.html";
}

// The files the manifest lists, each marked once it is found.
class ListedFiles {
public:
    ListedFiles(const nlohmann::json &manifest, Verification &v) : v_(v)
    {
        // contains() is false for JSON that is not an object, so a manifest that is an array or a
        // number ends in the same problem, with listed left at 0.
        const nlohmann::json *files = manifest.contains("files") ? &manifest.at("files") : nullptr;
        if (files == nullptr || !files->is_array()) {
            problem("manifest", "", "it lists no files");
            return;
        }
        for (std::size_t i = 0; i < files->size(); ++i)
            add((*files)[i], i);
        // Counts distinct paths: three valid entries, two of them sharing a path, give 2 here and
        // one "listed twice" problem.
        v_.listed = listed_.size();
    }

    // The size the manifest gives path, or nullptr when it lists no such
    // file; a second member of the same name is an extra one.
    const std::uint64_t *expect(const std::string &path)
    {
        auto it = listed_.find(path);
        if (it == listed_.end() || it->second.seen) {
            problem("extra", path,
                    it == listed_.end() ? "" : "a second file of this name, not read");
            return nullptr;
        }
        // Marked before the file is opened or read, so that one which then fails is reported as
        // changed and not as missing too. The pointer returned stays valid because the map is not
        // altered after the constructor.
        it->second.seen = true;
        return &it->second.size;
    }

    // After expect(path) gave a size.
    void compare(const std::string &path, const Digest &d)
    {
        // at() throws for a path that is not listed. The sizes are compared first, so a file cut
        // short is reported by its two sizes rather than by two sums.
        const Listed &want = listed_.at(path);
        if (d.size != want.size)
            problem("changed", path, size_text(d.size, want.size));
        else if (d.sha256 != want.sha256)
            problem("changed", path,
                    "its SHA-256 is " + d.sha256 + ", the manifest's " + want.sha256);
        else
            ++v_.matched;
    }

    void changed(const std::string &path, const std::string &why) { problem("changed", path, why); }

    void report_missing()
    {
        for (const auto &[path, listed] : listed_)
            if (!listed.seen)
                problem("missing", path, "");
    }

    static std::string size_text(std::uint64_t got, std::uint64_t want)
    {
        return std::to_string(got) + " bytes, the manifest says " + std::to_string(want);
    }

private:
    struct Listed {
        std::uint64_t size = 0;
        std::string sha256;
        bool seen = false;
    };

    // An entry refused here stays out of the map, so the file it was meant for is later reported
    // as extra.
    void add(const nlohmann::json &entry, std::size_t index)
    {
        static const std::regex kSha256("[0-9a-f]{64}");
        // Gives "" for a key that is absent or holds no string. "" cannot match kSha256, so an
        // entry that is not an object is refused before at("size") is reached.
        const auto text = [&](const char *key) {
            return entry.is_object() && entry.contains(key) && entry.at(key).is_string()
                       ? entry.at(key).get<std::string>()
                       : std::string();
        };
        std::string path = text("path"), sha256 = text("sha256");
        // contains() has to come before at(), which throws for a missing key. is_number_unsigned()
        // refuses -1, 12.0 and "12" alike.
        if (!plain_parts(path) || !std::regex_match(sha256, kSha256) || !entry.contains("size") ||
            !entry.at("size").is_number_unsigned()) {
            problem("manifest", "",
                    "its files[" + std::to_string(index) +
                        "] is no path with a size and a SHA-256");
            return;
        }
        // emplace() keeps the entry already there, so of two entries with one path the first is
        // what the file is compared with.
        if (!listed_.emplace(path, Listed{entry.at("size").get<std::uint64_t>(), sha256}).second)
            problem("manifest", path, "listed twice");
    }

    void problem(const std::string &kind, const std::string &path, const std::string &why)
    {
        v_.problems.push_back({kind, path, why});
    }

    // Belongs to the caller and must outlive this object.
    Verification &v_;
    std::map<std::string, Listed> listed_;
};

// Call it before anything else that may set errno.
std::string errno_text()
{
    return std::strerror(errno);
}

// Every file below dir (at relative, "" for the bundle's top), in the order
// of their names; links, devices and FIFOs are extra files, never opened.
void walk_directory(int dir, const std::string &relative, int depth, ListedFiles &files)
{
    for (const std::string &name : entry_names(dir)) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        if (relative.empty() && made_from_manifest(path))
            continue;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            files.changed(path, "cannot be read: " + errno_text());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_DIRECTORY and O_NOFOLLOW make the open fail when the name has become a link or a
            // file since fstatat().
            unique_fd sub(retry_eintr([&] {
                return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }));
            // The top is depth 0, so a directory 32 names deep is still read and one 33 names deep
            // is reported. Listed files below a directory that is not read stay unmarked, so each
            // is reported missing as well.
            if (!sub || depth >= kMaxDepth)
                files.changed(path, !sub ? "cannot be read: " + errno_text()
                                         : "a directory nested too deep, not read");
            else
                walk_directory(sub.get(), path, depth + 1, files);
            continue;
        }
        const std::uint64_t *size = files.expect(path);
        if (size == nullptr)
            continue;
        unique_fd in(retry_eintr([&] {
            return ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }));
        struct stat opened {};
        // The type is asked again of the open descriptor, since the name may stand for another
        // file by now. When the open failed, fstat() is not called, so the errno reported below is
        // still that of openat().
        if (!S_ISREG(st.st_mode) || !in || ::fstat(in.get(), &opened) != 0 ||
            !S_ISREG(opened.st_mode)) {
            files.changed(path, S_ISREG(st.st_mode) && !in ? "cannot be read: " + errno_text()
                                                           : "not a regular file, not read");
            continue;
        }
        // A std::system_error while summing becomes a problem of this one file, and the walk goes
        // on with the next name.
        try {
            files.compare(path, sha256_of(in.get(), path));
        } catch (const std::system_error &e) {
            files.changed(path, e.what());
        }
    }
}

void read_members(const ReceivedBundle &b, ListedFiles &files, Verification &v)
{
    // The descriptor was already read once to find the manifest, and a new reader starts at the
    // current offset.
    if (::lseek(b.archive_fd.get(), 0, SEEK_SET) != 0)
        throw std::runtime_error("cannot read " + b.path + ": " + errno_text());
    ArchiveReader a = open_archive_reader(b.archive_fd.get(), b.path);
    archive_entry *entry = nullptr;
    int r;
    while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        const char *name = archive_entry_pathname(entry);
        auto path = archive_member_path(name, b.top);
        if (!path) {
            v.problems.push_back({"extra", name == nullptr ? "" : name,
                                  "a name outside the bundle's directory, not read"});
            continue;
        }
        // A hard link in a tar can show the type of a regular file while carrying no data of its
        // own, so the link target is asked for as well.
        const bool regular =
            archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
        // An empty path is the top directory's own member, "TOP/".
        if (path->empty() || archive_entry_filetype(entry) == AE_IFDIR || made_from_manifest(*path))
            continue;
        const std::uint64_t *size = files.expect(*path);
        if (size == nullptr)
            continue;
        if (!regular || !archive_entry_size_is_set(entry)) {
            files.changed(*path, "not a regular file, not read");
            continue;
        }
        // Its header's size decides without a byte read; a member is read
        // only to the size the manifest gives.
        auto header_size = static_cast<std::uint64_t>(archive_entry_size(entry));
        if (header_size != *size) {
            files.changed(*path, ListedFiles::size_text(header_size, *size));
            continue;
        }
        Sha256Stream sum;
        char buf[64 * 1024];
        la_ssize_t n;
        while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0)
            sum.update(buf, static_cast<std::size_t>(n));
        if (n < 0)
            throw std::runtime_error("cannot read " + b.path + ": " +
                                     archive_error_string(a.get()));
        files.compare(*path, sum.finish());
    }
    // Any end but ARCHIVE_EOF throws, ARCHIVE_WARN included: going on would report the members not
    // reached as missing.
    if (r != ARCHIVE_EOF)
        throw std::runtime_error(
            "cannot read " + b.path + ": " +
            (archive_error_string(a.get()) ? archive_error_string(a.get()) : "damaged"));
}

std::string base_name(const std::string &path)
{
    std::string name = path;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    // "a/b/" has become "a/b" by now and gives "b". Without a slash rfind() returns npos, and npos
    // + 1 wraps to 0, which keeps the whole name.
    return name.substr(name.rfind('/') + 1);
}

// The sum and name of a .sha256 line: "HEX  NAME" or "HEX *NAME".
bool parse_checksum_line(const std::string &text, std::string &sum, std::string &name)
{
    // regex_match() needs the whole text to fit, so a second line makes it fail. sum and name are
    // left as they were on failure.
    static const std::regex kLine("([0-9a-fA-F]{64}) [ *]([^\n]+)\n?");
    std::smatch m;
    if (!std::regex_match(text, m, kLine))
        return false;
    sum = m[1].str();
    // Lower case, because the sums are compared as strings.
    for (char &c : sum)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    name = m[2].str();
    return true;
}

// The archive against ARCHIVE.sha256 beside it, when there is one.
void check_checksum_file(const std::string &archive_path, int archive_fd, Verification &v)
{
    const std::string archive_name = base_name(archive_path);
    const std::string checksum_path = archive_path + std::string(kChecksumSuffix);
    const std::string checksum_name = archive_name + std::string(kChecksumSuffix);
    const auto problem = [&](const std::string &why) {
        v.problems.push_back({"checksum", archive_name, why});
    };
    unique_fd in(retry_eintr([&] {
        return ::open(checksum_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    // Only ENOENT counts as absent. A link fails with ELOOP under O_NOFOLLOW and so becomes a
    // problem.
    if (!in && errno == ENOENT) {
        v.checksum = "absent";
        return;
    }
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxChecksumBytes) {
        problem(checksum_name + " beside it " +
                (!in                    ? "cannot be read: " + errno_text()
                 : !S_ISREG(st.st_mode) ? std::string("is not a regular file")
                                        : "is larger than a checksum file"));
        return;
    }
    std::string text(kMaxChecksumBytes, '\0');
    // A failed read leaves an empty text, which parse_checksum_line() refuses.
    ssize_t n = retry_eintr([&] { return ::read(in.get(), text.data(), text.size()); });
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::string want, named;
    if (!parse_checksum_line(text, want, named)) {
        problem(checksum_name + " holds no line of a SHA-256 and a name");
        return;
    }
    // Decided before the archive is summed, so a renamed archive is reported by its name and
    // v.checksum stays empty.
    if (named != archive_name) {
        problem(checksum_name + " is the sum of " + named + ", not of " + archive_name);
        return;
    }
    // The sum covers the archive file's own bytes from the first, wherever earlier reading left
    // the offset.
    if (::lseek(archive_fd, 0, SEEK_SET) != 0)
        throw std::runtime_error("cannot read " + archive_path + ": " + errno_text());
    std::string got = sha256_of(archive_fd, archive_path).sha256;
    if (got != want)
        problem("its SHA-256 is " + got + ", " + checksum_name + " gives " + want);
    else
        v.checksum = "matches";
}

}  // namespace

Verification verify_bundle(const ReceivedBundle &bundle)
{
    Verification v;
    ListedFiles files(bundle.manifest, v);
    if (bundle.archive) {
        read_members(bundle, files, v);
        check_checksum_file(bundle.path, bundle.archive_fd.get(), v);
    } else {
        walk_directory(bundle.dir.get(), "", 0, files);
    }
    // Only now has each file had its chance to be marked.
    files.report_missing();
    return v;
}

Verification verify_checksum(const std::string &archive_path, int archive_fd)
{
    Verification v;
    check_checksum_file(archive_path, archive_fd, v);
    return v;
}

std::string verification_text(const ReceivedBundle &bundle, const Verification &v)
{
    std::string out;
    for (const VerifyProblem &p : v.problems) {
        // Pads the kind to nine columns: "changed" gets 2 spaces, "extra" 4, "checksum" 1. A kind
        // of nine or more letters would still get one.
        out += p.kind + std::string(p.kind.size() < 9 ? 9 - p.kind.size() : 1, ' ');
        out += printable(p.path.empty() ? "-" : p.path);
        if (!p.why.empty())
            out += ": " + printable(p.why);
        out += "\n";
    }
    // An empty checksum prints no line: it is a directory, or the mismatch is among the problems
    // above.
    if (v.checksum == "matches")
        out += "checksum " + printable(base_name(bundle.path)) + " matches its .sha256\n";
    else if (v.checksum == "absent")
        out += "checksum " + printable(base_name(bundle.path)) + ": no .sha256 beside it\n";
    // Without problems matched equals listed, since a listed file ends either as a match or as a
    // problem. An empty files array gives "verified: 0 of 0".
    out += (v.ok() ? "verified: " : "NOT verified: ") + std::to_string(v.matched) + " of " +
           std::to_string(v.listed) + " files match the manifest";
    if (!v.ok())
        out += "; " + std::to_string(v.problems.size()) +
               (v.problems.size() == 1 ? " problem" : " problems");
    return out + "\n";
}

}  // namespace ts::svc
