#include "client/curl_request.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <limits>
#include <string_view>

#include "client/tls.h"
#include "util/text.h"

namespace kvl {
namespace {

// The most that one read takes from the socket. Over HTTP/2, curl reads no more than this of the connection for each
// time that it asks for the stream's data, and asks some ten times before it goes back to the event loop: at 64
// KiB, a download of 1 GiB over HTTP/2 took a tenth longer than at 256 KiB, which HTTP/1.1 does not notice.
constexpr long RECEIVE_BUFFER_SIZE = 256L * 1024;

CURLcode on_tls_context(CURL*, void* context, void* roots) noexcept {
  const bool configured = configure_tls(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(roots));
  return configured ? CURLE_OK : CURLE_SSL_CONNECT_ERROR;
}

bool expects_body(HttpMethod method) {
  return method == HttpMethod::Post || method == HttpMethod::Put || method == HttpMethod::Patch;
}

}  // namespace

Result<> CurlRequest::prepare(const Hop& hop, const Route& route) {
  set(CURLOPT_ERRORBUFFER, error_text_.data());
  set(CURLOPT_URL, hop.url.text().c_str());
  // The path and the query go as they are: curl would remove the dot segments that the URL leaves, and an empty query.
  // Through a proxy that is not a tunnel, the target is the whole URL.
  const bool through_proxy = route.proxy && hop.url.is_http();
  set(CURLOPT_REQUEST_TARGET, (through_proxy ? hop.url.text() : hop.url.path_and_query).c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
  set(CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_SIZE);
  set(CURLOPT_NOSIGNAL, 1L);
  // Or else stopping the transfer would wait for its name lookup.
  set(CURLOPT_QUICK_EXIT, 1L);
  // The pool says when a connection is too old.
  set(CURLOPT_MAXAGE_CONN, std::numeric_limits<long>::max());
  set_method_and_body(hop);
  set_headers(hop.headers);
  set_route(route);
  if (refusal_ != CURLE_OK) return failure(refusal_);
  return {};
}

// curl's own sockets would be left open in the host's child processes.
curl_socket_t CurlRequest::open_socket(void* request, curlsocktype, curl_sockaddr* address) noexcept {
  auto& self = *static_cast<CurlRequest*>(request);
  if (!self.may_connect_) {
    (self.sending_ ? self.wanted_resending_ : self.wanted_connection_) = true;
    self.had_failure_text_ = self.error_text_[0] != 0;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool CurlRequest::negotiated_http_2() const {
  const auto* session = info<const curl_tlssessioninfo*>(CURLINFO_TLS_SSL_PTR);
  if (!session || session->backend != CURLSSLBACKEND_OPENSSL || !session->internals) return false;
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<const SSL*>(session->internals), &protocol, &length);
  return as_text(ByteView(protocol, length)) == "h2";
}

// The build's curl tells it (scripts/curl.patch).
bool CurlRequest::was_refused() const { return info<long>(CURLINFO_REFUSED_STREAM) != 0; }

// Where curl wanted to send the request again without a word, what it says next is about the connection it was denied.
std::unexpected<CoreError> CurlRequest::failure(CURLcode code) const {
  if (wanted_resending_ && !had_failure_text_) {
    return fail(ErrorKind::HttpClient, "the connection closed before any of the answer came");
  }
  return fail(ErrorKind::HttpClient, to_utf8_lossy(error_text_[0] ? error_text_.data() : curl_easy_strerror(code)));
}

void CurlRequest::set_method_and_body(const Hop& hop) {
  set(CURLOPT_CUSTOMREQUEST, wire_name(hop.method).c_str());
  if (hop.method == HttpMethod::Head) {
    set(CURLOPT_NOBODY, 1L);
  } else if (hop.body || expects_body(hop.method) || hop.headers.get("transfer-encoding")) {
    const std::string_view body = hop.body ? as_text(*hop.body) : "";
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data());  // NOLINT(bugprone-suspicious-stringview-data-usage)
  }
}

// To curl, "name;" is a header with an empty value, and "name:" says to leave out one of its own.
void CurlRequest::set_headers(const HeaderMap& headers) {
  for (const auto& [name, value] : headers) {
    add_line(headers_, trim_blanks(value).empty() ? concat(name, ";") : concat(name, ": ", value));
  }
  for (const char* name : {"content-type", "expect"}) {
    if (!headers.get(name)) add_line(headers_, concat(name, ":"));
  }
  set(CURLOPT_HTTPHEADER, headers_.get());
}

void CurlRequest::set_route(const Route& route) {
  set(CURLOPT_OPENSOCKETFUNCTION, open_socket);
  set(CURLOPT_OPENSOCKETDATA, this);
  set(CURLOPT_TCP_NODELAY, route.tcp_nodelay ? 1L : 0L);
  set(CURLOPT_SSL_CTX_FUNCTION, on_tls_context);
  set(CURLOPT_SSL_CTX_DATA, route.roots);
  // Even when empty, these two keep curl from choosing a proxy by the environment.
  set(CURLOPT_PROXY, route.proxy ? route.proxy->origin().c_str() : "");
  set(CURLOPT_NOPROXY, "");
  if (!route.proxy) return;
  if (route.proxy->credentials) set(CURLOPT_PROXYUSERPWD, route.proxy->credentials->c_str());
  add_line(proxy_headers_, "proxy-connection:");
  set(CURLOPT_PROXYHEADER, proxy_headers_.get());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

void CurlRequest::add_line(Lines& lines, const std::string& line) {
  curl_slist* const first = curl_slist_append(lines.get(), line.c_str());
  if (!first) refusal_ = CURLE_OUT_OF_MEMORY;
  if (!lines) lines.reset(first);
}

}  // namespace kvl
