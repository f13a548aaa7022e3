// Private routines of experience collection, shared between its files and
// reachable by white-box tests and fuzz targets. Each takes the collection
// state it works on: the process's one state is g_tech_exper_collect, which
// only the exported operations and start-up name.
//
// Thread safety: nothing here locks. tech_collect_dump calls these under
// g_tech_exper_mutex; start-up calls them before any writer may run.
#pragma once

#include <techsupport/api.h>
#include <techsupport/tech_client.h>

#include <pthread.h>
#include <sys/stat.h>

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "common/known_file.h"
#include "internal/unique_fd.h"

namespace ts::collect {

// Collection files are appended to while they are smaller than this.
constexpr long long k_file_limit = 100000;
// Size of every path field of the state and of the path buffers built here.
constexpr std::size_t k_path_size = 256;
// Texts and diagnostic records are cut to one byte less than this.
constexpr std::size_t k_text_size = 512;
// The day's date: "%d%02d%02d", in a 32-byte buffer like file_dir_date.
constexpr std::size_t k_date_size = 32;

// Joins parts into out, which is larger than a path field so that a record
// can show a path that was refused. True when the whole path fits a path
// field (k_path_size bytes with its NUL): a cut path would name another
// file, so callers refuse it.
bool join_path(char (&out)[k_text_size], std::initializer_list<std::string_view> parts) noexcept;

// The writers' lock: initialise with default attributes (its result), take,
// release.
int mutex_init(pthread_mutex_t &mutex) noexcept;
void mutex_lock(pthread_mutex_t &mutex) noexcept;
void mutex_unlock(pthread_mutex_t &mutex) noexcept;

// Today's local date as YYYYMMDD into cur_date (k_date_size bytes, as every
// caller passes); a null buffer is ignored.
void get_date(char *cur_date) noexcept;

// Builds root_dir and log_path of st and creates their directories below
// the temporary root: 0, or -1 with the reason in the system log.
int init_dir(tech_info_file_t &st) noexcept;

// One record in st's diagnostic log (log_path): the log library's time text
// and the expanded format, cut together to 511 characters.
void record(const tech_info_file_t &st, const char *fmt, ...) noexcept TECHSUPPORT_PRINTF(2, 3);

// The whole state, one record per line.
void dump_state(const tech_info_file_t &st) noexcept;

// system(3) with the shell at "/bin/sh": the wait status, -1 when the
// command could not be run or waited for, 0 for a null command.
int run_shell(const char *cmdstring) noexcept;

// Runs program with argv (found on PATH when search is set), its standard
// output on out_fd unless that is negative, with the signal handling of
// system(3) and no shell: the wait status, or -1 when it could not be
// started or waited for.
int run_program(const char *program, char *const argv[], bool search, int out_fd) noexcept;

// The temporary root that start-up found (st.root_dir less its
// "/exper_collect") into root, and the rest of path below it into below.
// False (errno set) when path does not lie below that root.
bool below_root(const tech_info_file_t &st, const char *path, char (&root)[k_path_size],
                std::string_view &below) noexcept;

// Opens the collection file or log at path (below the temporary root) with
// flags, created 0644 at most: its directory by the checked walk, never
// made; the file never through a link, and only a regular file; in one
// system call while it is the file the last walk opened
// (common/known_file.h). A descriptor, or -1; what the open learned of the
// file in opened when that is not null.
int open_file(const tech_info_file_t &st, const char *path, int flags,
              common::opened_file *opened = nullptr) noexcept;

// Makes the last level of the directory path (below the temporary root),
// 0755 at most; one that is there already counts as made. Either way it
// must pass the checked walk: 0, or -1.
int create_dir(const tech_info_file_t &st, const char *path) noexcept;

// The day check: makes today's module directory current, creating it and
// listing it on a new day: 0, or -1 with its record.
int check_day(tech_info_file_t &st) noexcept;

// Drops the oldest list entries until six remain, removing what each
// dropped module directory held (retention.cpp).
void drop_old_dirs(tech_info_file_t &st) noexcept;

// Chooses the file for the next text into file_path (k_path_size bytes): the
// current file while it is below the size limit, else the next number once
// the space check allows it. When the current file is taken it comes back
// open in file, so that the text needs no second open. 0, or -1 when the
// text is to be dropped.
int choose_file(tech_info_file_t &st, char *file_path, unique_fd &file) noexcept;

// The space check on the file system of st's collection root: 0 when a new
// file may be started, -1 otherwise.
int space_check(const tech_info_file_t &st) noexcept;

// The fourth and fifth space-separated fields of one line of "df" output
// into four_line and five_line (256 bytes each): 0, or -1 (recorded in st's
// log) when a field the line promises is missing or an argument is null.
// Robust for any input.
int decode_df_line(const tech_info_file_t &st, const char *buf, char *four_line,
                   char *five_line) noexcept;

}  // namespace ts::collect
