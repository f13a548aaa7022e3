// A bundle is whole or visibly partial: a service killed during the events
// or while the archive is written leaves names that say so, and the next
// service and the next collection report them; an archive that does not
// fit is removed and the manifest says what is missing; what a module
// brings past its limit is discarded and counted.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "client/control_client.h"
#include "fake_module.h"
#include "kit/path_parts.h"
#include "kit/unix_socket.h"
#include "sandbox.h"
#include "service_harness.h"
#include "wire/protocol.h"

namespace ts::test::service {
namespace {

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Text that gzip cannot shrink, so that writing its archive takes a while
// and takes as much room as the text.
std::string noise(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string text(size, '\0');
    for (char &c : text)
        c = static_cast<char>(rng());
    return text;
}

FakeModule::Reply print(std::string text)
{
    return [text = std::move(text)](FakeModule &m, const FakeModule::Event &) {
        for (std::size_t pos = 0; pos < text.size(); pos += 4096)
            m.output(std::string_view(text).substr(pos, 4096));
        m.complete(ts::svc::kBasicCompletion);
    };
}

class WholeOrPartial : public ServiceTest {
protected:
    // Waits until something whose name ends with suffix appears in dir.
    static bool wait_created(int inotify, const std::string &suffix, int timeout_ms)
    {
        char buf[4096];
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            pollfd p{inotify, POLLIN, 0};
            if (::poll(&p, 1, 10) != 1)
                continue;
            ssize_t n = ::read(inotify, buf, sizeof buf);
            for (ssize_t off = 0; off < n;) {
                auto *e = reinterpret_cast<inotify_event *>(buf + off);
                std::string name = e->len > 0 ? e->name : "";
                if (name.size() >= suffix.size() &&
                    name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                    return true;
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return false;
    }
};

struct Kill {
    const char *when;
    std::function<FakeModule::Reply()> reply;
    // The kill follows a line of the collector, or the creation of a name
    // in the output directory that ends so.
    std::string progress, created;
    std::string left;  // the name left, after the bundle's
    bool manifest;     // whether the bundle's directory holds its manifest
};

TEST_F(WholeOrPartial, AKilledServiceLeavesNamesThatSaySoAndTheNextServiceAndCollectionReportThem)
{
    const std::vector<Kill> kills = {
        {"during the events", [] { return never_complete("some\n"); }, "PROGRESS 0/1", "",
         ".partial", false},
        {"while the archive is written", [] { return print(noise(24 << 20, 1)); }, "",
         ".tar.gz.partial", ".tar.gz.partial", true},
    };
    for (const Kill &k : kills) {
        SCOPED_TRACE(k.when);
        std::filesystem::remove_all(out_dir_);
        ASSERT_EQ(::mkdir(out_dir_.c_str(), 0755), 0);
        int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(::inotify_add_watch(watch, out_dir_.c_str(), IN_CREATE), 0);
        auto module = std::make_unique<FakeModule>(paths_, "pkg/mod", 1, k.reply());
        wait_connected("pkg/mod");
        auto p = start_collect({"--basic", "--timeout", "60"});
        bool created = true;
        if (!k.created.empty())
            created = wait_created(watch, k.created, 30000);
        for (int i = 0; !k.progress.empty() && p->err().find(k.progress) == std::string::npos;
             ++i) {
            ASSERT_LT(i, 3000) << p->err();
            ::usleep(10000);
        }
        service_->signal(SIGKILL);
        ::close(watch);
        ASSERT_TRUE(created) << service_->err();
        service_->wait(10);
        service_.reset();
        EXPECT_NE(p->wait(20), 0);
        std::vector<std::string> names = names_in(out_dir_);
        ASSERT_FALSE(names.empty());
        std::string stem = names.front().substr(0, names.front().find('.'));
        for (const std::string &name : names)
            EXPECT_EQ(name.rfind(stem, 0), 0u) << name;
        // Nothing under a name that says whole but the directory, and that
        // only once its manifest is in.
        EXPECT_FALSE(ts::test::exists(out_dir_ + "/" + stem + ".tar.gz"));
        EXPECT_EQ(ts::test::exists(out_dir_ + "/" + stem + "/manifest.json"), k.manifest);
        EXPECT_FALSE(ts::test::exists(out_dir_ + "/" + stem + ".partial/manifest.json"));
        const std::string left = out_dir_ + "/" + stem + k.left;
        EXPECT_TRUE(ts::test::exists(left)) << left;

        module.reset();
        start_service();
        const std::string report = "an earlier collection did not finish: " + left + " is partial";
        EXPECT_NE(service_->err().find(report), std::string::npos) << service_->err();
        FakeModule again(paths_, "pkg/mod", 1, answer("again\n"));
        wait_connected("pkg/mod");
        CollectRun run = collect({"--basic"});
        EXPECT_EQ(run.exit, 0) << run.err;
        EXPECT_NE(run.err.find("techsupport: warning: " + report), std::string::npos) << run.err;
        bool warned = false;
        for (const auto &w : run.manifest["warnings"])
            warned = warned || w == report;
        EXPECT_TRUE(warned) << run.manifest["warnings"].dump();
    }
}

// The bundle fits, its archive does not: the incomplete archive goes, and
// the directory keeps a manifest that says the archive is missing and why.
TEST(WholeOrPartialFullDisk, AnArchiveThatDoesNotFitIsRemovedAndTheManifestSaysSo)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &box) {
        SmallDiskService disk(box, 400 * 1024);
        const ts::test::TempDir &tmp = disk.tmp;
        const std::string &out = disk.out;
        const ts::svc::RuntimePaths &paths = disk.paths;
        FakeModule big(paths, "big/mod", 1, print(noise(240 * 1024, 2)));
        for (int i = 0; i < 500 && ts::svc::fetch_modules(paths).empty(); ++i)
            ::usleep(10000);
        Process collect({"collect", "--basic", "--out", out}, tmp.path(), tmp / "proc");
        EXPECT_EQ(collect.wait(30), 4) << collect.err();
        EXPECT_NE(collect.err().find("No space left on device"), std::string::npos)
            << collect.err();
        std::string bundle = bundle_paths(collect.out()).bundle;
        std::string name = ts::svc::name_of(bundle);
        EXPECT_EQ(names_in(out), std::vector<std::string>{name});
        nlohmann::json manifest = read_json(bundle + "/manifest.json");
        ASSERT_TRUE(manifest.is_object()) << collect.out();
        EXPECT_NE(manifest["write_error"].get<std::string>().find("No space left on device"),
                  std::string::npos);
        ASSERT_EQ(manifest["missing"].size(), 1u) << manifest["missing"].dump();
        EXPECT_EQ(manifest["missing"][0].get<std::string>().rfind("the archive (", 0), 0u);
        EXPECT_EQ(ts::test::file_size(bundle + "/modules/big#mod/basic.txt"), 240 * 1024);
        disk.stop();
    });
}

TEST_F(WholeOrPartial, WhatAModuleBringsPastItsLimitIsDiscardedAndCounted)
{
    const std::string data = tmp_ / "data";
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    ASSERT_TRUE(ts::test::write_file(data + "/first.log", std::string(700, 'r')));
    ASSERT_TRUE(ts::test::write_file(data + "/second.log", std::string(500, 's')));
    FakeModule m(paths_, "pkg/mod", 0x3, [](FakeModule &fm, const FakeModule::Event &e) {
        if (e.type == ts::svc::kDetail) {
            (void)ts::test::write_file(dump_file_for(e.body, fm.name()), std::string(3000, 'd'));
            fm.complete(ts::svc::kDetailCompletion);
            return;
        }
        for (int i = 0; i < 5; ++i)
            fm.output(std::string(1000, 'b'));
        fm.complete(ts::svc::kBasicCompletion);
    });
    wait_connected("pkg/mod");
    {
        ts::unique_fd fd = ts::svc::connect_to(paths_.dump_socket);
        for (const char *file : {"/first.log", "/second.log"}) {
            std::string tlv = ts::svc::encode_tlv(ts::svc::kTlvDump, data + file + ",pkg/mod");
            ASSERT_EQ(::send(fd.get(), tlv.data(), tlv.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(tlv.size()));
        }
        for (int i = 0; i < 500 && service_->err().find("second.log") == std::string::npos; ++i)
            ::usleep(10000);
    }
    CollectRun run = collect({"--basic", "--detail", "--max-module-bytes", "1000"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.manifest["max_module_bytes"], 1000);
    nlohmann::json basic = run.event("pkg/mod", "basic");
    EXPECT_EQ(basic["bytes"], 5000);
    EXPECT_EQ(basic["discarded_bytes"], 4000);
    EXPECT_EQ(ts::test::read_file(run.bundle + "/modules/pkg#mod/basic.txt"),
              std::string(1000, 'b'));
    nlohmann::json dump = run.event("pkg/mod", "detail")["dump_files"][0];
    EXPECT_EQ(dump["bytes"], 1000);
    EXPECT_EQ(dump["discarded_bytes"], 2000);
    EXPECT_EQ(ts::test::file_size(run.bundle + "/" + dump["path"].get<std::string>()), 1000);
    // Its files share one more allowance: the first takes 700, the second
    // what is left of it.
    std::map<std::string, nlohmann::json> files;
    nlohmann::json module = run.module("pkg/mod");
    for (const auto &f : module["files"])
        files[f["source"]] = f;
    EXPECT_EQ(files[data + "/first.log"]["bytes"], 700);
    EXPECT_EQ(files[data + "/first.log"]["discarded_bytes"], 0);
    EXPECT_EQ(files[data + "/second.log"]["bytes"], 300);
    EXPECT_EQ(files[data + "/second.log"]["discarded_bytes"], 200);
}

}  // namespace
}  // namespace ts::test::service
