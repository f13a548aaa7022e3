// Who may stop a collection: the client that asked for it, and root or the
// service's own uid whoever asked; never another trusted uid. The attack
// run's trusted uid held the service's one collection for days with its
// own silent module, while root's collect exited 3 and root had no way to
// end it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "as_user.h"
#include "fake_module.h"
#include "service_harness.h"
#include "wire/protocol.h"

namespace ts::test::service {
namespace {

class CancelByOthers : public OtherUsersTest {
protected:
    std::vector<std::string> serve_options() const override
    {
        return {"--trust-uid", std::to_string(kAttacker)};
    }
    void SetUp() override
    {
        OtherUsersTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        theirs_ = tmp_ / "theirs";
        ASSERT_EQ(::mkdir(theirs_.c_str(), 0700), 0);
        ASSERT_EQ(::chown(theirs_.c_str(), kAttacker, kAttacker), 0);
    }

    // `techsupport ARGS` as uid, waited for.
    struct Run {
        int exit;
        std::string out, err;
    };
    Run as(std::optional<uid_t> uid, std::vector<std::string> args, int timeout_s = 30)
    {
        args.insert(args.begin(), TECHSUPPORT_BIN);
        Process p(Process::Program{}, args, tmp_.path(), tmp_ / "proc", uid);
        int exit = p.wait(timeout_s);
        return {exit, p.out(), p.err()};
    }

    std::string theirs_;
};

TEST_F(CancelByOthers, RootEndsAnotherUidsCollectionAndThatUidCannotEndRoots)
{
    // The attacker's module never completes; its collection would run for
    // a day.
    UserProcess silent(kAttacker, [&]() -> int {
        FakeModule m(paths_, "their/silent", 1u << ts::svc::kBasic, never_complete("..."));
        for (;;)
            ::pause();
    });
    wait_connected("their/silent");
    Process held(Process::Program{},
                 {TECHSUPPORT_BIN, "collect", "--basic", "--timeout", "86400", "--out", theirs_},
                 tmp_.path(), tmp_ / "proc", kAttacker);
    for (int i = 0; i < 500 && held.err().find("their/silent") == std::string::npos &&
                    service_->err().find("collection started") == std::string::npos;
         ++i)
        ::usleep(10000);
    // Root's own collection is turned away while it runs...
    CollectRun busy = collect({"--basic"});
    EXPECT_EQ(busy.exit, 3) << busy.err;
    // ...and the attacker may not cancel what root would start either:
    // its cancel of its own collection from elsewhere is refused too.
    Run refused = as(kAttacker, {"cancel"});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find("only root, uid 0 and the client that started a collection may "
                               "cancel it"),
              std::string::npos)
        << refused.err;
    // Root's cancel is honoured at once.
    auto start = std::chrono::steady_clock::now();
    Run cancel = as(std::nullopt, {"cancel"});
    EXPECT_EQ(cancel.exit, 0) << cancel.err;
    EXPECT_EQ(cancel.out.rfind("cancelled the collection of " + theirs_ + "/techsupport-", 0), 0u)
        << cancel.out;
    EXPECT_EQ(held.wait(30), 2) << held.err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    nlohmann::json manifest = read_json(bundle_paths(held.out()).bundle + "/manifest.json");
    EXPECT_EQ(manifest["interrupted"], "cancelled by uid 0") << manifest.dump(1);

    // Root's collection now runs, and the attacker cannot end it.
    FakeModule mine(paths_, "root/mod", 1u << ts::svc::kBasic, answer("root's\n"));
    wait_connected("root/mod");
    auto run = start_collect({"--basic", "--timeout", "2"});
    for (int i = 0;
         i < 500 && service_->err().find("collection started: 2 modules") == std::string::npos; ++i)
        ::usleep(10000);
    Run theirs = as(kAttacker, {"cancel"});
    EXPECT_EQ(theirs.exit, 1);
    CollectRun root = finish_collect(*run);
    EXPECT_EQ(root.exit, 2) << root.err;  // the silent module timed out, root's completed
    EXPECT_TRUE(root.manifest["interrupted"].is_null()) << root.manifest.dump(1);
    EXPECT_EQ(root.event("root/mod", "basic")["status"], "completed");

    // With nothing running, a cancel says so.
    Run none = as(std::nullopt, {"cancel"});
    EXPECT_EQ(none.exit, 1);
    EXPECT_NE(none.err.find("no collection is running"), std::string::npos) << none.err;
}

// Without anyone to cancel it, another uid's collection still ends by its
// deadline (here 3 s, an hour by default), whatever its time-outs; root's
// own collection is bound by its time-outs alone.
class UserDeadline : public CancelByOthers {
protected:
    std::vector<std::string> serve_options() const override
    {
        return {"--trust-uid", std::to_string(kAttacker), "--user-deadline", "3"};
    }
};

TEST_F(UserDeadline, AnotherUidsCollectionEndsByItsDeadlineAndRootsDoesNot)
{
    UserProcess silent(kAttacker, [&]() -> int {
        FakeModule m(paths_, "their/silent", 1u << ts::svc::kBasic, never_complete("..."));
        for (;;)
            ::pause();
    });
    wait_connected("their/silent");
    auto start = std::chrono::steady_clock::now();
    Run held = as(kAttacker, {"collect", "--basic", "--timeout", "86400", "--out", theirs_});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(held.exit, 2) << held.err;
    EXPECT_GE(took, std::chrono::seconds(3));
    EXPECT_LT(took, std::chrono::seconds(15));
    nlohmann::json manifest = read_json(bundle_paths(held.out).bundle + "/manifest.json");
    EXPECT_EQ(manifest["interrupted"],
              "the deadline of 3 s for a collection asked by uid 65534 passed")
        << manifest.dump(1);
    EXPECT_EQ(manifest["modules"][0]["events"][0]["status"], "interrupted");

    start = std::chrono::steady_clock::now();
    CollectRun root = collect({"--basic", "--timeout", "5"});
    EXPECT_EQ(root.exit, 2) << root.err;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(root.manifest["interrupted"].is_null()) << root.manifest.dump(1);
    EXPECT_EQ(root.event("their/silent", "basic")["status"], "timed_out");
}

}  // namespace
}  // namespace ts::test::service
