// The module socket and the dump-file registration socket as the modules
// speak them: fixed layouts in the host's byte order (both ends run on one
// host). The decoders take any byte stream and never trust a length they
// were sent.
//
// The one description of the wire on the service's side: the service, the
// tests' stand-in service and the benchmarks all encode and decode with it.
// The layouts are those of include/techsupport/tech_client.h, which the
// definitions check at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ts::svc {

// Collection event codes carried in msg_type.
enum EventCode : std::int32_t {
    kBasic = 0,
    kDetail = 1,
    kMatchMac = 2,
    kMatchIp = 3,
    kMatchIpv6 = 4,
    kMatchMultiIp = 5,
    kMatchMultiIpv6 = 6,
    kBasicCompletion = 7,
    kDetailCompletion = 8,
    kDetailNoSpace = 9,
    kEventCount = 10,
};
// msg_type of module output; the same value as kBasic, sent the other way.
constexpr std::int32_t kOutput = 0;

// A short name for a code ("basic", "detail", "match-mac", ...), or
// "event-N" for a code outside the table.
std::string event_name(std::int32_t code);
// The code of a short name, when it is one.
std::optional<std::int32_t> event_code(std::string_view name);
// Whether a module whose mask is `mask` takes part in `code`: a mask of 0
// declares nothing and so takes every event.
bool mask_takes(std::uint32_t mask, std::int32_t code);

constexpr std::size_t kRegistrationSize = 48;
constexpr std::size_t kModuleNameSize = 33;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTlvHeaderSize = 4;
// Largest body the service accepts from a module: output messages carry at
// most 4096 bytes and completion bodies a path; anything far beyond that is
// a broken or hostile stream.
constexpr std::size_t kMaxBodySize = 64 * 1024;

// The record a module sends first on every connection.
struct Registration {
    std::int32_t pid = 0;
    std::int32_t tech_times = 0;
    std::string name;  // up to the first NUL of the 33-byte field, at most 32 characters
    std::uint32_t mask = 0;
};

Registration decode_registration(const unsigned char *raw);
std::array<unsigned char, kRegistrationSize> encode_registration(const Registration &r);
// Header and body of one message, as the service sends it.
std::string encode_message(std::int32_t type, std::string_view body);
// A header alone, with any length: what a broken or hostile peer might send.
std::string encode_header(std::int32_t type, std::int32_t len);
// The header at raw (kHeaderSize bytes), as either side sent it.
struct Header {
    std::int32_t type = 0;
    std::int32_t len = 0;
};
Header decode_header(const char *raw);

// Cuts the module-to-service stream into the registration record and then
// header-and-body messages. Reads go straight into its buffer.
class ModuleStreamDecoder {
public:
    struct Item {
        enum Kind { kNone, kRegistration, kMessage, kInvalid } kind = kNone;
        Registration registration;  // for kRegistration
        std::int32_t type = 0;      // for kMessage
        std::string_view body;      // for kMessage; valid until the next call
        std::string_view raw;       // the item's bytes as they came; valid until the next call
    };

    ModuleStreamDecoder();
    // Room to read into; commit() says how much arrived.
    char *write_area(std::size_t &size);
    void commit(std::size_t n);
    // The next complete item, kNone when more bytes are needed, kInvalid
    // when the stream cannot be a module's (the connection must go).
    Item next();
    // Gives back the memory a burst of output made it take, when nothing
    // is pending: an idle module should cost little.
    void release();

private:
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
    bool registered_ = false;
};

// Cuts the dump-file registration stream into TLV records: a 16-bit type, a
// 16-bit length and that many value bytes; a record is at most 512 bytes.
// A record is nothing but its type, length and value: encode_tlv of a
// record gives back its bytes as they came.
class TlvStreamDecoder {
public:
    struct Record {
        enum Kind { kNone, kRecord, kInvalid } kind = kNone;
        std::uint16_t type = 0;
        std::string value;
    };
    void feed(std::string_view bytes);
    Record next();

private:
    std::string pending_;
};

constexpr std::uint16_t kTlvDump = 1;
constexpr std::size_t kTlvMaxSize = 512;
std::string encode_tlv(std::uint16_t type, std::string_view value);

}  // namespace ts::svc
