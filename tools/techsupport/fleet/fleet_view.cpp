/*
 * Builds the view that the page, the table and the JSON document are made from. FleetReader merges
 * the devices named in fleet.json with the directories found in DIR, then takes each name through
 * device(): outcome from fleet.json, archive, checksum, manifest, file verification, and last the
 * page. Trouble with one device's archive becomes that device's failed outcome and the others go
 * on, while a DIR that cannot be opened throws. What fleet.json says about case and duration wins,
 * and the manifest fills the gaps.
 */
#include "fleet/fleet_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "bundle/bundle.h"
#include "fleet/unpack.h"
#include "internal/fd_io.h"
#include "internal/unique_fd.h"
#include "kit/dir_entries.h"
#include "kit/safe_name.h"
#include "page/manifest_view.h"
#include "show/bundle_verification.h"
#include "show/received_bundle.h"
#include "wire/control.h"
#include "wire/job_status.h"
#include "wire/request.h"

namespace ts::svc {
namespace {

constexpr const char *kFleetJson = "fleet.json";
// 64 << 20 is 67108864 bytes. The limit is tested before a buffer of the file's size is made.
constexpr std::uint64_t kMaxFleetJsonBytes = 64ull << 20;
const std::set<std::string> kOutcomes = {"ok", "partial", "failed", "unreachable"};

// A name of one plain part that is no hidden file: a device's directory.
bool device_name(const std::string &name)
{
    // The same test serves device names, archive file names and a bundle's top directory, so a
    // change here affects all three. A name such as .cache is refused for its dot.
    auto parts = plain_parts(name);
    return parts && parts->size() == 1 && name[0] != '.';
}

// A missing key, a value of another type and a j that is no object all give an empty string, so
// callers can pass a null entry and need no checks of their own.
std::string text_at(const nlohmann::json &j, const char *key)
{
    return j.is_object() && j.contains(key) && j.at(key).is_string() ? j.at(key).get<std::string>()
                                                                     : std::string();
}

// The name must be longer than the suffix: a file called just the suffix does not count.
bool has_suffix(const std::string &name, std::string_view suffix)
{
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A failed lookup gives mode 0, for which S_ISREG and S_ISDIR are both false, so callers need no
// error check. A symbolic link is reported as itself and is therefore neither.
struct stat lstat_at(int dir, const std::string &name)
{
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        st.st_mode = 0;
    return st;
}

// DIR/fleet.json's devices by name; null when there is none.
std::map<std::string, nlohmann::json> read_fleet_json(int dir, const std::string &dir_path,
                                                      std::vector<std::string> &warnings)
{
    std::map<std::string, nlohmann::json> entries;
    const std::string what = dir_path + "/" + kFleetJson;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOFOLLOW makes a
    // link fail. A missing file is normal and passes silently; other failures get the warning
    // below.
    unique_fd in(retry_eintr(
        [&] { return ::openat(dir, kFleetJson, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!in && errno == ENOENT)
        return entries;
    struct stat st {};
    // Tested on the open descriptor, so the file that is checked is the one that is read.
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxFleetJsonBytes) {
        warnings.push_back(what + " was not read: not a regular file of at most " +
                           std::to_string(kMaxFleetJsonBytes) + " bytes");
        return entries;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n =
            retry_eintr([&] { return ::read(in.get(), text.data() + got, text.size() - got); });
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // A file that shrank after fstat, or a read error, leaves fewer bytes than planned; the unused
    // zero bytes are cut off and the parser judges what came.
    text.resize(got);
    // With exceptions off, malformed text gives a discarded value, which is no object, so it ends
    // in the same warning as JSON of the wrong shape.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("devices") || !j.at("devices").is_array()) {
        warnings.push_back(what + " is no list of devices");
        return entries;
    }
    // Names are checked here because they become paths later. Of two entries with the same name,
    // emplace keeps the first.
    for (const nlohmann::json &entry : j.at("devices")) {
        const std::string name = text_at(entry, "name");
        if (!device_name(name))
            warnings.push_back(what + " names a device \"" + printable(name) +
                               "\" that is no plain name; left out");
        else
            entries.emplace(name, entry);
    }
    return entries;
}

// The archive of a device: the one fleet.json names, when it is a plain
// file of the device's directory, else the last by name.
std::string find_archive(int device_dir, const std::string &name, const nlohmann::json &entry)
{
    // For device sw1 the value "sw1/x" gives the file x. A value that points into another
    // directory does not match the prefix, and the search below decides instead.
    const std::string named = text_at(entry, "bundle");
    const std::string prefix = name + "/";
    if (named.rfind(prefix, 0) == 0) {
        std::string file = named.substr(prefix.size());
        if (device_name(file) && S_ISREG(lstat_at(device_dir, file).st_mode))
            return file;
    }
    std::string found;
    // Each match replaces the one before, so the order of entry_names decides which archive wins.
    // With no match the result stays empty.
    for (const std::string &file : entry_names(device_dir))
        if (has_suffix(file, kArchiveSuffix) && device_name(file) &&
            S_ISREG(lstat_at(device_dir, file).st_mode))
            found = file;
    return found;
}

// Called when v is not ok. A checksum problem concerns the whole archive and so goes before the
// count of files; two other problems read "2 files do not match".
std::string worst_reason(const Verification &v)
{
    for (const VerifyProblem &p : v.problems)
        if (p.kind == "checksum")
            return "the archive fails its checksum: " + p.why;
    return std::to_string(v.problems.size()) +
           (v.problems.size() == 1 ? " file does" : " files do") +
           " not match the bundle's manifest (techsupport show --verify names them)";
}

// Jobs of one module share a cell, and an empty status marks a cell just made. Events a completed,
// b timed_out and c failed give the status timed_out with the events b and c.
void take_modules(FleetDevice &d, const ManifestView &view)
{
    for (const JobView &job : view.jobs) {
        FleetCell &cell = d.modules[job.module];
        if (cell.status.empty())
            cell.status = "completed";
        if (!job.status.is(JobStatus::kCompleted)) {
            if (cell.status == "completed")
                cell.status = job.status.text;
            cell.events.push_back(job.event);
        }
    }
}

// Makes one view of one DIR. The options are held by reference and must outlive the reader, and
// read() moves view_ away, so it is called once.
class FleetReader {
public:
    explicit FleetReader(const FleetOptions &options) : options_(options)
    {
        view_.dir = options.dir;
        dir_.reset(retry_eintr(
            [&] { return ::open(options.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        if (!dir_)
            throw std::runtime_error("cannot open " + options.dir + ": " + std::strerror(errno));
    }

    FleetView read()
    {
        std::map<std::string, nlohmann::json> entries =
            read_fleet_json(dir_.get(), options_.dir, view_.warnings);
        // The union of both sources: an unreachable device may have no directory, and without
        // fleet.json the directories alone make the list. The set drops duplicates and puts the
        // devices in order of name.
        std::set<std::string> names;
        for (const auto &[name, entry] : entries)
            names.insert(name);
        for (const std::string &name : entry_names(dir_.get()))
            if (device_name(name) && S_ISDIR(lstat_at(dir_.get(), name).st_mode))
                names.insert(name);
        for (const std::string &name : names) {
            auto it = entries.find(name);
            view_.devices.push_back(
                device(name, it == entries.end() ? nlohmann::json(nullptr) : it->second));
        }
        return std::move(view_);
    }

private:
    FleetDevice device(const std::string &name, const nlohmann::json &entry)
    {
        FleetDevice d;
        d.name = name;
        d.outcome = text_at(entry, "outcome");
        d.reason = text_at(entry, "reason");
        d.case_id = text_at(entry, "case_id");
        if (entry.is_object() && entry.contains("duration_s") && entry.at("duration_s").is_number())
            d.duration_s = entry.at("duration_s").get<double>();
        // An empty outcome means undecided; read_bundle_of then takes it from the manifest.
        if (!kOutcomes.count(d.outcome))
            d.outcome.clear();
        if (d.outcome == "failed" || d.outcome == "unreachable")
            return d;  // nothing came; whatever lies in its directory is older
        unique_fd device_dir(retry_eintr([&] {
            return ::openat(dir_.get(), name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
        // A directory that cannot be opened counts as one without an archive.
        const std::string archive =
            device_dir ? find_archive(device_dir.get(), name, entry) : std::string();
        if (archive.empty())
            return failed(d, "no archive in " + name + "/");
        // Set before the archive is read, so that a device whose archive fails verification still
        // links to it.
        d.bundle = name + "/" + archive;
        try {
            read_bundle_of(d, device_dir.get());
        } catch (const std::exception &e) {
            return failed(d, e.what());
        }
        return d;
    }

    // Changes d in place, over anything fleet.json said, and returns a copy; read_bundle_of needs
    // just the change.
    static FleetDevice failed(FleetDevice &d, const std::string &why)
    {
        d.outcome = "failed";
        d.reason = why;
        return d;
    }

    void read_bundle_of(FleetDevice &d, int device_dir)
    {
        const std::string path = options_.dir + "/" + d.bundle;
        {
            const std::string archive = d.bundle.substr(d.bundle.find('/') + 1);
            unique_fd in(retry_eintr([&] {
                return ::openat(device_dir, archive.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            }));
            if (!in)
                throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
            // The checksum is tested before read_bundle parses the archive. A missing .sha256 can
            // pass ok(), which is why "absent" is refused on its own.
            Verification sum = verify_checksum(path, in.get());
            if (!sum.ok()) {
                failed(d, worst_reason(sum));
                return;
            }
            if (sum.checksum == "absent") {
                failed(d, "no .sha256 beside the archive: it cannot be verified");
                return;
            }
        }
        ReceivedBundle b = read_bundle(path);
        ManifestView view = view_of(b.manifest);
        d.claimed_host = view.host;
        // Fills in what fleet.json left out; 12300 ms become 12.3 s.
        if (d.case_id.empty())
            d.case_id = text_at(b.manifest, "case_id");
        if (!d.duration_s && view.duration_ms)
            d.duration_s = static_cast<double>(*view.duration_ms) / 1000;
        // Taken before the files are verified, so a device that fails there still shows its
        // modules.
        take_modules(d, view);
        Verification v = verify_bundle(b);
        if (!v.ok()) {
            failed(d, worst_reason(v));
            return;
        }
        // An outcome from fleet.json is kept with its reason. Otherwise the manifest's exit
        // decides, and an exit that is neither complete nor partial means failed.
        if (d.outcome.empty()) {
            const int exit = view.outcome().exit;
            d.outcome = exit == kExitComplete ? "ok" : exit == kExitPartial ? "partial" : "failed";
            d.reason = view.outcome().message;
        }
        // The top directory's name comes from the archive and is used as a path below. If it is
        // not plain, the device keeps its outcome but gets no page.
        if (!device_name(b.top))
            return;
        // Unpacking goes before the page test, so a page just written is linked; one left by an
        // earlier run is linked without it. An exception here makes the device failed.
        if (options_.unpack)
            unpack_bundle(b, device_dir, options_.dir + "/" + d.name);
        if (S_ISREG(lstat_at(device_dir, b.top + "/index.html").st_mode))
            d.page = d.name + "/" + b.top + "/index.html";
    }

    const FleetOptions &options_;
    FleetView view_;
    unique_fd dir_;
};

}  // namespace

std::vector<std::string> FleetView::module_names() const
{
    std::set<std::string> names;
    for (const FleetDevice &d : devices)
        for (const auto &[name, cell] : d.modules)
            names.insert(name);
    return {names.begin(), names.end()};
}

// An outcome that no device has is absent from the map, not zero.
std::map<std::string, std::size_t> FleetView::counts() const
{
    std::map<std::string, std::size_t> n;
    for (const FleetDevice &d : devices)
        ++n[d.outcome];
    return n;
}

FleetView read_fleet(const FleetOptions &options)
{
    return FleetReader(options).read();
}

nlohmann::json fleet_json(const FleetView &view)
{
    // Made as an array explicitly, as are the objects below: a default json value is null, so an
    // empty fleet would otherwise print null.
    nlohmann::json devices = nlohmann::json::array();
    for (const FleetDevice &d : view.devices) {
        nlohmann::json modules = nlohmann::json::object();
        for (const auto &[name, cell] : d.modules)
            modules[name] = {{"status", cell.status}, {"events", cell.events}};
        devices.push_back({
            {"name", d.name},
            {"outcome", d.outcome},
            {"reason", or_null(d.reason)},
            {"duration_s", d.duration_s ? nlohmann::json(*d.duration_s) : nlohmann::json(nullptr)},
            {"case_id", or_null(d.case_id)},
            {"claimed_host", or_null(d.claimed_host)},
            {"bundle", or_null(d.bundle)},
            {"page", or_null(d.page)},
            {"modules", modules},
        });
    }
    nlohmann::json counts = nlohmann::json::object();
    for (const auto &[outcome, n] : view.counts())
        counts[outcome] = n;
    return {{"format", 1},
            {"directory", view.dir},
            {"counts", counts},
            {"devices", devices},
            {"warnings", view.warnings}};
}

}  // namespace ts::svc
