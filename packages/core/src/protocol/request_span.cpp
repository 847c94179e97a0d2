#include "protocol/request_span.h"

namespace kvl {
namespace {

using trace::Fields;
using trace::Level;

bool is_secret(std::string_view name) {
  return name == "cookie" || name == "set-cookie" || name == "authorization" || name == "proxy-authorization";
}

std::string format_headers_for_log(const HeaderMap& headers) {
  std::string text;
  for (const HeaderMap::Header* header : headers.grouped()) {
    const std::string value = is_secret(header->name) ? "***" : mask_passwords(to_utf8_lossy(header->value));
    text += concat(text.empty() ? "" : ", ", header->name, "=", value);
  }
  return text;
}

}  // namespace

RequestSpan::RequestSpan(std::string_view target, const ProtocolRequest& request)
    : Span(Level::Info, target, "handle", [&] {
        return Fields{{"request.method", wire_name(request.method)},
                      {"request.uri", mask_passwords(request.uri.text())}};
      }) {}

Result<ProtocolResponse> RequestSpan::finish(Result<ProtocolResponse> outcome) const {
  if (outcome) {
    event(Level::Info, [&] {
      return Fields{{"response.status", std::to_string(outcome->status)},
                    {"response.headers", format_headers_for_log(outcome->headers)}};
    });
  } else {
    event(Level::Error, [&] { return Fields{{"error", mask_passwords(outcome.error().message())}}; });
  }
  return outcome;
}

}  // namespace kvl
