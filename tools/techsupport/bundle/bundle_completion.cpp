/*
 * Turns the directory of a finished collection into a bundle that can be handed over. complete()
 * runs its steps in an order that matters: files are gathered, then redacted, then summed, so that
 * the sums describe what is left; the manifest is written before the directory is published, and
 * the archive is packed after that. The steps share c_, whose failure and list of missing things
 * feed the manifest. A failure rules out the archive, while the manifest is still attempted.
 * Ownership passes to the requester last.
 */
#include "bundle/bundle_completion.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "bundle/manifest.h"
#include "bundle/module_files.h"
#include "bundle/tarball.h"
#include "kit/path_parts.h"
#include "kit/throwing_io.h"
#include "page/page.h"
#include "registry/library_layout.h"
#include "wire/control.h"

namespace ts::svc {

BundleCompletion::BundleCompletion(FinishedCollection collection) : c_(std::move(collection)) {}

CollectionResult BundleCompletion::complete(const DumpRegistrations &registrations,
                                            const std::vector<std::string> &known_names,
                                            const SharedList &list)
{
    c_.failure.attempt([&] {
        for (const FinishedDetailDir &d : c_.detail_dirs) {
            record_taken(d);
            close_above(c_.bundle, d.relative);
        }
        // A failure that the collection brought along ends the gathering too, though nothing was
        // thrown here.
        if (c_.failure.failed())
            return;
        take_modules_files(registrations, known_names, list);
        if (c_.request.redact)
            redact_bundle();
    });
    // Added before the manifest is written, so that the manifest can carry it.
    if (c_.failure.failed())
        c_.missing.push_back("the archive: it is made of a whole bundle only");
    c_.failure.attempt([&] { sums_.read(c_.bundle); });
    c_.finished = Clock::now();
    c_.finished_at = WallClock::now();
    c_.bundle.release_reserve();
    c_.failure.attempt([&] {
        write_manifest(false);
        c_.bundle.publish();
    });
    if (!c_.failure.failed())
        write_archive_beside();
    // Last, because Bundle::files() skips what is no longer ours: once root has given the bundle
    // away, it could not be listed again.
    c_.failure.attempt([&] { hand_over_bundle(); });
    return result_of(c_, sums_, archive_);
}

// The modules that share a detail directory get the same files, matched by a prefix worked out
// once from the first of them, so d.modules must not be empty. A module whose detail job is absent
// or was not sent gets nothing. Without a dump location no file is recorded, but refused is still
// passed on.
void BundleCompletion::record_taken(const FinishedDetailDir &d)
{
    auto where = dump_location(c_.modules[d.modules.front()].reg.name);
    for (std::size_t i : d.modules) {
        Job *j = c_.modules[i].detail_job();
        if (j == nullptr || !j->sent())
            continue;
        for (const TakenFile &f : d.back.files)
            if (where && is_dump_file_name(f.name, where->prefix))
                j->dump_files.push_back({d.relative + "/" + f.name, f.bytes, f.discarded});
        j->refused = d.back.refused;
    }
}

void BundleCompletion::take_modules_files(const DumpRegistrations &registrations,
                                          const std::vector<std::string> &known_names,
                                          const SharedList &list)
{
    ModuleFiles files(c_.bundle, c_.runtime_root);
    for (ModuleCollection &m : c_.modules)
        files.gather(m, registrations.for_module(m.reg.name, m.peer_uid, known_names, list));
}

// The map is written after the files, when the redactor has been through them all. It keeps the
// temporary name in map_temp_ until hand_over_bundle() renames it, because publish() may still
// change the name it is to follow.
void BundleCompletion::redact_bundle()
{
    for (const std::string &file : c_.bundle.files())
        redact_file(file);
    unique_fd map = c_.bundle.create_beside(std::string(kRedactionMapSuffix), map_temp_);
    std::string what = c_.bundle.path() + std::string(kRedactionMapSuffix);
    write_fully_or_throw(map.get(), json_text(redactor_.map(), 2) + "\n", what);
    // EINVAL means that this kind of file cannot be synced, which is not taken as a failure;
    // write_top_file() does the same.
    if (::fsync(map.get()) != 0 && errno != EINVAL)
        throw std::system_error(errno, std::generic_category(), "sync " + what);
    give(map.get(), what);
}

void BundleCompletion::redact_file(const std::string &file)
{
    // A file that cannot be redacted leaves the bundle: what was asked to be
    // redacted never holds an address in the clear. A file that vanished
    // or became a link meanwhile (only a module of our own uid can do that)
    // is no file of the bundle; any other failure is one of the bundle.
    std::string name = name_of(file);
    unique_fd dir;
    try {
        dir = c_.bundle.open_dir(parent_of(file), false);
        redactor_.redact_file(dir.get(), name, c_.bundle.path() + "/" + file);
    } catch (const std::system_error &e) {
        if (dir)
            ::unlinkat(dir.get(), name.c_str(), 0);
        c_.missing.push_back(file + " (not redacted, so left out: " + e.what() + ")");
        int err = e.code().value();
        if (err != ELOOP && err != ENOENT && err != ENOTDIR)
            c_.failure.note(e.what());
    }
}

bool BundleCompletion::gives_away() const
{
    // The bundle is the requester's once whole; until then nobody else can
    // read it.
    return ::geteuid() == 0 && c_.requester.uid != 0;
}

void BundleCompletion::give(int fd, const std::string &what) const
{
    if (gives_away() && ::fchown(fd, c_.requester.uid, c_.requester.gid) != 0)
        throw std::system_error(errno, std::generic_category(), "chown " + what);
}

// The text is redacted as a whole and then parsed back for the page. The parse is told not to
// throw, so a redaction that broke the JSON shows as a discarded value and becomes EINVAL.
void BundleCompletion::write_manifest(bool replace)
{
    std::string text = json_text(manifest_json(c_, sums_), 2) + "\n";
    if (c_.request.redact)
        text = redactor_.redact(text);
    // The page shows what the manifest says, redacted as it is; it goes
    // first, so that a bundle with its manifest has its page too.
    nlohmann::json written = nlohmann::json::parse(text, nullptr, false);
    if (written.is_discarded())
        throw std::system_error(EINVAL, std::generic_category(),
                                "read back the manifest of " + c_.bundle.path());
    write_top_file("index.html", bundle_page(written), replace);
    write_top_file("manifest.json", text, replace);
}

// Without replace, a name already present makes create_file() throw. With it, manifest.json.new is
// written, synced and closed before renameat() puts it over manifest.json, so a failure on the way
// leaves the old file whole.
void BundleCompletion::write_top_file(const std::string &name, const std::string &text,
                                      bool replace)
{
    std::string file = replace ? name + ".new" : name;
    unique_fd out = c_.bundle.create_file(file);
    std::string what = c_.bundle.path() + "/" + file;
    write_fully_or_throw(out.get(), text, what);
    if ((::fsync(out.get()) != 0 && errno != EINVAL) || ::close(out.release()) != 0)
        throw std::system_error(errno, std::generic_category(), "close " + what);
    if (replace && ::renameat(c_.bundle.fd(), file.c_str(), c_.bundle.fd(), name.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "rename " + what);
}

// archive_ is set only after the rename has succeeded, so it stays empty on failure. The manifest
// is by then inside the published directory without a word of the loss, which is why a failure has
// it written a second time.
void BundleCompletion::write_archive_beside()
{
    std::string temp;
    try {
        unique_fd out = c_.bundle.create_beside(std::string(kArchiveSuffix), temp);
        write_archive(c_.bundle, out.get(), c_.bundle.path() + std::string(kArchiveSuffix));
        give(out.get(), temp);
        if (::close(out.release()) != 0)
            throw std::system_error(errno, std::generic_category(), "close " + temp);
        archive_ = c_.bundle.publish_beside(temp, std::string(kArchiveSuffix));
    } catch (const std::exception &e) {
        // Nothing under the archive's name that is not whole.
        if (!temp.empty())
            c_.bundle.remove_beside(temp);
        c_.failure.note(e.what());
        c_.missing.push_back("the archive (" + c_.failure.what() + ")");
        try {
            write_manifest(true);
        } catch (const std::system_error &) {
            // The manifest of before stands; the result says what failed.
        }
    }
}

void BundleCompletion::hand_over_bundle()
{
    if (!map_temp_.empty())
        c_.bundle.publish_beside(map_temp_, std::string(kRedactionMapSuffix));
    if (gives_away())
        c_.bundle.give_to(c_.requester.uid, c_.requester.gid);
}

}  // namespace ts::svc
