#include "client/http_client.h"

#include <algorithm>
#include <functional>
#include <stop_token>
#include <utility>

#include "client/connection_pool.h"
#include "client/environment.h"
#include "client/hop.h"
#include "client/proxy_choice.h"
#include "client/transfer.h"
#include "client/trust_store.h"
#include "runtime/async_runtime.h"

namespace kvl {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr int MAX_REDIRECTS = 10;

CoreError timed_out() { return CoreError(ErrorKind::HttpClient, "the request timed out"); }

[[nodiscard]] AsyncRuntime::Timer stop_after(std::chrono::milliseconds delay,
                                             const std::shared_ptr<Transfer>& transfer) {
  return AsyncRuntime::instance().after(delay, [weak = std::weak_ptr(transfer)] {
    if (const auto late = weak.lock()) late->stop(timed_out());
  });
}

// A redirect's body is of no use, but only its end frees the connection. That is worth a short wait.
Task<> skip_body(std::shared_ptr<Transfer> transfer) {
  const AsyncRuntime::Timer patience = stop_after(std::chrono::milliseconds(100), transfer);
  while (true) {
    const Result<ByteView> piece = co_await transfer->next_piece();
    if (!piece || piece->empty()) co_return;
  }
}

Task<Result<Route>> find_route(const Url& url, const ClientEnvironment& environment, bool tcp_nodelay) {
  Route route{.tcp_nodelay = tcp_nodelay};
  route.proxy = CO_TRY(choose_proxy(environment, url));
  if (url.is_https() || (route.proxy && route.proxy->is_https())) {
    route.roots = CO_TRY(co_await trust_store(environment));
  }
  co_return route;
}

}  // namespace

/// A started transfer, and what may stop it: the deadline, the cancellation, or being dropped.
struct HttpResponse::State {
  State(std::shared_ptr<Transfer> started, Deadline deadline, Cancellation shared_cancellation)
      : transfer(std::move(started)),
        cancellation(std::move(shared_cancellation)),
        on_cancel(cancellation.token(), [this] { transfer->stop(CoreError(ErrorKind::Cancelled)); }) {
    if (deadline) timer = stop_after(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()), transfer);
  }

  ~State() { transfer->stop(CoreError(ErrorKind::Cancelled)); }

  const std::shared_ptr<Transfer> transfer;
  const Cancellation cancellation;
  const std::stop_callback<std::function<void()>> on_cancel;
  AsyncRuntime::Timer timer;
  const std::string url = transfer->hop().url.text();
  ResponseHead head;
};

HttpResponse::HttpResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const { return state_->head.status; }
const HeaderMap& HttpResponse::headers() const { return state_->head.headers; }
const std::string& HttpResponse::url() const { return state_->url; }
std::optional<std::uint64_t> HttpResponse::content_length() const { return state_->head.content_length; }

Task<Result<ByteView>> HttpResponse::next_piece() {
  // A cancellation stops the transfer, which ends this wait.
  Result<ByteView> piece = co_await state_->transfer->next_piece();
  if (state_->cancellation.is_cancelled()) co_return fail(ErrorKind::Cancelled);
  co_return piece;
}

Task<Result<std::optional<Bytes>>> HttpResponse::read_body(std::optional<std::uint64_t> limit) {
  Bytes body;
  std::size_t size = 0;
  while (true) {
    const ByteView piece = CO_TRY(co_await next_piece());
    if (piece.empty()) break;
    const std::uint64_t needed = std::uint64_t{size} + piece.size();
    if (limit && needed > *limit) co_return std::nullopt;
    if (needed > body.size() && !body.try_resize(needed + size / 2)) {
      co_return fail(ErrorKind::HttpClient, "the answer's body does not fit in memory");
    }
    std::ranges::copy(piece, body.data() + size);
    size += piece.size();
  }
  body.truncate(size);
  co_return body;
}

struct HttpClient::State {
  const HttpClientOptions options;
  const ClientEnvironment environment = ClientEnvironment::read();
  const std::shared_ptr<ConnectionPool> pool =
      std::make_shared<ConnectionPool>(options.pool_idle_timeout, options.pool_max_idle_per_host);
};

HttpClient::HttpClient(HttpClientOptions options) : state_(std::make_shared<State>(std::move(options))) {}

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request, Cancellation cancellation) const {
  const std::shared_ptr<State> client = state_;
  const HttpClientOptions& options = client->options;
  const Deadline deadline = options.timeout ? Deadline(Clock::now() + *options.timeout) : std::nullopt;

  Hop hop = CO_TRY(first_hop(std::move(request), options.default_headers));
  for (int redirects = 0; redirects <= MAX_REDIRECTS; ++redirects) {
    Route route = CO_TRY(co_await find_route(hop.url, client->environment, options.tcp_nodelay));
    if (cancellation.is_cancelled()) co_return fail(ErrorKind::Cancelled);
    if (deadline && Clock::now() >= *deadline) co_return std::unexpected(timed_out());

    const auto transfer = Transfer::start(std::move(hop), std::move(route), client->pool);
    auto answer = std::make_unique<HttpResponse::State>(transfer, deadline, cancellation);
    answer->head = CO_TRY(co_await transfer->head());

    std::optional<Hop> next = CO_TRY(next_hop(transfer->hop(), answer->head, options.referer));
    if (!next) co_return HttpResponse(std::move(answer));
    co_await skip_body(transfer);
    hop = *std::move(next);
  }
  co_return fail(ErrorKind::HttpClient, "too many redirects");
}

}  // namespace kvl
