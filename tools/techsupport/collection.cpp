/*
 * Drives a collection as a small state machine per module: a list of jobs and an index to the
 * running or next one. start() creates the bundle and sends the first events, and from then on
 * messages, disconnections, ticks and cancel() all move a module forward through end_job(), which
 * starts the next job through begin_job(). Output and dump copies go through a writer whose
 * failures are polled and turned into a cancellation. Once every job has ended, finish() waits for
 * that writer, adds the remaining files, redacts if asked, and writes checksums, manifest and
 * archive in that order. The first write error is kept in write_error_ and decides which of those
 * later steps still run.
 */
#include "collection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "control.h"
#include "digest.h"
#include "internal/checked_dir.h"
#include "library_layout.h"
#include "outcome.h"
#include "page.h"
#include "registry.h"
#include "safe_name.h"
#include "tarball.h"
#include "user_files.h"

namespace tsvc {
namespace {

// The module library keeps at most this much of the tech directory it is
// sent; a longer one would send its dump files elsewhere.
constexpr std::size_t kMaxTechDir = 511;

// The detail event of a module's plan, or null.
Job *detail_job(ModuleCollection &m)
{
    for (Job &job : m.jobs)
        if (job.event.code == kDetail)
            return &job;
    return nullptr;
}

// A file's entry in the manifest with every key there: what is not known
// (yet) is null.
nlohmann::json file_entry(const char *kind, const std::string &source)
{
    return {{"kind", kind},      {"source", source},  {"via", nullptr}, {"registered_by", nullptr},
            {"status", nullptr}, {"reason", nullptr}, {"bytes", 0},     {"discarded_bytes", 0},
            {"path", nullptr}};
}

}  // namespace

std::string status_name(JobStatus s)
{
    // There is no default label, so a compiler can warn when a new status lacks a name; the return
    // after the switch serves only values outside the enumeration.
    switch (s) {
    case JobStatus::kPending:
        return "pending";
    case JobStatus::kRunning:
        return "running";
    case JobStatus::kCompleted:
        return "completed";
    case JobStatus::kNoSpace:
        return "no_space";
    case JobStatus::kTimedOut:
        return "timed_out";
    case JobStatus::kDisconnected:
        return "disconnected";
    case JobStatus::kInterrupted:
        return "interrupted";
    }
    return "unknown";
}

// Builds the whole plan up front and copies what it needs from the records, so the pointers in
// `chosen` are not used after this returns. A module whose mask takes none of the requested events
// gets no jobs but stays in modules_, so its files are still gathered by finish().
Collection::Collection(CollectRequest request, const std::vector<const ModuleRecord *> &chosen,
                       RuntimePaths paths, Requester requester, Hooks hooks)
    : request_(std::move(request)), paths_(std::move(paths)), requester_(requester),
      hooks_(std::move(hooks))
{
    std::set<std::string> dirs;
    for (const ModuleRecord *record : chosen) {
        ModuleCollection m;
        m.id = record->id;
        m.reg = record->reg;
        m.peer_uid = record->peer_uid;
        m.peer_gid = record->peer_gid;
        // This budget covers the registered and runtime files copied in finish(). Event output is
        // limited separately, against the same maximum, from the byte counts in each job.
        m.files_budget = request_.max_module_bytes;
        // Two processes may register one name: the second gets its pid added.
        std::string dir = "modules/" + module_dir_name(record->reg.name);
        // If the directory is "modules/net" and pids 41 and 42 both use that name, the first gets
        // "modules/net" and the second "modules/net@42". A further record with pid 42 gets
        // "modules/net@42+", so no two modules write into one directory.
        if (!dirs.insert(dir).second) {
            dir += "@" + std::to_string(record->peer_pid);
            while (!dirs.insert(dir).second)
                dir += "+";
        }
        m.dir = dir;
        for (const EventRequest &e : request_.events)
            if (mask_takes(record->reg.mask, e.code)) {
                Job job;
                job.event = e;
                m.jobs.push_back(std::move(job));
            }
        total_ += m.jobs.size();
        // The size before push_back is the place this module is about to take. An index is stored
        // because modules_ may move its elements while it grows.
        index_[m.id] = modules_.size();
        modules_.push_back(std::move(m));
    }
}

ModuleCollection *Collection::find(std::uint64_t module)
{
    // Null means the connection has no part in this collection, and callers then ignore the event.
    // The pointer stays usable because modules_ does not grow after the constructor.
    auto it = index_.find(module);
    return it == index_.end() ? nullptr : &modules_[it->second];
}

const ModuleCollection *Collection::find(std::uint64_t module) const
{
    // The other overload only looks the module up and changes no member, so dropping const here
    // modifies nothing.
    return const_cast<Collection *>(this)->find(module);
}

void Collection::start(Clock::time_point now)
{
    started_ = now;
    started_at_ = WallClock::now();
    {
        // The requester's own rights decide where the bundle may go: a root
        // service must not make one where its requester could not.
        UserFiles requester(requester_.uid, requester_.gid);
        Opened out = requester.open_writable_dir(request_.out_dir);
        if (!out.ok())
            throw std::invalid_argument("cannot write a bundle in " + request_.out_dir + ": " +
                                        (out.reason.empty() ? out.status : out.reason));
        bundle_ = Bundle::create(std::move(out.fd), request_.out_dir);
    }
    leftovers_ = bundle_.leftovers();
    for (const std::string &left : leftovers_)
        warnings_.push_back("an earlier collection did not finish: " + left + " is partial");
    bool detail = std::any_of(request_.events.begin(), request_.events.end(),
                              [](const EventRequest &e) { return e.code == kDetail; });
    // The path is known only after the bundle exists, so the check comes here and has to discard
    // what was just made. A path of 511 characters passes and one of 512 is refused. It matters
    // only for the detail event, the one that carries the bundle path to the module.
    if (detail && bundle_.path().size() > kMaxTechDir) {
        bundle_.discard();
        throw std::invalid_argument(
            "the bundle path is longer than a module can take as its tech directory (" +
            std::to_string(kMaxTechDir) + " characters)");
    }
    bundle_.open_dir("modules", true);
    // The directories must be ready before any event goes out, since a module may start writing
    // its dumps as soon as it gets the detail event.
    if (detail)
        prepare_detail_dirs();
    for (ModuleCollection &m : modules_)
        begin_job(m, now);
}

// Groups the modules by dump directory: two processes with the same name and uid share one
// DetailDir, while one with another uid is turned away with a warning. A module left without a
// directory is still sent its event; its detail_dir just stays empty.
void Collection::prepare_detail_dirs()
{
    bundle_.open_dir("details", true);
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        ModuleCollection &m = modules_[i];
        // A module that will not get the detail event must not be counted in `running`, because no
        // job of its would ever end to bring the count down again.
        if (!mask_takes(m.reg.mask, kDetail))
            continue;
        auto where = dump_location(m.reg.name);
        if (!where) {
            warnings_.push_back("no detail directory for module '" + printable(m.reg.name) +
                                "': its name does not make a safe path");
            continue;
        }
        auto same = std::find_if(detail_dirs_.begin(), detail_dirs_.end(),
                                 [&](const DetailDir &d) { return d.relative == where->dir; });
        if (same == detail_dirs_.end()) {
            // Only the first module of a directory triggers the handover. When it fails no entry
            // is added, so a later module with the same directory makes its own attempt.
            if (!hand_over(bundle_, where->dir, m.peer_uid, m.peer_gid)) {
                warnings_.push_back("no detail directory for module '" + printable(m.reg.name) +
                                    "': the service is not root and cannot hand one to uid " +
                                    std::to_string(m.peer_uid));
                continue;
            }
            detail_dirs_.push_back({where->dir, m.peer_uid, {}, 0, false, {}});
            // push_back invalidates the iterator from find_if, so it is taken afresh before use
            // below.
            same = detail_dirs_.end() - 1;
        } else if (same->uid != m.peer_uid) {
            warnings_.push_back("no detail directory for module '" + printable(m.reg.name) +
                                "': a module of uid " + std::to_string(same->uid) +
                                " of the same name writes there");
            continue;
        }
        same->modules.push_back(i);
        ++same->running;
        // Set only once the module is counted in `running`; detail_ended() relies on a non-empty
        // value to mean exactly that.
        m.detail_dir = where->dir;
    }
}

