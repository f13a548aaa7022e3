/*
 * Runs techsupport and other programs as child processes and gives each test a service to talk to.
 * Process forks, sends the child's output to numbered files and reaps it; the fixture keeps one
 * such process serving below tmp_, while collect runs are further ones whose output is parsed into
 * bundle, archive and manifest. SetUp makes the proc directory before the first start, because the
 * children's output files are opened there. The service works on its own time, so the helpers
 * poll, and a test waits for a registration before relying on it.
 */
#include "service_harness.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/control_client.h"
#include "kit/unix_socket.h"
#include "wire/protocol.h"

namespace ts::test::service {
namespace {

void pause_ms(long ms)
{
    // Split because nanosleep wants tv_nsec below one second: 1250 ms becomes 1 s and 250000000
    // ns. A sleep cut short by a signal is not resumed, which is harmless to callers that poll in
    // a loop.
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    ::nanosleep(&t, nullptr);
}

// Shared by all Process objects of this test program, so two runs with the same files_dir write to
// different files, such as proc1.out and proc2.out.
int counter = 0;

}  // namespace

Process::Process(const std::vector<std::string> &args, const std::string &tmpdir,
                 const std::string &files_dir)
    : Process(
          Program{},
          [&] {
              std::vector<std::string> argv = {TECHSUPPORT_BIN};
              argv.insert(argv.end(), args.begin(), args.end());
              return argv;
          }(),
          tmpdir, files_dir)
{
}

Process::Process(Program, const std::vector<std::string> &program_argv, const std::string &tmpdir,
                 const std::string &files_dir, std::optional<uid_t> user)
{
    int n = ++counter;
    out_path_ = files_dir + "/proc" + std::to_string(n) + ".out";
    err_path_ = files_dir + "/proc" + std::to_string(n) + ".err";
    std::vector<std::string> argv = program_argv;
    // Taken before the fork for the child to compare with: a parent that died before prctl took
    // effect would send no death signal, and the child would live on.
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test that dies must not leave its service and modules behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        // Opened before the change of user, so the child can log to a directory that user cannot
        // write to. The dup2 copies lose O_CLOEXEC, so just descriptors 0, 1 and 2 of these
        // survive the exec.
        int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Groups go first, then the gid, then the uid, since a process that has given up root may
        // no longer change its groups. Status 126 tells this failure from 127, a failed exec.
        if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(*user, *user, *user) != 0 ||
                     ::setresuid(*user, *user, *user) != 0))
            ::_exit(126);
        std::vector<char *> cargs;
        cargs.reserve(argv.size() + 1);
        for (std::string &a : argv)
            cargs.push_back(a.data());
        // execv needs the closing null pointer, and it does not search PATH, so argv[0] must be a
        // path.
        cargs.push_back(nullptr);
        ::execv(cargs[0], cargs.data());
        ::_exit(127);
    }
}

Process::~Process()
{
    // A status_ below 0 means the child was not reaped yet. Once it is, its pid may belong to
    // another process and must not be signalled.
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

int Process::wait(int timeout_s)
{
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_ >= 0)
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    for (int waited = 0;; waited += 10) {
        pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_)
            break;
        if (waited >= timeout_s * 1000) {
            ADD_FAILURE() << "techsupport (pid " << pid_ << ") still running after " << timeout_s
                          << " s";
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            break;
        }
        pause_ms(10);
    }
    // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

void Process::signal(int sig) const
{
    ::kill(pid_, sig);
}

std::string Process::out() const
{
    // Reads the file anew at each call, so while the process runs this is its output so far; a
    // file that cannot be read counts as empty.
    return ts::test::read_file(out_path_).value_or("");
}
std::string Process::err() const
{
    return ts::test::read_file(err_path_).value_or("");
}

nlohmann::json CollectRun::module(const std::string &name) const
{
    // Skips a manifest that is null or failed to parse. An object must have "modules", as the
    // const operator[] does not add a missing key.
    if (manifest.is_object())
        for (const auto &m : manifest["modules"])
            if (m["name"] == name)
                return m;
    return nullptr;
}

nlohmann::json CollectRun::event(const std::string &name, const std::string &event) const
{
    nlohmann::json m = module(name);
    if (m.is_object())
        for (const auto &e : m["events"])
            if (e["event"] == event)
                return e;
    return nullptr;
}

