// The names of the runtime directories, sockets and files that modules and
// the tech-support service share below the temporary root ($TMPDIR, else
// "/tmp"; internal/tmp_root.h). They are a contract with every service on
// the device, so each is spelled here once; the library and the reference
// service (tools/techsupport) both take them from this header.
//
// Directories are relative to the temporary root (no leading "/"); files
// are names within the directory their comment gives. A name is a constant
// array (text, with its terminating zero), so that callers can size their
// buffers by it; join_names puts names and literals together at compile
// time.
#pragma once

#include <cstddef>
#include <string_view>

namespace ts::common {

template <std::size_t N>
struct runtime_name {
    char text[N + 1];  // the name and its terminating zero

    static constexpr std::size_t size() noexcept { return N; }
    constexpr std::string_view view() const noexcept { return {text, N}; }
};

template <std::size_t L>
consteval runtime_name<L - 1> spelled(const char (&literal)[L]) noexcept
{
    runtime_name<L - 1> name{};
    for (std::size_t i = 0; i < L; ++i)
        name.text[i] = literal[i];
    return name;
}

template <std::size_t N>
consteval runtime_name<N> as_name(const runtime_name<N> &name) noexcept
{
    return name;
}

template <std::size_t L>
consteval runtime_name<L - 1> as_name(const char (&literal)[L]) noexcept
{
    return spelled(literal);
}

// Names and literals, one after the other, as one name.
template <class... Parts>
consteval auto join_names(const Parts &...parts) noexcept
{
    runtime_name<(decltype(as_name(parts))::size() + ...)> joined{};
    std::size_t at = 0;
    auto append = [&](std::string_view part) {
        for (char c : part)
            joined.text[at++] = c;
    };
    (append(as_name(parts).view()), ...);
    joined.text[at] = '\0';
    return joined;
}

// Directories.
inline constexpr auto k_mng_dir = spelled("mng");
inline constexpr auto k_service_dir = join_names(k_mng_dir, "/tech_support");
// The experience-collection logs, one ".MODULE.txt" per module.
inline constexpr auto k_collect_log_dir = join_names(k_service_dir, "/tech_collect");
// The device-intelligence rings: one file per module in each of the two
// subdirectories, system and network.
inline constexpr auto k_dev_intell_dir = join_names(k_service_dir, "/dev_intell");
inline constexpr auto k_dev_intell_sys = spelled("sys");
inline constexpr auto k_dev_intell_net = spelled("net");
// Experience collection: a directory per day (YYYYMMDD) below it.
inline constexpr auto k_exper_collect_dir = spelled("exper_collect");

// Sockets and files in k_service_dir.
inline constexpr auto k_module_socket = spelled(".tech_mdl_listen");  // modules register here
inline constexpr auto k_dump_socket = spelled(".tech_listen");        // dump-file registrations
inline constexpr auto k_dump_list = spelled(".tech_dump.txt");        // the shared dump-file list
inline constexpr auto k_dump_lock = spelled(".tech_dump.lock");       // and its lock file
inline constexpr auto k_debug_log = spelled(".tech_ds_dbg.txt");      // the diagnostic log

}  // namespace ts::common
