#include "client/transfer.h"

#include <new>
#include <utility>

#include "client/curl_loop.h"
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
  connection_ = pool_->take(route_name());
  request_.emplace();
  request_->set(CURLOPT_SHARE, connection_.cache.get());
  request_->set(CURLOPT_HEADERFUNCTION, on_data<&Transfer::receive_header_line>);
  request_->set(CURLOPT_HEADERDATA, this);
  request_->set(CURLOPT_WRITEFUNCTION, on_data<&Transfer::receive_body>);
  request_->set(CURLOPT_WRITEDATA, this);
  TRY(request_->prepare(hop_, route_));
  return curl_loop::add(request_->easy(), [self = shared_from_this()](CURLcode code) {
    self->end(without_exceptions([&] { return self->conclude(code); }));
  });
}

Result<> Transfer::resume() {
  if (!request_) return {};
  if (const CURLcode code = curl_easy_pause(request_->easy(), CURLPAUSE_CONT)) return request_->failure(code);
  return {};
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

// curl's word for success is not enough: it gives it for some answers that were cut short.
Result<> Transfer::conclude(CURLcode code) {
  // curl refuses a header line longer than its own bound as if memory had run out, before any callback sees the line.
  if (code == CURLE_OUT_OF_MEMORY && !has_head_) return fail(ErrorKind::HttpClient, HEADERS_TOO_LARGE);
  if (code != CURLE_OK) return request_->failure(code);
  if (!has_head_ || body_bytes_ < content_length_.value_or(0)) {
    return fail(ErrorKind::HttpClient, "the answer was cut short");
  }
  const auto socket = request_->info<curl_socket_t>(CURLINFO_ACTIVESOCKET);
  if (socket == CURL_SOCKET_BAD) return {};
  const bool is_http_2 = request_->info<long>(CURLINFO_HTTP_VERSION) == CURL_HTTP_VERSION_2_0;
  Connection connection{std::move(connection_.cache), is_http_2 ? std::nullopt : std::optional(socket)};
  release();
  pool_->put(route_name(), std::move(connection));
  return {};
}

void Transfer::end(Result<> outcome) {
  release();
  inbox_.close(std::move(outcome));
}

// In this order, since curl does not free a cache that a handle still uses.
void Transfer::release() {
  if (request_) curl_loop::remove(request_->easy());
  request_.reset();
  connection_ = {};
}

std::string Transfer::route_name() const {
  return concat(hop_.url.origin(), " ", route_.proxy ? route_.proxy->origin() : "");
}

}  // namespace kvl
