// A collection's state machine: the events sent to each module in turn,
// its output appended as it comes, each event ended by its completion, its
// time-out, its disconnection or a cancellation.
#include "collection/collection.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include "bundle/bundle_completion.h"
#include "bundle/user_files.h"
#include "collection/planned_modules.h"
#include "common/runtime_names.h"
#include "kit/safe_name.h"
#include "registry/library_layout.h"
#include "registry/registry.h"
#include "wire/control.h"

namespace ts::svc {
namespace {

// The module library keeps at most this much of the tech directory it is
// sent; a longer one would send its dump files elsewhere.
constexpr std::size_t kMaxTechDir = 511;

}  // namespace

Collection::Collection(CollectRequest request, const std::vector<const ModuleRecord *> &chosen,
                       RuntimePaths paths, Requester requester, Hooks hooks)
    : request_(std::move(request)), paths_(std::move(paths)), requester_(requester),
      hooks_(std::move(hooks)), modules_(planned_modules(request_, chosen))
{
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        total_ += modules_[i].jobs.size();
        index_[modules_[i].id] = i;
    }
}

ModuleCollection *Collection::find(std::uint64_t module)
{
    auto it = index_.find(module);
    return it == index_.end() ? nullptr : &modules_[it->second];
}

void Collection::start(Clock::time_point now)
{
    started_ = now;
    started_at_ = WallClock::now();
    if (request_.global_timeout_s > 0)
        deadline_ = now + std::chrono::seconds(request_.global_timeout_s);
    {
        // The requester's own rights decide where the bundle may go: a root
        // service must not make one where its requester could not.
        UserFiles requester(requester_.uid, requester_.gid);
        Opened out = requester.open_writable_dir(request_.out_dir);
        if (!out.ok())
            throw std::invalid_argument(
                "cannot write a bundle in " + request_.out_dir + ": " +
                (out.reason.empty() ? std::string(words(out.status)) : out.reason));
        bundle_ = Bundle::create(std::move(out.fd), request_.out_dir);
    }
    leftovers_ = bundle_.leftovers();
    for (const std::string &left : leftovers_)
        warnings_.push_back("an earlier collection did not finish: " + left + " is partial");
    bool detail = std::any_of(request_.events.begin(), request_.events.end(),
                              [](const EventRequest &e) { return e.code == kDetail; });
    if (detail && bundle_.path().size() > kMaxTechDir) {
        bundle_.discard();
        throw std::invalid_argument(
            "the bundle path is longer than a module can take as its tech directory (" +
            std::to_string(kMaxTechDir) + " characters)");
    }
    bundle_.open_dir("modules", true);
    if (detail)
        prepare_detail_dirs();
    for (ModuleCollection &m : modules_)
        begin_job(m, now);
}

void Collection::prepare_detail_dirs()
{
    bundle_.open_dir("details", true);
    // A name's directory goes to the first module of root or of our own uid
    // of that name, and only when there is none to the first of another
    // uid: a trusted user cannot take a root module's directory (and with it
    // the module's dump) by registering its name first.
    auto privileged = [](const ModuleCollection &m) {
        return m.peer_uid == 0 || m.peer_uid == ::geteuid();
    };
    for (bool first_pass : {true, false})
        for (std::size_t i = 0; i < modules_.size(); ++i)
            if (mask_takes(modules_[i].reg.mask, kDetail) && privileged(modules_[i]) == first_pass)
                prepare_detail_dir(i);
}

void Collection::prepare_detail_dir(std::size_t module)
{
    ModuleCollection &m = modules_[module];
    auto where = dump_location(m.reg.name);
    if (!where) {
        warnings_.push_back("no detail directory for module '" + printable(m.reg.name) +
                            "': its name does not make a safe path");
        return;
    }
    auto same = std::find_if(detail_dirs_.begin(), detail_dirs_.end(),
                             [&](const DetailDir &d) { return d.relative == where->dir; });
    if (same == detail_dirs_.end()) {
        if (!hand_over(bundle_, where->dir, m.peer_uid, m.peer_gid)) {
            warnings_.push_back("no detail directory for module '" + printable(m.reg.name) +
                                "': the service is not root and cannot hand one to uid " +
                                std::to_string(m.peer_uid));
            return;
        }
        detail_dirs_.push_back({where->dir, m.peer_uid, {}, 0, false, {}});
        same = detail_dirs_.end() - 1;
    } else if (same->uid != m.peer_uid) {
        warnings_.push_back("no detail directory for module '" + printable(m.reg.name) +
                            "': a module of uid " + std::to_string(same->uid) +
                            " of the same name writes there");
        return;
    }
    same->modules.push_back(module);
    ++same->running;
    m.detail_dir = where->dir;
}

