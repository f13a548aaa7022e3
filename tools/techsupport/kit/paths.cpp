/*
 * Derives all runtime paths from one root by joining text; no file is touched or created.
 */
#include "kit/paths.h"

#include <cstdlib>

#include "common/runtime_names.h"

namespace ts::svc {

RuntimePaths RuntimePaths::from_environment()
{
    const char *root = std::getenv("TMPDIR");
    // Only an unset TMPDIR falls back to /tmp; one set to an empty string is used as the root.
    return below(root != nullptr ? root : "/tmp");
}

RuntimePaths RuntimePaths::below(const std::string &root)
{
    RuntimePaths p;
    p.root = root;
    p.service_dir = root + "/" + common::k_service_dir.text;
    p.module_socket = p.service_dir + "/" + common::k_module_socket.text;
    p.dump_socket = p.service_dir + "/" + common::k_dump_socket.text;
    p.control_socket = p.service_dir + "/.techsupport_ctl";
    p.dump_list = p.service_dir + "/" + common::k_dump_list.text;
    // Unlike the other paths this one ends in a slash, so code that joins names to it must not
    // expect to add one.
    p.dev_intell_dir = root + "/" + common::k_dev_intell_dir.text + "/";
    p.exper_collect_dir = root + "/" + common::k_exper_collect_dir.text;
    p.debug_log = p.service_dir + "/" + common::k_debug_log.text;
    return p;
}

}  // namespace ts::svc
