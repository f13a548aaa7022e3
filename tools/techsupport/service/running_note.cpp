/*
 * Keeps the running collection's bundle path in one small file, so that the next start can look
 * beside that path for partial bundles. A note that cannot be opened or written is passed over
 * without an error.
 */
#include "service/running_note.h"

#include <fcntl.h>
#include <unistd.h>

#include "bundle/bundle.h"
#include "internal/checked_dir.h"
#include "internal/fd_io.h"
#include "internal/unique_fd.h"
#include "kit/path_parts.h"

namespace ts::svc {
namespace {

constexpr const char *kRunningNote = ".techsupport_collecting";

}  // namespace

void note_running(int service_dir, const std::string &bundle)
{
    // O_TRUNC matters when an older note is longer: its tail would otherwise become part of the
    // path.
    unique_fd note(
        ts::open_checked_file(service_dir, kRunningNote, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (note)
        (void)::write(note.get(), bundle.data(), bundle.size());
}

void clear_running_note(int service_dir)
{
    ::unlinkat(service_dir, kRunningNote, 0);
}

std::vector<std::string> cut_short_leftovers(int service_dir)
{
    std::vector<std::string> leftovers;
    unique_fd note(ts::open_checked_file(service_dir, kRunningNote, O_RDONLY, 0));
    if (!note)
        return leftovers;
    char text[4096];
    ssize_t n = retry_eintr([&] { return ::read(note.get(), text, sizeof text); });
    // A failed read counts as an empty note.
    std::string bundle(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    // The collection may have died before or after its directory got its
    // name: what is partial in its output directory tells.
    std::string out = parent_of(bundle);
    unique_fd dir(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        leftovers = partial_leftovers(dir.get(), out);
    // Removed even when the directory could not be opened, so that the next start does not search
    // again.
    clear_running_note(service_dir);
    return leftovers;
}

}  // namespace ts::svc