void Collection::begin_job(ModuleCollection &m, Clock::time_point now)
{
    // After a cancellation nothing more is sent. The jobs left over are not ended here but by the
    // loop in cancel().
    if (m.current >= m.jobs.size() || !interrupted_.empty())
        return;
    Job &job = m.jobs[m.current];
    // end_job() calls back into this method, so for a closed connection the two walk through all
    // remaining jobs and end each as disconnected.
    if (m.gone) {
        end_job(m, JobStatus::kDisconnected, now);
        return;
    }
    // The detail event carries the bundle path as its tech directory, in place of any body given
    // in the request.
    std::string body = job.event.code == kDetail ? bundle_.path() : job.event.body;
    // The running state is complete before the send, so a send that fails ends a job that has a
    // start time and a status like any other. The start time also tells record_taken() that the
    // event was attempted.
    job.started = now;
    job.deadline = now + std::chrono::seconds(request_.timeout_s);
    job.status = JobStatus::kRunning;
    if (!hooks_.send(m.id, encode_message(job.event.code, body))) {
        m.gone = true;
        end_job(m, JobStatus::kDisconnected, now);
    }
}

// Every job ends here, whatever the cause. Advancing `current` first lets nested calls, such as a
// cancellation set off by a failed close, see this job as finished and go on with the ones after
// it. The recursion through begin_job() is bounded by the number of jobs.
void Collection::end_job(ModuleCollection &m, JobStatus status, Clock::time_point now)
{
    // The job counts as ended before anything below can fail and cancel the
    // collection, which ends every job that is still current.
    Job &job = m.jobs[m.current++];
    job.status = status;
    job.ended = now;
    ++done_;
    try {
        // Closing can report a write error. write_failed() then cancels the collection, which
        // makes the begin_job() call at the end of this method do nothing.
        job.file.close();
    } catch (const std::system_error &e) {
        write_failed(e.what(), now);
    }
    // This has to happen for every ending, time-out and disconnection included, or the directory's
    // count would not reach zero.
    if (job.event.code == kDetail)
        detail_ended(m, now);
    if (hooks_.progress)
        hooks_.progress(m, job, done_, total_);
    begin_job(m, now);
}

