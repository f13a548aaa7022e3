#include "kit/paths.h"

#include <cstdlib>

namespace ts::svc {

RuntimePaths RuntimePaths::from_environment()
{
    const char *root = std::getenv("TMPDIR");
    return below(root != nullptr ? root : "/tmp");
}

RuntimePaths RuntimePaths::below(const std::string &root)
{
    RuntimePaths p;
    p.root = root;
    p.service_dir = root + "/mng/tech_support";
    p.module_socket = root + "/mng/tech_support/.tech_mdl_listen";
    p.dump_socket = root + "/mng/tech_support/.tech_listen";
    p.control_socket = p.service_dir + "/.techsupport_ctl";
    p.dump_list = root + "/mng/tech_support/.tech_dump.txt";
    p.dev_intell_dir = root + "/mng/tech_support/dev_intell/";
    p.exper_collect_dir = root + "/exper_collect";
    p.debug_log = root + "/mng/tech_support/.tech_ds_dbg.txt";
    return p;
}

}  // namespace ts::svc
