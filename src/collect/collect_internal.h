// Private routines of experience collection, shared between its files and
// reachable by white-box tests and fuzz targets.
//
// Thread safety: everything here reads or writes g_tech_exper_collect without
// a lock of its own. tech_collect_dump calls these under g_tech_exper_mutex;
// start-up calls them before any writer may run.
#pragma once

#include <techsupport/tech_client.h>

#include <sys/stat.h>

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "internal/unique_fd.h"

// Collection files are appended to while they are smaller than this.
constexpr long long k_collect_file_limit = 100000;
// Size of every path field of the state and of the path buffers built here.
constexpr std::size_t k_collect_path_size = 256;
// Texts and diagnostic records are cut to one byte less than this.
constexpr std::size_t k_collect_text_size = 512;
// The day's date: "%d%02d%02d", in a 32-byte buffer like file_dir_date.
constexpr std::size_t k_collect_date_size = 32;

// Joins parts into out, which is larger than a path field so that a record
// can show a path that was refused. True when the whole path fits a path
// field (k_collect_path_size bytes with its NUL): a cut path would name
// another file, so callers refuse it.
bool tech_collect_join_path(char (&out)[k_collect_text_size],
                            std::initializer_list<std::string_view> parts);

// g_tech_exper_mutex: initialise with default attributes (its result), take,
// release.
int tech_collect_mutex_init();
void tech_collect_mutex_lock();
void tech_collect_mutex_unlock();

// Today's local date as YYYYMMDD into cur_date (k_collect_date_size bytes,
// as every caller passes); a null buffer is ignored.
void tech_collect_get_date(char *cur_date);

// Builds root_dir and log_path and creates their directories: 0, or -1 with
// the reason in the system log.
int tech_collect_init_dir();

// One record in the collection diagnostic log: the log library's time text
// and the expanded format, cut together to 511 characters.
void tech_collect_dbg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The whole state, one record per line.
void tech_collect_info_dump();

// system(3) with the shell at "/bin/sh": the wait status, -1 when the
// command could not be run or waited for, 0 for a null command.
int tech_collect_system(const char *cmdstring);

// Runs program with argv (found on PATH when search is set), its standard
// output on out_fd unless that is negative, with the signal handling of
// system(3) and no shell: the wait status, or -1 when it could not be
// started or waited for.
int tech_collect_run(const char *program, char *const argv[], bool search, int out_fd);

// The temporary root that start-up found (root_dir less its
// "/exper_collect") into root, and the rest of path below it into below.
// False (errno set) when path does not lie below that root.
bool tech_collect_below_root(const char *path, char (&root)[k_collect_path_size],
                             std::string_view &below);

// Opens the collection file or log at path (below the temporary root) with
// flags, created 0644 at most: its directory by the checked walk, never
// made; the file never through a link, and only a regular file. A
// descriptor, or -1; the file's status in opened when that is not null.
int tech_collect_open_file(const char *path, int flags, struct stat *opened = nullptr);

// Makes the last level of the directory path (below the temporary root),
// 0755 at most; one that is there already counts as made. Either way it
// must pass the checked walk: 0, or -1.
int tech_collect_create_dir(const char *path);

// The day check: makes today's module directory current, creating it and
// listing it on a new day: 0, or -1 with its record.
int tech_collect_chk_file_dir();

// Drops the oldest list entries until six remain, removing what each
// dropped module directory held (retention.cpp).
void tech_collect_drop_old_dirs();

// Chooses the file for the next text into file_path (k_collect_path_size
// bytes): the current file while it is below the size limit, else the next
// number once the space check allows it. When the current file is taken it
// comes back open in file, so that the text needs no second open. 0, or -1
// when the text is to be dropped.
int tech_collect_get_dump_file(char *file_path, ts::unique_fd &file);

// The space check on the collection root's file system: 0 when a new file
// may be started, -1 otherwise.
int tech_collect_cal_dir_size();

// The fourth and fifth space-separated fields of one line of "df" output into
// four_line and five_line (256 bytes each): 0, or -1 when a field the line
// promises is missing or an argument is null. Robust for any input.
int tech_collect_decode_line(const char *buf, char *four_line, char *five_line);
