#include "remote/signature_header.h"

#include "http/header_map.h"
#include "util/text.h"

// Each step takes what it reads off the front of `rest`.

namespace kvl {
namespace {

bool take(std::string_view& rest, char c) {
  if (!rest.starts_with(c)) return false;
  rest.remove_prefix(1);
  return true;
}

// Empty if there is none.
std::string_view parse_sf_key(std::string_view& rest) {
  if (rest.empty() || (rest.front() != '*' && !is_lower(rest.front()))) return {};
  return take_prefix(rest, rest.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-.*"));
}

std::optional<std::string> parse_sf_string(std::string_view& rest) {
  if (!take(rest, '"')) return std::nullopt;
  std::string content;
  while (!take(rest, '"')) {
    const bool escaped = take(rest, '\\');
    if (rest.empty() || rest.front() == '\t') return std::nullopt;
    if (escaped && rest.front() != '\\' && rest.front() != '"') return std::nullopt;
    content += take_prefix(rest, 1);
  }
  return content;
}

bool skip_parameters(std::string_view& rest) {
  while (take(rest, ';')) {
    rest = trim_start(rest, " ");
    if (parse_sf_key(rest).empty()) return false;
    if (!take(rest, '=')) continue;
    const bool has_value = rest.starts_with('"') ? parse_sf_string(rest).has_value()
                                                 : !take_prefix(rest, rest.find_first_of(" ,;\t")).empty();
    if (!has_value) return false;
  }
  return true;
}

std::optional<StringMap> parse_dictionary(std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  StringMap members;
  if (trim_blanks(rest).empty()) return members;
  do {
    rest = trim_blanks(rest);
    const std::string_view key = parse_sf_key(rest);
    if (key.empty() || !take(rest, '=')) return std::nullopt;
    std::optional<std::string> value = parse_sf_string(rest);
    if (!value || !skip_parameters(rest)) return std::nullopt;
    members.insert_or_assign(std::string(key), *std::move(value));
    rest = trim_blanks(rest);
  } while (take(rest, ','));
  if (!rest.empty()) return std::nullopt;
  return members;
}

std::unexpected<CoreError> bad_header(std::string_view problem) {
  return fail(ErrorKind::BadRemoteResponse, concat("\"kvl-signature\" header is ", problem));
}

}  // namespace

Result<UpdateSignature> parse_signature_header(std::string_view value) {
  if (!is_visible_ascii(value)) return bad_header("invalid format");
  std::optional<StringMap> members = parse_dictionary(value);
  if (!members) return bad_header(concat("malformed: ", value));
  for (const char* required : {"key_id", "alg", "sig"}) {
    if (!members->contains(required)) return bad_header(concat("missing \"", required, "\""));
  }
  return UpdateSignature{.key_id = members->at("key_id"), .sig = members->at("sig"), .alg = members->at("alg")};
}

}  // namespace kvl
