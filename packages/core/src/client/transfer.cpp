#include "client/transfer.h"

#include <new>
#include <utility>

#include "client/curl_loop.h"
#include "client/resending.h"
#include "util/text.h"

namespace kvl {
namespace {

// For all the heads of an answer and its trailers together.
constexpr std::size_t MAX_HEADER_BYTES = 256 * 1024;
constexpr char HEADERS_TOO_LARGE[] = "the answer's headers are too large";

// No exception may leave the loop, or pass through curl.
template <class Step>
auto without_exceptions(Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::HttpClient, "out of memory");
  }
}

}  // namespace

Transfer::Transfer(Hop hop, Route route, std::shared_ptr<ConnectionPool> pool)
    : hop_(std::move(hop)), route_(std::move(route)), pool_(std::move(pool)) {}

std::shared_ptr<Transfer> Transfer::start(Hop hop, Route route, std::shared_ptr<ConnectionPool> pool) {
  std::shared_ptr<Transfer> transfer(new Transfer(std::move(hop), std::move(route), std::move(pool)));
  transfer->post(&Transfer::begin);
  return transfer;
}

void Transfer::stop(CoreError reason) {
  if (inbox_.close(std::unexpected(std::move(reason))))
    curl_loop::post([self = shared_from_this()] { self->release(); });
}

Task<Result<ByteView>> Transfer::next_piece() {
  const Inbox::Piece piece = CO_TRY(co_await inbox_.take_piece());
  if (piece.was_full) post(&Transfer::resume);
  co_return piece.bytes;
}

void Transfer::post(Result<> (Transfer::*step)()) {
  curl_loop::post([self = shared_from_this(), step] {
    if (Result<> done = without_exceptions([&] { return (*self.*step)(); }); !done) self->end(std::move(done));
  });
}

Result<> Transfer::begin() {
  pool_->request(this, route_name(), hop_.url.is_https(), starter());
  return {};
}

// Until the pool gives it a connection, the transfer holds no descriptor.
ConnectionPool::Start Transfer::starter() {
  return [self = shared_from_this()](Connection& connection) {
    Result<> started = without_exceptions([&] { return self->start_on(connection); });
    if (!started) self->end(std::move(started));
  };
}

Result<> Transfer::start_on(Connection& connection) {
  connection_ = &connection;
  request_.emplace();
  request_->set(CURLOPT_SHARE, connection.cache.get());
  request_->set(CURLOPT_HEADERFUNCTION, on_data<&Transfer::receive_header_line>);
  request_->set(CURLOPT_HEADERDATA, this);
  request_->set(CURLOPT_WRITEFUNCTION, on_data<&Transfer::receive_body>);
  request_->set(CURLOPT_WRITEDATA, this);
  request_->set(CURLOPT_PREREQFUNCTION, on_connected);
  request_->set(CURLOPT_PREREQDATA, this);
  TRY(request_->prepare(hop_, route_));
  shares_connection_ = connection.users > 1;
  reuses_connection_ = connection.uses > 1;
  if (shares_connection_) request_->forbid_connecting();
  return curl_loop::add(request_->easy(), [self = shared_from_this()](CURLcode code) { self->on_done(code); });
}

Result<> Transfer::resume() {
  if (!request_) return {};
  if (const CURLcode code = curl_easy_pause(request_->easy(), CURLPAUSE_CONT)) return request_->failure(code);
  return {};
}

