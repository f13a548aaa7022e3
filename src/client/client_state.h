// The state of the module service client, and the routines its files share.
//
// The whole state is one object, g_client. The exported variables of the
// C interface (g_tech_mdl_name, g_tech_module_hb, ...) are its public face:
// the object's fields refer to them, so that a module that reads or writes
// one sees what the library uses. Every exported operation of the client is
// a few lines that hand the parts of g_client it needs to the routines
// below, which take what they use as arguments and nothing else: the module
// name goes from registration into each record and file name, and a
// message's body from the socket to the callback, through the calls alone.
//
// Thread safety: everything here lives on the module's event-loop thread.
// Registration, the handlers, output and completion touch it without locks.
#pragma once

#include <techsupport/kx_thread.h>
#include <techsupport/tech_client.h>

#include <time.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace ts::client {

// ---- the state ----

constexpr std::size_t k_name_size = sizeof g_tech_mdl_name;
constexpr std::size_t k_tech_dir_size = 512;
constexpr std::size_t k_msg_buf_len = 4096;
constexpr std::size_t k_dump_path_size = 512;
constexpr std::size_t k_intell_dir_size = sizeof g_tech_umo_file_path;

// Who the module is: set by registration, sent in every registration record.
struct module_identity {
    char (&name)[k_name_size];        // g_tech_mdl_name: at most 32 characters
    tech_event_callback_t &callback;  // g_tech_module_hb
    std::uint32_t &event_mask;        // g_tech_reg_msg
    int times;                        // tech_times of the registration record
    bool registered;                  // a registration went through; never cleared
};

// The connection cycle with the service.
struct service_link {
    int sockfd;      // the connected module socket, -1 while there is none
    kx_thread task;  // the one task record: at most one of the start event,
                     // the reconnection timer and the read watch is queued
};

// The event being collected.
struct current_event {
    int type;                        // msg_type of the last message, -1 when none
    char tech_dir[k_tech_dir_size];  // the body of the last detail event
    std::uint32_t &window_start;     // g_detail_start_sec: start of the output window
    std::uint64_t min_free_space;    // in 1000 bytes, what detail output must leave
};

// The message being built: the header, then the pending text (or a
// completion's body) right behind it, so that a full buffer goes out as one
// send without a copy.
struct comm_message {
    tech_mdl_comm_msg_header_t header;
    char text[k_msg_buf_len + 1];
};

// A text that the format ended early with a NUL of its own ("%c" of 0) is
// kept whole until the message is settled (output.cpp), which cuts it there:
// one search for a NUL per message instead of a measure of every text.
struct pending_output {
    comm_message message;  // pending text in message.text, NUL-terminated
    std::size_t len;       // characters of pending text
    std::size_t settled;   // the first so many hold no NUL
    std::size_t texts;     // texts appended after those, starting at...
    std::uint16_t starts[k_msg_buf_len];
};

// -1: none opened for the current event; -2: this event's file is gone;
// otherwise the open descriptor.
constexpr int k_dump_none = -1;
constexpr int k_dump_gone = -2;

struct detail_dump {
    int fd;                       // k_dump_none, k_dump_gone or a descriptor
    char path[k_dump_path_size];  // the latest dump file opened; kept after it closes
};

// Dump files registered by the module for the service to collect.
struct dump_registration {
    list_head pending;    // names registered before the module had a name
    bool pending_set_up;  // pending is a linked list head
    int sockfd;           // connection to the registration socket, -1 when none
};

// The device-intelligence rings.
struct dev_intell_rings {
    char (&dir)[k_intell_dir_size];  // g_tech_umo_file_path, ending in "/"
    int &sys_slot;                   // g_tech_interll_sys_pos
    int &net_slot;                   // g_tech_interll_net_pos
    // Length the directory needed when it did not fit at registration, else
    // 0: records are then refused rather than written to a path without it.
    std::size_t refused_dir_len;
};

struct client_state {
    module_identity module;
    service_link link;
    current_event event;
    pending_output output;
    detail_dump dump;
    dump_registration dump_files;
    dev_intell_rings intell;
};

extern client_state g_client;

// ---- log records shared by several operations ----

// "failed in func" with the operation's name and source line.
void log_failed(const char *module, const char *func, int line) noexcept;
void log_no_msg(const char *module, const char *func, int line) noexcept;
void log_wrong_event(const char *module, int event, const char *func, int line) noexcept;
// The first time in the process that the module socket cannot be reached (no
// listener, or one that is refused): one record that names the socket and
// points at `techsupport status`.
void log_first_connection_failure(const char *module, const char *path) noexcept;

// ---- registration and the connection cycle ----

constexpr int k_reconnect_seconds = 5;

