/*
 * Checks how bytes become registrations, messages and TLV records, and which event codes a mask
 * takes. Streams are built with the encoders, or by hand where a length must be one that is
 * negative or over the limit, and then fed to the decoders in pieces of chosen sizes. What comes
 * out must depend on the bytes alone and not on where they were cut.
 */
#include "wire/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// A message header with no body after it: type, then length, each four bytes in the machine's own
// order. Lengths can be given here that match no body.
std::string header(std::int32_t type, std::int32_t len)
{
    std::string h(8, '\0');
    std::memcpy(h.data(), &type, 4);
    std::memcpy(h.data() + 4, &len, 4);
    return h;
}

struct Decoded {
    std::vector<ts::svc::Registration> registrations;
    std::vector<std::pair<std::int32_t, std::string>> messages;
    bool invalid = false;
};

// Feeds stream into a decoder in pieces of the given sizes (cycled).
Decoded decode(const std::string &stream, const std::vector<std::size_t> &pieces)
{
    ts::svc::ModuleStreamDecoder d;
    Decoded out;
    std::size_t pos = 0, k = 0;
    while (pos < stream.size() && !out.invalid) {
        std::size_t room = 0;
        char *area = d.write_area(room);
        // The decoder's room caps the piece, so a large size just fills what is offered. Sizes
        // must not be zero and the list must not be empty, or the loop would not advance.
        std::size_t n = std::min({room, pieces[k++ % pieces.size()], stream.size() - pos});
        // Bytes of a stream, not a text.
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
        std::memcpy(area, stream.data() + pos, n);
        d.commit(n);
        pos += n;
        // One piece may complete several items or none, so the decoder is drained before it is
        // asked for room again. An invalid item ends both loops, and the rest of the stream is not
        // fed.
        for (;;) {
            auto item = d.next();
            if (item.kind == ts::svc::ModuleStreamDecoder::Item::kNone)
                break;
            if (item.kind == ts::svc::ModuleStreamDecoder::Item::kInvalid) {
                out.invalid = true;
                break;
            }
            if (item.kind == ts::svc::ModuleStreamDecoder::Item::kRegistration)
                out.registrations.push_back(item.registration);
            else
                out.messages.emplace_back(item.type, std::string(item.body));
        }
    }
    return out;
}

TEST(ModuleStreamDecoder, CutsAnyChunkingIntoTheSameItems)
{
    ts::svc::Registration reg{300, 3, "pkg/mod", 0x3};
    auto raw = ts::svc::encode_registration(reg);
    std::string stream(reinterpret_cast<const char *>(raw.data()), raw.size());
    std::vector<std::pair<std::int32_t, std::string>> sent;
    // The fixed seed gives the same bodies on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 0 to 4096, and the bytes may include NUL, so bodies are compared by
        // length and content.
        std::string body(rng() % 4097, '\0');
        for (char &c : body)
            c = static_cast<char>(rng());
        sent.emplace_back(i % 3 == 0 ? 7 : 0, i % 3 == 0 ? "" : body);
        stream += ts::svc::encode_message(sent.back().first, sent.back().second);
    }
    // A negative length is "no body", as the module side reads it.
    stream += header(8, -5);
    sent.emplace_back(8, "");
    // Single bytes split every header; 1 << 20 exceeds the whole stream, so only the decoder's
    // room cuts it; 48 and 8 end exactly on the registration and on a header.
    for (const auto &pieces :
         std::vector<std::vector<std::size_t>>{{1}, {7, 3}, {4096}, {1 << 20}, {48, 8, 100}}) {
        Decoded d = decode(stream, pieces);
        ASSERT_FALSE(d.invalid);
        // Stops the test here if the count is wrong, as the lines below index the first element.
        ASSERT_EQ(d.registrations.size(), 1u);
        EXPECT_EQ(d.registrations[0].pid, 300);
        EXPECT_EQ(d.registrations[0].tech_times, 3);
        EXPECT_EQ(d.registrations[0].name, "pkg/mod");
        EXPECT_EQ(d.registrations[0].mask, 0x3u);
        EXPECT_EQ(d.messages, sent) << "pieces of " << pieces[0];
    }
}

