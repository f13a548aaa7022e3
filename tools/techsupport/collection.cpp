#include "collection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <stdexcept>
#include <system_error>

#include "control.h"
#include "registry.h"
#include "safe_name.h"
#include "tarball.h"

namespace tsvc {
namespace {

// The module library keeps at most this much of the tech directory it is
// sent; a longer one would send its dump files elsewhere.
constexpr std::size_t kMaxTechDir = 511;

std::string utc_now()
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

bool all_digits(std::string_view s)
{
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Names of the entries of dir that are of the wanted kind (not links).
std::vector<std::string> entries(const std::string &dir, bool directories)
{
    std::vector<std::string> out;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (::lstat((dir + "/" + name).c_str(), &st) == 0 &&
            (directories ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)))
            out.push_back(name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Where the module library writes a module's detail dump files, below the
// tech directory: "details/" + name + the name's tail after its first "/"
// without its last part; the files are that last part, "_", 14 digits and
// ".log". Empty when the name leads nowhere safe or gives no file.
struct DumpLocation {
    std::string dir;     // relative to the tech directory
    std::string prefix;  // file names begin with it
};
std::optional<DumpLocation> dump_location(const std::string &name)
{
    std::size_t slash = name.find('/');
    if (slash == std::string::npos || !plain_parts(name))
        return std::nullopt;
    std::string tail = name.substr(slash);  // begins with "/"
    std::size_t last = tail.rfind('/');
    return DumpLocation{"details/" + name + tail.substr(0, last), tail.substr(last + 1) + "_"};
}

bool is_dump_file_name(const std::string &file, const std::string &prefix)
{
    constexpr std::size_t kStamp = 14;
    if (file.size() != prefix.size() + kStamp + 4 || file.compare(0, prefix.size(), prefix) != 0)
        return false;
    return all_digits(std::string_view(file).substr(prefix.size(), kStamp)) &&
           file.compare(file.size() - 4, 4, ".log") == 0;
}

// The device-intelligence file name of a module: the second "/"-separated
// part of its name, or the whole name when there is none.
std::optional<std::string> dev_intell_name(const std::string &name)
{
    std::size_t p = name.find_first_not_of('/');
    std::string rest = p == std::string::npos ? "" : name.substr(p);
    std::size_t sep = rest.find('/');
    std::string file;
    if (sep != std::string::npos) {
        std::size_t second = rest.find_first_not_of('/', sep);
        if (second != std::string::npos)
            file = rest.substr(second, rest.find('/', second) - second);
    }
    if (file.empty())
        file = rest;
    auto parts = plain_parts(file);
    if (!parts || parts->size() != 1)
        return std::nullopt;
    return file;
}

}  // namespace

std::string status_name(JobStatus s)
{
    switch (s) {
    case JobStatus::kPending:
        return "pending";
    case JobStatus::kRunning:
        return "running";
    case JobStatus::kCompleted:
        return "completed";
    case JobStatus::kNoSpace:
        return "no space";
    case JobStatus::kTimedOut:
        return "timed out";
    case JobStatus::kDisconnected:
        return "disconnected";
    case JobStatus::kInterrupted:
        return "interrupted";
    }
    return "unknown";
}

Collection::Collection(CollectRequest request, const std::vector<const ModuleRecord *> &chosen,
                       RuntimePaths paths, Hooks hooks)
    : request_(std::move(request)), paths_(std::move(paths)), hooks_(std::move(hooks))
{
    std::set<std::string> dirs;
    for (const ModuleRecord *record : chosen) {
        ModuleCollection m;
        m.id = record->id;
        m.reg = record->reg;
        m.peer_uid = record->peer_uid;
        // Two processes may register one name: the second gets its pid added.
        std::string dir = "modules/" + module_dir_name(record->reg.name);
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
        index_[m.id] = modules_.size();
        modules_.push_back(std::move(m));
    }
}

ModuleCollection *Collection::find(std::uint64_t module)
{
    auto it = index_.find(module);
    return it == index_.end() ? nullptr : &modules_[it->second];
}

const ModuleCollection *Collection::find(std::uint64_t module) const
{
    return const_cast<Collection *>(this)->find(module);
}

void Collection::start(Clock::time_point now)
{
    started_at_ = utc_now();
    bundle_ = Bundle::create(request_.out_dir);
    bool detail = std::any_of(request_.events.begin(), request_.events.end(),
                              [](const EventRequest &e) { return e.code == kDetail; });
    if (detail && bundle_.path().size() > kMaxTechDir) {
        ::rmdir(bundle_.path().c_str());
        throw std::invalid_argument(
            "the bundle path is longer than a module can take as its tech directory (" +
            std::to_string(kMaxTechDir) + " characters)");
    }
    bundle_.make_dirs("modules");
    if (detail)
        prepare_detail_dirs();
    for (ModuleCollection &m : modules_)
        begin_job(m, now);
}

void Collection::prepare_detail_dirs()
{
    bundle_.make_dirs("details");
    for (ModuleCollection &m : modules_) {
        if (!mask_takes(m.reg.mask, kDetail))
            continue;
        auto where = dump_location(m.reg.name);
        if (!where) {
            warnings_.push_back("no detail directory for module '" + printable(m.reg.name) +
                                "': its name does not make a safe path");
            continue;
        }
        bundle_.make_dirs(where->dir);
        m.detail_dir = where->dir;
        // A trusted module of another uid must be able to write its dump file.
        if (::geteuid() == 0 && m.peer_uid != 0)
            for (std::string dir = where->dir; dir != "details";
                 dir = dir.substr(0, dir.rfind('/')))
                if (::lchown(bundle_.absolute(dir).c_str(), m.peer_uid, static_cast<gid_t>(-1)) !=
                    0)
                    break;
    }
}

void Collection::begin_job(ModuleCollection &m, Clock::time_point now)
{
    if (m.current >= m.jobs.size() || !interrupted_.empty())
        return;
    Job &job = m.jobs[m.current];
    if (m.gone) {
        end_job(m, JobStatus::kDisconnected, now);
        return;
    }
    std::string body = job.event.code == kDetail ? bundle_.path() : job.event.body;
    job.started = now;
    job.deadline = now + std::chrono::seconds(request_.timeout_s);
    job.status = JobStatus::kRunning;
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
    try {
        job.file.close();
    } catch (const std::system_error &e) {
        write_failed(e.what(), now);
    }
    if (job.event.code == kDetail && job.started != Clock::time_point{})
        find_dump_files(m, job);
    if (hooks_.progress)
        hooks_.progress(m, job, done_, total_);
    begin_job(m, now);
}

void Collection::append_output(ModuleCollection &m, Job &job, std::string_view body)
{
    job.bytes += body.size();
    if (!write_error_.empty())
        return;
    try {
        if (!job.file.is_open()) {
            job.output = m.dir + "/" + event_name(job.event.code) + ".txt";
            job.file = BufferedFile(bundle_.create_file(job.output), bundle_.absolute(job.output));
        }
        job.file.append(body);
    } catch (const std::system_error &e) {
        write_failed(e.what(), Clock::now());
    }
}

void Collection::write_failed(const std::string &what, Clock::time_point now)
{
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

void Collection::on_tick(Clock::time_point now)
{
    for (ModuleCollection &m : modules_)
        while (m.current < m.jobs.size() && m.jobs[m.current].status == JobStatus::kRunning &&
               now >= m.jobs[m.current].deadline)
            end_job(m, JobStatus::kTimedOut, now);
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
    std::optional<Clock::time_point> next;
    for (const ModuleCollection &m : modules_)
        if (m.current < m.jobs.size() && m.jobs[m.current].status == JobStatus::kRunning &&
            (!next || m.jobs[m.current].deadline < *next))
            next = m.jobs[m.current].deadline;
    return next;
}

void Collection::find_dump_files(ModuleCollection &m, Job &job)
{
    auto where = dump_location(m.reg.name);
    if (!where || m.detail_dir.empty())
        return;
    std::string dir = bundle_.absolute(where->dir);
    for (const std::string &file : entries(dir, false)) {
        if (!is_dump_file_name(file, where->prefix))
            continue;
        struct stat st {};
        if (::lstat((dir + "/" + file).c_str(), &st) == 0)
            job.dump_files.push_back(
                {where->dir + "/" + file, static_cast<std::uint64_t>(st.st_size)});
    }
}

void Collection::gather_files(ModuleCollection &m, const std::vector<RegisteredFile> &registered)
{
    for (const RegisteredFile &r : registered) {
        nlohmann::json entry{{"kind", "registered"}, {"source", r.file}, {"via", r.source}};
        auto relative = bundle_relative(r.file);
        if (!relative) {
            entry["status"] = "not an absolute path without '..'";
        } else {
            std::string target = m.dir + "/files/" + *relative;
            CopyResult c = bundle_.copy_in(r.file, target, true);
            entry["status"] = c.status;
            entry["bytes"] = c.bytes;
            if (c.ok())
                entry["path"] = target;
        }
        m.files.push_back(entry);
    }
    copy_runtime_files(m);
}

void Collection::copy_runtime_files(ModuleCollection &m)
{
    auto take = [&](const char *kind, const std::string &source, const std::string &target) {
        CopyResult c = bundle_.copy_in(source, target, false);
        if (c.status == "missing")
            return;
        nlohmann::json entry{
            {"kind", kind}, {"source", source}, {"status", c.status}, {"bytes", c.bytes}};
        if (c.ok())
            entry["path"] = target;
        m.files.push_back(entry);
    };
    // Experience collection: root/exper_collect/<date>/[<package>/]<module>/<n>.txt
    const std::string &name = m.reg.name;
    std::size_t slash = name.find('/');
    std::string package = slash == std::string::npos ? "" : name.substr(0, slash);
    std::string module = slash == std::string::npos ? name : name.substr(slash + 1);
    auto module_parts = plain_parts(module);
    bool package_ok = package.empty() || plain_parts(package).has_value();
    if (module_parts && module_parts->size() == 1 && package_ok) {
        std::string below = (package.empty() ? "" : package + "/") + module;
        for (const std::string &date : entries(paths_.exper_collect_dir, true)) {
            if (!all_digits(date))
                continue;
            std::string dir = paths_.exper_collect_dir + "/" + date + "/" + below;
            for (const std::string &file : entries(dir, false))
                if (file.size() > 4 &&
                    all_digits(std::string_view(file).substr(0, file.size() - 4)) &&
                    file.compare(file.size() - 4, 4, ".txt") == 0)
                    take("exper_collect", dir + "/" + file,
                         m.dir + "/exper_collect/" + date + "/" + file);
        }
        take("exper_collect_log", paths_.service_dir + "/tech_collect/." + module + ".txt",
             m.dir + "/exper_collect/collect_log.txt");
    }
    if (auto file = dev_intell_name(name))
        for (const char *sub : {"sys", "net"})
            take("dev_intell", paths_.dev_intell_dir + sub + "/" + *file,
                 m.dir + "/dev_intell/" + sub);
}

CollectionResult Collection::finish(const DumpRegistrations &registrations,
                                    const std::vector<std::string> &known_names,
                                    const TrustPolicy &trust)
{
    CollectionResult result;
    result.bundle = bundle_.path();
    std::string list_warning;
    std::vector<std::string> list_lines = read_shared_list(paths_.dump_list, trust, list_warning);
    if (!list_warning.empty())
        warnings_.push_back(list_warning);
    try {
        if (write_error_.empty()) {
            for (ModuleCollection &m : modules_)
                gather_files(m, registrations.for_module(m.reg.name, known_names, list_lines));
            if (request_.redact) {
                for (const std::string &file : bundle_.files())
                    redactor_.redact_file(bundle_.absolute(file));
                Fd map = Fd(retry_eintr([&] {
                    return ::open((bundle_.path() + ".redaction.json").c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                }));
                if (!map)
                    throw std::system_error(errno, std::generic_category(),
                                            "create " + bundle_.path() + ".redaction.json");
                write_all(map.get(), json_text(redactor_.map(), 2) + "\n",
                          bundle_.path() + ".redaction.json");
            }
        }
    } catch (const std::system_error &e) {
        write_error_ = e.what();
    }
    finished_at_ = utc_now();
    try {
        std::string text = json_text(manifest(), 2) + "\n";
        if (request_.redact)
            text = redactor_.redact(text);
        Fd out = bundle_.create_file("manifest.json");
        write_all(out.get(), text, bundle_.absolute("manifest.json"));
        if (::close(out.release()) != 0)
            throw std::system_error(errno, std::generic_category(), "close manifest.json");
    } catch (const std::system_error &e) {
        if (write_error_.empty())
            write_error_ = e.what();
    }
    if (write_error_.empty()) {
        std::string archive = bundle_.path() + ".tar.gz";
        try {
            write_archive(bundle_, archive);
            result.archive = archive;
        } catch (const std::exception &e) {
            write_error_ = e.what();
            ::unlink(archive.c_str());
        }
    }
    bool complete = true;
    for (const ModuleCollection &m : modules_)
        for (const Job &job : m.jobs) {
            complete = complete && job.status == JobStatus::kCompleted;
            result.summary.push_back({{"module", printable(m.reg.name)},
                                      {"event", event_name(job.event.code)},
                                      {"status", status_name(job.status)},
                                      {"bytes", job.bytes},
                                      {"dump_files", job.dump_files.size()}});
        }
    if (!write_error_.empty()) {
        result.exit = kExitWriteFailure;
        result.message = "the bundle is incomplete: " + write_error_;
    } else if (!interrupted_.empty()) {
        result.exit = kExitPartial;
        result.message = "collection interrupted: " + interrupted_;
    } else if (!complete) {
        result.exit = kExitPartial;
        result.message = "some modules did not complete";
    } else if (total_ == 0) {
        result.message = "no module took part: none is connected that declares these events";
    }
    return result;
}

}  // namespace tsvc