void Collection::detail_ended(const ModuleCollection &m, Clock::time_point now)
{
    if (m.detail_dir.empty())
        return;
    // With two modules sharing a directory the count goes from 2 to 1 to 0, and only the second
    // ending takes the directory back. The name is compared first, so other directories keep their
    // counts.
    for (DetailDir &d : detail_dirs_)
        if (d.relative == m.detail_dir && --d.running == 0) {
            try {
                take_back_dir(d);
            } catch (const std::system_error &e) {
                write_failed(e.what(), now);
            }
        }
}

void Collection::take_back_dir(DetailDir &d)
{
    // finish() calls this again for every directory, so the flag turns the second call into a
    // no-op.
    if (d.taken)
        return;
    // The task queued below keeps a reference to `d`, so detail_dirs_ must not grow once events
    // are sent. The task fills d.back, which may be read only after writer_.wait_idle().
    d.taken = true;
    // One budget for the directory: its modules share one name and uid.
    const Job *job = detail_job(modules_[d.modules.front()]);
    // The output kept from the first module's detail job counts against the dump budget. With a
    // maximum of 100, 70 bytes received and 10 discarded, 60 were kept and 40 remain. The min()
    // keeps the unsigned subtraction from wrapping.
    std::uint64_t kept = job != nullptr ? job->bytes - job->discarded : 0;
    std::uint64_t budget = request_.max_module_bytes - std::min(request_.max_module_bytes, kept);
    // Its copies take long for a loop that modules wait for: the writer
    // makes them, after the output queued before.
    writer_.run([this, &d, budget] { d.back = take_back(bundle_, d.relative, d.uid, budget); });
}

