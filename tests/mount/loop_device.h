// Real block devices for the mount tests: a small ext4 image made with the
// system's mkfs, and a loop device over it that is detached when its owner
// goes (and by the kernel on the last close, should the test die first).
#pragma once

#include <sys/types.h>

#include <string>

namespace ts::test {

// Makes an ext4 image of 8 MiB at path. Returns an empty text on success,
// or why it could not (mkfs.ext4 missing, ...), fit for a skip. With a
// journal, a freed inode number goes to the next new file at once; without
// one, ext4 keeps a number deleted in an earlier second back for a while.
std::string make_ext4_image(const std::string &path, bool journal = false);

class LoopDevice {
public:
    LoopDevice() = default;
    ~LoopDevice();
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;

    // Attaches image, write-protected when read_only. Returns an empty text
    // on success, else why loop devices cannot be used here.
    std::string attach(const std::string &image, bool read_only);

    const std::string &path() const { return path_; }
    dev_t device() const { return device_; }

private:
    int fd_ = -1;
    std::string path_;
    dev_t device_ = 0;
};

// Unmounts dir (lazily) when the owner goes, whether or not a mount is there.
class MountGuard {
public:
    explicit MountGuard(std::string dir) : dir_(std::move(dir)) {}
    ~MountGuard();
    MountGuard(const MountGuard &) = delete;
    MountGuard &operator=(const MountGuard &) = delete;

private:
    std::string dir_;
};

}  // namespace ts::test
