// The lamps in the device sandbox: fake control files below a faked /proc,
// a control file that refuses writes (a link to /dev/full), and the marker
// /data/.usb present or missing. What the lamps print is captured from
// standard output.
#include <techsupport/fsui.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "sandbox.h"
#include "test_files.h"

namespace {

using ts::test::Sandbox;

enum class Control { present, missing, refuses_writes };

struct LampCase {
    const char *name;
    void (*light_ctl)(int);
    const char *control;  // the file that this lamp writes
    const char *other;    // the other lamp's file, never touched
    int value;
    Control state;
    bool marker;
    const char *written;  // what the control file holds after the call
    std::string printed;  // a pattern for the whole output; empty: nothing
};

void PrintTo(const LampCase &c, std::ostream *os)
{
    *os << c.name;
}

// "[FSUI:<file>:<line>]" and then the text, for the whole output.
std::string message(const std::string &text)
{
    return R"(^\[FSUI:[^:/]+:[0-9]+\])" + text + "\n$";
}

constexpr const char *k_usb = "/proc/led/usb";
constexpr const char *k_sd = "/proc/led/sd";
const std::string k_open_failed =
    message(R"(open USB_CTRL_FILE fail! errno\()" + std::to_string(ENOENT) + R"(\))");

class Lamps : public testing::TestWithParam<LampCase> {};

TEST_P(Lamps, WriteOneDigitAndPrintOnlyWithTheMarker)
{
    const LampCase &c = GetParam();
    ts::test::run_in_sandbox([&](Sandbox &sb) {
        ASSERT_TRUE(sb.fake_proc());
        ASSERT_TRUE(sb.lay_dir("/proc/led"));
        if (c.state == Control::present) {
            sb.lay_file(c.control, "");
        }
        if (c.state == Control::refuses_writes) {
            ASSERT_EQ(::symlink("/dev/full", c.control), 0) << std::strerror(errno);
        }
        sb.remove("/data/.usb");
        if (c.marker)
            sb.lay_file("/data/.usb", "");
        ASSERT_FALSE(HasFailure());

        std::vector<int> fds_before = ts::test::open_fds();
        testing::internal::CaptureStdout();
        c.light_ctl(c.value);
        std::string printed = testing::internal::GetCapturedStdout();

        if (c.printed.empty()) {
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_TRUE(std::regex_search(printed, std::regex(c.printed)))
                << "printed: " << printed << "\nexpected: " << c.printed;
        }
        if (c.state == Control::present) {
            EXPECT_EQ(ts::test::read_file(c.control).value_or("<gone>"), c.written);
        }
        if (c.state == Control::missing) {
            EXPECT_FALSE(ts::test::exists(c.control)) << "the control file is never created";
        }
        EXPECT_FALSE(ts::test::exists(c.other));
        EXPECT_EQ(ts::test::read_file("/data/.usb").has_value(), c.marker);
        EXPECT_EQ(ts::test::open_fds(), fds_before) << "the control file is closed";
    });
}

INSTANTIATE_TEST_SUITE_P(
    Values, Lamps,
    testing::Values(
        LampCase{"usb_1", usb_light_ctl, k_usb, k_sd, 1, Control::present, true, "1", ""},
        LampCase{"usb_0", usb_light_ctl, k_usb, k_sd, 0, Control::present, true, "0", ""},
        LampCase{"sd_1", sd_light_ctl, k_sd, k_usb, 1, Control::present, true, "1", ""},
        LampCase{"sd_0_without_marker", sd_light_ctl, k_sd, k_usb, 0, Control::present, false, "0",
                 ""},
        LampCase{"sd_2", sd_light_ctl, k_sd, k_usb, 2, Control::present, true, "",
                 message(R"(invalid value\(2\))")},
        LampCase{"sd_minus_1", sd_light_ctl, k_sd, k_usb, -1, Control::present, true, "",
                 message(R"(invalid value\(-1\))")},
        LampCase{"usb_int_min", usb_light_ctl, k_usb, k_sd, INT_MIN, Control::present, true, "",
                 message(R"(invalid value\(-2147483648\))")},
        LampCase{"usb_2_without_marker", usb_light_ctl, k_usb, k_sd, 2, Control::present, false, "",
                 ""},
        LampCase{"usb_missing", usb_light_ctl, k_usb, k_sd, 1, Control::missing, true, "",
                 k_open_failed},
        // The SD lamp prints the same texts, USB_CTRL_FILE included.
        LampCase{"sd_missing", sd_light_ctl, k_sd, k_usb, 1, Control::missing, true, "",
                 k_open_failed},
        // The control file is opened before the value is looked at.
        LampCase{"usb_2_missing", usb_light_ctl, k_usb, k_sd, 2, Control::missing, true, "",
                 k_open_failed},
        LampCase{"sd_missing_without_marker", sd_light_ctl, k_sd, k_usb, 1, Control::missing, false,
                 "", ""},
        LampCase{"usb_write_fails", usb_light_ctl, k_usb, k_sd, 1, Control::refuses_writes, true,
                 "",
                 message(R"(write USB_CTRL_FILE fail! value\(1\) errno\()" +
                         std::to_string(ENOSPC) + R"(\))")},
        LampCase{"sd_write_fails", sd_light_ctl, k_sd, k_usb, 0, Control::refuses_writes, true, "",
                 message(R"(write USB_CTRL_FILE fail! value\(0\) errno\()" +
                         std::to_string(ENOSPC) + R"(\))")},
        LampCase{"sd_write_fails_without_marker", sd_light_ctl, k_sd, k_usb, 0,
                 Control::refuses_writes, false, "", ""}),
    [](const testing::TestParamInfo<LampCase> &param) { return std::string(param.param.name); });

}  // namespace
