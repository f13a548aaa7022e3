// The device sandbox: a test body that touches device paths (/etc, /data,
// /mnt, /proc/..., /sys/..., /tmp/...) runs in a forked child with a private
// mount namespace. The child's root is an overlay of the host's root on a
// private tmpfs, so every write below / stays in the child; /proc, /sys and
// /dev are the host's, read-only in effect: lay_file refuses to write on any
// file system the sandbox did not make itself. Mount a tmpfs over a directory
// (or fake_proc for /proc) before laying files there.
//
// Assertion failures, skips, crashes and time-outs of the child reach the
// calling test. Use the sandbox from the test's main thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ts::test {

// Why a sandbox cannot be made on this machine, or empty when it can.
const std::string &sandbox_unavailable_reason();

class Sandbox {
public:
    // Writes content to path, creating missing parent directories. Fails the
    // test when path would land on a file system outside the sandbox. An
    // existing symbolic link at path is replaced, never followed.
    void lay_file(const std::string &path, std::string_view content, mode_t mode = 0644);
    // Creates dir and its missing parents (mode for each one created).
    // Returns false, with a test failure, when it cannot.
    bool lay_dir(const std::string &dir, mode_t mode = 0755);
    // Mounts a fresh tmpfs on dir (created when missing). bytes limits its
    // size (0: the kernel's default). Returns false, with a test failure,
    // when it cannot.
    bool tmpfs(const std::string &dir, std::size_t bytes = 0, mode_t mode = 0755);
    // Mounts a tmpfs over /proc that shows every entry of a real proc
    // (mounted at /proc/.real) through symbolic links, so that /proc/self and
    // the kernel tables keep working, while lay_file may put fake files
    // anywhere below /proc.
    bool fake_proc();
    // Removes path (a file, a link or an empty directory) if it is there.
    void remove(const std::string &path);

    // Device numbers of the file systems that belong to the sandbox.
    const std::vector<dev_t> &private_devices() const { return private_devs_; }
    void add_private_device(dev_t dev) { private_devs_.push_back(dev); }

private:
    bool is_private(const std::string &existing_path) const;

    std::vector<dev_t> private_devs_;
};

// Runs body in the sandbox (see above). Skips the calling test when the
// sandbox is unavailable. timeout_s bounds the child's run.
void run_in_sandbox(const std::function<void(Sandbox &)> &body, int timeout_s = 120);

// Runs body in a forked child without a new namespace: a fresh copy of the
// process's state for code with process-wide state. Failures reach the test.
void run_in_child(const std::function<void()> &body, int timeout_s = 120);

}  // namespace ts::test
