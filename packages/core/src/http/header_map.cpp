#include "http/header_map.h"

#include <algorithm>

#include "core_error.h"

namespace kvl {
namespace {

bool is_token_character(char c) { return is_alphanumeric(c) || std::string_view("!#$%&'*+-.^_`|~").contains(c); }

bool is_value_byte(unsigned char byte) { return byte == '\t' || (byte >= 0x20 && byte != 0x7F); }

}  // namespace

std::string_view to_text(HeaderError error) {
  return error == HeaderError::InvalidName ? "invalid HTTP header name" : "failed to parse header value";
}

bool is_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_token_character); }

bool is_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](unsigned char byte) { return is_value_byte(byte) && byte < 0x80; });
}

std::expected<HeaderMap, HeaderError> HeaderMap::from_strings(const StringMap& strings) {
  HeaderMap map;
  for (const auto& [name, value] : strings) TRY(map.append(name, value));
  std::ranges::sort(map.headers_, {}, &Header::name);
  map.headers_.erase(std::ranges::unique(map.headers_, {}, &Header::name).begin(), map.headers_.end());
  return map;
}

std::expected<void, HeaderError> HeaderMap::append(std::string_view name, std::string_view value) {
  if (!is_token(name)) return std::unexpected(HeaderError::InvalidName);
  if (!std::ranges::all_of(value, is_value_byte)) return std::unexpected(HeaderError::InvalidValue);
  headers_.push_back({to_lower(name), std::string(value)});
  return {};
}

std::expected<void, HeaderError> HeaderMap::set(std::string_view name, std::string_view value) {
  TRY(append(name, value));
  const auto first = std::ranges::find(headers_, headers_.back().name, &Header::name);
  first->value.swap(headers_.back().value);
  headers_.erase(std::ranges::remove(first + 1, headers_.end(), first->name, &Header::name).begin(), headers_.end());
  return {};
}

void HeaderMap::remove(std::string_view name) {
  std::erase_if(headers_, [name](const Header& header) { return header.name == name; });
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  const auto found = std::ranges::find(headers_, name, &Header::name);
  if (found == headers_.end()) return std::nullopt;
  return found->value;
}

std::vector<const HeaderMap::Header*> HeaderMap::grouped() const {
  std::map<std::string_view, const Header*> first_of_name;
  std::vector<std::pair<const Header*, const Header*>> places;
  places.reserve(headers_.size());
  for (const Header& header : headers_) {
    places.emplace_back(first_of_name.try_emplace(header.name, &header).first->second, &header);
  }
  std::ranges::sort(places);

  std::vector<const Header*> ordered;
  ordered.reserve(places.size());
  for (const auto& [first, header] : places) ordered.push_back(header);
  return ordered;
}

StringMap headers_to_string_map(const HeaderMap& headers) {
  StringMap strings;
  for (const auto& [name, value] : headers) strings.insert_or_assign(name, to_utf8_lossy(value));
  return strings;
}

}  // namespace kvl
