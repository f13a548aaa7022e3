// Runtime files that the library opens again on every call (the diagnostic
// log, the collection's texts and its log, the dump-file list and its lock,
// the device-intelligence rings), each open made in one system call when it
// reaches the very file that the checked walk (common/runtime_dir.h) last
// opened at that path, and by the walk otherwise.
//
// Why one call is enough: the path is opened whole without following a link
// at any component and without creating anything, and the file it reaches
// is accepted only when it is the one the walk accepted (same device, inode,
// owner and birth time, one link, a regular file). Only root or the owner of
// a checked directory can move that file or its directories; the kernel's
// hard-link protection keeps other users from linking it elsewhere, and the
// birth time tells a reused inode number apart. So a file that matches is
// one that nobody else could have put there. What the walk checked and this
// does not see again: a chmod that the owner of a checked directory makes
// later, or an effective uid that the process changes; both need the owner
// or root.
//
// Nothing is held between calls: no descriptor stays open in the caller's
// process. Thread safety: any thread may call; the identities live in a
// fixed table whose slots are read and written lock-free.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ts::common {

// What the caller learns of the file it opened, from the same query that
// checked it.
struct opened_file {
    off_t size = 0;
    uid_t owner = 0;
    mode_t mode = 0;  // type and permission bits
};

// Opens root + "/" + relative with flags (O_CREAT, O_APPEND, O_NONBLOCK and
// the like; O_TRUNC and O_EXCL always take the walk): in one call when the
// path leads to the file the last walk opened there, else by the walk (at
// once when no walk has opened a file there yet, as on the first text of a
// new collection file)
// (open_runtime_file in common/runtime_dir.h), whose directories are made
// (0755 at most) when make_dirs is set; only the walk creates the file, and
// only inside directories it checked. A descriptor, or -1 with errno as the
// walk left it; what the open learned of the file in opened when that is
// not null.
int reopen_runtime_file(const char *root, std::string_view relative, int flags, mode_t mode,
                        bool make_dirs, opened_file *opened = nullptr) noexcept;

namespace known_file_detail {

// The identity of a file that the walk opened: what tells it apart from
// every other file the path could reach later.
struct file_identity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t birth_sec = 0;
    std::uint32_t birth_nsec = 0;
    std::uint32_t owner = 0;

    bool operator==(const file_identity &) const = default;
};

// The identity of st, a regular file with a single link: false when st is
// no such file or lacks a field (a file system or kernel that keeps no
// birth time gives none: such files always take the walk).
bool identity_of(const struct statx &st, file_identity &out) noexcept;

// The identities by path (a 64-bit key made of the path), a fixed number of
// them, the oldest given up first. Each slot is a sequence lock: a reader
// that meets a slot being written takes it for no match, so a reader never
// sees half of one identity and half of another.
class identity_table {
public:
    static constexpr std::size_t k_slots = 16;

    static std::uint64_t key_of(std::string_view path) noexcept;

    // Whether an identity is remembered for key at all.
    bool holds(std::uint64_t key) const noexcept;
    // Whether id is the identity last remembered for key.
    bool matches(std::uint64_t key, const file_identity &id) const noexcept;
    void remember(std::uint64_t key, const file_identity &id) noexcept;
    void forget(std::uint64_t key) noexcept;

private:
    struct slot {
        std::atomic<std::uint32_t> seq{0};  // odd while a writer fills the slot
        std::atomic<std::uint64_t> key{0};  // 0: free
        std::atomic<std::uint64_t> dev{0};
        std::atomic<std::uint64_t> ino{0};
        std::atomic<std::int64_t> birth_sec{0};
        std::atomic<std::uint64_t> owner_and_nsec{0};
    };

    // Fills (id) or empties (null) the slot, unless another writer holds it.
    static void write(slot &s, std::uint64_t key, const file_identity *id) noexcept;

    slot slots_[k_slots];
    std::atomic<std::uint32_t> next_victim_{0};
};

}  // namespace known_file_detail
}  // namespace ts::common
