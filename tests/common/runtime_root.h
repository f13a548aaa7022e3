// A private temporary root for the routines under test: a scratch directory
// named by TMPDIR for the fixture's lifetime, and readers of the files the
// library keeps below it.
#pragma once

#include <string>
#include <vector>

#include "test_files.h"

namespace ts::test::common {

class RuntimeRoot {
public:
    RuntimeRoot();

    const std::string &root() const { return dir_.path(); }
    // root + "/mng/tech_support/" + name
    std::string runtime_file(const std::string &name) const;
    std::string log_path() const { return runtime_file(".tech_ds_dbg.txt"); }
    // The whole diagnostic log, empty when there is none.
    std::string log() const;
    // The messages of the log's records in order, each without its 16-character
    // stamp. Every record the routines write ends with a line feed.
    std::vector<std::string> messages() const;
    // The messages that contain text.
    std::vector<std::string> messages_with(const std::string &text) const;

private:
    ts::test::TempDir dir_;
    ts::test::ScopedEnv tmpdir_;
};

// "tech-ds-lib: pid(<this process>) " and the rest.
std::string pid_record(const std::string &rest);
// strerror(err) as a std::string.
std::string error_text(int err);

}  // namespace ts::test::common