void Collection::begin_job(ModuleCollection &m, Clock::time_point now)
{
    if (m.current >= m.jobs.size() || !interrupted_.empty() || deadline_passed_)
        return;
    Job &job = m.jobs[m.current];
    if (m.gone) {
        end_job(m, JobStatus::kDisconnected, now);
        return;
    }
    // A module still stuck in the callback of an event it timed out on
    // would only take each further one's whole time-out too.
    if (!m.stuck_on.empty() && request_.skip_after_timeout) {
        job.reason = "timed out on " + m.stuck_on;
        end_job(m, JobStatus::kSkipped, now);
        return;
    }
    std::string body = job.event.code == kDetail ? bundle_.path() : job.event.body;
    job.started = now;
    job.deadline = now + std::chrono::seconds(m.timeout_s);
    job.status = JobStatus::kRunning;
    ++changes_;
    if (!hooks_.send(m.id, encode_message(job.event.code, body))) {
        m.gone = true;
        end_job(m, JobStatus::kDisconnected, now);
    }
}

void Collection::end_job(ModuleCollection &m, JobStatus status, Clock::time_point now)
{
    // The job counts as ended before anything below can fail and cancel the
    // collection, which ends every job that is still current.
    Job &job = m.jobs[m.current++];
    job.status = status;
    job.ended = now;
    ++done_;
    ++changes_;
    try {
        job.file.close();
    } catch (const std::system_error &e) {
        write_failed(e.what(), now);
    }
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
    if (d.taken)
        return;
    d.taken = true;
    // One budget for the directory: its modules share one name and uid.
    const Job *job = modules_[d.modules.front()].detail_job();
    std::uint64_t kept = job != nullptr ? job->bytes - job->discarded : 0;
    std::uint64_t budget = request_.max_module_bytes - std::min(request_.max_module_bytes, kept);
    // Its copies take long for a loop that modules wait for: the writer
    // makes them, after the output queued before.
    writer_.run([this, &d, budget] { d.back = take_back(bundle_, d.relative, d.uid, budget); });
}

void Collection::take_writer_failure(Clock::time_point now)
{
    if (failure_.failed())
        return;
    std::string failed = writer_.failure();
    if (!failed.empty())
        write_failed(failed, now);
}