// Needs an idle writer, since it reads d.back. Modules sharing a directory are each given the same
// list of files, as the loop matches by name prefix and not by process.
void Collection::record_taken(const DetailDir &d)
{
    auto where = dump_location(modules_[d.modules.front()].reg.name);
    for (std::size_t i : d.modules) {
        Job *j = detail_job(modules_[i]);
        // A default start time means the detail event was never sent to this module, so no dump is
        // put down to it.
        if (j == nullptr || j->started == Clock::time_point{})
            continue;
        for (const TakenFile &f : d.back.files)
            if (where && is_dump_file_name(f.name, where->prefix))
                j->dump_files.push_back({d.relative + "/" + f.name, f.bytes, f.discarded});
        j->refused = d.back.refused;
    }
}

void Collection::take_writer_failure(Clock::time_point now)
{
    // Only the first failure counts; once one is recorded the writer is not asked again.
    if (!write_error_.empty())
        return;
    std::string failed = writer_.failure();
    if (!failed.empty())
        write_failed(failed, now);
}

void Collection::append_output(ModuleCollection &m, Job &job, std::string_view body)
{
    // `bytes` counts everything received and `discarded` what was cut. With a maximum of 100 and
    // 90 kept, a body of 30 leaves room for 10: bytes becomes 120, discarded 20, and the first 10
    // bytes are written. A following body of 5 finds no room and is discarded whole, though still
    // counted.
    job.bytes += body.size();
    std::uint64_t kept = job.bytes - body.size() - job.discarded;
    std::uint64_t room = request_.max_module_bytes - std::min(request_.max_module_bytes, kept);
    if (body.size() > room) {
        job.discarded += body.size() - room;
        body = body.substr(0, static_cast<std::size_t>(room));
    }
    // Nothing more is written once a write has failed, as when the loop
    // wrote itself.
    if (write_error_.empty() && writer_.failed())
        take_writer_failure(Clock::now());
    // Checked again because the failure just taken has cancelled the collection, which ended this
    // job and closed its file.
    if (!write_error_.empty() || body.empty())
        return;
    try {
        // The file is created with the first bytes to keep, so a job without output has no file
        // and an empty `output` path.
        if (!job.file.is_open()) {
            job.output = m.dir + "/" + event_name(job.event.code) + ".txt";
            job.file = BufferedFile(bundle_.create_file(job.output),
                                    bundle_.path() + "/" + job.output, writer_);
        }
        job.file.append(body);
    } catch (const std::system_error &e) {
        write_failed(e.what(), Clock::now());
    }
}

void Collection::write_failed(const std::string &what, Clock::time_point now)
{
    // The first error is kept, as later ones are often its consequences. If the collection was
    // already interrupted, cancel() returns at once and the earlier reason stands, but the write
    // error is still recorded.
    if (write_error_.empty())
        write_error_ = what;
    cancel("the bundle could not be written: " + what, now);
}

void Collection::on_message(std::uint64_t module, std::int32_t type, std::string_view body,
                            Clock::time_point now)
{
    ModuleCollection *m = find(module);
    if (m == nullptr)
        return;
    // No job is running, for example when output arrives after the module's last event timed out.
    // Such messages are counted, not stored.
    if (m->current >= m->jobs.size() || m->jobs[m->current].status != JobStatus::kRunning) {
        ++m->ignored;
        return;
    }
    Job &job = m->jobs[m->current];
    bool detail = job.event.code == kDetail;
    if (type == kOutput) {
        // Output does not end a job. A basic completion ends only a non-detail event and the two
        // detail codes only a detail event, so a mismatched completion leaves the job running
        // until its time-out.
        append_output(*m, job, body);
    } else if (type == kBasicCompletion && !detail) {
        job.completion = type;
        end_job(*m, JobStatus::kCompleted, now);
    } else if ((type == kDetailCompletion || type == kDetailNoSpace) && detail) {
        job.completion = type;
        job.completion_body = std::string(body);
        end_job(*m, type == kDetailCompletion ? JobStatus::kCompleted : JobStatus::kNoSpace, now);
    } else {
        // A completion for an event this module was not sent, or a code
        // that modules do not send.
        ++m->ignored;
    }
}