// The first transfer on a connection tells the pool whether others may share it. A transfer that found its connection
// ended while idle has made it anew, and nothing is known yet of what the new one's server says first.
int Transfer::on_connected(void* transfer, char*, char*, int, int) noexcept {
  Transfer& self = *static_cast<Transfer*>(transfer);
  self.request_->forbid_resending();
  if (self.connection_->uses > 1 && self.request_->info<long>(CURLINFO_NUM_CONNECTS) > 0) {
    self.connection_->answered = false;
  }
  if (self.connection_->kind != Connection::Kind::Unknown) return CURL_PREREQFUNC_OK;
  const Result<> told = without_exceptions([&] {
    self.pool_->learn(*self.connection_, self.request_->negotiated_http_2());
    return Result<>();
  });
  return told ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

template <auto RECEIVE>
std::size_t Transfer::on_data(char* data, std::size_t, std::size_t size, void* transfer) noexcept {
  Transfer& self = *static_cast<Transfer*>(transfer);
  Result<std::size_t> reply = without_exceptions([&] { return (self.*RECEIVE)({data, size}); });
  if (reply) return *reply;
  self.inbox_.close(std::unexpected(std::move(reply).error()));
  return CURL_WRITEFUNC_ERROR;
}

Result<std::size_t> Transfer::receive_header_line(std::string_view line) {
  header_bytes_ += line.size();
  if (header_bytes_ > MAX_HEADER_BYTES) return fail(ErrorKind::HttpClient, HEADERS_TOO_LARGE);
  if (has_head_) {
    // Trailers are dropped. A status line means that curl has sent the request again, as it does after a 417.
    if (line.starts_with("HTTP/")) return fail(ErrorKind::HttpClient, "a second answer followed the first");
  } else if (!fields_) {
    fields_.emplace();
  } else if (line.starts_with('\r') || line.starts_with('\n')) {
    TRY(receive_head(*std::exchange(fields_, std::nullopt)));
  } else {
    fields_->append(line);
  }
  return line.size();
}

Result<> Transfer::receive_head(std::string_view fields) {
  connection_->answered = true;
  const auto status = static_cast<std::uint16_t>(request_->info<long>(CURLINFO_RESPONSE_CODE));
  if (status == 101) return fail(ErrorKind::HttpClient, "the server switched to another protocol");
  if (status >= 100 && status < 200) return {};
  ResponseHead head = TRY(ResponseHead::parse(hop_.method, status, fields));
  has_head_ = true;
  content_length_ = head.content_length;
  inbox_.put_head(std::move(head));
  return {};
}

Result<std::size_t> Transfer::receive_body(std::string_view bytes) {
  if (!has_head_) return fail(ErrorKind::HttpClient, "the answer has no valid head");
  if (!inbox_.put_body(as_bytes(bytes))) return CURL_WRITEFUNC_PAUSE;
  body_bytes_ += bytes.size();
  return bytes.size();
}

// A transfer that was turned away, or is to be sent again, waits for another connection before all that wait.
void Transfer::on_done(CURLcode code) {
  const bool turned_away = code != CURLE_OK && was_turned_away();
  const bool again = code != CURLE_OK && !turned_away && may_send_again(attempt(code));
  if (turned_away || again) {
    // A stream that was reset or a connection that ended says nothing of the streams that another connection may take.
    const bool alone = again && !request_->was_refused();
    curl_loop::remove(request_->easy());
    request_.reset();
    const std::uint64_t failed_id = connection_->id;
    pool_->release_full(*std::exchange(connection_, nullptr));
    was_sent_again_ |= again;
    Result<> queued = without_exceptions([&] {
      // One that went again and was then turned away for want of room still waits as one sent again does: on a new
      // connection that others shared, it could be refused once more before that server said how many streams it
      // allows.
      if (was_sent_again_) {
        pool_->request_again(this, route_name(), hop_.url.is_https(), starter(), failed_id, alone);
      } else {
        pool_->request(this, route_name(), hop_.url.is_https(), starter(), true);
      }
      return Result<>();
    });
    if (!queued) end(std::move(queued));
    return;
  }
  end(without_exceptions([&] { return conclude(code); }));
}

// A transfer that shares a connection may find no room among its streams, and curl then wants a connection of its own
// for it before the request goes out.
bool Transfer::was_turned_away() const { return shares_connection_ && request_->wanted_connection(); }

FailedAttempt Transfer::attempt(CURLcode code) const {
  return {.method = hop_.method,
          .code = code,
          .answer_began = header_bytes_ > 0,
          .refused = request_->was_refused(),
          .reused_connection = reuses_connection_,
          .multiplexed = connection_->kind == Connection::Kind::Multiplexed,
          .ended_unanswered = request_->wanted_resending(),
          .sent_again = was_sent_again_};
}

// curl's word for success is not enough: it gives it for some answers that were cut short.
Result<> Transfer::conclude(CURLcode code) {
  // curl refuses a head past one of its bounds (a line's length, the fields' number) before any callback sees the
  // line, and the build's nghttp2 a head past its own (scripts/curl.patch), all alike. The fields of interim answers
  // and of trailers count towards the same bound.
  if (code == CURLE_TOO_LARGE) return fail(ErrorKind::HttpClient, HEADERS_TOO_LARGE);
  if (code != CURLE_OK) return request_->failure(code);
  if (!has_head_ || body_bytes_ < content_length_.value_or(0)) {
    return fail(ErrorKind::HttpClient, "the answer was cut short");
  }
  const auto socket = request_->info<curl_socket_t>(CURLINFO_ACTIVESOCKET);
  if (socket != CURL_SOCKET_BAD) release(socket);
  return {};
}

void Transfer::end(Result<> outcome) {
  release();
  inbox_.close(std::move(outcome));
}

// In this order, since curl does not free a cache that a handle still uses.
void Transfer::release(std::optional<curl_socket_t> kept_socket) {
  if (request_) curl_loop::remove(request_->easy());
  request_.reset();
  if (connection_) {
    pool_->release(*std::exchange(connection_, nullptr), kept_socket);
  } else {
    pool_->withdraw(this);
  }
}

std::string Transfer::route_name() const {
  return concat(hop_.url.origin(), " ", route_.proxy ? route_.proxy->origin() : "");
}

}  // namespace kvl