void Collection::append_output(ModuleCollection &m, Job &job, std::string_view body)
{
    job.bytes += body.size();
    std::uint64_t kept = job.bytes - body.size() - job.discarded;
    std::uint64_t room = request_.max_module_bytes - std::min(request_.max_module_bytes, kept);
    if (body.size() > room) {
        job.discarded += body.size() - room;
        body = body.substr(0, static_cast<std::size_t>(room));
    }
    // Nothing more is written once a write has failed, as when the loop
    // wrote itself.
    if (writer_.failed())
        take_writer_failure(Clock::now());
    if (failure_.failed() || body.empty())
        return;
    try {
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
    failure_.note(what);
    cancel("the bundle could not be written: " + what, now);
}

void Collection::on_message(std::uint64_t module, std::int32_t type, std::string_view body,
                            Clock::time_point now)
{
    ModuleCollection *m = find(module);
    if (m == nullptr)
        return;
    if (m->current >= m->jobs.size() || m->jobs[m->current].status != JobStatus::kRunning) {
        ++m->ignored;
        return;
    }
    Job &job = m->jobs[m->current];
    bool detail = job.event.code == kDetail;
    if (type == kOutput) {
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
    while (m->current < m->jobs.size())
        end_job(*m, JobStatus::kDisconnected, now);
}

void Collection::end_by(Clock::time_point deadline, std::string reason)
{
    end_by_ = deadline;
    end_by_reason_ = std::move(reason);
}

void Collection::on_tick(Clock::time_point now)
{
    take_writer_failure(now);
    if (deadline_ && now >= *deadline_)
        pass_deadline(now);
    if (end_by_ && now >= *end_by_)
        cancel(end_by_reason_, now);
    for (ModuleCollection &m : modules_)
        while (m.current < m.jobs.size() && m.jobs[m.current].status == JobStatus::kRunning &&
               now >= m.jobs[m.current].deadline) {
            if (m.stuck_on.empty())
                m.stuck_on = event_name(m.jobs[m.current].event.code);
            end_job(m, JobStatus::kTimedOut, now);
        }
}

void Collection::pass_deadline(Clock::time_point now)
{
    // Every event not ended, sent or not, ends as timed out; the bundle is
    // then completed as for any other ending.
    deadline_.reset();
    deadline_passed_ = true;
    std::string reason =
        "the collection's deadline of " + std::to_string(request_.global_timeout_s) + " s passed";
    std::size_t ended = 0;
    for (ModuleCollection &m : modules_)
        while (m.current < m.jobs.size()) {
            m.jobs[m.current].reason = reason;
            end_job(m, JobStatus::kTimedOut, now);
            ++ended;
        }
    if (ended > 0)
        warnings_.push_back(reason + ": " + std::to_string(ended) + " events ended timed out");
}

void Collection::cancel(const std::string &reason, Clock::time_point now)
{
    if (!interrupted_.empty())
        return;
    interrupted_ = reason;
    for (ModuleCollection &m : modules_)
        while (m.current < m.jobs.size())
            end_job(m, JobStatus::kInterrupted, now);
}

std::optional<Clock::time_point> Collection::next_deadline() const
{
    std::optional<Clock::time_point> next = deadline_;
    for (const ModuleCollection &m : modules_)
        if (m.current < m.jobs.size() && m.jobs[m.current].status == JobStatus::kRunning &&
            (!next || m.jobs[m.current].deadline < *next))
            next = m.jobs[m.current].deadline;
    if (end_by_ && (!next || *end_by_ < *next))
        next = end_by_;
    return next;
}

std::vector<Collection::Waiting> Collection::waiting(Clock::time_point now) const
{
    std::vector<Waiting> out;
    for (const ModuleCollection &m : modules_)
        if (m.current < m.jobs.size() && m.jobs[m.current].status == JobStatus::kRunning) {
            const Job &job = m.jobs[m.current];
            out.push_back({printable(m.reg.name), event_name(job.event.code),
                           ms_between(job.started, now), m.timeout_s});
        }
    return out;
}

CollectionResult Collection::finish(const DumpRegistrations &registrations,
                                    const std::vector<std::string> &known_names, int service_dir)
{
    SharedList list = shared_list(service_dir);
    settle_writer();
    return BundleCompletion(finished()).complete(registrations, known_names, list);
}

SharedList Collection::shared_list(int service_dir)
{
    std::string warning;
    SharedList list =
        read_shared_list(service_dir, common::k_dump_list.text, paths_.dump_list, warning);
    if (!warning.empty())
        warnings_.push_back(warning);
    return list;
}

void Collection::settle_writer()
{
    // The output is written, or has failed, before the bundle is completed;
    // then every detail directory not taken back yet is, by the writer too.
    writer_.wait_idle();
    take_writer_failure(Clock::now());
    if (failure_.failed())
        missing_.push_back("output after the failure, and the registered and runtime files");
    failure_.attempt([this] {
        for (DetailDir &d : detail_dirs_)
            take_back_dir(d);
    });
    writer_.wait_idle();
    failure_.note(writer_.failure());
}

FinishedCollection Collection::finished()
{
    FinishedCollection f;
    f.request = std::move(request_);
    f.runtime_root = paths_.root;
    f.requester = requester_;
    f.bundle = std::move(bundle_);
    f.modules = std::move(modules_);
    for (DetailDir &d : detail_dirs_)
        f.detail_dirs.push_back({d.relative, d.modules, std::move(d.back)});
    f.events = total_;
    f.started = started_;
    f.started_at = started_at_;
    f.interrupted = interrupted_;
    f.failure = failure_;
    f.missing = std::move(missing_);
    f.warnings = std::move(warnings_);
    return f;
}

}  // namespace ts::svc