void Collection::on_disconnect(std::uint64_t module, Clock::time_point now)
{
    ModuleCollection *m = find(module);
    if (m == nullptr)
        return;
    // Events not yet sent cannot reach it either: the module comes back as
    // a new connection after a pause, outside this collection's plan.
    m->gone = true;
    // With `gone` set, begin_job() sends nothing and ends the next job itself, so the first pass
    // usually ends them all; the loop condition also covers a module with no job left.
    while (m->current < m->jobs.size())
        end_job(*m, JobStatus::kDisconnected, now);
}

void Collection::on_tick(Clock::time_point now)
{
    // Taken before the deadlines, because a writer failure cancels everything and those jobs
    // should end as interrupted, not as timed out.
    take_writer_failure(now);
    for (ModuleCollection &m : modules_)
        while (m.current < m.jobs.size() && m.jobs[m.current].status == JobStatus::kRunning &&
               now >= m.jobs[m.current].deadline)
            end_job(m, JobStatus::kTimedOut, now);
}

void Collection::cancel(const std::string &reason, Clock::time_point now)
{
    if (!interrupted_.empty())
        return;
    // Set before the loop so that begin_job(), reached through end_job(), sends nothing, and so
    // that a write failure on the way cannot start a second cancellation. The reason must not be
    // empty, because an empty string means "not interrupted". Jobs never sent end as interrupted
    // too.
    interrupted_ = reason;
    for (ModuleCollection &m : modules_)
        while (m.current < m.jobs.size())
            end_job(m, JobStatus::kInterrupted, now);
}

std::optional<Clock::time_point> Collection::next_deadline() const
{
    // The earliest deadline among running jobs, or nothing when none runs and on_tick() has no
    // time-out to wait for.
    std::optional<Clock::time_point> next;
    for (const ModuleCollection &m : modules_)
        if (m.current < m.jobs.size() && m.jobs[m.current].status == JobStatus::kRunning &&
            (!next || m.jobs[m.current].deadline < *next))
            next = m.jobs[m.current].deadline;
    return next;
}

nlohmann::json Collection::copy_file(ModuleCollection &m, UserFiles &rights,
                                     const std::string &root, const std::string &dir,
                                     const std::string &name, const std::string &target,
                                     nlohmann::json entry)
{
    Opened in = rights.open_file(root, dir, name);
    if (!in.ok()) {
        entry["status"] = in.status == "not a regular file" ? "not_regular" : in.status;
        entry["reason"] = or_null(in.reason);
        return entry;
    }
    CopyResult c = bundle_.copy_in(in.fd.get(), target, m.files_budget);
    // Bytes are charged even when the copy failed part way. The budget is shared by all the
    // module's files in order, so early large files leave less for later ones.
    m.files_budget -= std::min(m.files_budget, c.bytes);
    entry["status"] = c.ok() ? "copied" : "unreadable";
    entry["reason"] = c.ok() ? nlohmann::json(nullptr) : nlohmann::json(c.status);
    entry["bytes"] = c.bytes;
    entry["discarded_bytes"] = c.discarded;
    if (c.ok())
        entry["path"] = target;
    return entry;
}

void Collection::gather_files(ModuleCollection &m, const std::vector<RegisteredFile> &registered,
                              UserFiles &module_rights,
                              const std::function<UserFiles &(uid_t, gid_t)> &as)
{
    // Each registration leaves an entry in the manifest, whether copied, refused or missing, so a
    // reader sees what became of it.
    for (const RegisteredFile &r : registered) {
        nlohmann::json entry = file_entry("registered", r.file);
        entry["via"] = r.source;
        if (r.source == "socket")
            entry["registered_by"] = {{"uid", r.uid}, {"pid", r.pid}};
        auto relative = bundle_relative(r.file);
        if (!r.refused.empty()) {
            entry["status"] = "refused";
            entry["reason"] = r.refused;
        } else if (!relative) {
            entry["status"] = "not_absolute";
            entry["reason"] = "not an absolute path without '..'";
        } else {
            // For a relative path "var/log/a.txt" the directory is "var/log" and the name "a.txt";
            // without a slash the directory is empty. The file is opened with the rights of
            // whoever registered it, which need not be the module's uid.
            std::size_t slash = relative->rfind('/');
            std::string dir = slash == std::string::npos ? "" : relative->substr(0, slash);
            std::string name = slash == std::string::npos ? *relative : relative->substr(slash + 1);
            entry = copy_file(m, as(r.uid, r.gid), "/", dir, name, m.dir + "/files/" + *relative,
                              std::move(entry));
        }
        m.files.push_back(entry);
    }
    copy_runtime_files(m, module_rights);
}

