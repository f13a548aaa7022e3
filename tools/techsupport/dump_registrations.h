// Files that modules asked the service to collect: TLV records received on
// the registration socket, and the lines of the shared dump-file list that
// modules append to when the socket is not there. Each is a line "file,module".
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tsvc {

class TrustPolicy;

struct RegisteredFile {
    std::string file;
    std::string source;  // "socket" or "list"
};

// Splits "file,module" where module is the longest of known_names that ends
// the line; a line that ends with none of them splits at its last ",".
// Returns false for a line without "," or with an empty file part.
bool split_registration(std::string_view line, const std::vector<std::string> &known_names,
                        std::string &file, std::string &module);

// The lines of the shared dump-file list at path. The list is read only when
// it is a regular file (not a link) owned by a trusted uid and writable by
// its owner alone: otherwise any local user could name files for the
// service to copy, and `warning` says why it was skipped. A missing list
// is no list.
std::vector<std::string> read_shared_list(const std::string &path, const TrustPolicy &trust,
                                          std::string &warning);

class DumpRegistrations {
public:
    // Keeps a line received on the registration socket; a line already
    // known is kept once. Beyond kMaxLines distinct lines new ones are
    // dropped (false), so that a flooding module cannot exhaust memory.
    bool add_socket_line(std::string line);
    const std::vector<std::string> &socket_lines() const { return socket_lines_; }
    static constexpr std::size_t kMaxLines = 65536;

    // The files registered for module `name`, each once, socket ones first.
    std::vector<RegisteredFile> for_module(const std::string &name,
                                           const std::vector<std::string> &known_names,
                                           const std::vector<std::string> &list_lines) const;

private:
    std::vector<std::string> socket_lines_;
    std::set<std::string> known_;
};

}  // namespace tsvc
