// A module written with raw sockets: it registers with a 48-byte record,
// reads the service's events on a thread of its own and answers them as a
// test tells it to, including in ways the module library never would.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/paths.h"

namespace ts::test::service {

class FakeModule {
public:
    struct Event {
        std::int32_t type = 0;
        std::string body;
    };
    // Called on the module's thread for each event received.
    using Reply = std::function<void(FakeModule &, const Event &)>;

    FakeModule(const ts::svc::RuntimePaths &paths, std::string name, std::uint32_t mask,
               Reply reply, std::int32_t tech_times = 1);
    ~FakeModule();
    FakeModule(const FakeModule &) = delete;
    FakeModule &operator=(const FakeModule &) = delete;

    void output(std::string_view text);
    void complete(std::int32_t code, std::string_view body = {});
    void raw(std::string_view bytes);
    // Closes the connection, as a module that dies does.
    void disconnect();
    std::vector<Event> events() const;
    const std::string &name() const { return name_; }

private:
    void read_loop();

    std::string name_;
    Reply reply_;
    int fd_ = -1;
    mutable std::mutex mu_;
    std::vector<Event> events_;
    std::thread reader_;
};

// Answers every event as the module library does for a module that prints
// text: the text as output then 7; for a detail event a dump file with the
// text in the tech directory, then 8.
FakeModule::Reply answer(std::string text);
// Sends text and never completes.
FakeModule::Reply never_complete(std::string text = "");

// The dump file name the module library uses for name at 2024-01-31 23:59:59.
std::string dump_file_for(const std::string &tech_dir, const std::string &name);

}  // namespace ts::test::service