std::string last_line(const std::string &text)
{
    std::string t = text;
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    std::size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

BundlePaths bundle_paths(const std::string &collect_out)
{
    std::string last = last_line(collect_out);
    constexpr std::string_view kArchive = ".tar.gz";
    // The size test comes first because it keeps the subtraction from wrapping around. For
    // "/o/b\n/o/b.tar.gz\n" the result is /o/b and /o/b.tar.gz; without an archive line, the last
    // line is the bundle.
    if (last.size() <= kArchive.size() ||
        last.compare(last.size() - kArchive.size(), kArchive.size(), kArchive) != 0)
        return {last, ""};
    std::string before = collect_out.substr(0, collect_out.rfind(last));
    return {last_line(before), last};
}

nlohmann::json read_json(const std::string &path)
{
    auto text = ts::test::read_file(path);
    if (!text)
        return nullptr;
    // With exceptions turned off, bad JSON gives a discarded value, for which is_object() is
    // false.
    return nlohmann::json::parse(*text, nullptr, false);
}

std::vector<std::string> files_below(const std::string &dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    // A missing directory gives an empty list, not an exception. Symbolic links need their own
    // test, because is_regular_file follows them to their target.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file() && !it->is_symlink())
            out.push_back(std::filesystem::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

void ServiceTest::SetUp()
{
    paths_ = ts::svc::RuntimePaths::below(tmp_.path());
    out_dir_ = tmp_ / "out";
    ::mkdir(out_dir_.c_str(), 0755);
    ::mkdir((tmp_ / "proc").c_str(), 0755);
    start_service(serve_options());
}

void ServiceTest::TearDown()
{
    // Empty when the test has stopped the service itself, or when SetUp skipped before starting
    // one.
    if (service_)
        stop_service();
}

void ServiceTest::start_service(const std::vector<std::string> &extra)
{
    start_service_under({}, extra);
}

void ServiceTest::start_service_under(const std::vector<std::string> &wrapper,
                                      const std::vector<std::string> &extra)
{
    std::vector<std::string> argv = wrapper;
    argv.push_back(TECHSUPPORT_BIN);
    argv.push_back("serve");
    argv.insert(argv.end(), extra.begin(), extra.end());
    // A service that is still running must be stopped first, or the loop below could connect to
    // the old one.
    service_ = std::make_unique<Process>(Process::Program{}, argv, tmp_.path(), tmp_ / "proc");
    // A liveness bound, not a speed check: under the sanitizers, with the
    // whole suite running side by side, a start has taken over 5 s.
    for (int waited = 0; !ts::svc::connect_to(paths_.control_socket); waited += 10) {
        // A failed assertion returns from this function only; the caller carries on.
        ASSERT_LT(waited, 30000) << "service did not start: " << service_->err();
        pause_ms(10);
    }
}

void OtherUsersTest::SetUp()
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    ServiceTest::SetUp();
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
}

// out and paths are built from tmp, so tmp has to stay declared before them.
SmallDiskService::SmallDiskService(ts::test::Sandbox &box, std::size_t bytes)
    : out(tmp / "small"), paths(ts::svc::RuntimePaths::below(tmp.path()))
{
    EXPECT_TRUE(box.tmpfs(out, bytes));
    ::mkdir((tmp / "proc").c_str(), 0755);
    service =
        std::make_unique<Process>(std::vector<std::string>{"serve"}, tmp.path(), tmp / "proc");
    for (int i = 0; i < 500 && !ts::svc::connect_to(paths.control_socket); ++i)
        pause_ms(10);
}

void SmallDiskService::stop()
{
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(10), 0) << service->err();
}

void ServiceTest::stop_service()
{
    service_->signal(SIGTERM);
    // Exit 0 means the service handled the signal: dying of SIGTERM would give 143.
    EXPECT_EQ(service_->wait(30), 0) << service_->err();
    service_.reset();
}

std::unique_ptr<Process> ServiceTest::start_collect(std::vector<std::string> args)
{
    args.insert(args.begin(), "collect");
    args.push_back("--out");
    args.push_back(out_dir_);
    return std::make_unique<Process>(args, tmp_.path(), tmp_ / "proc");
}

CollectRun ServiceTest::finish_collect(Process &p, int timeout_s)
{
    CollectRun run;
    run.exit = p.wait(timeout_s);
    run.out = p.out();
    run.err = p.err();
    BundlePaths paths = bundle_paths(run.out);
    run.bundle = paths.bundle;
    run.archive = paths.archive;
    // Only an absolute path is taken for a bundle; after any other output the manifest stays null.
    if (!run.bundle.empty() && run.bundle.front() == '/')
        run.manifest = read_json(run.bundle + "/manifest.json");
    return run;
}

CollectRun ServiceTest::collect(std::vector<std::string> args, int timeout_s)
{
    auto p = start_collect(std::move(args));
    return finish_collect(*p, timeout_s);
}

nlohmann::json ServiceTest::modules()
{
    return ts::svc::fetch_modules(paths_);
}

void ServiceTest::wait_connected(const std::string &name, std::size_t count)
{
    for (int waited = 0;; waited += 10) {
        std::size_t n = 0;
        // Several modules may share a name, and each connected one adds 1. count is a minimum, so
        // more than that also ends the wait.
        for (const auto &m : modules())
            n += m["name"] == name && m["state"] == "connected";
        if (n >= count)
            return;
        ASSERT_LT(waited, 10000) << "module " << name << " did not register";
        pause_ms(10);
    }
}

void ServiceTest::register_on_socket(const std::vector<std::string> &lines)
{
    // The connection closes on return. By then the lines are sent but not necessarily taken, which
    // is what wait_logged is for.
    ts::unique_fd fd = ts::svc::connect_to(paths_.dump_socket);
    ASSERT_TRUE(fd);
    for (const std::string &line : lines) {
        std::string tlv = ts::svc::encode_tlv(ts::svc::kTlvDump, line);
        ASSERT_EQ(::send(fd.get(), tlv.data(), tlv.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(tlv.size()));
    }
}

void ServiceTest::wait_logged(const std::string &line)
{
    for (int i = 0; i < 500 && service_->err().find(line) == std::string::npos; ++i)
        pause_ms(10);
    ASSERT_NE(service_->err().find(line), std::string::npos) << service_->err();
}

}  // namespace ts::test::service
