// The bundle completed once its events have ended: the detail directories
// taken back, the modules' files gathered, redaction, the checksums, the
// manifest and its page, the archive, and the bundle given to its requester.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <system_error>

#include "bundle/tarball.h"
#include "bundle/user_files.h"
#include "collection/collection.h"
#include "internal/checked_dir.h"
#include "kit/digest.h"
#include "page/page.h"
#include "registry/library_layout.h"
#include "wire/control.h"
#include "wire/outcome.h"

namespace ts::svc {

void Collection::record_taken(const DetailDir &d)
{
    auto where = dump_location(modules_[d.modules.front()].reg.name);
    for (std::size_t i : d.modules) {
        Job *j = modules_[i].detail_job();
        if (j == nullptr || j->started == Clock::time_point{})
            continue;
        for (const TakenFile &f : d.back.files)
            if (where && is_dump_file_name(f.name, where->prefix))
                j->dump_files.push_back({d.relative + "/" + f.name, f.bytes, f.discarded});
        j->refused = d.back.refused;
    }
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
            if (dir)
                ::unlinkat(dir.get(), name.c_str(), 0);
            missing_.push_back(file + " (not redacted, so left out: " + e.what() + ")");
            int err = e.code().value();
            if (write_error_.empty() && err != ELOOP && err != ENOENT && err != ENOTDIR)
                write_error_ = e.what();
        }
    }
    Fd map = bundle_.create_beside(std::string(kRedactionMapSuffix), map_temp_);
    std::string what = bundle_.path() + std::string(kRedactionMapSuffix);
    write_all(map.get(), json_text(redactor_.map(), 2) + "\n", what);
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
    if (written.is_discarded())
        throw std::system_error(EINVAL, std::generic_category(),
                                "read back the manifest of " + bundle_.path());
    write_top_file("index.html", bundle_page(written), replace);
    write_top_file("manifest.json", text, replace);
}

void Collection::write_top_file(const std::string &name, const std::string &text, bool replace)
{
    std::string file = replace ? name + ".new" : name;
    Fd out = bundle_.create_file(file);
    std::string what = bundle_.path() + "/" + file;
    write_all(out.get(), text, what);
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
    checksum_at_.clear();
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
        checksum_at_[file] = checksums_.size();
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
        for (DetailDir &d : detail_dirs_)
            take_back_dir(d);
        writer_.wait_idle();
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
            auto as = [&readers](uid_t uid, gid_t gid) -> UserFiles & {
                auto &r = readers[uid];
                if (!r)
                    r = std::make_unique<UserFiles>(uid, gid);
                return *r;
            };
            for (ModuleCollection &m : modules_)
                gather_files(m, registrations.for_module(m.reg.name, m.peer_uid, known_names, list),
                             as(m.peer_uid, m.peer_gid), as);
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
        if (gives_away())
            bundle_.give_to(requester_.uid, requester_.gid);
    } catch (const std::system_error &e) {
        if (write_error_.empty())
            write_error_ = e.what();
    }
    result.bundle = bundle_.path();
    summarize(result);
    bool complete = std::all_of(modules_.begin(), modules_.end(), [](const ModuleCollection &m) {
        return std::all_of(m.jobs.begin(), m.jobs.end(),
                           [](const Job &job) { return job.status == JobStatus::kCompleted; });
    });
    Outcome outcome = collection_outcome(write_error_, interrupted_, complete, total_);
    result.exit = outcome.exit;
    result.message = outcome.message;
    return result;
}

}  // namespace ts::svc
