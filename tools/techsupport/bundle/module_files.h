// What the bundle takes of each module besides its output: the files it
// registered, read with the rights of whoever registered them, and its
// experience-collection and device-intelligence files, read with its own.
// What a module's files bring is bounded by its files_budget. For a plan
// (a dry run) each file is opened just as for a collection, then measured
// instead of copied.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bundle/module_collection.h"
#include "registry/dump_registrations.h"

namespace ts::svc {

class Bundle;
class UserFiles;

class ModuleFiles {
public:
    // Files go into bundle, or with none are only measured (their status
    // is then kWouldCopy where a collection's is kCopied); the runtime
    // files are read below runtime_root.
    ModuleFiles(const Bundle *bundle, std::string runtime_root);
    ~ModuleFiles();
    ModuleFiles(const ModuleFiles &) = delete;
    ModuleFiles &operator=(const ModuleFiles &) = delete;

    // Takes the files registered for m, then its runtime files, and adds
    // an entry for each to m.files. Throws std::system_error when the
    // bundle cannot be written.
    void gather(ModuleCollection &m, const std::vector<RegisteredFile> &registered);

private:
    // One reader per uid whose files are taken: the modules', and the
    // shared list's owner.
    UserFiles &as(uid_t uid, gid_t gid);
    CollectedFile take_registered(ModuleCollection &m, const RegisteredFile &r);
    void take_runtime_files(ModuleCollection &m, UserFiles &rights);
    CollectedFile copy_file(ModuleCollection &m, UserFiles &rights, const std::string &root,
                            const std::string &dir, const std::string &name,
                            const std::string &target, CollectedFile entry);

    const Bundle *bundle_;
    std::string root_;
    std::map<uid_t, std::unique_ptr<UserFiles>> readers_;
};

}  // namespace ts::svc
