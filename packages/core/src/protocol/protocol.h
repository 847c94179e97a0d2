#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>

#include "core_error.h"
#include "http/header_map.h"
#include "http/method.h"
#include "http/uri.h"
#include "runtime/task.h"
#include "util/bytes.h"

namespace kvl {

struct ProtocolRequest {
  HttpMethod method;
  Uri uri;
  HeaderMap headers = {};
  Bytes body = {};
};

struct ProtocolResponse {
  std::uint16_t status = 200;
  HeaderMap headers = {};
  Bytes body = {};

  /// Replaces the name's values. Fails with `Http`.
  Result<> set_header(std::string_view name, std::string_view value);
};

/// Something that answers a web view's requests, any number at once. A status such as 404 is an answer, not a failure.
template <class T>
concept Protocol = requires(const T protocol, ProtocolRequest request) {
  { protocol.handle(std::move(request)) } -> std::same_as<Task<Result<ProtocolResponse>>>;
};

/// Fails with `Http` for a URI, header name or header value that is not valid.
Result<ProtocolRequest> build_http_request(HttpMethod method, std::string_view uri, const StringMap& headers,
                                           Bytes body);

}  // namespace kvl
