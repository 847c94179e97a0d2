#pragma once

#include <curl/curl.h>

#include "http/method.h"

namespace kvl {

/// What a transfer that failed knows of how far its request got.
struct FailedAttempt {
  HttpMethod method;
  /// curl's result.
  CURLcode code;
  /// Whether any byte of the answer came.
  bool answer_began;
  /// Whether the server said that it did not act on the request: it refused the stream, or its GOAWAY ended below it
  /// and none of the answer came (which curl records as the stream's refusal).
  bool refused;
  /// Whether the connection had been given to another request before.
  bool reused_connection;
  /// Whether the connection carried streams.
  bool multiplexed;
  /// Whether curl found the connection ended before any of the answer came, and would have sent the request again on
  /// a new one.
  bool ended_unanswered;
  /// Whether the request has been sent once more already.
  bool sent_again;
};

/// Whether the request may go once more, on another connection. The one place that decides it.
bool may_send_again(const FailedAttempt& attempt);

}  // namespace kvl
