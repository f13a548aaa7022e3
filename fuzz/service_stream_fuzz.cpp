// The service's side of the module protocol: the module-stream decoder (the
// registration record, then header-and-body messages) and the TLV decoder
// of the dump-file registration socket, fed any bytes in any pieces, as
// reads from a socket would bring them. Whatever the pieces, the decoders
// must cut the stream exactly as its layout says: the same records and
// messages, in order, bodies whole, a stream refused exactly where an
// announced length is beyond what the service accepts, and never a
// request for bytes without room to put them (the service takes a read of
// zero bytes for a closed connection). Encoded records and messages come
// back as they were.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "wire/protocol.h"

namespace {

using ts::svc::ModuleStreamDecoder;
using ts::svc::TlvStreamDecoder;

std::int32_t load_i32(std::string_view s, std::size_t at)
{
    std::int32_t v;
    std::memcpy(&v, s.data() + at, sizeof v);
    return v;
}

std::uint16_t load_u16(std::string_view s, std::size_t at)
{
    std::uint16_t v;
    std::memcpy(&v, s.data() + at, sizeof v);
    return v;
}

// One item of a stream, decoder or layout alike.
struct Item {
    int kind = 0;              // 1 registration, 2 message or record, 3 refused
    std::string registration;  // the 48 raw bytes
    std::int32_t type = 0;
    std::string body;

    bool operator==(const Item &) const = default;
};

// The module stream cut by its layout alone.
std::vector<Item> module_layout(std::string_view s)
{
    std::vector<Item> items;
    if (s.size() < ts::svc::kRegistrationSize)
        return items;
    items.push_back({1, std::string(s.substr(0, ts::svc::kRegistrationSize)), 0, {}});
    std::size_t at = ts::svc::kRegistrationSize;
    while (at + ts::svc::kHeaderSize <= s.size()) {
        std::int32_t len = load_i32(s, at + 4);
        std::size_t body = len > 0 ? static_cast<std::size_t>(len) : 0;
        if (body > ts::svc::kMaxBodySize) {
            items.push_back({3, {}, 0, {}});
            break;
        }
        if (at + ts::svc::kHeaderSize + body > s.size())
            break;
        items.push_back(
            {2, {}, load_i32(s, at), std::string(s.substr(at + ts::svc::kHeaderSize, body))});
        at += ts::svc::kHeaderSize + body;
    }
    return items;
}

std::vector<Item> tlv_layout(std::string_view s)
{
    std::vector<Item> items;
    std::size_t at = 0;
    while (at + 4 <= s.size()) {
        std::size_t len = load_u16(s, at + 2);
        if (4 + len > ts::svc::kTlvMaxSize) {
            items.push_back({3, {}, 0, {}});
            break;
        }
        if (at + 4 + len > s.size())
            break;
        items.push_back({2, {}, load_u16(s, at), std::string(s.substr(at + 4, len))});
        at += 4 + len;
    }
    return items;
}

// Piece sizes from the input, used in turn.
class Pieces {
public:
    explicit Pieces(std::string_view sizes) : sizes_(sizes) {}
    std::size_t next()
    {
        if (sizes_.empty())
            return 4096;
        auto b = static_cast<unsigned char>(sizes_[at_++ % sizes_.size()]);
        // Small pieces mostly; now and then one that fills whatever room there is.
        return b == 255 ? SIZE_MAX : 1 + b % 64 * (b >= 128 ? 97 : 1);
    }

private:
    std::string_view sizes_;
    std::size_t at_ = 0;
};

// As the service reads a module: ask for room, read into it, take every
// item, now and then give memory back while nothing is pending.
std::vector<Item> decode_module(std::string_view s, Pieces pieces, bool release)
{
    ModuleStreamDecoder decoder;
    std::vector<Item> items;
    std::size_t fed = 0;
    while (fed < s.size()) {
        std::size_t room = 0;
        char *area = decoder.write_area(room);
        TS_FUZZ_CHECK(area != nullptr && room > 0);
        std::size_t n = std::min({room, pieces.next(), s.size() - fed});
        std::memcpy(area, s.data() + fed, n);
        decoder.commit(n);
        fed += n;
        for (;;) {
            auto item = decoder.next();
            if (item.kind == ModuleStreamDecoder::Item::kNone)
                break;
            if (item.kind == ModuleStreamDecoder::Item::kInvalid) {
                items.push_back({3, {}, 0, {}});
                return items;
            }
            if (item.kind == ModuleStreamDecoder::Item::kRegistration) {
                auto raw = ts::svc::encode_registration(item.registration);
                items.push_back({1, std::string(raw.begin(), raw.end()), 0, {}});
            } else {
                items.push_back({2, {}, item.type, std::string(item.body)});
            }
        }
        if (release)
            decoder.release();
    }
    return items;
}

std::vector<Item> decode_tlv(std::string_view s, Pieces pieces)
{
    TlvStreamDecoder decoder;
    std::vector<Item> items;
    std::size_t fed = 0;
    while (fed < s.size()) {
        std::size_t n = std::min(pieces.next(), s.size() - fed);
        decoder.feed(s.substr(fed, n));
        fed += n;
        for (;;) {
            auto r = decoder.next();
            if (r.kind == TlvStreamDecoder::Record::kNone)
                break;
            if (r.kind == TlvStreamDecoder::Record::kInvalid) {
                items.push_back({3, {}, 0, {}});
                return items;
            }
            items.push_back({2, {}, r.type, r.value});
        }
    }
    return items;
}

// The registration record keeps the name up to its first NUL, at most 32
// characters; the rest of the record is zero on the way back.
std::string canonical_registration(std::string_view raw)
{
    std::string out(raw);
    std::size_t name_end = 8 + ::strnlen(out.data() + 8, ts::svc::kModuleNameSize - 1);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(name_end), out.begin() + 44, '\0');
    return out;
}