void Collection::copy_runtime_files(ModuleCollection &m, UserFiles &rights)
{
    auto take = [&](const char *kind, const std::string &dir, const std::string &name,
                    const std::string &target) {
        nlohmann::json entry = copy_file(m, rights, paths_.root, dir, name, target,
                                         file_entry(kind, paths_.root + "/" + dir + "/" + name));
        // These places are tried for each module without anyone having registered them, so an
        // absent file is normal and gets no entry, unlike a registered one.
        if (entry["status"] != "missing")
            m.files.push_back(entry);
    };
    // Without the module's rights none of its runtime files can be opened, so a single refused
    // entry for the root stands for all of them.
    if (!rights.why_not().empty()) {
        nlohmann::json entry = file_entry("runtime", paths_.root);
        entry["status"] = "refused";
        entry["reason"] = rights.why_not();
        m.files.push_back(entry);
        return;
    }
    // Experience collection: root/exper_collect/<date>/[<package>/]<module>/<n>.txt
    const std::string &name = m.reg.name;
    if (auto place = collect_place(name)) {
        for (const std::string &date : rights.list(paths_.root, "exper_collect", true)) {
            if (!all_digits(date))
                continue;
            std::string dir = "exper_collect/" + date + "/" + place->below;
            for (const std::string &file : rights.list(paths_.root, dir, false))
                if (is_collect_file_name(file))
                    take("exper_collect", dir, file, m.dir + "/exper_collect/" + date + "/" + file);
        }
        take("exper_collect_log", "mng/tech_support/tech_collect", place->log_name,
             m.dir + "/exper_collect/collect_log.txt");
    }
    // Both directories hold the file under the same name, so the copies are named "sys" and "net"
    // to keep them apart.
    if (auto file = dev_intell_name(name))
        for (const char *sub : {"sys", "net"})
            take("dev_intell", std::string("mng/tech_support/dev_intell/") + sub, *file,
                 m.dir + "/dev_intell/" + sub);
}

void Collection::redact_bundle()
{
    // A file that cannot be redacted leaves the bundle: what was asked to be
    // redacted never holds an address in the clear. A file that vanished
    // or became a link meanwhile (only a module of our own uid can do that)
    // is no file of the bundle; any other failure is one of the bundle.
    for (const std::string &file : bundle_.files()) {
        std::size_t slash = file.rfind('/');
        std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
        Fd dir;
        try {
            dir = bundle_.open_dir(slash == std::string::npos ? "" : file.substr(0, slash), false);
            redactor_.redact_file(dir.get(), name, bundle_.path() + "/" + file);
        } catch (const std::system_error &e) {
            // `dir` is empty when opening the directory was itself what failed, and then there is
            // nothing to unlink through it.
            if (dir)
                ::unlinkat(dir.get(), name.c_str(), 0);
            missing_.push_back(file + " (not redacted, so left out: " + e.what() + ")");
            int err = e.code().value();
            if (write_error_.empty() && err != ELOOP && err != ENOENT && err != ENOTDIR)
                write_error_ = e.what();
        }
    }
    // The map goes beside the bundle and not into it, under a temporary name kept in map_temp_;
    // finish() publishes it at the end.
    Fd map = bundle_.create_beside(std::string(kRedactionMapSuffix), map_temp_);
    std::string what = bundle_.path() + std::string(kRedactionMapSuffix);
    write_all(map.get(), json_text(redactor_.map(), 2) + "\n", what);
    // fsync gives EINVAL for files that do not support syncing, which is no sign of lost data, so
    // it is tolerated.
    if (::fsync(map.get()) != 0 && errno != EINVAL)
        throw std::system_error(errno, std::generic_category(), "sync " + what);
    give(map.get(), what);
}

