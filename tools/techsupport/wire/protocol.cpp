/*
 * Encodes and decodes the two byte streams the modules speak, after checking at compile time that
 * the service's constants and types agree with the library's. ModuleStreamDecoder is driven in a
 * cycle: write_area gives room, commit records what arrived, and next is called until it has
 * nothing more. It hands out views into its own buffer, while TlvStreamDecoder copies each value
 * out. Both leave an unfinished item in place, so a later call starts again from its first byte.
 */
#include "wire/protocol.h"

#include <techsupport/tech_client.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

namespace ts::svc {

// The service's names for the wire are the library's: a change on one side
// that the other does not make fails to compile.
static_assert(kRegistrationSize == sizeof(tech_mdl_reg_msg_t));
static_assert(kModuleNameSize == sizeof(tech_mdl_reg_msg_t::module_name));
static_assert(std::is_same_v<decltype(Registration::pid), decltype(tech_mdl_reg_msg_t::pid)>);
static_assert(
    std::is_same_v<decltype(Registration::tech_times), decltype(tech_mdl_reg_msg_t::tech_times)>);
// The mask travels in the library's reg_msg field; the types must match because the value is
// assigned across unchanged.
static_assert(std::is_same_v<decltype(Registration::mask), decltype(tech_mdl_reg_msg_t::reg_msg)>);
static_assert(kHeaderSize == sizeof(tech_mdl_comm_msg_header_t));
static_assert(std::is_same_v<decltype(tech_mdl_comm_msg_header_t::msg_type), std::int32_t> &&
              std::is_same_v<decltype(tech_mdl_comm_msg_header_t::msg_len), std::int32_t>);
constexpr std::pair<std::int32_t, int> kSameCodes[] = {
    {kBasic, TECH_E_BASIC},
    {kDetail, TECH_E_DETAIL},
    {kMatchMac, TECH_E_MATCH_MAC},
    {kMatchIp, TECH_E_MATCH_IP},
    {kMatchIpv6, TECH_E_MATCH_IPV6},
    {kMatchMultiIp, TECH_E_MATCH_MULTI_IP},
    {kMatchMultiIpv6, TECH_E_MATCH_MULTI_IPV6},
    {kBasicCompletion, TECH_E_BASIC_COMPLETION},
    {kDetailCompletion, TECH_E_DETAIL_COMPLETION},
    {kDetailNoSpace, TECH_E_DETAIL_NOSPC},
    {kEventCount, TECH_E_MAX},
    {kOutput, TECH_E_BASIC},
};
// Evaluated by the compiler over the whole table, so one differing pair stops the build.
static_assert(std::all_of(std::begin(kSameCodes), std::end(kSameCodes),
                          [](const auto &codes) { return codes.first == codes.second; }));
static_assert(kTlvDump == TECH_TYPE_DUMP);
static_assert(kTlvMaxSize == TECH_TLV_MAX_SIZE && kTlvMaxSize == sizeof(tech_msg_t));
static_assert(kTlvHeaderSize == offsetof(tech_msg_t, data));
static_assert(std::is_same_v<decltype(tech_msg_t::type), std::uint16_t> &&
              std::is_same_v<decltype(tech_msg_t::len), std::uint16_t>);

namespace {

constexpr std::array<std::string_view, kEventCount> kEventNames = {
    "basic",          "detail",           "match-mac",        "match-ip",          "match-ipv6",
    "match-multi-ip", "match-multi-ipv6", "basic-completion", "detail-completion", "detail-nospace",
};

// Copies instead of casting the pointer, since a field in a byte stream may lie at an unaligned
// address. The bytes are taken in the host's order.
template <typename T>
T load(const unsigned char *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void store(unsigned char *p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// The buffer starts small and grows while output streams in, up to room
// for a few of the largest messages (so that one always fits after
// compaction).
constexpr std::size_t kInitialBuffer = 8 * 1024;
// 4 * (8 + 65536) = 262176 bytes. Doubling from 8192 reaches 262144, and the last step is cut to
// this bound.
constexpr std::size_t kMaxBuffer = 4 * (kHeaderSize + kMaxBodySize);
// A read smaller than this is not worth its system call.
constexpr std::size_t kMinRead = 4096;

}  // namespace

std::string event_name(std::int32_t code)
{
    // The range is tested before the cast makes an index of the code; 10, which is kEventCount
    // itself, already gives "event-10".
    if (code >= 0 && code < kEventCount)
        return std::string(kEventNames[static_cast<std::size_t>(code)]);
    return "event-" + std::to_string(code);
}

std::optional<std::int32_t> event_code(std::string_view name)
{
    // Only table names match, so the "event-N" form that event_name makes for other codes does not
    // convert back.
    for (std::size_t i = 0; i < kEventNames.size(); ++i)
        if (kEventNames[i] == name)
            return static_cast<std::int32_t>(i);
    return std::nullopt;
}

bool mask_takes(std::uint32_t mask, std::int32_t code)
{
    if (mask == 0)
        return true;
    // The range test comes first because shifting a 32-bit value by a negative count or by 32 or
    // more is undefined. A mask of 5 has bits 0 and 2 set and takes kBasic and kMatchMac.
    return code >= 0 && code < 32 && (mask & (std::uint32_t{1} << code)) != 0;
}

// raw must hold kRegistrationSize bytes; the caller checks that, as next() does.
Registration decode_registration(const unsigned char *raw)
{
    tech_mdl_reg_msg_t record;
    std::memcpy(&record, raw, sizeof record);
    Registration r;
    r.pid = record.pid;
    r.tech_times = record.tech_times;
    // The field holds a name of at most 32 characters and its NUL: a field
    // without one still gives no more than 32.
    r.name.assign(record.module_name, strnlen(record.module_name, kModuleNameSize - 1));
    r.mask = record.reg_msg;
    return r;
}

std::array<unsigned char, kRegistrationSize> encode_registration(const Registration &r)
{
    // Zero first, padding included: the record goes out as it is laid out.
    tech_mdl_reg_msg_t record;
    std::memset(&record, 0, sizeof record);
    record.pid = r.pid;
    record.tech_times = r.tech_times;
    // A longer name is cut to 32 bytes, and the zeroed last byte stays as its NUL.
    std::memcpy(record.module_name, r.name.data(), std::min(r.name.size(), kModuleNameSize - 1));
    record.reg_msg = r.mask;
    std::array<unsigned char, kRegistrationSize> raw{};
    std::memcpy(raw.data(), &record, sizeof record);
    return raw;
}

std::string encode_header(std::int32_t type, std::int32_t len)
{
    const tech_mdl_comm_msg_header_t header{type, len};
    return std::string(reinterpret_cast<const char *>(&header), sizeof header);
}

Header decode_header(const char *raw)
{
    tech_mdl_comm_msg_header_t header;
    std::memcpy(&header, raw, sizeof header);
    return Header{header.msg_type, header.msg_len};
}

std::string encode_message(std::int32_t type, std::string_view body)
{
    // The length counts the body alone, so an empty body gives a message of just the 8 header
    // bytes.
    std::string out = encode_header(type, static_cast<std::int32_t>(body.size()));
    out.append(body);
    return out;
}

ModuleStreamDecoder::ModuleStreamDecoder() : buf_(kInitialBuffer) {}

char *ModuleStreamDecoder::write_area(std::size_t &size)
{
    // Bodies handed out before are no longer referenced once the caller
    // asks for room again, so the unread tail may move.
    if (begin_ == end_) {
        // Everything was consumed, so the whole buffer is regained without moving a byte.
        begin_ = end_ = 0;
    } else if (begin_ > 0 && buf_.size() - end_ < kMinRead) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Grows only when compaction was not enough: 5000 unread bytes at the front of 8192 leave
    // 3192, below kMinRead, so the buffer doubles to 16384.
    if (buf_.size() - end_ < kMinRead && buf_.size() < kMaxBuffer)
        buf_.resize(std::min(buf_.size() * 2, kMaxBuffer));
    size = buf_.size() - end_;
    return buf_.data() + end_;
}

void ModuleStreamDecoder::release()
{
    if (begin_ == end_ && buf_.size() > kInitialBuffer) {
        begin_ = end_ = 0;
        // Swapping with a fresh vector frees the memory; shrinking with resize would keep the
        // capacity. Views from next() and pointers from write_area() end here.
        std::vector<char>(kInitialBuffer).swap(buf_);
    }
}

void ModuleStreamDecoder::commit(std::size_t n)
{
    // n must not exceed the size write_area gave, or next() would read past the buffer.
    end_ += n;
}

ModuleStreamDecoder::Item ModuleStreamDecoder::next()
{
    Item item;
    const auto *p = reinterpret_cast<const unsigned char *>(buf_.data() + begin_);
    std::size_t avail = end_ - begin_;
    if (!registered_) {
        // Nothing is consumed here, so the partial record waits for more bytes.
        if (avail < kRegistrationSize)
            return item;
        item.kind = Item::kRegistration;
        item.registration = decode_registration(p);
        item.raw = std::string_view(buf_.data() + begin_, kRegistrationSize);
        begin_ += kRegistrationSize;
        registered_ = true;
        return item;
    }
    if (avail < kHeaderSize)
        return item;
    const Header header = decode_header(buf_.data() + begin_);
    // The module side reads a length of 0 or less as "no body"; so do we.
    std::size_t body = header.len > 0 ? static_cast<std::size_t>(header.len) : 0;
    // Judged from the header alone, before waiting for a body that could never fit. begin_ stays
    // put, so further calls report kInvalid again.
    if (body > kMaxBodySize) {
        item.kind = Item::kInvalid;
        return item;
    }
    if (avail < kHeaderSize + body)
        return item;
    item.kind = Item::kMessage;
    item.type = header.type;
    item.body = std::string_view(buf_.data() + begin_ + kHeaderSize, body);
    item.raw = std::string_view(buf_.data() + begin_, kHeaderSize + body);
    // Advancing only moves an index; the bytes behind body and raw stay until write_area or
    // release touches the buffer.
    begin_ += kHeaderSize + body;
    return item;
}

void TlvStreamDecoder::feed(std::string_view bytes)
{
    pending_.append(bytes);
}

// Where a record's fields lie, as the library lays them out.
constexpr std::size_t kTlvTypeAt = offsetof(tech_msg_t, type);
constexpr std::size_t kTlvLenAt = offsetof(tech_msg_t, len);

TlvStreamDecoder::Record TlvStreamDecoder::next()
{
    Record r;
    if (pending_.size() < kTlvHeaderSize)
        return r;
    const auto *p = reinterpret_cast<const unsigned char *>(pending_.data());
    auto type = load<std::uint16_t>(p + kTlvTypeAt);
    // The length field counts the value only. The sum is a size_t, so it cannot wrap at 16 bits; a
    // length of 508 gives the largest record, 512, and 509 is invalid.
    std::size_t size = kTlvHeaderSize + load<std::uint16_t>(p + kTlvLenAt);
    if (size > kTlvMaxSize) {
        r.kind = Record::kInvalid;
        return r;
    }
    if (pending_.size() < size)
        return r;
    r.kind = Record::kRecord;
    r.type = type;
    // Copied out before the erase below removes the record's bytes.
    r.value = pending_.substr(kTlvHeaderSize, size - kTlvHeaderSize);
    pending_.erase(0, size);
    return r;
}

std::string encode_tlv(std::uint16_t type, std::string_view value)
{
    // Sized for the whole record at once, so the header fields can be stored at their library
    // offsets.
    std::string out(kTlvHeaderSize + value.size(), '\0');
    auto *p = reinterpret_cast<unsigned char *>(out.data());
    store(p + kTlvTypeAt, type);
    store(p + kTlvLenAt, static_cast<std::uint16_t>(value.size()));
    // An empty view may have a null data pointer, which memcpy does not allow even for zero bytes.
    if (!value.empty())
        std::memcpy(out.data() + kTlvHeaderSize, value.data(), value.size());
    return out;
}

}  // namespace ts::svc
