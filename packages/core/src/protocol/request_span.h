#pragma once

#include <string_view>

#include "protocol/protocol.h"
#include "util/trace.h"

namespace kvl {

/// The trace of one request. It shows no cookie, no credentials and no URL's password.
class RequestSpan : public trace::Span {
 public:
  RequestSpan(std::string_view target, const ProtocolRequest& request);

  /// Reports how the request ended, and passes that on.
  Result<ProtocolResponse> finish(Result<ProtocolResponse> outcome) const;
};

}  // namespace kvl
