// `techsupport show BUNDLE`: what a bundle holds, for a support engineer
// who received it, from its directory or straight from its .tar.gz.
#pragma once

#include <string>

namespace ts::svc {

struct ShowOptions {
    std::string bundle;   // a directory or a .tar.gz
    bool json = false;    // the manifest, in place of the header and the table
    bool html = false;    // write the page again and print its path
    bool verify = false;  // check the files against the manifest instead
};

// Prints to standard output; returns the collection's exit status (0, 2
// or 4) as the manifest tells it; with verify, 0 when every file matches
// the manifest (and the archive its .sha256) and 5 when one does not. Throws std::runtime_error
// when the bundle cannot be read or the page cannot be written.
int run_show(const ShowOptions &options);

}  // namespace ts::svc