void check_encoders(ts::fuzz::Input &in)
{
    ts::svc::Registration r;
    r.pid = static_cast<std::int32_t>(in.u32());
    r.tech_times = static_cast<std::int32_t>(in.u32());
    r.mask = in.u32();
    std::string_view name = in.take(in.byte() % 40);
    r.name = std::string(name.substr(0, std::min<std::size_t>(::strnlen(name.data(), name.size()),
                                                              ts::svc::kModuleNameSize - 1)));
    auto raw = ts::svc::encode_registration(r);
    ts::svc::Registration back = ts::svc::decode_registration(raw.data());
    TS_FUZZ_CHECK(back.pid == r.pid && back.tech_times == r.tech_times && back.mask == r.mask &&
                  back.name == r.name);

    std::int32_t type = static_cast<std::int32_t>(in.u32());
    std::string body(in.take(in.u16() % 600));
    std::string message = ts::svc::encode_message(type, body);
    TS_FUZZ_CHECK(message.size() == ts::svc::kHeaderSize + body.size());
    TS_FUZZ_CHECK(load_i32(message, 0) == type &&
                  load_i32(message, 4) == static_cast<std::int32_t>(body.size()) &&
                  message.compare(ts::svc::kHeaderSize, std::string::npos, body) == 0);

    std::string value(in.take(in.u16() % (ts::svc::kTlvMaxSize - 3)));
    std::uint16_t tlv_type = in.u16();
    auto records = tlv_layout(ts::svc::encode_tlv(tlv_type, value));
    TS_FUZZ_CHECK(records.size() == 1 && records[0] == (Item{2, {}, tlv_type, value}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ts::fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    Pieces pieces(in.take(in.byte() % 16));
    if (mode % 4 == 3) {
        check_encoders(in);
        return 0;
    }
    const std::string stream(in.rest());
    if (mode % 2 == 0) {
        std::vector<Item> expected = module_layout(stream);
        if (!expected.empty())
            expected[0].registration = canonical_registration(expected[0].registration);
        TS_FUZZ_CHECK(decode_module(stream, pieces, mode % 4 == 2) == expected);
    } else {
        TS_FUZZ_CHECK(decode_tlv(stream, pieces) == tlv_layout(stream));
    }
    return 0;
}
