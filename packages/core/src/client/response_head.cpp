#include "client/response_head.h"

#include <vector>

#include "util/text.h"

namespace kvl {
namespace {

// A line that starts with a blank goes on with the one before it.
std::vector<std::string> unfold(std::string_view fields) {
  std::vector<std::string> lines;
  for (std::string_view line : split(fields, '\n')) {
    line = trim_end(line, "\r");
    if (!lines.empty() && (line.starts_with(' ') || line.starts_with('\t'))) {
      lines.back() += concat(" ", trim_blanks(line));
    } else if (!line.empty()) {
      lines.emplace_back(line);
    }
  }
  return lines;
}

Result<HeaderMap> parse_headers(std::string_view fields) {
  HeaderMap headers;
  for (const std::string_view line : unfold(fields)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !headers.append(line.substr(0, colon), trim_blanks(line.substr(colon + 1)))) {
      return fail(ErrorKind::HttpClient, "the answer has a malformed header");
    }
  }
  return headers;
}

// curl takes the last of several lengths, and reads to the connection's end if one is too large. Either would let a
// part of a body pass for the whole.
Result<std::optional<std::uint64_t>> declared_length(const HeaderMap& headers) {
  std::optional<std::uint64_t> agreed;
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    for (const std::string_view item : split(value, ',')) {
      const auto length = parse_unsigned<std::uint64_t>(trim_blanks(item));
      if (!length || (agreed && agreed != length)) {
        return fail(ErrorKind::HttpClient, "the answer has an invalid content-length");
      }
      agreed = length;
    }
  }
  return agreed;
}

}  // namespace

Result<ResponseHead> ResponseHead::parse(HttpMethod method, std::uint16_t status, std::string_view fields) {
  ResponseHead head{.status = status, .headers = TRY(parse_headers(fields))};
  if (method == HttpMethod::Head || status == 204 || status == 304) {
    head.content_length = 0;
  } else if (!head.headers.get("transfer-encoding")) {
    head.content_length = TRY(declared_length(head.headers));
  }
  return head;
}

}  // namespace kvl
