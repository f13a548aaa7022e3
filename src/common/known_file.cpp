// The quick open of a runtime file by the identity of the file that the
// checked walk last opened at its path, and the table of those identities.
#include "common/known_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "common/runtime_dir.h"
#include "internal/checked_dir.h"
#include "internal/fixed_text.h"
#include "internal/unique_fd.h"

namespace ts::common {
namespace known_file_detail {

bool identity_of(const struct statx &st, file_identity &out) noexcept
{
    constexpr unsigned needed = STATX_TYPE | STATX_NLINK | STATX_UID | STATX_INO | STATX_BTIME;
    // A birth time of nothing at all is a file system that keeps none.
    if ((st.stx_mask & needed) != needed || !S_ISREG(st.stx_mode) || st.stx_nlink != 1 ||
        (st.stx_btime.tv_sec == 0 && st.stx_btime.tv_nsec == 0))
        return false;
    out.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    out.ino = st.stx_ino;
    out.birth_sec = st.stx_btime.tv_sec;
    out.birth_nsec = st.stx_btime.tv_nsec;
    out.owner = st.stx_uid;
    return true;
}

std::uint64_t identity_table::key_of(std::string_view path) noexcept
{
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (char c : path) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    // Two paths of one key are harmless: a match is still the very file
    // that the walk accepted, wherever its single name is.
    return hash != 0 ? hash : 1;
}

bool identity_table::holds(std::uint64_t key) const noexcept
{
    for (const slot &s : slots_)
        if (s.key.load(std::memory_order_relaxed) == key)
            return true;
    return false;
}

bool identity_table::matches(std::uint64_t key, const file_identity &id) const noexcept
{
    for (const slot &s : slots_) {
        const std::uint32_t before = s.seq.load(std::memory_order_acquire);
        if ((before & 1) != 0 || s.key.load(std::memory_order_relaxed) != key)
            continue;
        // The fields are read with acquire, so that the second look at the
        // sequence cannot come before them (no fence: the thread sanitizer
        // does not model fences).
        file_identity seen;
        seen.dev = s.dev.load(std::memory_order_acquire);
        seen.ino = s.ino.load(std::memory_order_acquire);
        seen.birth_sec = s.birth_sec.load(std::memory_order_acquire);
        const std::uint64_t owner_and_nsec = s.owner_and_nsec.load(std::memory_order_acquire);
        seen.owner = static_cast<std::uint32_t>(owner_and_nsec >> 32);
        seen.birth_nsec = static_cast<std::uint32_t>(owner_and_nsec);
        if (s.seq.load(std::memory_order_relaxed) != before)
            continue;  // written meanwhile: no match, the walk decides
        return seen == id;
    }
    return false;
}

void identity_table::write(slot &s, std::uint64_t key, const file_identity *id) noexcept
{
    std::uint32_t seq = s.seq.load(std::memory_order_relaxed);
    if ((seq & 1) != 0 || !s.seq.compare_exchange_strong(seq, seq + 1, std::memory_order_acquire,
                                                         std::memory_order_relaxed))
        return;  // another writer has it: this identity is not kept, which costs a walk
    // The fields are stored with release, so that none is seen before the
    // sequence went odd.
    const file_identity none;
    const file_identity &value = id != nullptr ? *id : none;
    s.key.store(key, std::memory_order_release);
    s.dev.store(value.dev, std::memory_order_release);
    s.ino.store(value.ino, std::memory_order_release);
    s.birth_sec.store(value.birth_sec, std::memory_order_release);
    s.owner_and_nsec.store((static_cast<std::uint64_t>(value.owner) << 32) | value.birth_nsec,
                           std::memory_order_release);
    s.seq.store(seq + 2, std::memory_order_release);
}

void identity_table::remember(std::uint64_t key, const file_identity &id) noexcept
{
    slot *target = nullptr;
    for (slot &s : slots_)
        if (s.key.load(std::memory_order_relaxed) == key) {
            target = &s;
            break;
        }
    for (slot &s : slots_)
        if (target == nullptr && s.key.load(std::memory_order_relaxed) == 0)
            target = &s;
    if (target == nullptr)
        target = &slots_[next_victim_.fetch_add(1, std::memory_order_relaxed) % k_slots];
    write(*target, key, &id);
    // Two threads that remembered the same path at once may have taken two
    // slots: only the last identity stands.
    for (slot &s : slots_)
        if (&s != target && s.key.load(std::memory_order_relaxed) == key)
            write(s, 0, nullptr);
}

void identity_table::forget(std::uint64_t key) noexcept
{
    for (slot &s : slots_)
        if (s.key.load(std::memory_order_relaxed) == key)
            write(s, 0, nullptr);
}

}  // namespace known_file_detail

namespace {

using known_file_detail::file_identity;
using known_file_detail::identity_of;
using known_file_detail::identity_table;

identity_table g_known;

void tell(opened_file *opened, const struct statx &st) noexcept
{
    if (opened == nullptr)
        return;
    opened->size = static_cast<off_t>(st.stx_size);
    opened->owner = st.stx_uid;
    opened->mode = st.stx_mode;
}

// The one-call open of path: a descriptor when it reaches the file last
// known under key, else -1 (errno of no interest: the walk follows). It
// never creates, never truncates, and never blocks on a FIFO; O_NOCTTY keeps
// a device that root put there from becoming our terminal in the moment
// before the identity refuses it.
int open_known(const char *path, std::uint64_t key, int flags, opened_file *opened) noexcept
{
    if ((flags & (O_TRUNC | O_EXCL)) != 0)
        return -1;
    unique_fd fd(open_without_links(AT_FDCWD, path, (flags & ~O_CREAT) | O_NONBLOCK | O_NOCTTY, 0));
    if (!fd)
        return -1;
    struct statx st {};
    file_identity id;
    if (::statx(fd.get(), "", AT_EMPTY_PATH, checked_dir_detail::k_statx_fields, &st) != 0 ||
        !identity_of(st, id) || !g_known.matches(key, id) ||
        !checked_dir_detail::keep_blocking_as_asked(fd.get(), flags))
        return -1;
    tell(opened, st);
    return fd.release();
}

}  // namespace

int reopen_runtime_file(const char *root, std::string_view relative, int flags, mode_t mode,
                        bool make_dirs, opened_file *opened) noexcept
{
    // The path as the walk reaches it: an empty root is "/".
    char path[PATH_MAX];
    const bool named = join_fits(path, sizeof path, {root != nullptr ? root : "", "/", relative});
    const std::uint64_t key = named ? identity_table::key_of(path) : 0;
    if (named && g_known.holds(key)) {
        int fd = open_known(path, key, flags, opened);
        if (fd >= 0)
            return fd;
    }
    struct statx st {};
    int fd = open_runtime_file(root, relative, flags, mode, make_dirs, st);
    if (named) {
        // What the walk refused or could not open is known no longer: a
        // file that stays there is not written until a walk accepts it.
        file_identity id;
        if (fd >= 0 && identity_of(st, id))
            g_known.remember(key, id);
        else
            g_known.forget(key);
    }
    if (fd >= 0)
        tell(opened, st);
    return fd;
}

}  // namespace ts::common
