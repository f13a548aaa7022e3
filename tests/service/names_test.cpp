// Names from other processes turned into paths and lines split into parts.
#include <gtest/gtest.h>

#include <set>

#include "kit/safe_name.h"
#include "registry/dump_registrations.h"
#include "wire/request.h"

namespace {

// The mapping has to be reversible in effect: a slash becomes '#', so a '#' already in a name must
// become "%23", and '%' itself "%25", or two names could share one directory.
TEST(ModuleDirName, OneSafeComponentDistinctForDistinctNames)
{
    // Once the slashes are gone, dots can do harm only when they make up the whole component, so
    // "../../etc" has its first dot escaped and keeps the later "..". An empty name still needs a
    // component and gets "%00".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pkg/mod", "pkg#mod"}, {"sysmon", "sysmon"},         {"..", "%2E."},
        {".", "%2E"},           {"../../etc", "%2E.#..#etc"}, {"/abs", "#abs"},
        {"a#b", "a%23b"},       {"a b%", "a%20b%25"},         {"", "%00"},
        {"\x01\xff", "%01%FF"},
    };
    // Both loops insert into this one set, so a name in the second fails if it meets an output of
    // either. For example "a#c" gives "a%23c", while the name "a%23c" gives "a%2523c".
    std::set<std::string> outputs;
    for (const auto &[name, dir] : cases) {
        EXPECT_EQ(ts::svc::module_dir_name(name), dir) << name;
        EXPECT_EQ(dir.find('/'), std::string::npos);
        outputs.insert(ts::svc::module_dir_name(name));
    }
    // Names that a careless mapping would fold together stay apart.
    for (const char *name : {"a/c", "a#c", "a%23c", "a%2Fc", "a_c"})
        EXPECT_TRUE(outputs.insert(ts::svc::module_dir_name(name)).second) << name;
}

TEST(PlainParts, RefusesEmptyDotAndControlParts)
{
    EXPECT_EQ(ts::svc::plain_parts("pkg/mod"), (std::vector<std::string>{"pkg", "mod"}));
    // One bad part refuses the whole name; nothing is escaped or dropped here, unlike in
    // module_dir_name. "x/" and "a//b" fail for the empty part that splitting at the slashes
    // leaves.
    for (const char *name : {"", "/x", "x/", "a//b", "a/./b", "a/../b", "..", "a\nb"})
        EXPECT_FALSE(ts::svc::plain_parts(name)) << name;
}

TEST(BundleRelative, AbsolutePathsWithoutParentParts)
{
    EXPECT_EQ(ts::svc::bundle_relative("/data/core/a.log"), "data/core/a.log");
    EXPECT_EQ(ts::svc::bundle_relative("//var/./log//x"), "var/log/x");
    // Parent parts are refused, not resolved, and "/" is refused because no part remains to name a
    // file.
    for (const char *path : {"a.log", "", "/", "/data/../etc/shadow", "/.."})
        EXPECT_FALSE(ts::svc::bundle_relative(path)) << path;
}

TEST(SplitRegistration, LongestKnownModuleNameEndsTheLine)
{
    std::string file, module;
    // "a" is also the tail of "b,a", so the line "/d/x,y.log,b,a" fits both. Taking the shorter
    // would leave "/d/x,y.log,b" as the file.
    const std::vector<std::string> known = {"a", "b,a", "pkg/mod"};
    ASSERT_TRUE(ts::svc::split_registration("/data/x.log,pkg/mod", known, file, module));
    EXPECT_EQ(file, "/data/x.log");
    EXPECT_EQ(module, "pkg/mod");
    ASSERT_TRUE(ts::svc::split_registration("/d/x,y.log,b,a", known, file, module));
    EXPECT_EQ(file, "/d/x,y.log");
    EXPECT_EQ(module, "b,a");
    ASSERT_TRUE(ts::svc::split_registration("/d/f,unknown", known, file, module));
    EXPECT_EQ(module, "unknown");
    for (const char *line : {"no-comma", ",pkg/mod"})
        EXPECT_FALSE(ts::svc::split_registration(line, known, file, module)) << line;
}

