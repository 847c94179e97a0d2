#include "util/json.h"

namespace kvl {
namespace {

std::string_view type_name(JsonToken::Kind kind) {
  switch (kind) {
    case JsonToken::Object: return "map";
    case JsonToken::Array: return "sequence";
    case JsonToken::String: return "string";
    case JsonToken::Integer: return "integer";
    case JsonToken::Float: return "floating point";
    case JsonToken::Boolean: return "boolean";
    default: return "null";
  }
}

}  // namespace

Result<JsonToken> detail::expect_token(JsonTokenizer& in, JsonToken::Kind kind, std::string_view expected) {
  JsonToken token = TRY(in.next());
  if (token.kind != kind) return in.refuse(concat("invalid type: ", type_name(token.kind), ", expected ", expected));
  return token;
}

void detail::begin_member(std::string& out, std::string_view key) {
  begin_element(out);
  Json<std::string>::write(out, key);
  out += ':';
}

Result<std::string> Json<std::string>::read(JsonTokenizer& in) {
  return TRY(detail::expect_token(in, JsonToken::String, "a string")).text;
}

void Json<std::string>::write(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (const auto byte = static_cast<unsigned char>(c)) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += concat(byte < 0x10 ? "\\u000" : "\\u00", to_hex(byte));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

Result<std::uint8_t> Json<std::uint8_t>::read(JsonTokenizer& in) {
  constexpr std::string_view EXPECTED = "an unsigned 8-bit integer";
  const std::string digits = TRY(detail::expect_token(in, JsonToken::Integer, EXPECTED)).text;
  if (const auto number = parse_unsigned<std::uint8_t>(digits)) return *number;
  return in.refuse(concat("invalid value: ", digits, ", expected ", EXPECTED));
}

}  // namespace kvl
