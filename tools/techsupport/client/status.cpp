/*
 * Builds the status report by running a row of checks, each of which appends findings to one
 * StatusReport. The directory check comes first and hands back the open service directory, through
 * which the socket, dump-list and log checks look up their names. A control socket whose listener
 * is accepted is then asked for its state and modules over the control connection; otherwise /proc
 * is searched for services below other roots. Most failures become findings, so that one failed
 * check does not stop the next.
 */
#include "client/status.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "client/control_client.h"
#include "client/serve_processes.h"
#include "common/runtime_names.h"
#include "internal/checked_dir.h"
#include "kit/dir_check.h"
#include "kit/peer_credentials.h"
#include "kit/unix_socket.h"

namespace ts::svc {
namespace {

constexpr const char *kStartService = "start 'techsupport serve' with the same TMPDIR";
// The experience collection starts a new file only with this much room
// (src/collect/space_check.cpp).
constexpr unsigned long long kCollectMinKib = 5000;
// check_space() spells both limits out again in its message, so a change here needs one there too.
constexpr unsigned long long kCollectMaxUsedPercent = 70;
// Connected modules named on their line; the rest are counted.
constexpr std::size_t kModulesNamed = 8;
// Refusals shown, the latest first.
constexpr std::size_t kRefusalsShown = 5;

// Falls back to the bare number when the user has no entry or the entry does not fit in buf, so a
// report line never depends on the user database.
std::string user_text(uid_t uid)
{
    passwd pw{}, *found = nullptr;
    char buf[1024];
    std::string number = "uid " + std::to_string(uid);
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        return std::string(pw.pw_name) + " (" + number + ")";
    return number;
}

std::string mode_text(mode_t mode)
{
    // The mask drops the file type bits, so a directory's 040755 reads "0755", and it keeps the
    // result to four digits, which fit in text.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string plural(std::size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// below is relative to the temporary root, and maker becomes the action of the finding when the
// directory is missing.
struct RuntimeDir {
    const char *below;
    const char *maker;  // who makes it where it is missing
};

// Joined into constants of static storage, since the table below keeps only pointers to the text.
constexpr auto kDevIntellSys =
    common::join_names(common::k_dev_intell_dir, "/", common::k_dev_intell_sys);
constexpr auto kDevIntellNet =
    common::join_names(common::k_dev_intell_dir, "/", common::k_dev_intell_net);

// The service directory must stay first: check_runtime_dirs() recognises it by its place in this
// table and returns its descriptor.
constexpr RuntimeDir kRuntimeDirs[] = {
    {common::k_service_dir.text, "the service makes it when it starts, a module when it registers"},
    {kDevIntellSys.text, "the service makes it when it starts"},
    {kDevIntellNet.text, "the service makes it when it starts"},
    {common::k_collect_log_dir.text, "a module makes it when it registers"},
    {common::k_exper_collect_dir.text, "a module makes it when it registers"},
};

// Each runtime directory: there and safe, missing, or refused (each refused
// directory told once, though several paths run through it). Returns the
// service directory, open, when it passed.
unique_fd check_runtime_dirs(StatusReport &report, const RuntimePaths &paths)
{
    unique_fd service_dir;
    std::vector<std::string> refused;
    for (const RuntimeDir &d : kRuntimeDirs) {
        const std::string path = paths.root + "/" + d.below;
        ts::dir_refusal why;
        ts::unique_fd dir = ts::open_checked_dir(paths.root.c_str(), d.below, false, &why);
        // Kept at once, because the fstat() and the string building that follow may change errno
        // before it is examined.
        const int err = errno;
        struct stat st {};
        if (dir && ::fstat(dir.get(), &st) == 0) {
            report.add("runtime_dir", FindingLevel::kOk,
                       path + ": owner " + user_text(st.st_uid) + ", mode " +
                           mode_text(st.st_mode));
            // Compares pointers and not text, which works because d refers to an element of this
            // same table. The descriptor moves out to the caller; those of the other directories
            // close at the end of each round.
            if (d.below == kRuntimeDirs[0].below)
                service_dir = std::move(dir);
        } else if (why.kind != ts::dir_refusal_kind::none) {
            // The directory that was refused may be a parent shared by several entries, so
            // duplicates are found by this path and not by d.below.
            std::string at = refused_dir(paths.root, d.below, why);
            if (std::find(refused.begin(), refused.end(), at) != refused.end())
                continue;
            refused.push_back(at);
            // The remedy loses its first two characters, and text() puts its own ": " in front of
            // an action. It must hold at least two, or substr() throws std::out_of_range.
            report.add("runtime_dir", FindingLevel::kProblem,
                       describe_refusal(paths.root, d.below, why),
                       refusal_remedy(at, why).substr(2));
        } else if (err == ENOENT) {
            // A missing directory is only a note, so needs_action() stays false and
            // gather_status() can still report that no service is listening.
            report.add("runtime_dir", FindingLevel::kNote, path + " is not there yet", d.maker);
        } else {
            report.add("runtime_dir", FindingLevel::kProblem,
                       "cannot look at " + path + ": " + std::strerror(err));
        }
    }
    return service_dir;
}

// Whether a service listens on the socket at path, in the service
// directory, and who it is; the listener when it is root or the caller.
std::optional<PeerCredentials> check_socket(StatusReport &report, int service_dir,
                                            const std::string &check, const std::string &path)
{
    // Only the last component is used, because the lookup is relative to the service directory
    // that has already been opened and checked.
    const std::string name = path.substr(path.rfind('/') + 1);
    struct stat st {};
    // A symbolic link is examined itself and not followed, so one that points to a socket still
    // fails the S_ISSOCK test below.
    if (::fstatat(service_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        report.add(check, FindingLevel::kProblem, "no service is listening on " + path,
                   kStartService);
        return std::nullopt;
    }
    if (!S_ISSOCK(st.st_mode)) {
        report.add(check, FindingLevel::kProblem, path + " is no socket",
                   "remove it (rm " + path + "), then " + kStartService);
        return std::nullopt;
    }
    // A socket file outlives the process that bound it, so its presence proves nothing; only a
    // connection shows that somebody listens.
    unique_fd fd = connect_to(path);
    if (!fd) {
        // Saved before the message is put together, as building strings may allocate and change
        // errno.
        const int err = errno;
        report.add(check, FindingLevel::kProblem,
                   "no service is listening on " + path +
                       (err == ECONNREFUSED ? " (a socket left by a service that has stopped)"
                                            : std::string(" (") + std::strerror(err) + ")"),
                   kStartService);
        return std::nullopt;
    }
    auto peer = peer_credentials(fd.get());
    if (!peer) {
        report.add(check, FindingLevel::kProblem,
                   "cannot tell who listens on " + path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    const std::string who = "pid " + std::to_string(peer->pid) + ", " + user_text(peer->uid);
    // This comes before any request is sent: for the control socket, an empty result keeps
    // gather_status() from calling ask_service().
    if (!TrustPolicy().trusts(peer->uid)) {
        report.add(check, FindingLevel::kProblem,
                   "the listener on " + path + " (" + who +
                       ") is neither root nor you: modules of yours refuse it",
                   "stop pid " + std::to_string(peer->pid) +
                       ", then start 'techsupport serve' as root or as the modules' user");
        return std::nullopt;
    }
    report.add(check, FindingLevel::kOk, "a service listens on " + path + " (" + who + ")");
    return peer;
}

// What the operator can do about a refusal, told by the service's words.
std::string refusal_advice(const std::string &what)
{
    // The tests match fragments of the service's wording and the first match wins, so rewording a
    // refusal there silently loses its advice here. Text that matches none gives an empty action,
    // which the report prints as no action at all.
    if (what.find("not a trusted user") != std::string::npos)
        return "to serve that user, start the service with --trust-uid and its uid, or run its "
               "modules as root";
    if (what.find("said nothing within") != std::string::npos)
        return "a process connected and did not register: is it a module, built against this "
               "release of the library?";
    if (what.find("already") != std::string::npos)
        return "that user has as many as the service takes from one user: stop the ones that are "
               "no longer needed";
    if (what.find("out of file descriptors") != std::string::npos)
        return "raise the service's limit of open files (ulimit -n, or LimitNOFILE= in its "
               "unit)";
    return "";
}

void report_service(StatusReport &report, const nlohmann::json &service, const std::string &path)
{
    // The list [0, 1000] becomes "0, 1000". An element that is not a number makes get() throw,
    // which ask_service() turns into a finding.
    std::string uids;
    for (const auto &uid : service.value("trusted_uids", nlohmann::json::array()))
        uids += (uids.empty() ? "" : ", ") + std::to_string(uid.get<long>());
    report.add("control_socket", FindingLevel::kOk,
               "the service answers on " + path + " (pid " +
                   std::to_string(service.value("pid", 0)) + "); it serves uids " + uids);
    // The field is null while no collection runs, so being present is not enough; only a string
    // names a bundle.
    const auto bundle = service.find("collection");
    if (bundle != service.end() && bundle->is_string())
        report.add("collection", FindingLevel::kNote,
                   "a collection is running, into " + bundle->get<std::string>(),
                   "a second one must wait until it has finished");
    const nlohmann::json refusals = service.value("refusals", nlohmann::json::array());
    if (refusals.empty()) {
        report.add("refusals", FindingLevel::kOk,
                   "the service has refused nothing since it started");
        return;
    }
    std::size_t shown = 0;
    // The service's list is walked from its end, so the latest refusals come first. With seven
    // refusals the last five are shown and the two oldest are left out.
    for (auto it = refusals.rbegin(); it != refusals.rend() && shown < kRefusalsShown;
         ++it, ++shown) {
        const std::string what = it->value("what", "");
        // The type of each default also selects the type that value() reads: 0u reads the count as
        // unsigned, 0L the age as long.
        report.add("refusals", FindingLevel::kNote,
                   "the service refused " + what + " (" +
                       plural(it->value("count", 0u), "time", "times") + ", the last " +
                       std::to_string(it->value("seconds_ago", 0L)) + " s ago)",
                   refusal_advice(what));
    }
}

void report_modules(StatusReport &report, const nlohmann::json &modules, const RuntimePaths &paths)
{
    std::string named;
    std::size_t connected = 0, gone = 0;
    for (const auto &m : modules) {
        // Any state but "connected" counts as gone, and so does an entry that has no state.
        if (m.value("state", "") != "connected") {
            ++gone;
            continue;
        }
        // Counting goes on past the limit while naming stops: 11 connected modules give eight
        // names and " and 3 more".
        if (++connected <= kModulesNamed)
            named += (named.empty() ? "" : ", ") + m.value("name", std::string("?")) + " (pid " +
                     std::to_string(m.value("pid", 0)) + ")";
    }
    if (connected > kModulesNamed)
        named += " and " + std::to_string(connected - kModulesNamed) + " more";
    // No connected module is a note and not a problem, since the service itself works; it does not
    // make the report need action.
    if (connected == 0)
        report.add("modules", FindingLevel::kNote, "no module is connected",
                   "start the module with TMPDIR=" + paths.root +
                       ", as the service has it; one that cannot connect says why in " +
                       paths.debug_log);
    else
        report.add("modules", FindingLevel::kOk,
                   plural(connected, "module", "modules") + " connected: " + named);
    if (gone > 0)
        report.add("modules", FindingLevel::kNote,
                   plural(gone, "module has", "modules have") + " disconnected since registering",
                   "a module that is still running connects again within 5 s");
}

// Asks the service for its state and its modules, over the control socket.
void ask_service(StatusReport &report, const RuntimePaths &paths)
{
    // Covers both a failed request and an answer whose JSON has an unexpected type. Findings added
    // before the exception stay in the report, so control_socket may appear as ok and then as a
    // problem.
    try {
        // Stored in the report before it is interpreted, so the JSON output still carries the
        // service's answer if a later step throws.
        report.service = fetch_service_status(paths);
        report_service(report, report.service, paths.control_socket);
        report.modules = fetch_modules(paths);
        report_modules(report, report.modules, paths);
    } catch (const std::exception &e) {
        report.add("control_socket", FindingLevel::kProblem,
                   "the service on " + paths.control_socket + " gives no answer", e.what());
    }
}

// The lines of the shared dump-file list: files registered while the
// registration socket could not be reached.
void check_dump_list(StatusReport &report, int service_dir, const RuntimePaths &paths)
{
    struct stat st {};
    unique_fd list(ts::open_checked_file(service_dir, common::k_dump_list.text, O_RDONLY, 0, &st));
    if (!list) {
        // A list that does not exist is the normal case, and only ENOENT means that; every other
        // failure to open is reported as a problem.
        if (errno == ENOENT)
            report.add("dump_list", FindingLevel::kOk,
                       "the shared dump-file list " + paths.dump_list +
                           " is not there: no file waits in it");
        else
            report.add("dump_list", FindingLevel::kProblem,
                       paths.dump_list + " is a link or no regular file",
                       "remove it (rm " + paths.dump_list + "); modules make it again");
        return;
    }
    // Counts newline characters, so a last line without one is not included: "a\nb" counts as 1.
    // Reading in blocks keeps memory use fixed however long the list is.
    std::size_t lines = 0;
    char buf[8192];
    for (;;) {
        ssize_t n = retry_eintr([&] { return ::read(list.get(), buf, sizeof buf); });
        // End of file and a read error both end the loop, and the count so far is what gets
        // reported.
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i)
            lines += buf[i] == '\n';
    }
    if (lines == 0)
        report.add("dump_list", FindingLevel::kOk,
                   "the shared dump-file list " + paths.dump_list + " is empty");
    else
        report.add("dump_list", FindingLevel::kNote,
                   "the shared dump-file list " + paths.dump_list + " holds " +
                       plural(lines, "line", "lines") +
                       ": files registered while the registration socket could not be reached",
                   "every collection takes the files it names");
}

// The space that the experience collection judges before it starts a file:
// what df shows for its root.
void check_space(StatusReport &report, const RuntimePaths &paths)
{
    struct stat st {};
    // Before any module has registered, the collection directory may be missing; the root then
    // stands in for it, so that there is a file system to measure.
    const std::string at =
        ::stat(paths.exper_collect_dir.c_str(), &st) == 0 ? paths.exper_collect_dir : paths.root;
    struct statvfs fs {};
    if (::statvfs(at.c_str(), &fs) != 0) {
        report.add("space", FindingLevel::kProblem,
                   "cannot tell the free space of " + at + ": " + std::strerror(errno),
                   "set TMPDIR to a directory that exists");
        return;
    }
    // Blocks reserved for root count as neither available nor used, because f_bavail leaves them
    // out while f_bfree includes them. The percentage is therefore taken of used + available, not
    // of the whole size. Adding the divisor less one rounds up: 701 used and 299 available give
    // 71099 / 1000 = 71, which is over the limit although the exact share is 70.1. A sum of zero
    // is caught first to avoid dividing by it.
    const unsigned long long unit = fs.f_frsize, available = fs.f_bavail * unit / 1024,
                             used = (fs.f_blocks - fs.f_bfree) * unit / 1024;
    // As df rounds its use percentage: up.
    const unsigned long long percent =
        used + available == 0 ? 0 : (used * 100 + used + available - 1) / (used + available);
    const std::string seen = std::to_string(available) + " KiB available, " +
                             std::to_string(percent) + "% used on the file system of " + at;
    // Both conditions must hold and both limits are inclusive: exactly 5000 KiB at exactly 70%
    // still passes.
    if (available >= kCollectMinKib && percent <= kCollectMaxUsedPercent)
        report.add("space", FindingLevel::kOk, "the experience collection sees " + seen);
    else
        report.add("space", FindingLevel::kProblem,
                   "the experience collection starts no new file: it sees " + seen +
                       " and needs 5000 KiB and at most 70%",
                   "free space there, or give the modules a TMPDIR on another file system");
}

// Called whether or not the service directory was opened, so service_dir may be negative; that
// case reads as a log not yet written. Both outcomes are notes, as neither a present nor a missing
// log is a fault.
void check_debug_log(StatusReport &report, int service_dir, const RuntimePaths &paths)
{
    struct stat st {};
    if (service_dir < 0 ||
        ::fstatat(service_dir, common::k_debug_log.text, &st, AT_SYMLINK_NOFOLLOW) != 0)
        report.add("debug_log", FindingLevel::kNote,
                   "no module has written to the diagnostic log " + paths.debug_log + " yet");
    else
        report.add("debug_log", FindingLevel::kNote,
                   "the modules' diagnostic log is " + paths.debug_log + " (" +
                       std::to_string(st.st_size) + " bytes)",
                   "a module that does not connect says why there");
}

// Registration sets the fixed working directory to the flash home, /data,
// which must exist; only root's modules make it.
void check_flash_home(StatusReport &report)
{
    struct stat st {};
    // stat() follows links, so a link to a directory is accepted as well. Nothing is added to the
    // report when the directory is there.
    if (::stat("/data", &st) == 0 && S_ISDIR(st.st_mode))
        return;
    report.add("flash_home", FindingLevel::kNote,
               "/data is missing: a module that runs as another user than root cannot register "
               "(a module of root's makes it)",
               "create it (sudo mkdir /data) to run modules as yourself");
}

// Services that run below other temporary roots, when none answers here:
// one line per root, the first few told.
void check_other_roots(StatusReport &report, const RuntimePaths &paths)
{
    constexpr std::size_t kRootsTold = 5;
    std::vector<std::string> told;
    for (const ServeProcess &p : serve_processes()) {
        // An unreadable root becomes the empty string, so all such services share one entry in
        // told and only the first is reported. Roots are compared as plain text: "/tmp/" and
        // "/tmp" count as different.
        const std::string root = p.root.value_or("");
        if (root == paths.root || told.size() == kRootsTold ||
            std::find(told.begin(), told.end(), root) != told.end())
            continue;
        told.push_back(root);
        const std::string who = "pid " + std::to_string(p.pid) + ", " + user_text(p.uid);
        // Tests the optional and not root, which is empty for an environment that could not be
        // read.
        if (p.root)
            report.add("other_services", FindingLevel::kNote,
                       "a service runs with TMPDIR=" + root + " (" + who + ")",
                       "run your module and this command with TMPDIR=" + root);
        else
            report.add("other_services", FindingLevel::kNote,
                       "a service runs (" + who + ") whose TMPDIR you may not read",
                       "run this command as root to see it");
    }
}

}  // namespace

StatusReport gather_status(const RuntimePaths &paths, bool from_tmpdir)
{
    StatusReport report;
    report.root = paths.root;
    report.from_tmpdir = from_tmpdir;
    // Must run before the other checks: they need this descriptor, and the needs_action() test
    // below relies on the report holding nothing but directory findings at that point.
    unique_fd service_dir = check_runtime_dirs(report, paths);
    bool answers = false;
    if (service_dir) {
        // The results of these two are dropped on purpose: their findings are enough, and only the
        // control socket can be asked questions.
        check_socket(report, service_dir.get(), "module_socket", paths.module_socket);
        check_socket(report, service_dir.get(), "dump_socket", paths.dump_socket);
        answers = check_socket(report, service_dir.get(), "control_socket", paths.control_socket)
                      .has_value();
        if (answers)
            ask_service(report, paths);
        // Runs even when no service answers, since files can be registered in the list just when
        // the sockets cannot be reached.
        check_dump_list(report, service_dir.get(), paths);
    } else if (!report.needs_action()) {
        // Not there yet; a refused directory has said what to do already.
        report.add("module_socket", FindingLevel::kProblem,
                   "no service is listening on " + paths.module_socket, kStartService);
    }
    check_space(report, paths);
    check_debug_log(report, service_dir.get(), paths);
    check_flash_home(report);
    // answers says that an acceptable listener was found on the control socket, not that its
    // replies were good; a failed request in ask_service() does not start this search.
    if (!answers)
        check_other_roots(report, paths);
    return report;
}

}  // namespace ts::svc