TEST(CollectRequest, ValidateRefusesWhatNoModuleCouldTake)
{
    // The defaults are valid, so each bad request below fails for the one thing it changes.
    auto request = [](std::vector<ts::svc::EventRequest> events, int timeout = 200,
                      std::string out = "/var/tmp") {
        ts::svc::CollectRequest r;
        r.events = std::move(events);
        r.timeout_s = timeout;
        r.out_dir = std::move(out);
        return r;
    };
    EXPECT_NO_THROW(request({{ts::svc::kBasic, ""},
                             {ts::svc::kMatchMac, "00:1A:2b:3c:4d:5e"},
                             {ts::svc::kMatchMultiIp, "10.0.0.1,10.0.0.2"},
                             {ts::svc::kMatchMultiIpv6, "::1,fe80::2"}})
                        .validate());
    // Among these, a completion code is no event to ask for, the MAC has five octets, and the
    // trailing comma leaves an empty address in the list.
    const std::vector<ts::svc::CollectRequest> bad = {
        request({}),
        request({{ts::svc::kBasic, ""}, {ts::svc::kBasic, ""}}),
        request({{ts::svc::kBasicCompletion, ""}}),
        request({{ts::svc::kMatchMac, "00:1a:2b:3c:4d"}}),
        request({{ts::svc::kMatchIp, "300.1.1.1"}}),
        request({{ts::svc::kMatchIpv6, "10.0.0.1"}}),
        request({{ts::svc::kMatchMultiIp, "10.0.0.1,"}}),
        request({{ts::svc::kBasic, "body"}}),
        request({{ts::svc::kBasic, ""}}, 0),
        request({{ts::svc::kBasic, ""}}, 200, "relative"),
    };
    for (const auto &r : bad)
        EXPECT_THROW(r.validate(), std::invalid_argument) << r.to_json().dump();
    // The JSON library's own type errors do not derive from std::invalid_argument, so from_json
    // must turn a wrong shape into that type itself.
    EXPECT_THROW(ts::svc::CollectRequest::from_json(nlohmann::json{{"events", 3}}),
                 std::invalid_argument);
}

// A number in a control request is taken as written or refused: a
// fraction, or a value that does not fit, is not read as some other number.
TEST(CollectRequest, NumbersAreWholeAndFitOrRefused)
{
    // The parameters are JSON values, so that fractions, strings and wide integers reach from_json
    // unconverted.
    auto request = [](nlohmann::json code, nlohmann::json timeout) {
        return nlohmann::json{{"events", {{{"code", code}, {"body", ""}}}},
                              {"modules", nlohmann::json::array()},
                              {"timeout", timeout},
                              {"out", "/var/tmp/out"},
                              {"redact", false}};
    };
    ts::svc::CollectRequest ok = ts::svc::CollectRequest::from_json(request(0, 86400U));
    EXPECT_EQ(ok.events.at(0).code, ts::svc::kBasic);
    EXPECT_EQ(ok.timeout_s, 86400);
    // The wide values are 2^32, its negative and 2^32 + 10: cut to 32 bits they become 0, 0 and
    // 10, all plausible, so the check must come before narrowing.
    const std::vector<nlohmann::json> bad = {
        request(1.5, 10),          // read as 1 would be a detail event
        request(4294967296U, 10),  // read as 0 would be a basic event
        request(-4294967296LL, 10),
        request(0, 1e30),  // no int holds it
        request(0, 10.5),
        request(0, 4294967306LL),  // read as 10 would pass the range check
        request("0", 10),
    };
    for (const auto &j : bad)
        EXPECT_THROW(ts::svc::CollectRequest::from_json(j), std::invalid_argument) << j.dump();
}

}  // namespace
