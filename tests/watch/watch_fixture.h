// Real directory trees and inotify events for the watch tests.
#pragma once

#include <string>
#include <vector>

#include "test_files.h"

namespace ts::test::watch {

// A scratch directory that the test fills with a tree of directories, files
// and links; every path handed out is absolute.
class Tree {
public:
    const std::string &root() const { return dir_.path(); }
    // root() + "/" + relative
    std::string at(const std::string &relative) const { return dir_ / relative; }
    // Creates the directory and its missing parents.
    std::string dir(const std::string &relative, unsigned mode = 0755);
    std::string file(const std::string &relative, const std::string &content = "x");
    std::string link(const std::string &relative, const std::string &target);

private:
    ts::test::TempDir dir_;
};

// What the library prints on standard output or error while the owner
// lives: the stream goes to a file in a scratch directory meanwhile.
class Captured {
public:
    explicit Captured(int stream_fd);
    ~Captured();
    Captured(const Captured &) = delete;
    Captured &operator=(const Captured &) = delete;

    // Ends the capture (once) and returns the text.
    std::string text();

private:
    int stream_fd_;
    int saved_fd_ = -1;
    std::string text_;
    ts::test::TempDir dir_;
};

// One event as the kernel reported it.
struct Event {
    int wd;
    unsigned mask;
    std::string name;
};

// Walks a buffer of units * 16 bytes from inotify_next_events.
std::vector<Event> parse_events(const char *buffer, int units);

// Every event that inotify_next_events delivers until it waits 1 second in
// vain; the buffers are freed.
std::vector<Event> drain_events();

// The paths of the watch list, newest first.
std::vector<std::string> listed_paths();

}  // namespace ts::test::watch
