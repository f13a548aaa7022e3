// State and routines that the files of the module service client share.
// Everything here lives on the module's event-loop thread: registration,
// the handlers, output and completion touch it without locks.
#pragma once

#include <techsupport/kx_thread.h>
#include <techsupport/tech_client.h>

#include <time.h>

#include <cstddef>
#include <cstdint>

namespace ts::client {

// ---- connection cycle ----

// The connected module socket, -1 while there is none.
extern int g_tech_mdl_sockfd;
// The one task record of the library: at most one of the start event, the
// reconnection timer and the read watch is queued at a time.
extern kx_thread g_tech_mdl_proc_thread;
// tech_times of the registration record.
extern int g_tech_mdl_times;

constexpr int k_reconnect_seconds = 5;

// True while the task record is queued: nothing may be inserted then.
bool task_queued() noexcept;
// Closes the module socket if it is open.
void close_module_socket() noexcept;
// Queues the next connection attempt 5 seconds from now; func and line name
// the caller in the failure record. 0, or -1 when the timer cannot be queued.
int schedule_reconnect(kx_thread_master *master, const char *func, int line) noexcept;
// True when the listener at the other end of fd runs as root or as this
// process's effective user; otherwise records why and returns false.
bool service_peer_trusted(int fd, const char *path) noexcept;

// ---- registration ----

// Replaces the first "#" of str by "/" in place; NULL is left alone.
void tech_replace_str(char *str) noexcept;

// ---- event receipt ----

// The current event, -1 when none.
extern int g_tech_mdl_msgflag;
// The tech directory: the body of the last detail event.
constexpr std::size_t k_root_dir_size = 512;
extern char g_tech_root_dir[k_root_dir_size];
// Free space (in 1000 bytes) that detail output must leave.
extern std::uint64_t g_tech_mini_space_size;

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

// The kernel's memory reserve from its first line, or -1.
int tech_module_get_mini_free_size() noexcept;
// Opens file_name read-write, appending, created 0777, synchronous: a
// descriptor, or -1 (recorded).
int tech_module_open(const char *file_name) noexcept;
// Reads one line byte by byte (zero-filled buf, at most buflen bytes, the
// line feed or NUL kept): the count, 0 at end of file, -1 on error.
int tech_module_read_line(int fd, void *buf, std::size_t buflen) noexcept;

// ---- output and completion ----

constexpr std::size_t k_msg_buf_len = 4096;

// The message being built: the header, then the pending text (or a
// completion's body) right behind it, so that a full buffer goes out as one
// send without a copy.
struct comm_message {
    tech_mdl_comm_msg_header_t header;
    char text[k_msg_buf_len + 1];
};
extern comm_message g_tech_mdl_comm_msg;
// Characters of pending text in g_tech_mdl_comm_msg.text.
extern std::size_t g_tech_mdl_msg_len;

// True for the events whose output goes to the service: basic and match.
constexpr bool is_service_output_event(int event) noexcept
{
    return event == TECH_E_BASIC || (event >= TECH_E_MATCH_MAC && event <= TECH_E_MATCH_MULTI_IPV6);
}

// Sends the header (type, len) and len bytes of g_tech_mdl_comm_msg.text on
// the module socket: tech_ds_sock_send_nbk's result.
int send_comm_message(int type, std::size_t len) noexcept;

// ---- detail dump file ----

// -1: none opened for the current event; -2: this event's file is gone;
// otherwise the open descriptor.
constexpr int k_dump_none = -1;
constexpr int k_dump_gone = -2;
extern int g_tech_mdl_dumpfd;
constexpr std::size_t k_dump_file_size = 512;
extern char g_tech_dump_file[k_dump_file_size];

// Closes the dump file if one is open and returns to "none opened", also
// from "gone": a new event or a completion starts afresh.
void reset_detail_dump() noexcept;
// Closes the dump file if one is open; a file already gone stays gone.
void close_detail_dump() noexcept;
// Appends len bytes of text to this event's dump file, opening it first,
// under the free-space minimum. False only when the file could not be
// opened (the next flush tries again); any other loss has its own record.
bool write_detail_dump(const char *text, std::size_t len) noexcept;

// ---- log records shared by several operations ----

void log_failed(const char *func, int line) noexcept;
void log_no_msg(const char *func, int line) noexcept;
void log_wrong_event(const char *func, int line) noexcept;

// ---- dump-file registration ----

// Hands every dump file registered before the module had a name to
// tech_module_reg_dump_file, oldest first, and frees its entry.
void hand_over_pending_dump_files() noexcept;

// ---- device-intelligence output ----

// Fixes the directory of the device-intelligence files below the root.
void tech_set_dev_intell_file_path() noexcept;

}  // namespace ts::client
