// `techsupport demo`: a whole collection on an empty machine. A private
// TMPDIR, the service, three example modules, a basic, a detail and a match
// collection, and a short table of what came back.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "client.h"
#include "demo.h"
#include "spawn.h"
#include "unix_socket.h"

namespace tsvc {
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

std::string find_module_program(const std::string &given)
{
    if (!given.empty())
        return given;
    if (const char *env = std::getenv("TECHSUPPORT_EXAMPLE_MODULE"); env && executable(env))
        return env;
#ifdef TECHSUPPORT_EXAMPLE_MODULE_DEFAULT
    if (executable(TECHSUPPORT_EXAMPLE_MODULE_DEFAULT))
        return TECHSUPPORT_EXAMPLE_MODULE_DEFAULT;
#endif
    std::string self = self_executable();
    std::string beside = self.substr(0, self.rfind('/') + 1) + "techsupport-example-module";
    if (executable(beside))
        return beside;
    throw std::runtime_error("example module program not found; name it with --module-program");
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

}  // namespace

int run_demo(const DemoOptions &options)
{
    std::string program = find_module_program(options.module_program);
    check_storage_home();
    const char *base = std::getenv("TMPDIR");
    // Short on purpose: modules name files of at most 60 characters, and
    // experience collection's space check needs the root in a short command.
    std::string dir = std::string(base && *base ? base : "/tmp") + "/demo-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr)
        throw std::runtime_error("cannot make a private TMPDIR below " + dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
    RuntimePaths paths = RuntimePaths::from_environment();
    std::string bundles = dir + "/bundles";
    ::mkdir(bundles.c_str(), 0755);
    std::printf("demo: private TMPDIR %s\n", dir.c_str());

    Child service({self_executable(), "serve"}, dir + "/serve.log");
    for (int waited = 0; !connect_to(paths.control_socket); waited += 50) {
        if (waited > 5000)
            throw std::runtime_error("the service did not start; see " + dir + "/serve.log");
        pause_ms(50);
    }
    std::string early = dir + "/early.log", late = dir + "/state.log";
    if (early.size() > 60)
        std::printf("demo: note: %s is longer than the 60 characters a module may register; "
                    "run the demo with a shorter TMPDIR to see registered files collected\n",
                    early.c_str());
    // One after the other: experience collection's first text runs a space
    // check whose scratch file the modules of one TMPDIR share.
    const std::vector<std::vector<std::string>> module_args = {
        {"--name", "demo#sysmon", "--event", "basic", "--event", "detail"},
        {"--name", "demo#netd", "--event", "basic", "--event", "detail", "--event", "mac",
         "--event", "ip", "--dump-file-early", early},
        {"--name", "demo#store", "--dump-file", late},
    };
    std::vector<Child> modules;
    for (const auto &args : module_args) {
        std::vector<std::string> command = {program};
        command.insert(command.end(), args.begin(), args.end());
        std::string log = dir + "/" + args[1].substr(args[1].find('#') + 1) + ".log";
        modules.emplace_back(command, log);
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

    std::printf("%-10s %-14s %-12s %-10s %8s %s\n", "COLLECTION", "MODULE", "EVENT", "STATUS",
                "BYTES", "DUMP-FILES");
    for (const DemoCollection &run : runs)
        for (const auto &row : run.outcome.summary)
            std::printf("%-10s %-14s %-12s %-10s %8llu %llu\n", run.title,
                        row.value("module", "").c_str(), row.value("event", "").c_str(),
                        row.value("status", "").c_str(), row.value("bytes", 0ull),
                        row.value("dump_files", 0ull));
    std::printf("\n");
    for (const DemoCollection &run : runs) {
        if (!run.outcome.message.empty())
            std::printf("%-7s %s\n", run.title, run.outcome.message.c_str());
        std::printf("%-7s bundle %s\n", run.title,
                    run.outcome.archive.empty() ? run.outcome.bundle.c_str()
                                                : run.outcome.archive.c_str());
    }
    for (Child &m : modules)
        m.stop();
    service.stop();
    std::printf("\ndemo: logs and bundles are in %s\n", dir.c_str());
    return exit;
}

}  // namespace tsvc
