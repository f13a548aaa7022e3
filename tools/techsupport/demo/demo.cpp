// `techsupport demo`: a whole collection on an empty machine. A private
// root (so that the storage directories a module's registration makes, and
// everything else, stay out of the host's files), the service, three
// example modules, a basic, a detail and a match collection, a short table
// of what came back, and the bundles and logs copied out to the host.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "client/control_client.h"
#include "demo/demo.h"
#include "demo/overlay_root.h"
#include "demo/tree_copy.h"
#include "internal/unique_fd.h"
#include "kit/path_parts.h"
#include "kit/spawn.h"
#include "kit/unix_socket.h"
#include "page/summary.h"

namespace ts::svc {
namespace {

void pause_ms(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000 * 1000};
    ::nanosleep(&t, nullptr);
}

bool executable(const std::string &path)
{
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

// The build puts the example module beside the command, and so does an
// installation.
std::string find_module_program(const std::string &given, const std::string &self)
{
    if (!given.empty())
        return given;
    if (const char *env = std::getenv("TECHSUPPORT_EXAMPLE_MODULE"); env && executable(env))
        return env;
    std::string beside =
        self.substr(0, self.size() - name_of(self).size()) + "techsupport-example-module";
    if (executable(beside))
        return beside;
    throw std::runtime_error("example module program not found beside " + self +
                             "; name it with --module-program");
}

std::string temporary_root()
{
    const char *base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// A new directory below parent, and a descriptor that keeps reaching it
// from inside the private root.
struct OutputDir {
    std::string path;
    unique_fd fd;
};

OutputDir make_output_dir(const std::string &parent)
{
    OutputDir out;
    out.path = (parent.empty() ? temporary_root() : parent) + "/techsupport-demo-XXXXXX";
    if (::mkdtemp(out.path.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(),
                                "cannot make the output directory " + out.path);
    out.fd.reset(::open(out.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.fd)
        throw std::system_error(errno, std::generic_category(), "open " + out.path);
    return out;
}

// Copies the bundles and the logs of the run directory dir out.
void copy_out(const std::string &dir, const std::vector<std::string> &logs,
              const std::vector<std::string> &bundle_paths, const OutputDir &out)
{
    unique_fd run(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    unique_fd bundles(
        ::open((dir + "/bundles").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!run || !bundles)
        throw std::system_error(errno, std::generic_category(), "open " + dir);
    for (const std::string &log : logs)
        copy_entry(run.get(), out.fd.get(), name_of(log));
    for (const std::string &path : bundle_paths)
        if (!path.empty())
            copy_entry(bundles.get(), out.fd.get(), name_of(path));
}

// Waits until the service lists `count` connected modules.
void wait_for_modules(const RuntimePaths &paths, std::size_t count, int timeout_ms)
{
    for (int waited = 0;; waited += 100) {
        try {
            std::size_t connected = 0;
            for (const auto &m : fetch_modules(paths))
                connected += m.value("state", "") == "connected";
            if (connected >= count)
                return;
        } catch (const std::runtime_error &) {
            // not listening yet
        }
        if (waited >= timeout_ms)
            throw std::runtime_error("the modules did not register with the service in time");
        pause_ms(100);
    }
}

// A module's registration fixes the working directory of the device's
// storage table at /data and makes the table's directories where they are
// missing, as it does on the device. A user other than root cannot make
// /data, so there the demo needs it to be there already.
void check_storage_home()
{
    struct stat st {};
    bool has_data = ::stat("/data", &st) == 0 && S_ISDIR(st.st_mode);
    if (::geteuid() == 0) {
        if (!has_data)
            std::printf("demo: note: as root, the example modules create the device's storage "
                        "directories (/data, /data2, /install, /mnt/...) that are missing, as "
                        "modules do on the device\n");
        return;
    }
    if (!has_data)
        throw std::runtime_error(
            "the example modules cannot register: registration fixes the storage table's working "
            "directory at /data, which does not exist here; create it (sudo mkdir /data) or run "
            "the demo as root");
}

struct DemoCollection {
    const char *title;
    std::vector<EventRequest> events;
    CollectOutcome outcome;
};

// The demo itself, once it knows where it runs.
int demo_run(const std::string &self, const std::string &program, const OutputDir &out,
             bool in_private_root)
{
    // Short on purpose: modules name files of at most 60 characters, and
    // experience collection's space check needs the root in a short command.
    // In the private root, /tmp is the private one.
    std::string dir = (in_private_root ? std::string("/tmp") : temporary_root()) + "/demo-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr)
        throw std::runtime_error("cannot make a private TMPDIR below " + dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
    RuntimePaths paths = RuntimePaths::from_environment();
    std::string bundles = dir + "/bundles";
    ::mkdir(bundles.c_str(), 0700);
    if (!in_private_root)
        std::printf("demo: private TMPDIR %s\n", dir.c_str());

    std::vector<std::string> logs = {dir + "/serve.log"};
    Child service({self, "serve"}, logs[0]);
    for (int waited = 0; !connect_to(paths.control_socket); waited += 50) {
        if (waited > 5000)
            throw std::runtime_error("the service did not start; see " + dir + "/serve.log");
        pause_ms(50);
    }
    // One after the other: experience collection's first text runs a space
    // check whose scratch file the modules of one TMPDIR share. Each module
    // keeps its registered files in a directory of its own below TMPDIR.
    const std::vector<std::vector<std::string>> module_args = {
        {"--name", "demo#sysmon", "--event", "basic", "--event", "detail"},
        {"--name", "demo#netd", "--event", "basic", "--event", "detail", "--event", "match-mac",
         "--event", "match-ip", "--dump-file-early", "early.log"},
        {"--name", "demo#store", "--dump-file", "state.log"},
    };
    std::vector<Child> modules;
    for (const auto &args : module_args) {
        std::vector<std::string> command = {program};
        command.insert(command.end(), args.begin(), args.end());
        logs.push_back(dir + "/" + args[1].substr(args[1].find('#') + 1) + ".log");
        modules.emplace_back(command, logs.back());
        wait_for_modules(paths, modules.size(), 10000);
    }
    std::printf("demo: service and %zu example modules running\n\n", modules.size());

    std::vector<DemoCollection> runs = {
        {"basic", {{kBasic, ""}}, {}},
        {"detail", {{kDetail, ""}}, {}},
        {"match", {{kMatchMac, "00:1a:2b:3c:4d:5e"}, {kMatchIp, "192.0.2.10"}}, {}},
    };
    int exit = kExitComplete;
    for (DemoCollection &run : runs) {
        CollectRequest request;
        request.events = run.events;
        request.timeout_s = 10;
        request.out_dir = bundles;
        run.outcome = run_collection(paths, request, nullptr, nullptr);
        if (run.outcome.exit != kExitComplete)
            exit = kExitPartial;
    }

    for (const DemoCollection &run : runs)
        std::printf("%s collection:\n%s\n", run.title,
                    summary_text(run.outcome.summary, run.outcome.totals, run.outcome.file_warnings)
                        .c_str());
    for (Child &m : modules)
        m.stop();
    service.stop();
    std::vector<std::string> bundle_paths;
    for (const DemoCollection &run : runs)
        bundle_paths.insert(bundle_paths.end(), {run.outcome.bundle, run.outcome.archive});
    copy_out(dir, logs, bundle_paths, out);

    for (const DemoCollection &run : runs) {
        if (!run.outcome.message.empty())
            std::printf("%-7s %s\n", run.title, run.outcome.message.c_str());
        const std::string &made =
            run.outcome.archive.empty() ? run.outcome.bundle : run.outcome.archive;
        std::printf("%-7s bundle %s/%s\n", run.title, out.path.c_str(), name_of(made).c_str());
    }
    std::printf("\ndemo: bundles and logs are in %s\n", out.path.c_str());
    // Last, for a terminal that opens what it shows: the page to look at.
    if (const std::string &last = runs.back().outcome.bundle; !last.empty())
        std::printf("demo: the last bundle's page is %s/%s/index.html\n", out.path.c_str(),
                    name_of(last).c_str());
    return exit;
}

}  // namespace

int run_demo(const DemoOptions &options)
{
    // Both found on the host's paths, which stay the same in the private root.
    const std::string self = self_executable();
    std::string program = find_module_program(options.module_program, self);
    OutputDir out = make_output_dir(options.out_parent);
    std::string no_private_root;
    int exit = run_in_private_root(
        [&] {
            std::printf("demo: the service and the modules run in a private root (a mount "
                        "namespace over this machine's files): nothing they make reaches "
                        "those files\n");
            try {
                return demo_run(self, program, out, true);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "techsupport: %s\n", e.what());
                return static_cast<int>(kExitError);
            }
        },
        no_private_root);
    if (exit >= 0)
        return exit;
    std::printf("demo: no private root here (%s); the service and the modules run on this "
                "machine's files\n",
                no_private_root.c_str());
    check_storage_home();
    return demo_run(self, program, out, false);
}

}  // namespace ts::svc
