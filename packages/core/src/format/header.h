#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core_error.h"
#include "format/checksum.h"
#include "format/input.h"
#include "util/describe.h"

// The bundle file is laid out in docs/bundle-format.md.

namespace kvl {

constexpr std::string_view EXTENSION = "kvl";
constexpr std::string_view MIME_TYPE = "application/korvel";

constexpr std::array<std::uint8_t, 8> HEADER_MAGIC = {0xF0, 0x9F, 0x8C, 0x90, 0xF0, 0x9F, 0x8E, 0x81};
constexpr std::size_t HEADER_SIZE = 17;

enum class Version : std::uint8_t { V1 };

constexpr auto describe(Tag<Version>) { return enumeration("Version", {{"V1", "v1"}}); }

struct Header {
  Version version = Version::V1;
  std::uint32_t index_size = 0;

  /// Where the data section starts in the file.
  std::uint64_t index_end_offset() const { return std::uint64_t{index_size} + HEADER_SIZE + CHECKSUM_SIZE; }
};

struct HeaderReadOptions {
  ChecksumReadOptions checksum;
};

/// A header with several faults reports the first: magic, version, length, checksum.
Result<Header> read_header(Input& input, HeaderReadOptions options);

std::array<std::uint8_t, HEADER_SIZE> encode_header(Header header);

}  // namespace kvl
