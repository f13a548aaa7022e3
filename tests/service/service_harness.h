// A `techsupport serve` of its own for each test, below a private TMPDIR,
// and the `techsupport` program run as a user would run it.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/paths.h"
#include "sandbox.h"
#include "test_files.h"

namespace ts::test::service {

// One run of the `techsupport` program with TMPDIR set, its standard output
// and error kept in files.
class Process {
public:
    Process(const std::vector<std::string> &args, const std::string &tmpdir,
            const std::string &files_dir);
    // Another program than `techsupport`: argv[0] is its path. With user,
    // it runs as that uid (and gid, no supplementary groups).
    struct Program {};
    Process(Program, const std::vector<std::string> &argv, const std::string &tmpdir,
            const std::string &files_dir, std::optional<uid_t> user = std::nullopt);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // The exit status; a process still running after timeout_s is killed
    // and the test fails.
    int wait(int timeout_s = 60);
    void signal(int sig) const;
    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_path_, err_path_;
};

// The finding is inside nlohmann::json's own special members, which the
// implicit ones of this struct call; nothing of ours throws there.
struct CollectRun {  // NOLINT(bugprone-exception-escape)
    int exit = -1;
    std::string out, err;
    std::string bundle;       // its directory (the line before the archive's)
    std::string archive;      // the last line of standard output, when it names the archive
    nlohmann::json manifest;  // null when the bundle has none
    // The manifest's entry for a module, or null.
    nlohmann::json module(const std::string &name) const;
    // Its event entry, or null.
    nlohmann::json event(const std::string &name, const std::string &event) const;
};

// The last non-empty line of text.
std::string last_line(const std::string &text);
// What collect prints last: the bundle's directory, then the archive's path
// (the directory alone when no archive was written).
struct BundlePaths {
    std::string bundle, archive;
};
BundlePaths bundle_paths(const std::string &collect_out);
nlohmann::json read_json(const std::string &path);
// Every regular file below dir, relative, sorted.
std::vector<std::string> files_below(const std::string &dir);

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The options SetUp starts the service with.
    virtual std::vector<std::string> serve_options() const { return {}; }

    void start_service(const std::vector<std::string> &extra = {});
    // `techsupport serve` run by another program: wrapper, then the path of
    // techsupport and its arguments (prlimit, a shell that sets a umask).
    void start_service_under(const std::vector<std::string> &wrapper,
                             const std::vector<std::string> &extra = {});
    // Stops it with SIGTERM; expects a clean exit.
    void stop_service();
    // techsupport collect ARGS --out <out dir>, waited for.
    CollectRun collect(std::vector<std::string> args, int timeout_s = 60);
    // The same, started and not waited for.
    std::unique_ptr<Process> start_collect(std::vector<std::string> args);
    CollectRun finish_collect(Process &p, int timeout_s = 60);
    nlohmann::json modules();
    // Waits until the service lists `count` connected modules named name.
    void wait_connected(const std::string &name, std::size_t count = 1);
    // Sends "file,module" lines on the registration socket, as a module's
    // library does.
    void register_on_socket(const std::vector<std::string> &lines);
    // Waits until the service logged that it took line.
    void wait_logged(const std::string &line);

    ts::test::TempDir tmp_;
    ts::svc::RuntimePaths paths_;
    std::string out_dir_;
    std::unique_ptr<Process> service_;
};

// A service test whose peers include other users (as_user.h): skipped
// unless it runs as root; the scratch directory is opened for them to
// reach the sockets and their own files.
class OtherUsersTest : public ServiceTest {
protected:
    void SetUp() override;
};

// Inside the device sandbox: a service below a scratch directory whose
// directory "small", the output directory, is a tmpfs of `bytes`.
struct SmallDiskService {
    SmallDiskService(ts::test::Sandbox &box, std::size_t bytes);
    // Stops the service; expects a clean exit.
    void stop();

    ts::test::TempDir tmp;
    std::string out;
    ts::svc::RuntimePaths paths;
    std::unique_ptr<Process> service;
};

}  // namespace ts::test::service
