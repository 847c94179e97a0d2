#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "client/http_client.h"
#include "protocol/protocol.h"

namespace kvl {

/// Finds the base URI of the local server for a request.
struct ProxyResolver {
  /// Called from any thread.
  using Custom = std::function<Task<std::optional<std::string>>(const Uri&)>;

  /// The map's keys are hosts, without a port, in the very case in which requests write them.
  std::variant<StringMap, Custom> rule;

  Task<std::optional<std::string>> resolve(const Uri& uri) const;
};

/// Forwards each request to a local server as it is, and gives the whole answer back as it came.
class ProxyProtocol {
 public:
  explicit ProxyProtocol(ProxyResolver resolver) : resolver_(std::move(resolver)) {}

  Task<Result<ProtocolResponse>> handle(ProtocolRequest request) const;

 private:
  Task<Result<ProtocolResponse>> forward_request(HttpRequest request) const;

  const ProxyResolver resolver_;
  const HttpClient client_;
};

}  // namespace kvl
