// The manifest of a received bundle, parsed within bounds: a bundle from
// another machine may hold any text where its manifest should be, and the
// document it parses to must not take more than a small multiple of the
// text's own size, nor nest deeper than a manifest does. The bounds are
// twice what the largest bundle the service makes takes (1024 modules of
// one uid with each of the 7 collection events, and the 4096 files one uid
// may register, every name at its longest): 14.4 MB of manifest in 228,427
// values nested 7 levels, and a page of 5.9 MB (tests/service/
// manifest_size_test.cpp measures them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace ts::svc {

// The manifest's text, at most.
inline constexpr std::uint64_t kMaxManifestBytes = 32ull << 20;
// Its values (objects, arrays, keys' values, array items), at most; and no
// more than one for each kMinBytesPerValue bytes of its text, which bounds
// the document by the text's size.
inline constexpr std::size_t kMaxManifestValues = 512u << 10;
inline constexpr std::size_t kMinBytesPerValue = 8;
// What the page and the terminal make of each event and each file listed
// takes some hundred bytes of memory: the manifest's text must hold at
// least this much for each (the service writes more than twice as much:
// every key of an event, of a file, is always there).
inline constexpr std::size_t kMinBytesPerEvent = 128;
inline constexpr std::size_t kMinBytesPerFile = 64;
// What an archive's members before its manifest hold together, at most:
// the page, which the service's archives place there.
inline constexpr std::uint64_t kMaxBeforeManifest = 16ull << 20;
// Levels of nesting, the document itself the first.
inline constexpr int kMaxManifestDepth = 16;

// "WHAT is SIZE bytes, more than the ... a manifest may be".
std::string manifest_too_large(const std::string &what, std::uint64_t size);

// Parses text, the manifest named what in messages; throws
// std::runtime_error for a text that is not JSON or passes a bound.
nlohmann::json parse_manifest(const std::string &text, const std::string &what);

}  // namespace ts::svc