bool Collection::gives_away() const
{
    // The bundle is the requester's once whole; until then nobody else can
    // read it.
    return ::geteuid() == 0 && requester_.uid != 0;
}

void Collection::give(int fd, const std::string &what) const
{
    if (gives_away() && ::fchown(fd, requester_.uid, requester_.gid) != 0)
        throw std::system_error(errno, std::generic_category(), "chown " + what);
}

void Collection::write_manifest(bool replace)
{
    std::string text = json_text(manifest(), 2) + "\n";
    if (request_.redact)
        text = redactor_.redact(text);
    // The page shows what the manifest says, redacted as it is; it goes
    // first, so that a bundle with its manifest has its page too.
    nlohmann::json written = nlohmann::json::parse(text, nullptr, false);
    // The redaction works on the serialized text, so the result is parsed again to prove it is
    // still JSON. The error is a system_error because that is the type finish() catches around
    // this call.
    if (written.is_discarded())
        throw std::system_error(EINVAL, std::generic_category(),
                                "read back the manifest of " + bundle_.path());
    write_top_file("index.html", bundle_page(written), replace);
    write_top_file("manifest.json", text, replace);
}

void Collection::write_top_file(const std::string &name, const std::string &text, bool replace)
{
    // A replacement is written as "manifest.json.new" and then renamed over the old file, so a
    // reader finds either the old or the new content, never a partial one.
    std::string file = replace ? name + ".new" : name;
    Fd out = bundle_.create_file(file);
    std::string what = bundle_.path() + "/" + file;
    write_all(out.get(), text, what);
    // release() gives up the descriptor before close, so the destructor does not close it a second
    // time while a close error can still be reported.
    if ((::fsync(out.get()) != 0 && errno != EINVAL) || ::close(out.release()) != 0)
        throw std::system_error(errno, std::generic_category(), "close " + what);
    if (replace && ::renameat(bundle_.fd(), file.c_str(), bundle_.fd(), name.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "rename " + what);
}

void Collection::write_archive_beside(CollectionResult &result)
{
    std::string temp;
    try {
        Fd out = bundle_.create_beside(std::string(kArchiveSuffix), temp);
        write_archive(bundle_, out.get(), bundle_.path() + std::string(kArchiveSuffix));
        give(out.get(), temp);
        if (::close(out.release()) != 0)
            throw std::system_error(errno, std::generic_category(), "close " + temp);
        result.archive = bundle_.publish_beside(temp, std::string(kArchiveSuffix));
    } catch (const std::exception &e) {
        // Nothing under the archive's name that is not whole.
        if (!temp.empty())
            bundle_.remove_beside(temp);
        // finish() calls this only when write_error_ is empty, so nothing earlier is overwritten.
        // The manifest is then written again, in replace mode, to list the archive as missing.
        write_error_ = e.what();
        missing_.push_back("the archive (" + write_error_ + ")");
        try {
            write_manifest(true);
        } catch (const std::system_error &) {
            // The manifest of before stands; the result says what failed.
        }
    }
}

void Collection::checksum_bundle()
{
    // Every file that the bundle holds once redacted, read back through the
    // bundle's own descriptors: the sums are of what a reader unpacks.
    checksums_.clear();
    // The first file that cannot be opened or read ends the loop by an exception; the sums made so
    // far stay in checksums_ and finish() records the error.
    for (const std::string &file : bundle_.files()) {
        if (file == "manifest.json")
            continue;
        std::size_t slash = file.rfind('/');
        Fd dir = bundle_.open_dir(slash == std::string::npos ? "" : file.substr(0, slash), false);
        std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
        std::string what = bundle_.path() + "/" + file;
        Fd in(ts::open_checked_file(dir.get(), name.c_str(), O_RDONLY, 0));
        if (!in)
            throw std::system_error(errno, std::generic_category(), "open " + what);
        Digest d = sha256_of(in.get(), what);
        checksums_.push_back({file, d.size, d.sha256});
    }
}

CollectionResult Collection::finish(const DumpRegistrations &registrations,
                                    const std::vector<std::string> &known_names, int service_dir)
{
    CollectionResult result;
    std::string list_warning;
    SharedList list =
        read_shared_list(service_dir, ".tech_dump.txt", paths_.dump_list, list_warning);
    if (!list_warning.empty())
        warnings_.push_back(list_warning);
    // The output is written, or has failed, before the bundle is completed.
    writer_.wait_idle();
    take_writer_failure(Clock::now());
    if (!write_error_.empty())
        missing_.push_back("output after the failure, and the registered and runtime files");
    try {
        // Picks up any directory not yet taken back; for the others this does nothing. The wait
        // after it is what makes d.back readable in the loop below.
        for (DetailDir &d : detail_dirs_)
            take_back_dir(d);
        writer_.wait_idle();
        // The error is stored directly, without cancel(), as the jobs have already ended by now.
        if (write_error_.empty())
            write_error_ = writer_.failure();
        for (DetailDir &d : detail_dirs_) {
            record_taken(d);
            close_above(bundle_, d.relative);
        }
        if (write_error_.empty()) {
            // One reader per uid whose files are taken: the modules', and
            // the shared list's owner.
            std::map<uid_t, std::unique_ptr<UserFiles>> readers;
            // The map and the unique_ptr keep each reader at a fixed address, so the reference
            // held for a module stays valid while readers for other uids are added.
            auto as = [&readers](uid_t uid, gid_t gid) -> UserFiles & {
                auto &r = readers[uid];
                if (!r)
                    r = std::make_unique<UserFiles>(uid, gid);
                return *r;
            };
            for (ModuleCollection &m : modules_)
                gather_files(m, registrations.for_module(m.reg.name, m.peer_uid, known_names, list),
                             as(m.peer_uid, m.peer_gid), as);
            // Redaction comes after the last file is gathered, so that every file copied in is
            // covered, and before the checksums, which must match the final content.
            if (request_.redact)
                redact_bundle();
        }
    } catch (const std::system_error &e) {
        write_error_ = e.what();
    }
    if (!write_error_.empty())
        missing_.push_back("the archive: it is made of a whole bundle only");
    try {
        checksum_bundle();
    } catch (const std::system_error &e) {
        if (write_error_.empty())
            write_error_ = e.what();
    }
    finished_ = Clock::now();
    finished_at_ = WallClock::now();
    bundle_.release_reserve();
    try {
        // Attempted even after an earlier error, so that a partial bundle still says what is
        // missing from it.
        write_manifest(false);
        bundle_.publish();
    } catch (const std::system_error &e) {
        if (write_error_.empty())
            write_error_ = e.what();
    }
    if (write_error_.empty())
        write_archive_beside(result);
    try {
        if (!map_temp_.empty())
            bundle_.publish_beside(map_temp_, std::string(kRedactionMapSuffix));
        // Ownership changes last, after the service has written everything it puts in the bundle,
        // its archive and its map.
        if (gives_away())
            bundle_.give_to(requester_.uid, requester_.gid);
    } catch (const std::system_error &e) {
        if (write_error_.empty())
            write_error_ = e.what();
    }
    result.bundle = bundle_.path();
    summarize(result);
    // One job that timed out, ran out of space, lost its module or was interrupted makes the
    // result incomplete. all_of is true for an empty list, so a plan without jobs counts as
    // complete here; total_ is passed on as well to tell that case apart.
    bool complete = std::all_of(modules_.begin(), modules_.end(), [](const ModuleCollection &m) {
        return std::all_of(m.jobs.begin(), m.jobs.end(),
                           [](const Job &job) { return job.status == JobStatus::kCompleted; });
    });
    Outcome outcome = collection_outcome(write_error_, interrupted_, complete, total_);
    result.exit = outcome.exit;
    result.message = outcome.message;
    return result;
}

}  // namespace tsvc
