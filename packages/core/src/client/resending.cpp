#include "client/resending.h"

namespace kvl {
namespace {

bool is_idempotent(HttpMethod method) {
  return method != HttpMethod::Post && method != HttpMethod::Patch && method != HttpMethod::Connect;
}

// The ways for a stream or a connection to end before the answer, as opposed to a refusal by the server or by curl.
bool ended_early(CURLcode code) {
  return code == CURLE_HTTP2_STREAM || code == CURLE_PARTIAL_FILE || code == CURLE_HTTP2 || code == CURLE_SEND_ERROR ||
         code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING;
}

}  // namespace

// The server did not act on a request that it refused, whatever the method. An idempotent one may go again too when,
// before any of the answer came, its stream was reset or its reused connection ended: Node.js, for one, resets streams
// once a connection holds 10 MB, which comes soon when each body is sent in one piece. A POST or a PATCH that may have
// reached the server never goes again. Once only, so that a server that turns every request away gets twice as many at
// most; the second failure is the one reported.
bool may_send_again(const FailedAttempt& attempt) {
  if (attempt.sent_again || attempt.answer_began || attempt.code == CURLE_OK) return false;
  if (attempt.refused) return true;
  if (!is_idempotent(attempt.method)) return false;
  if (attempt.ended_unanswered) return true;
  return ended_early(attempt.code) && (attempt.reused_connection || attempt.multiplexed);
}

}  // namespace kvl
