#include <algorithm>

#include "client/response_head.h"
#include "client/url.h"
#include "fuzzer.h"

namespace kvl::fuzz {
namespace {

// The client decides by `origin` what to send, and gives curl `text`: both must mean the same server.
void check_redirect(std::string_view location) {
  static const Url base = Url::parse("https://user:secret@example.test/a/b?c").value();
  const Result<Url> target = base.resolve(location);
  if (!target) return;
  require(location.contains('@') || !target->credentials);
  const Result<Url> sent = Url::parse(target->text());
  if (sent) require(sent->origin() == target->origin() && !sent->credentials);
}

}  // namespace

std::vector<std::string> seeds() {
  return {"Content-Length: 5, 5\r\nx: a\r\n b\r\nlocation: ../c%20d?e#f\r\n",
          "transfer-encoding: chunked\nLocation: http://a:b@[::1]:81/ü\n", "location: //127.1\n"};
}

// Header lines that were read write and read back equal.
void check(std::string_view input) {
  const Result<ResponseHead> head = ResponseHead::parse(HttpMethod::Get, 302, input);
  if (!head) return;
  std::string written;
  for (const auto& [name, value] : head->headers) written += concat(name, ": ", value, "\r\n");
  const ResponseHead copy = ResponseHead::parse(HttpMethod::Get, 302, written).value();
  require(std::ranges::equal(copy.headers, head->headers) && copy.content_length == head->content_length);

  if (const auto location = head->headers.get("location")) check_redirect(*location);
}

}  // namespace kvl::fuzz
