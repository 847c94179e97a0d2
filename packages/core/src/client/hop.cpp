#include "client/hop.h"

#include <array>

#include "http/uri.h"
#include "util/base64.h"
#include "util/text.h"

namespace kvl {
namespace {

constexpr std::array BODY_HEADERS = {"content-encoding", "content-language", "content-length",
                                     "content-location", "content-type",     "transfer-encoding"};
constexpr std::array ORIGIN_BOUND_HEADERS = {"authorization", "cookie", "host", "proxy-authorization"};

// For a name and a value that are known to be valid.
void add_unless_given(HeaderMap& headers, std::string_view name, std::string_view value) {
  if (!headers.get(name)) static_cast<void>(headers.append(name, value));
}

Result<> aim_at(Hop& hop, Url url) {
  if (!url.is_http() && !url.is_https()) {
    return fail(ErrorKind::HttpClient, concat("only http and https URLs are fetched, not ", url.scheme));
  }
  if (url.credentials) {
    const std::string token = base64_encode(as_bytes(percent_decode(*url.credentials)));
    add_unless_given(hop.headers, "authorization", concat("Basic ", token));
  }
  hop.url = std::move(url);
  return {};
}

// A server that is misled about where the body ends waits for more, or takes the rest for a second request.
Result<> check_framing(const Hop& hop) {
  const std::size_t size = hop.body ? hop.body->size() : 0;
  if (hop.method == HttpMethod::Head && (hop.body || hop.headers.get("transfer-encoding"))) {
    return fail(ErrorKind::HttpClient, "a HEAD request cannot have a body");
  }
  for (const auto& [name, value] : hop.headers) {
    if (name == "content-length" && parse_unsigned<std::uint64_t>(trim_blanks(value)) != size) {
      return fail(ErrorKind::HttpClient, "the request's content-length is not the length of its body");
    }
    if (name == "transfer-encoding" &&
        (!equals_ignoring_case(trim_blanks(value), "chunked") || hop.headers.get("content-length"))) {
      return fail(ErrorKind::HttpClient, "a request's transfer-encoding must be chunked, without a content-length");
    }
  }
  return {};
}

bool is_redirect(std::uint16_t status) { return (status >= 301 && status <= 303) || status == 307 || status == 308; }

bool drops_body(std::uint16_t status, HttpMethod method) {
  return status == 303 || ((status == 301 || status == 302) && method == HttpMethod::Post);
}

}  // namespace

Result<Hop> first_hop(HttpRequest request, const HeaderMap& default_headers) {
  Hop hop{.method = request.method, .headers = std::move(request.headers)};
  if (!request.body.empty()) hop.body = std::make_shared<const Bytes>(std::move(request.body));
  TRY(aim_at(hop, TRY(Url::parse(request.url, request.keep_dot_segments))));
  for (const auto& [name, value] : default_headers) add_unless_given(hop.headers, name, value);
  add_unless_given(hop.headers, "accept", "*/*");
  TRY(check_framing(hop));
  return hop;
}

Result<std::optional<Hop>> next_hop(const Hop& hop, const ResponseHead& answer, bool send_referer) {
  const auto location = answer.headers.get("location");
  if (!is_redirect(answer.status) || !location) return std::nullopt;
  Url target = TRY(hop.url.resolve(*location));

  Hop next = hop;
  if (drops_body(answer.status, hop.method)) {
    if (hop.method != HttpMethod::Head) next.method = HttpMethod::Get;
    next.body = nullptr;
    for (const char* name : BODY_HEADERS) next.headers.remove(name);
  }
  if (target.origin() != hop.url.origin()) {
    for (const char* name : ORIGIN_BOUND_HEADERS) next.headers.remove(name);
  }
  if (hop.url.is_https() && !target.is_https()) {
    next.headers.remove("referer");
  } else if (send_referer) {
    static_cast<void>(next.headers.set("referer", hop.url.text()));
  }
  TRY(aim_at(next, std::move(target)));
  return next;
}

}  // namespace kvl
