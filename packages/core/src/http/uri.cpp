#include "http/uri.h"

#include <algorithm>

#include "util/text.h"

namespace kvl {
namespace {

constexpr std::size_t MAX_LENGTH = 65534;
constexpr std::string_view SCHEME_END = "://";

bool consists_of(std::string_view text, std::string_view punctuation) {
  return std::ranges::all_of(text, [&](char c) { return is_alphanumeric(c) || punctuation.contains(c); });
}

// The length of the scheme with its "://", or 0.
std::size_t scheme_length(std::string_view text) {
  const std::size_t end = text.find(SCHEME_END);
  if (end == 0 || end == std::string_view::npos || !consists_of(text.substr(0, end), "+-.")) return 0;
  return end + SCHEME_END.size();
}

std::string_view authority_at_start(std::string_view text) { return text.substr(0, text.find_first_of("/?#")); }

Result<std::string_view> host_of(std::string_view authority) {
  if (!consists_of(authority, "-._~!$&'()*+,;=:@[]%")) return fail(ErrorKind::Http, "invalid uri character");
  const std::string_view host_and_port = authority.substr(authority.rfind('@') + 1);
  const bool is_literal = host_and_port.starts_with('[');
  const std::string_view host =
      host_and_port.substr(0, is_literal ? host_and_port.find(']') + 1 : host_and_port.find(':'));
  const std::string_view port = host_and_port.substr(host.size());

  const bool sound_host = !host.empty() && (is_literal || host.find_first_of("[]") == std::string_view::npos);
  const bool sound_port = port.empty() || (port.starts_with(':') && consists_of(port.substr(1), ""));
  if (!sound_host || !sound_port) return fail(ErrorKind::Http, "invalid authority");
  return host;
}

}  // namespace

Result<Uri> Uri::parse(std::string_view text) {
  if (text.size() > MAX_LENGTH) return fail(ErrorKind::Http, "uri too long");
  if (std::ranges::any_of(text, [](unsigned char byte) { return byte <= ' ' || byte == 0x7F; })) {
    return fail(ErrorKind::Http, "invalid uri character");
  }
  text = text.substr(0, text.find('#'));
  if (text.empty()) return fail(ErrorKind::Http, "empty string");

  Uri uri;
  uri.text_ = text;
  if (text.starts_with('/') || text == "*") return uri;

  const std::size_t scheme = scheme_length(text);
  const std::string_view authority = authority_at_start(text.substr(scheme));
  uri.path_start_ = scheme + authority.size();
  const bool has_path = text.substr(uri.path_start_).starts_with('/');
  if (scheme == 0 && uri.path_start_ < text.size()) return fail(ErrorKind::Http, "invalid format");
  if (scheme > 0 && !has_path) uri.text_.insert(uri.path_start_, "/");

  // "app:///index.html" names no host, which is a fault only where the scheme needs one.
  const std::string name = to_lower(text.substr(0, scheme));
  if (authority.empty() && has_path && name != "http://" && name != "https://") return uri;

  const std::string_view host = TRY(host_of(authority));
  uri.host_start_ = host.data() - text.data();
  uri.host_size_ = host.size();
  return uri;
}

std::optional<std::string_view> Uri::host() const {
  if (host_size_ == 0) return std::nullopt;
  return std::string_view(text_).substr(host_start_, host_size_);
}

std::string_view Uri::path() const {
  const std::string_view rest = std::string_view(text_).substr(path_start_);
  return rest.substr(0, rest.find('?'));
}

std::optional<std::string_view> Uri::query() const {
  const std::size_t mark = text_.find('?');
  if (mark == std::string::npos) return std::nullopt;
  return std::string_view(text_).substr(mark + 1);
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  while (!text.empty()) {
    const auto escaped =
        text.starts_with('%') && text.size() >= 3 ? parse_unsigned<std::uint8_t>(text.substr(1, 2), 16) : std::nullopt;
    bytes += escaped ? static_cast<char>(*escaped) : text.front();
    text.remove_prefix(escaped ? 3 : 1);
  }
  return bytes;
}

std::string mask_passwords(std::string_view text) {
  constexpr std::string_view AUTHORITY_MARK = "//";
  std::string masked;
  // An authority may also stand at the very start, without the mark.
  while (true) {
    const std::string_view authority = authority_at_start(text);
    const std::size_t colon = authority.find(':');
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos && colon < at) {
      masked += concat(text.substr(0, colon), ":***");
      text.remove_prefix(at);
    }
    const std::size_t mark = text.find(AUTHORITY_MARK);
    if (mark == std::string_view::npos) return masked += text;
    masked += text.substr(0, mark + AUTHORITY_MARK.size());
    text.remove_prefix(mark + AUTHORITY_MARK.size());
  }
}

}  // namespace kvl
