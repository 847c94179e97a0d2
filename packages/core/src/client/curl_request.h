#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <array>
#include <optional>
#include <string>

#include "client/hop.h"
#include "client/url.h"
#include "core_error.h"
#include "util/owned.h"

namespace kvl {

/// How a hop reaches its server.
struct Route {
  std::optional<Url> proxy;
  /// Needed if the server or the proxy speaks TLS.
  X509_STORE* roots = nullptr;
  bool tcp_nodelay = true;
};

/// A curl handle that sends one hop as it stands, with nothing of curl's own added and no redirect followed.
class CurlRequest {
 public:
  CurlRequest() = default;
  CurlRequest(CurlRequest&&) = delete;

  /// The hop's body must outlive this.
  Result<> prepare(const Hop& hop, const Route& route);

  CURL* easy() const { return easy_.get(); }

  /// Keeps curl to the connection that it is given: should it want another, the transfer fails, and
  /// `wanted_connection` says so.
  void forbid_connecting() { may_connect_ = false; }
  bool wanted_connection() const { return wanted_connection_; }

  /// To be called once the request is about to go out. Should its reused connection close before the answer, curl
  /// would send it again on a new one, a POST with its body too; the transfer fails instead, and `wanted_resending`
  /// says so.
  void forbid_resending() {
    sending_ = true;
    may_connect_ = false;
  }
  bool wanted_resending() const { return wanted_resending_; }

  /// Whether the server refused the stream, with REFUSED_STREAM or by a GOAWAY below it, and so did not act on it.
  bool was_refused() const;

  /// Whether the server agreed to HTTP/2 in the TLS handshake. Once connected.
  bool negotiated_http_2() const;

  /// A refusal is remembered, and `prepare` reports it.
  template <class Value>
  void set(CURLoption option, Value value) {
    if (refusal_ == CURLE_OK) refusal_ = curl_easy_setopt(easy(), option, value);
  }

  template <class Value>
  Value info(CURLINFO which) const {
    Value value{};
    curl_easy_getinfo(easy(), which, &value);
    return value;
  }

  /// The `HttpClient` failure for `code`, in curl's most exact words.
  std::unexpected<CoreError> failure(CURLcode code) const;

 private:
  using Lines = Owned<curl_slist, curl_slist_free_all>;

  static curl_socket_t open_socket(void* request, curlsocktype, curl_sockaddr* address) noexcept;

  void add_line(Lines& lines, const std::string& line);
  void set_method_and_body(const Hop& hop);
  void set_headers(const HeaderMap& headers);
  void set_route(const Route& route);

  Lines headers_;
  Lines proxy_headers_;
  std::array<char, CURL_ERROR_SIZE> error_text_{};
  Owned<CURL, curl_easy_cleanup> easy_{curl_easy_init()};
  CURLcode refusal_ = easy_ ? CURLE_OK : CURLE_FAILED_INIT;
  bool may_connect_ = true;
  bool sending_ = false;
  bool wanted_connection_ = false;
  bool wanted_resending_ = false;
  /// Whether curl had said what went wrong before it wanted to send the request again.
  bool had_failure_text_ = false;
};

}  // namespace kvl
