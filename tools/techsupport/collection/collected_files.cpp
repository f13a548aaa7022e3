// What the bundle takes of each module besides its output: the files it
// registered, read with the rights of whoever registered them, and its
// experience-collection and device-intelligence files, read with its own.
#include <string>

#include "bundle/user_files.h"
#include "collection/collection.h"
#include "kit/safe_name.h"
#include "registry/library_layout.h"

namespace ts::svc {
namespace {

// A file not taken yet: every field but these two still unknown.
CollectedFile file_to_take(const char *kind, std::string source)
{
    CollectedFile f;
    f.kind = kind;
    f.source = std::move(source);
    return f;
}

}  // namespace

// Opens the source with the reader's rights and copies it through the open descriptor, so what was
// checked on opening is what gets read. The entry comes in by value with its kind and source set
// and goes back with its outcome; a failure becomes a status, not a lost record.
CollectedFile Collection::copy_file(ModuleCollection &m, UserFiles &rights, const std::string &root,
                                    const std::string &dir, const std::string &name,
                                    const std::string &target, CollectedFile entry)
{
    Opened in = rights.open_file(root, dir, name);
    if (!in.ok()) {
        // The one status worded as a phrase is turned into a single token; the others pass through
        // as they are.
        entry.status = in.status == "not a regular file" ? "not_regular" : in.status;
        if (!in.reason.empty())
            entry.reason = in.reason;
        return entry;
    }
    CopyResult c = bundle_.copy_in(in.fd.get(), target, m.files_budget);
    // One budget serves all of a module's files, and a copy that failed still uses it up. The min
    // stops it at zero: with 100 left and 150 counted, 100 is taken off, where a plain unsigned
    // subtraction would wrap to a huge allowance.
    m.files_budget -= std::min(m.files_budget, c.bytes);
    entry.status = c.ok() ? "copied" : "unreadable";
    if (!c.ok())
        entry.reason = c.status;
    entry.bytes = c.bytes;
    entry.discarded = c.discarded;
    // Set only after a whole copy, so an entry with a path names a file that was copied in full.
    if (c.ok())
        entry.path = target;
    return entry;
}

// Registered files go first and so draw on the module's budget before its runtime files do. Each
// registration leaves one entry in m.files, even when nothing was opened for it.
void Collection::gather_files(ModuleCollection &m, const std::vector<RegisteredFile> &registered,
                              UserFiles &module_rights,
                              const std::function<UserFiles &(uid_t, gid_t)> &as)
{
    for (const RegisteredFile &r : registered) {
        CollectedFile entry = file_to_take("registered", r.file);
        entry.via = r.source;
        if (r.source == "socket")
            entry.registered_by = Registrant{r.uid, r.pid};
        auto relative = bundle_relative(r.file);
        if (!r.refused.empty()) {
            entry.status = "refused";
            entry.reason = r.refused;
        } else if (!relative) {
            entry.status = "not_absolute";
            entry.reason = "not an absolute path without '..'";
        } else {
            // The path is split at its last slash: "var/log/a.txt" gives dir "var/log" and name
            // "a.txt", and lands at files/var/log/a.txt under the module's directory. Keeping the
            // directories keeps files of the same name apart.
            std::size_t slash = relative->rfind('/');
            std::string dir = slash == std::string::npos ? "" : relative->substr(0, slash);
            std::string name = slash == std::string::npos ? *relative : relative->substr(slash + 1);
            // Read as the registrant, who need not be the module's own uid.
            entry = copy_file(m, as(r.uid, r.gid), "/", dir, name, m.dir + "/files/" + *relative,
                              std::move(entry));
        }
        m.files.push_back(std::move(entry));
    }
    copy_runtime_files(m, module_rights);
}

void Collection::copy_runtime_files(ModuleCollection &m, UserFiles &rights)
{
    auto take = [&](const char *kind, const std::string &dir, const std::string &name,
                    const std::string &target) {
        CollectedFile entry = copy_file(m, rights, paths_.root, dir, name, target,
                                        file_to_take(kind, paths_.root + "/" + dir + "/" + name));
        // These files are looked for, not promised, so a missing one leaves no entry, unlike a
        // missing registered file.
        if (entry.status != "missing")
            m.files.push_back(std::move(entry));
    };
    // Without usable rights, one refused entry stands for all the runtime files.
    if (!rights.why_not().empty()) {
        CollectedFile entry = file_to_take("runtime", paths_.root);
        entry.status = "refused";
        entry.reason = rights.why_not();
        m.files.push_back(std::move(entry));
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
    // Both directories hold the file under the same name, so the copy is named after its
    // directory, "sys" or "net"; otherwise the two would collide.
    if (auto file = dev_intell_name(name))
        for (const char *sub : {"sys", "net"})
            take("dev_intell", std::string("mng/tech_support/dev_intell/") + sub, *file,
                 m.dir + "/dev_intell/" + sub);
}

}  // namespace ts::svc