// Replaces the first "#" of str by "/" in place; NULL is left alone.
void replace_first_hash(char *str) noexcept;

// The loop whose handler received thread: the next insertion goes there.
inline kx_thread_master *master_of(const kx_thread *thread) noexcept
{
    return thread != nullptr ? thread->master : nullptr;
}

// True while the task record is queued: nothing may be inserted then.
bool task_queued(const service_link &link) noexcept;
// One connection attempt on master's loop: tech_service_init.
int start_connection(client_state &st, kx_thread_master *master) noexcept;
// A socket connected to the module socket whose listener is trusted, or -1.
int connect_module_socket(const char *module) noexcept;
// Sends the registration record of module on fd: 0, or -1.
int send_registration(int fd, const module_identity &module) noexcept;
// Arms the read of the next message; on failure closes the socket and
// queues a reconnection. 0, or -1 when that could not be queued.
int arm_receive(service_link &link, const char *module, kx_thread_master *master) noexcept;
// Closes the module socket if it is open.
void close_module_socket(service_link &link) noexcept;
// Queues the next connection attempt 5 seconds from now; func and line name
// the caller in the failure record. 0, or -1 when the timer cannot be queued.
int schedule_reconnect(service_link &link, const char *module, kx_thread_master *master,
                       const char *func, int line) noexcept;
// True when the listener at the other end of fd runs as root or as this
// process's effective user; otherwise records why and returns false.
bool service_peer_trusted(int fd, const char *path, const char *module) noexcept;

// ---- event receipt ----

// Reads one message and hands it to the callback: tech_module_msg_deal_thread.
int handle_message(client_state &st, kx_thread_master *master) noexcept;
// The minimum free space for detail output below tech_dir.
int mini_space_for(const char *module, const char *tech_dir) noexcept;

// Seconds (low 32 bits) of the monotonic clock, which times the output
// window. It is the plain monotonic clock, not a coarse one: a caller that
// moves g_detail_start_sec reads this clock, and a coarse reading lags it by
// up to a tick, enough to let text through a second late.
inline std::uint32_t window_clock_seconds() noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec);
}

// ---- output and completion ----

// True for the events whose output goes to the service: basic and match.
constexpr bool is_service_output_event(int event) noexcept
{
    return event == TECH_E_BASIC || (event >= TECH_E_MATCH_MAC && event <= TECH_E_MATCH_MULTI_IPV6);
}

// Formats one text into the pending output of the current event.
void output_text(client_state &st, const char *fmt, std::va_list args) noexcept;
// Delivers the pending output and empties it: tech_module_msg_output_deal.
void flush_output(client_state &st) noexcept;
// Flushes, then tells the service how the event ended.
void complete_event(client_state &st) noexcept;
// Sends the header (type, len) and len bytes of message.text on fd:
// tech_ds_sock_send_nbk's result.
int send_comm_message(int fd, comm_message &message, int type, std::size_t len) noexcept;

// ---- detail dump file ----

// Closes the dump file if one is open and returns to "none opened", also
// from "gone": a new event or a completion starts afresh.
void reset_detail_dump(detail_dump &dump) noexcept;
// Closes the dump file if one is open; a file already gone stays gone.
void close_detail_dump(detail_dump &dump) noexcept;
// Opens the dump file of module below tech_dir and keeps its path in
// dump.path: a descriptor, or -1 (recorded).
int open_detail_dump(detail_dump &dump, const char *module, const char *tech_dir) noexcept;
// Appends len bytes of text to this event's dump file, opening it first,
// under the free-space minimum. False only when the file could not be
// opened (the next flush tries again); any other loss has its own record.
bool write_detail_dump(detail_dump &dump, const current_event &event, const char *module,
                       const char *text, std::size_t len) noexcept;

// ---- dump-file registration ----

// tech_module_reg_dump_file for module.
int register_dump_file(dump_registration &reg, const char *module, const char *dump_file) noexcept;
// Hands every dump file registered before the module had a name to
// register_dump_file, oldest first, and frees its entry.
void hand_over_pending_dump_files(dump_registration &reg, const char *module) noexcept;

// ---- device-intelligence output ----

// Fixes the directory of the device-intelligence files below the root.
void fix_dev_intell_dir(dev_intell_rings &rings, const char *module) noexcept;
// tech_get_dev_intell_file_path.
int dev_intell_path(const dev_intell_rings &rings, const char *module, char *path, int len,
                    int file_type) noexcept;
// Writes one record of the formatted text into the ring of file_type (1
// system, 2 network); func names the operation in its record.
void write_dev_intell(dev_intell_rings &rings, const char *module, int file_type, const char *func,
                      const char *fmt, std::va_list args) noexcept;

}  // namespace ts::client