TEST(ModuleStreamDecoder, RegistrationNameStopsAtTheFieldEnd)
{
    unsigned char raw[48];
    std::memset(raw, 'x', sizeof raw);  // no NUL anywhere in the name field
    ts::svc::Registration r = ts::svc::decode_registration(raw);
    EXPECT_EQ(r.name, std::string(32, 'x'));
}

TEST(ModuleStreamDecoder, RefusesABodyNoModuleSends)
{
    // 48 zero bytes stand in the registration's place, which must come before any message.
    std::string stream(48, '\0');
    stream += header(0, static_cast<std::int32_t>(ts::svc::kMaxBodySize + 1));
    // The header alone is enough to be refused: no byte of the body follows it. The limit itself
    // still passes, as the next stream shows.
    EXPECT_TRUE(decode(stream, {4096}).invalid);
    std::string fine(48, '\0');
    fine += header(0, static_cast<std::int32_t>(ts::svc::kMaxBodySize)) +
            std::string(ts::svc::kMaxBodySize, 'a');
    Decoded d = decode(fine, {1000});
    EXPECT_FALSE(d.invalid);
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0].second.size(), ts::svc::kMaxBodySize);
}

TEST(TlvStreamDecoder, RecordsAcrossPiecesAndTheSizeLimit)
{
    ts::svc::TlvStreamDecoder d;
    std::string stream = ts::svc::encode_tlv(1, "/data/core/a.log,pkg/mod") +
                         ts::svc::encode_tlv(0, "") + ts::svc::encode_tlv(1, std::string(508, 'f'));
    for (char c : stream)
        d.feed(std::string_view(&c, 1));
    // All three records were fed before the first next(), so they must queue up and come out in
    // order. The declarators are evaluated from left to right, which makes the fourth call the one
    // that finds nothing.
    auto a = d.next(), b = d.next(), c = d.next(), none = d.next();
    EXPECT_EQ(a.kind, ts::svc::TlvStreamDecoder::Record::kRecord);
    EXPECT_EQ(a.type, 1);
    EXPECT_EQ(a.value, "/data/core/a.log,pkg/mod");
    EXPECT_EQ(b.type, 0);
    EXPECT_EQ(b.value, "");
    EXPECT_EQ(c.value.size(), 508u);
    EXPECT_EQ(none.kind, ts::svc::TlvStreamDecoder::Record::kNone);
    std::string too_long(4, '\0');
    // One more than the 508 bytes accepted above. The length sits at offset 2 of the four-byte
    // header, and no value needs to follow for the record to be invalid.
    std::uint16_t len = 509;
    std::memcpy(too_long.data() + 2, &len, 2);
    d.feed(too_long);
    EXPECT_EQ(d.next().kind, ts::svc::TlvStreamDecoder::Record::kInvalid);
}

TEST(EventMask, ZeroTakesEverythingOtherwiseTheDeclaredBits)
{
    for (std::int32_t code = 0; code < 7; ++code)
        EXPECT_TRUE(ts::svc::mask_takes(0, code));
    // Bit n stands for event code n: 0x3 sets bits 0 and 1, for basic and detail, and 1u << 6 sets
    // only the bit of the highest code tried above.
    EXPECT_TRUE(ts::svc::mask_takes(0x3, ts::svc::kBasic));
    EXPECT_TRUE(ts::svc::mask_takes(0x3, ts::svc::kDetail));
    EXPECT_FALSE(ts::svc::mask_takes(0x3, ts::svc::kMatchMac));
    EXPECT_TRUE(ts::svc::mask_takes(1u << 6, ts::svc::kMatchMultiIpv6));
    EXPECT_FALSE(ts::svc::mask_takes(1u << 6, ts::svc::kBasic));
}

}  // namespace
