// Where the service's sockets and the modules' runtime files live: below the
// temporary root ($TMPDIR, or "/tmp" when it is unset), at exactly the places
// the module library uses.
#pragma once

#include <string>

namespace ts::svc {

struct RuntimePaths {
    std::string root;               // the temporary root itself
    std::string service_dir;        // root + "/mng/tech_support"
    std::string module_socket;      // modules connect here and register
    std::string dump_socket;        // dump-file registrations (TLV records)
    std::string control_socket;     // the CLI talks to `serve` here
    std::string dump_list;          // the shared dump-file list
    std::string dev_intell_dir;     // device-intelligence ring files, sys/ and net/
    std::string exper_collect_dir;  // experience-collection day directories
    std::string debug_log;          // the library's diagnostic log, shared by the modules

    // Paths for the temporary root of this process's environment.
    static RuntimePaths from_environment();
    static RuntimePaths below(const std::string &root);
};

}  // namespace ts::svc
