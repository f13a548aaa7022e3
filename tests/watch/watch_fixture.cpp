#include "watch_fixture.h"

#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ts::test::watch {

std::string Tree::dir(const std::string &relative, unsigned mode)
{
    std::string path = at(relative);
    std::filesystem::create_directories(path);
    // The umask can take bits away when a directory is created, so the mode is set explicitly.
    // Parents created on the way keep their default mode.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
}

std::string Tree::file(const std::string &relative, const std::string &content)
{
    std::string path = at(relative);
    EXPECT_TRUE(ts::test::write_file(path, content)) << path;
    return path;
}

std::string Tree::link(const std::string &relative, const std::string &target)
{
    std::string path = at(relative);
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
}

Captured::Captured(int stream_fd) : stream_fd_(stream_fd)
{
    // Text still buffered from before must reach the real stream, or it would turn up in the
    // capture.
    std::fflush(nullptr);
    int fd = ::open((dir_ / "captured").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // The original stream is duplicated before dup2() replaces it. A value of 0 or more also marks
    // the capture as running.
    saved_fd_ = ::fcntl(stream_fd, F_DUPFD_CLOEXEC, 0);
    EXPECT_EQ(::dup2(fd, stream_fd), stream_fd);
    ::close(fd);
}

Captured::~Captured()
{
    // Restores the stream even if the test never asked for the text. The members, and with them
    // the scratch directory, are destroyed after this body.
    text();
}

std::string Captured::text()
{
    if (saved_fd_ >= 0) {
        std::fflush(nullptr);
        ::dup2(saved_fd_, stream_fd_);
        ::close(saved_fd_);
        saved_fd_ = -1;
        text_ = ts::test::read_file(dir_ / "captured").value_or("<unreadable>");
    }
    return text_;
}

// A record is a 16-byte header, with wd at 0, mask at 4 and the name length at 12, followed by the
// name. A file "f" with its name padded to 16 bytes takes 32 bytes, which is 2 units.
std::vector<Event> parse_events(const char *buffer, int units)
{
    std::vector<Event> events;
    std::size_t total = static_cast<std::size_t>(units) * 16;
    std::size_t at = 0;
    while (at + 16 <= total) {
        Event event{};
        std::uint32_t len = 0;
        std::memcpy(&event.wd, buffer + at, 4);
        std::memcpy(&event.mask, buffer + at + 4, 4);
        std::memcpy(&len, buffer + at + 12, 4);
        EXPECT_LE(at + 16 + len, total) << "a record runs past the buffer";
        if (at + 16 + len > total)
            break;
        // The length includes the NUL padding, which strnlen() cuts off.
        event.name = std::string(buffer + at + 16, ::strnlen(buffer + at + 16, len));
        events.push_back(event);
        at += 16 + len;
    }
    EXPECT_EQ(at, total) << "the records fill the buffer exactly";
    return events;
}

std::vector<Event> drain_events()
{
    std::vector<Event> all;
    for (;;) {
        char *buffer = nullptr;
        int units = inotify_next_events(1, &buffer);
        if (units > 0) {
            std::vector<Event> some = parse_events(buffer, units);
            all.insert(all.end(), some.begin(), some.end());
        }
        std::free(buffer);
        if (units <= 0)
            return all;
    }
}

std::vector<std::string> listed_paths()
{
    std::vector<std::string> paths;
    for (list_head *node = inotify_head.next; node != &inotify_head; node = node->next) {
        auto *entry = reinterpret_cast<fs_inotify_t *>(reinterpret_cast<char *>(node) -
                                                       offsetof(fs_inotify_t, list));
        paths.emplace_back(entry->path);
    }
    return paths;
}

}  // namespace ts::test::watch
