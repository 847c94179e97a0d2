#include "protocol/proxy_protocol.h"

#include <optional>
#include <string_view>

#include "protocol/request_span.h"
#include "util/text.h"

namespace kvl {
namespace {

std::string join_localhost_uri(std::string_view base, const Uri& uri) {
  const std::optional<std::string_view> query = uri.query();
  return concat(trim_end(base, "/"), "/", trim_start(uri.path(), "/"), query ? "?" : "", query.value_or(""));
}

bool is_event_stream(const HeaderMap& headers) {
  const std::optional<std::string_view> type = headers.get("content-type");
  return type && equals_ignoring_case(trim_blanks(type->substr(0, type->find(';'))), "text/event-stream");
}

}  // namespace

Task<std::optional<std::string>> ProxyResolver::resolve(const Uri& uri) const {
  if (const auto* custom = std::get_if<Custom>(&rule)) co_return co_await (*custom)(uri);
  const auto& bases = std::get<StringMap>(rule);
  const auto found = uri.host() ? bases.find(*uri.host()) : bases.end();
  if (found == bases.end()) co_return std::nullopt;
  co_return found->second;
}

Task<Result<ProtocolResponse>> ProxyProtocol::handle(ProtocolRequest request) const {
  const RequestSpan span("kvl::protocol::proxy", request);
  const std::optional<std::string> base = co_await span.wait_for(resolver_.resolve(request.uri));
  if (!base) co_return span.finish(fail(ErrorKind::CannotResolveProxyServer));

  HttpRequest outgoing{request.method, join_localhost_uri(*base, request.uri), std::move(request.headers),
                       std::move(request.body), /*keep_dot_segments=*/true};
  span.event(trace::Level::Info, [&] { return trace::Fields{{"localhost_uri", mask_passwords(outgoing.url)}}; });
  co_return span.finish(co_await span.wait_for(forward_request(std::move(outgoing))));
}

// An event stream never ends, and so cannot be given whole: waiting for its end would hold one of the server's
// connections for good. Dropping the answer ends the exchange, by closing its connection or resetting its stream. An
// answer that has no body by its status (204 tells an event source to stop coming back, 304 that it holds) is given.
Task<Result<ProtocolResponse>> ProxyProtocol::forward_request(HttpRequest request) const {
  const bool is_head = request.method == HttpMethod::Head;
  HttpResponse answer = CO_TRY(co_await client_.send(std::move(request)));
  const bool has_body = !is_head && answer.status() != 204 && answer.status() != 304;
  if (has_body && is_event_stream(answer.headers())) {
    co_return fail(ErrorKind::HttpClient, "the answer is an event stream, which never ends and cannot be given whole");
  }
  Bytes body = *CO_TRY(co_await answer.read_body());
  co_return ProtocolResponse{answer.status(), answer.headers(), std::move(body)};
}

}  // namespace kvl
