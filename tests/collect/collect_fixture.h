// Helpers of the experience-collection tests: starting collection for a
// module, reading what it recorded, and the sandboxed file systems that the
// space check measures.
#pragma once

#include <techsupport/kx_syslog.h>
#include <techsupport/tech_client.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "sandbox.h"

namespace ts::test::collect {

constexpr std::size_t k_mib = 1024 * 1024;

// Stores name as the registered module name and starts collection.
void start(const std::string &name);

// The collection diagnostic log of the current start-up ("" when absent).
std::string log_text();

// Today's local date as the collection writes it, YYYYMMDD.
std::string today();

// The module directories in g_tech_exper_collect.file_list, oldest first.
std::vector<std::string> listed_dirs();

// Adds a list entry for dir to the collection state, as a day check would.
void list_dir(const std::string &dir);

// The numbered file n of the current module directory.
std::string numbered_file(int n);

// The space check's scratch files left in root + "/mng/tech_support".
std::vector<std::string> scratch_files(const std::string &root = "/tmp");

// Every message that reaches the system log while the owner lives.
class SyslogCapture {
public:
    SyslogCapture();
    ~SyslogCapture();
    SyslogCapture(const SyslogCapture &) = delete;
    SyslogCapture &operator=(const SyslogCapture &) = delete;

    std::vector<std::string> texts() const;
    // Module name, level name and level of every message were the start-up
    // ones (7, "UNKNOW_MODULE", "DEBUG").
    bool all_startup_tagged() const;

private:
    static void observe(void *self, int level, const char *module, const char *level_name,
                        const char *text);
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    bool tagged_ = true;
};

// Runs body in the device sandbox with a private tmpfs of tmp_bytes on /tmp
// and TMPDIR unset, so that the collection lives at /tmp/exper_collect on a
// file system of known size.
void in_private_tmp(const std::function<void(ts::test::Sandbox &)> &body,
                    std::size_t tmp_bytes = 64 * k_mib, int timeout_s = 60);

}  // namespace ts::test::collect
