#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core_error.h"
#include "http/header_map.h"
#include "http/method.h"
#include "runtime/task.h"
#include "util/bytes.h"
#include "util/cancellation.h"

namespace kvl {

struct HttpClientOptions {
  /// Each is sent when the request has none of that name. "accept: */*" is added unless either has an accept.
  HeaderMap default_headers;
  /// For a whole request, with its redirects and its body. 0 means 0.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds pool_idle_timeout = std::chrono::seconds(90);
  std::optional<std::uint32_t> pool_max_idle_per_host;
  /// Whether a redirected request names the URL it came from.
  bool referer = true;
  bool tcp_nodelay = true;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  HeaderMap headers;
  Bytes body;
  /// Whether "." and ".." segments of the URL's path go to the server as they are. Those of a redirect never do.
  bool keep_dot_segments = false;
};

/// An answer whose body may still be arriving. For one task at a time. Dropping it ends the transfer; a finished one
/// leaves its connection in the pool.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const;
  const HeaderMap& headers() const;

  /// After redirects.
  const std::string& url() const;

  /// The body's exact length, if it is known in advance.
  std::optional<std::uint64_t> content_length() const;

  /// What has arrived since the last call, valid until the next one; empty at the body's end. The transfer goes on
  /// meanwhile, up to a bound. Cancellation is looked at first.
  Task<Result<ByteView>> next_piece();

  /// The whole rest of the body, or nothing if that is longer than `limit`.
  Task<Result<std::optional<Bytes>>> read_body(std::optional<std::uint64_t> limit = std::nullopt);

 private:
  friend class HttpClient;
  struct State;

  explicit HttpResponse(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

/// HTTP/1.1 and HTTP/2, with TLS, redirects, the environment's proxies and a pool of connections. Safe to use from any
/// thread. Making one is cheap and initialises neither curl nor TLS. Dropping it never blocks, and closes the pool once
/// its responses are gone.
class HttpClient {
 public:
  /// Reads the environment variables, once and for all.
  explicit HttpClient(HttpClientOptions options = {});

  /// Ends when the head of the final answer is there. Failures are `HttpClient` or `Cancelled`. `cancellation` also
  /// governs the reading of the body.
  Task<Result<HttpResponse>> send(HttpRequest request, Cancellation cancellation = {}) const;

 private:
  struct State;

  std::shared_ptr<State> state_;
};

}  // namespace kvl
