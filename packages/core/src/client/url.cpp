#include "client/url.h"

#include <curl/curl.h>

#include <cstddef>
#include <initializer_list>
#include <new>
#include <string_view>

#include "util/owned.h"
#include "util/text.h"

namespace kvl {
namespace {

// curl refuses some of these bytes, sends others as they are and stops reading at NUL.
std::string escape(std::string_view text) {
  constexpr std::string_view DIGITS = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte >= 0x7F || c == '"' || c == '<' || c == '>') {
      escaped += {'%', DIGITS[byte >> 4], DIGITS[byte & 0xF]};
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::optional<std::string> get_part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  const CURLUcode code = curl_url_get(url, which, &text, flags);
  const Owned<char, curl_free> owner(text);
  if (code == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (code != CURLUE_OK) return std::nullopt;
  return text;
}

constexpr char HOST_WITH_PERCENT[] = "invalid URL: its host holds a percent sign";

// Whether the host of `reference`, if it names one, holds an escaped "%". curl decodes the host once and refuses a "%"
// in what it gets, in words that would not say so.
bool host_holds_escaped_percent(std::string_view reference) {
  const std::size_t slashes = reference.find("//");
  if (slashes == std::string_view::npos || reference.substr(0, slashes).find_first_of("/?") != std::string_view::npos) {
    return false;
  }
  std::string_view authority = reference.substr(slashes + 2);
  authority = authority.substr(0, authority.find_first_of("/?"));
  const std::size_t at = authority.rfind('@');
  return authority.substr(at == std::string_view::npos ? 0 : at + 1).contains("%25");
}

// curl reads an IPv4 address in short forms before it decodes percent escapes, so "%31.1" gives "1.1", while "1.1"
// gives "1.0.0.1". The host is read once more, so that it is the one that curl will connect to when it is given `text`.
// A host that still holds a "%" would be decoded again, and is no name anyway.
Result<std::string> host_as_read_again(const std::string& scheme, const std::string& host) {
  if (host.contains('%')) return fail(ErrorKind::HttpClient, HOST_WITH_PERCENT);
  const Owned<CURLU, curl_url_cleanup> parsed(curl_url());
  if (!parsed) throw std::bad_alloc();
  const std::string text = concat(scheme, "://", host, "/");
  const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return fail(ErrorKind::HttpClient, concat("invalid URL: ", curl_url_strerror(code)));
  return to_lower(get_part(parsed.get(), CURLUPART_HOST).value_or(""));
}

Result<Url> take_apart(CURLU* parsed) {
  Url url{.scheme = to_lower(get_part(parsed, CURLUPART_SCHEME).value_or("")),
          .host = to_lower(get_part(parsed, CURLUPART_HOST).value_or("")),
          .port = get_part(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or(""),
          .path_and_query = get_part(parsed, CURLUPART_PATH).value_or("/")};
  if (url.host.empty()) return fail(ErrorKind::HttpClient, "invalid URL: it has no host");
  url.host = TRY(host_as_read_again(url.scheme, url.host));
  if (const auto query = get_part(parsed, CURLUPART_QUERY, CURLU_GET_EMPTY)) url.path_and_query += concat("?", *query);
  const std::string user = get_part(parsed, CURLUPART_USER).value_or("");
  const std::string password = get_part(parsed, CURLUPART_PASSWORD).value_or("");
  if (!user.empty() || !password.empty()) url.credentials = concat(user, ":", password);
  return url;
}

// Each text is read relative to the one before it.
Result<Url> parse_in_turn(std::initializer_list<std::string_view> texts, unsigned flags) {
  const Owned<CURLU, curl_url_cleanup> parsed(curl_url());
  if (!parsed) throw std::bad_alloc();
  for (const std::string_view text : texts) {
    const std::string reference = escape(trim_blanks(text.substr(0, text.find('#'))));
    if (reference.empty()) continue;
    const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, reference.c_str(), flags);
    if (code == CURLUE_BAD_HOSTNAME && host_holds_escaped_percent(reference)) {
      return fail(ErrorKind::HttpClient, HOST_WITH_PERCENT);
    }
    if (code != CURLUE_OK) return fail(ErrorKind::HttpClient, concat("invalid URL: ", curl_url_strerror(code)));
  }
  return take_apart(parsed.get());
}

}  // namespace

Result<Url> Url::parse(std::string_view text, bool keep_dot_segments) {
  return parse_in_turn({text}, CURLU_NON_SUPPORT_SCHEME | (keep_dot_segments ? CURLU_PATH_AS_IS : 0U));
}

Result<Url> Url::resolve(std::string_view reference) const {
  return parse_in_turn({text(), reference}, CURLU_NON_SUPPORT_SCHEME);
}

std::string Url::origin() const { return concat(scheme, "://", host, port.empty() ? "" : ":", port); }

std::string Url::text() const {
  const bool usual_port = (is_http() && port == "80") || (is_https() && port == "443");
  return usual_port ? concat(scheme, "://", host, path_and_query) : concat(origin(), path_and_query);
}

}  // namespace kvl
