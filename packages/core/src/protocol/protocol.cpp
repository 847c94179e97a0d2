#include "protocol/protocol.h"

namespace kvl {
namespace {

Result<> or_http_error(std::expected<void, HeaderError> outcome) {
  if (!outcome) return fail(ErrorKind::Http, std::string(to_text(outcome.error())));
  return {};
}

}  // namespace

Result<> ProtocolResponse::set_header(std::string_view name, std::string_view value) {
  return or_http_error(headers.set(name, value));
}

Result<ProtocolRequest> build_http_request(HttpMethod method, std::string_view uri, const StringMap& headers,
                                           Bytes body) {
  ProtocolRequest request{.method = method, .uri = TRY(Uri::parse(uri)), .body = std::move(body)};
  for (const auto& [name, value] : headers) TRY(or_http_error(request.headers.append(name, value)));
  return request;
}

}  // namespace kvl
