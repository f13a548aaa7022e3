/*
 * Encodes and decodes what passes between the service and its modules: event codes and masks, the
 * registration, messages with a header, and TLV records. ModuleStreamDecoder works in a buffer the
 * caller reads into directly: write_area(), the read, commit(), then next() until it has no
 * complete item. TlvStreamDecoder is fed copies of the bytes instead. Both consume an item only
 * once it is complete, so input may arrive in pieces of any size.
 */
#include "protocol.h"

#include <algorithm>
#include <cstring>

namespace tsvc {
namespace {

// The index is the event's code on the wire, so the order must not change: code 2 is "match-mac".
constexpr std::array<std::string_view, kEventCount> kEventNames = {
    "basic",          "detail",           "match-mac",        "match-ip",          "match-ipv6",
    "match-multi-ip", "match-multi-ipv6", "basic-completion", "detail-completion", "detail-nospace",
};

// memcpy() because p may be unaligned, as messages follow each other in the buffer without
// padding. Values are in the host's byte order, for store() too.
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
constexpr std::size_t kMaxBuffer = 4 * (kHeaderSize + kMaxBodySize);
// A read smaller than this is not worth its system call.
constexpr std::size_t kMinRead = 4096;

}  // namespace

// A code without a name still gets a printable one, such as "event-12"; event_code() does not turn
// that form back into a number.
std::string event_name(std::int32_t code)
{
    if (code >= 0 && code < kEventCount)
        return std::string(kEventNames[static_cast<std::size_t>(code)]);
    return "event-" + std::to_string(code);
}

std::optional<std::int32_t> event_code(std::string_view name)
{
    for (std::size_t i = 0; i < kEventNames.size(); ++i)
        if (kEventNames[i] == name)
            return static_cast<std::int32_t>(i);
    return std::nullopt;
}

// Bit n stands for event code n: mask 5 takes codes 0 and 2. A mask of 0 takes every code. The
// range is tested before the shift, since shifting by a negative count or by 32 and more is
// undefined.
bool mask_takes(std::uint32_t mask, std::int32_t code)
{
    if (mask == 0)
        return true;
    return code >= 0 && code < 32 && (mask & (std::uint32_t{1} << code)) != 0;
}

// raw must hold kRegistrationSize bytes. The fields lie at fixed offsets: pid at 0, tech_times at
// 4, the name at 8 and the mask at 44.
Registration decode_registration(const unsigned char *raw)
{
    Registration r;
    r.pid = load<std::int32_t>(raw);
    r.tech_times = load<std::int32_t>(raw + 4);
    // The field holds a name of at most 32 characters and its NUL: a field
    // without one still gives no more than 32.
    const char *name = reinterpret_cast<const char *>(raw + 8);
    r.name.assign(name, strnlen(name, kModuleNameSize - 1));
    r.mask = load<std::uint32_t>(raw + 44);
    return r;
}

std::array<unsigned char, kRegistrationSize> encode_registration(const Registration &r)
{
    // Zeroed first, so that the name ends in a NUL and the bytes between it and the mask are
    // defined. A longer name is cut to kModuleNameSize - 1.
    std::array<unsigned char, kRegistrationSize> raw{};
    store(raw.data(), r.pid);
    store(raw.data() + 4, r.tech_times);
    std::memcpy(raw.data() + 8, r.name.data(), std::min(r.name.size(), kModuleNameSize - 1));
    store(raw.data() + 44, r.mask);
    return raw;
}

// The length field counts the body alone, without the header, as next() expects.
std::string encode_message(std::int32_t type, std::string_view body)
{
    std::string out(kHeaderSize + body.size(), '\0');
    auto *p = reinterpret_cast<unsigned char *>(out.data());
    store(p, type);
    store(p + 4, static_cast<std::int32_t>(body.size()));
    if (!body.empty())
        std::memcpy(out.data() + kHeaderSize, body.data(), body.size());
    return out;
}

ModuleStreamDecoder::ModuleStreamDecoder() : buf_(kInitialBuffer) {}

char *ModuleStreamDecoder::write_area(std::size_t &size)
{
    // Bodies handed out before are no longer referenced once the caller
    // asks for room again, so the unread tail may move.
    if (begin_ == end_) {
        // Nothing is unread, so the whole buffer becomes free without moving a byte.
        begin_ = end_ = 0;
    } else if (begin_ > 0 && buf_.size() - end_ < kMinRead) {
        // Moves the unread tail only when the room behind it has become short, so that most small
        // reads cost no copy.
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Still short after that, so the buffer doubles, from 8 KiB to 16 KiB and so on up to
    // kMaxBuffer. The resize may move the storage, which makes earlier pointers and bodies
    // invalid.
    if (buf_.size() - end_ < kMinRead && buf_.size() < kMaxBuffer)
        buf_.resize(std::min(buf_.size() * 2, kMaxBuffer));
    size = buf_.size() - end_;
    return buf_.data() + end_;
}

void ModuleStreamDecoder::release()
{
    // Gives back the memory that a burst of output took, but only when no unread bytes would be
    // lost. The swap is needed because shrinking a vector with resize() keeps its capacity. Bodies
    // handed out earlier become invalid.
    if (begin_ == end_ && buf_.size() > kInitialBuffer) {
        begin_ = end_ = 0;
        std::vector<char>(kInitialBuffer).swap(buf_);
    }
}

void ModuleStreamDecoder::commit(std::size_t n)
{
    // n is the count actually read, and must not exceed the size that write_area() gave.
    end_ += n;
}

ModuleStreamDecoder::Item ModuleStreamDecoder::next()
{
    Item item;
    const auto *p = reinterpret_cast<const unsigned char *>(buf_.data() + begin_);
    std::size_t avail = end_ - begin_;
    // The stream opens with one registration, which has no header; everything after it is a
    // message.
    if (!registered_) {
        if (avail < kRegistrationSize)
            return item;
        item.kind = Item::kRegistration;
        item.registration = decode_registration(p);
        begin_ += kRegistrationSize;
        registered_ = true;
        return item;
    }
    if (avail < kHeaderSize)
        return item;
    std::int32_t type = load<std::int32_t>(p);
    std::int32_t len = load<std::int32_t>(p + 4);
    // The module side reads a length of 0 or less as "no body"; so do we.
    std::size_t body = len > 0 ? static_cast<std::size_t>(len) : 0;
    if (body > kMaxBodySize) {
        // begin_ stays where it is, so further calls give kInvalid again: the stream cannot be
        // resumed after this.
        item.kind = Item::kInvalid;
        return item;
    }
    if (avail < kHeaderSize + body)
        return item;
    item.kind = Item::kMessage;
    item.type = type;
    // A view into the buffer, not a copy: use it before the next write_area() or release().
    item.body = std::string_view(buf_.data() + begin_ + kHeaderSize, body);
    begin_ += kHeaderSize + body;
    return item;
}

void TlvStreamDecoder::feed(std::string_view bytes)
{
    pending_.append(bytes);
}

TlvStreamDecoder::Record TlvStreamDecoder::next()
{
    Record r;
    if (pending_.size() < 4)
        return r;
    const auto *p = reinterpret_cast<const unsigned char *>(pending_.data());
    std::uint16_t type = load<std::uint16_t>(p);
    std::uint16_t len = load<std::uint16_t>(p + 2);
    // Tested before waiting for the value, so an oversized length is reported at once rather than
    // buffered. The record stays in pending_, and later calls report it again.
    if (4 + std::size_t{len} > kTlvMaxSize) {
        r.kind = Record::kInvalid;
        return r;
    }
    if (pending_.size() < 4 + std::size_t{len})
        return r;
    r.kind = Record::kRecord;
    r.type = type;
    // Copied out before the erase below shifts the remaining bytes. A length of 5 takes 9 bytes
    // off the front: 4 of type and length, 5 of value.
    r.value = pending_.substr(4, len);
    pending_.erase(0, 4 + std::size_t{len});
    return r;
}

std::string encode_tlv(std::uint16_t type, std::string_view value)
{
    std::string out(4 + value.size(), '\0');
    auto *p = reinterpret_cast<unsigned char *>(out.data());
    store(p, type);
    // The length field has 16 bits, so value must not be longer than 65535 bytes.
    store(p + 2, static_cast<std::uint16_t>(value.size()));
    if (!value.empty())
        std::memcpy(out.data() + 4, value.data(), value.size());
    return out;
}

}  // namespace tsvc
