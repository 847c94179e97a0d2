#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace kvl {

enum class HeaderError : std::uint8_t { InvalidName, InvalidValue };

std::string_view to_text(HeaderError error);

/// Whether `text` is a token of RFC 9110, as header names and the halves of a media type are.
bool is_token(std::string_view text);

/// Whether `value` holds nothing but tabs and the bytes 0x20 to 0x7E.
bool is_visible_ascii(std::string_view value);

/// HTTP headers in the order they were added. Names are tokens and are held in lower case; values hold no control
/// byte but the tab. So whatever is in a map is safe to put on the wire. Look-ups take a lower-case name.
class HeaderMap {
 public:
  struct Header {
    std::string name;
    std::string value;

    bool operator==(const Header&) const = default;
  };

  /// One value for each name: of two keys that differ only in case, one is dropped.
  static std::expected<HeaderMap, HeaderError> from_strings(const StringMap& strings);

  /// Adds a value beside those the name has.
  std::expected<void, HeaderError> append(std::string_view name, std::string_view value);

  /// Replaces the name's values, in the place of the first.
  std::expected<void, HeaderError> set(std::string_view name, std::string_view value);

  void remove(std::string_view name);

  /// The name's first value.
  std::optional<std::string_view> get(std::string_view name) const;

  /// The names in the order they first came, each with all of its values.
  std::vector<const Header*> grouped() const;

  auto begin() const { return headers_.begin(); }
  auto end() const { return headers_.end(); }
  std::size_t size() const { return headers_.size(); }

 private:
  std::vector<Header> headers_;
};

/// The last value of each name, as UTF-8.
StringMap headers_to_string_map(const HeaderMap& headers);

}  // namespace kvl
