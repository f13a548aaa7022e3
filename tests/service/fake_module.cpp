/*
 * Plays the module's side of the service's socket protocol from inside the test process. The
 * constructor connects, sends the registration and starts a thread that reads events, records each
 * one and hands it to the reply function. Replies run on that thread and write back through the
 * same socket, while the test's thread may write or read the recorded events too, so one mutex
 * guards both.
 */
#include "fake_module.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "internal/fd_io.h"
#include "kit/unix_socket.h"
#include "test_files.h"
#include "wire/protocol.h"

namespace ts::test::service {

FakeModule::FakeModule(const ts::svc::RuntimePaths &paths, std::string name, std::uint32_t mask,
                       Reply reply, std::int32_t tech_times)
    : name_(std::move(name)), reply_(std::move(reply))
{
    ts::unique_fd fd = ts::svc::connect_to(paths.module_socket);
    if (!fd) {
        // ADD_FAILURE marks the test failed without leaving the constructor. The return leaves fd_
        // at -1 and no thread running, which the destructor allows for.
        ADD_FAILURE() << "fake module cannot connect: " << std::strerror(errno);
        return;
    }
    fd_ = fd.release();
    ts::svc::Registration reg{static_cast<std::int32_t>(::getpid()), tech_times, name_, mask};
    auto record = ts::svc::encode_registration(reg);
    raw(std::string_view(reinterpret_cast<const char *>(record.data()), record.size()));
    // Started last, so no reply can reach the socket ahead of the registration record.
    reader_ = std::thread([this] { read_loop(); });
}

FakeModule::~FakeModule()
{
    // The order matters: the shutdown wakes a blocked recv, the join waits for the thread to
    // finish, and only then is the descriptor closed, so its number cannot be reused while the
    // thread still reads from it.
    disconnect();
    if (reader_.joinable())
        reader_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

void FakeModule::raw(std::string_view bytes)
{
    // Keeps one message whole when the test and a reply write at the same time. MSG_NOSIGNAL turns
    // a write to a closed connection into an error instead of a signal that would kill the test
    // process.
    std::lock_guard<std::mutex> lock(mu_);
    // When the service closed us, the rest goes nowhere: what a module then sees.
    (void)ts::write_fully_with(
        [this](const char *at, std::size_t len) { return ::send(fd_, at, len, MSG_NOSIGNAL); },
        bytes.data(), bytes.size());
}

void FakeModule::output(std::string_view text)
{
    raw(ts::svc::encode_message(ts::svc::kOutput, text));
}

void FakeModule::complete(std::int32_t code, std::string_view body)
{
    raw(ts::svc::encode_message(code, body));
}

void FakeModule::disconnect()
{
    // Only shuts down and keeps the descriptor open for the reader, so a second call, such as the
    // destructor's, does no harm.
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

std::vector<FakeModule::Event> FakeModule::events() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
}

void FakeModule::read_loop()
{
    for (;;) {
        char raw[ts::svc::kHeaderSize];
        // A closed connection, an error or a cut header all give a count other than the full size
        // and end the thread.
        if (::recv(fd_, raw, sizeof raw, MSG_WAITALL) != sizeof raw)
            return;
        const ts::svc::Header header = ts::svc::decode_header(raw);
        Event e;
        e.type = header.type;
        const std::int32_t len = header.len;
        if (len > 0) {
            e.body.resize(static_cast<std::size_t>(len));
            if (::recv(fd_, e.body.data(), e.body.size(), MSG_WAITALL) != len)
                return;
        }
        {
            // The lock is dropped before the reply runs, because replies call raw, which takes the
            // same mutex. Recording first means the event is already in events() when its answer
            // arrives.
            std::lock_guard<std::mutex> lock(mu_);
            events_.push_back(e);
        }
        if (reply_)
            reply_(*this, e);
    }
}

std::string dump_file_for(const std::string &tech_dir, const std::string &name)
{
    // tech directory, "/details/", the name, the name from its first "/" on.
    return tech_dir + "/details/" + name + name.substr(name.find('/')) + "_20240131235959.log";
}

FakeModule::Reply answer(std::string text)
{
    return [text = std::move(text)](FakeModule &m, const FakeModule::Event &e) {
        // A detail event carries the tech directory as its body.
        if (e.type == ts::svc::kDetail) {
            // Like the module library: a name without "/" gets no dump
            // file, and one whose directory is missing loses its text.
            if (m.name().find('/') != std::string::npos)
                (void)ts::test::write_file(dump_file_for(e.body, m.name()), text);
            m.complete(ts::svc::kDetailCompletion);
        } else {
            if (!text.empty())
                m.output(text);
            m.complete(ts::svc::kBasicCompletion);
        }
    };
}

FakeModule::Reply never_complete(std::string text)
{
    // The event stays open, so a collection that asks this module ends it by its timeout.
    return [text = std::move(text)](FakeModule &m, const FakeModule::Event &) {
        if (!text.empty())
            m.output(text);
    };
}

}  // namespace ts::test::service
