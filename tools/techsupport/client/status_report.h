// What `techsupport status` found, and its two forms: one line per finding
// for a person, one JSON object for a script.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ts::svc {

enum class FindingLevel {
    kOk,       // as it should be
    kNote,     // worth knowing, nothing to do now
    kProblem,  // something stops modules and service from meeting: see its action
};

// "ok", "note", "problem".
const char *level_name(FindingLevel level);

struct Finding {
    std::string check;  // what was looked at: "runtime_dir", "module_socket", ...
    FindingLevel level = FindingLevel::kOk;
    std::string text;    // what was found, naming the path or the process
    std::string action;  // what to do about it; empty when nothing is to be done
};

// Its implicit members are those of nlohmann::json, whose destructor the
// exception-escape check cannot see as not throwing.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct StatusReport {
    std::string root;          // the temporary root in force
    bool from_tmpdir = false;  // given by TMPDIR, rather than /tmp by default
    std::vector<Finding> findings;
    // The service's answers as it gave them, null (as made) when it gave none.
    nlohmann::json service;
    nlohmann::json modules;

    void add(std::string check, FindingLevel level, std::string text, std::string action = {});
    bool needs_action() const;
    // A header line naming the root, then "LEVEL    TEXT[: ACTION]" per finding.
    std::string text() const;
    nlohmann::json to_json() const;
};

}  // namespace ts::svc
