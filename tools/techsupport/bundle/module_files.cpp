/*
 * Fills m.files with one entry per file considered for a module, whether it was taken or not.
 * gather first handles the registered files, each with its registrant's rights, then the runtime
 * files with the module's own. Both go through copy_file, which opens the file by way of a
 * UserFiles reader, copies it and lowers the module's files_budget, so files taken early leave
 * less for later ones. Files that cannot be opened or copied are recorded with a status and do not
 * stop the rest.
 */
#include "bundle/module_files.h"

#include <algorithm>

#include "bundle/bundle.h"
#include "bundle/user_files.h"
#include "kit/path_parts.h"
#include "kit/safe_name.h"
#include "registry/library_layout.h"

namespace ts::svc {
namespace {

// A file not taken yet: every field but these two still unknown.
CollectedFile file_to_take(FileKind kind, std::string source)
{
    CollectedFile f;
    f.kind = kind;
    f.source = std::move(source);
    return f;
}

}  // namespace

ModuleFiles::ModuleFiles(const Bundle &bundle, std::string runtime_root)
    : bundle_(bundle), root_(std::move(runtime_root))
{
}

ModuleFiles::~ModuleFiles() = default;

UserFiles &ModuleFiles::as(uid_t uid, gid_t gid)
{
    // The map holds pointers, so a reference returned here stays valid while readers for other
    // uids are added.
    auto &reader = readers_[uid];
    if (!reader)
        reader = std::make_unique<UserFiles>(uid, gid);
    return *reader;
}

void ModuleFiles::gather(ModuleCollection &m, const std::vector<RegisteredFile> &registered)
{
    // Asked for before the registered files are read: the gid counts only when a uid's reader is
    // created, so a new reader gets the gid of the module's connection.
    UserFiles &own_rights = as(m.peer_uid, m.peer_gid);
    for (const RegisteredFile &r : registered)
        m.files.push_back(take_registered(m, r));
    take_runtime_files(m, own_rights);
}

CollectedFile ModuleFiles::copy_file(ModuleCollection &m, UserFiles &rights,
                                     const std::string &root, const std::string &dir,
                                     const std::string &name, const std::string &target,
                                     CollectedFile entry)
{
    Opened in = rights.open_file(root, dir, name);
    if (!in.ok()) {
        entry.status = in.status;
        if (!in.reason.empty())
            entry.reason = in.reason;
        return entry;
    }
    CopyResult c = bundle_.copy_in(in.fd.get(), target, m.files_budget);
    // The budget is unsigned, so the min stops it at 0 instead of wrapping: 100 less 30 leaves 70,
    // and 100 less 130 leaves 0.
    m.files_budget -= std::min(m.files_budget, c.bytes);
    entry.status = c.status;
    if (!c.ok())
        entry.reason = c.reason;
    entry.bytes = c.bytes;
    entry.discarded = c.discarded;
    // path is set only after a successful copy; an entry without one has no complete file in the
    // bundle.
    if (c.ok())
        entry.path = target;
    return entry;
}

CollectedFile ModuleFiles::take_registered(ModuleCollection &m, const RegisteredFile &r)
{
    CollectedFile entry = file_to_take(FileKind::kRegistered, r.file);
    entry.via = r.source;
    if (r.source == "socket")
        entry.registered_by = Registrant{r.uid, r.pid};
    auto relative = bundle_relative(r.file);
    // A refusal made at registration wins over the path check, so its own reason is the one
    // recorded.
    if (!r.refused.empty()) {
        entry.status = FileStatus::kRefused;
        entry.reason = r.refused;
        return entry;
    }
    if (!relative) {
        entry.status = FileStatus::kNotAbsolute;
        entry.reason = "not an absolute path without '..'";
        return entry;
    }
    return copy_file(m, as(r.uid, r.gid), "/", parent_of(*relative), name_of(*relative),
                     m.dir + "/files/" + *relative, std::move(entry));
}

void ModuleFiles::take_runtime_files(ModuleCollection &m, UserFiles &rights)
{
    auto take = [&](FileKind kind, const std::string &dir, const std::string &name,
                    const std::string &target) {
        CollectedFile entry = copy_file(m, rights, root_, dir, name, target,
                                        file_to_take(kind, root_ + "/" + dir + "/" + name));
        // Nobody announced these files, so one that does not exist leaves no entry, unlike a
        // missing registered file.
        if (entry.status != FileStatus::kMissing)
            m.files.push_back(std::move(entry));
    };
    // With rights that cannot be had at all, a single entry for the root stands for all the
    // runtime files.
    if (!rights.why_not().empty()) {
        CollectedFile entry = file_to_take(FileKind::kRuntime, root_);
        entry.status = FileStatus::kRefused;
        entry.reason = rights.why_not();
        m.files.push_back(std::move(entry));
        return;
    }
    // Experience collection: root/exper_collect/<date>/[<package>/]<module>/<n>.txt
    const std::string &name = m.reg.name;
    if (auto place = collect_place(name)) {
        for (const std::string &date : rights.list(root_, "exper_collect", true)) {
            if (!all_digits(date))
                continue;
            std::string dir = "exper_collect/" + date + "/" + place->below;
            for (const std::string &file : rights.list(root_, dir, false))
                if (is_collect_file_name(file))
                    take(FileKind::kExperCollect, dir, file,
                         m.dir + "/exper_collect/" + date + "/" + file);
        }
        take(FileKind::kExperCollectLog, "mng/tech_support/tech_collect", place->log_name,
             m.dir + "/exper_collect/collect_log.txt");
    }
    // The stored file is named after its subdirectory: the one from dev_intell/net becomes
    // dev_intell/net below m.dir, a file and not a directory.
    if (auto file = dev_intell_name(name))
        for (const char *sub : {"sys", "net"})
            take(FileKind::kDevIntell, std::string("mng/tech_support/dev_intell/") + sub, *file,
                 m.dir + "/dev_intell/" + sub);
}

}  // namespace ts::svc
