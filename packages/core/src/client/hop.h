#pragma once

#include <memory>
#include <optional>

#include "client/http_client.h"
#include "client/response_head.h"
#include "client/url.h"

namespace kvl {

/// One request as it goes on the wire: the caller's, or one that a redirect asked for. Its URL is http or https, and
/// its headers tell the truth about its body.
struct Hop {
  HttpMethod method;
  Url url;
  HeaderMap headers;
  /// Null if it is empty. Shared, since a redirect may send it again.
  std::shared_ptr<const Bytes> body;
};

/// Credentials in the URL become an authorization header, unless the request has one.
Result<Hop> first_hop(HttpRequest request, const HeaderMap& default_headers);

/// Where `answer` to `hop` leads; nothing if it is no redirect.
Result<std::optional<Hop>> next_hop(const Hop& hop, const ResponseHead& answer, bool send_referer);

}  // namespace kvl
