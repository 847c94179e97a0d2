#include "remote/remote.h"

#include "http/charset.h"
#include "http/uri.h"
#include "remote/signature_header.h"
#include "remote/versions.h"
#include "runtime/blocking_pool.h"
#include "util/fs.h"
#include "util/json.h"

namespace kvl {
namespace {

// An answer is held in memory before anything has vouched for the server.
constexpr std::uint64_t MAX_ANSWER_SIZE = 16 * 1024 * 1024;

bool is_success(const HttpResponse& response) { return response.status() >= 200 && response.status() <= 299; }

Result<> set_header(HeaderMap& headers, std::string_view name, const std::optional<std::string>& value) {
  if (!value) return {};
  const auto outcome = headers.set(name, *value);
  if (!outcome) return fail(ErrorKind::HttpClient, concat(to_text(outcome.error()), " of ", name));
  return {};
}

Result<HttpRequest> update_request(std::string_view base_url, const RemoteGetUpdateOptions& options) {
  if (base_url.ends_with('/')) base_url.remove_suffix(1);
  HttpRequest request{.url = concat(base_url, "/update")};
  TRY(set_header(request.headers, "accept", "application/json"));
  TRY(set_header(request.headers, "kvl-update-protocol-version", std::string(UPDATE_PROTOCOL_VERSION)));
  TRY(set_header(request.headers, "kvl-runtime-version", std::to_string(RUNTIME_VERSION)));
  TRY(set_header(request.headers, "if-none-match", options.etag));
  TRY(set_header(request.headers, "kvl-update-channel", options.channel));
  if (const auto& key = options.expect_signature) {
    const std::string_view algorithm = signature_verifier_algorithm_name(key->verify);
    TRY(set_header(request.headers, "kvl-expect-signature",
                   concat("key_id=\"", key->key_id(), "\", alg=\"", algorithm, "\"")));
  }
  return request;
}

Result<std::optional<std::string>> read_etag_header(const HeaderMap& headers) {
  const std::optional<std::string_view> etag = headers.get("etag");
  if (!etag) return std::nullopt;
  if (!is_visible_ascii(*etag)) return fail(ErrorKind::BadRemoteResponse, "\"etag\" header is invalid format");
  return std::string(*etag);
}

Task<Result<RemoteUpdateResponse>> read_update(HttpResponse& response, const std::optional<SignatureVerifyKey>& key) {
  RemoteUpdateResponse answer;
  answer.etag = CO_TRY(read_etag_header(response.headers()));
  if (const auto header = response.headers().get("kvl-signature"))
    answer.signature = CO_TRY(parse_signature_header(*header));

  const std::optional<Bytes> body = CO_TRY(co_await response.read_body(MAX_ANSWER_SIZE));
  if (!body) co_return fail(ErrorKind::BadRemoteResponse, "the answer is larger than 16 MiB");
  if (key) {
    if (!answer.signature) co_return fail(ErrorKind::ExpectSignatureNotFound, std::string(key->key_id()));
    CO_TRY(co_await signature_verify(key->verify, *body, answer.signature->sig));
  }
  answer.update = CO_TRY(from_json<Update>(as_text(*body)));
  answer.body = as_text(*body);
  co_return answer;
}

std::string error_message(const std::string& text) {
  if (const Result<RemoteError> error = from_json<RemoteError>(text); error && error->message) return *error->message;
  const std::string_view trimmed = trim_white_space(text);
  return std::string(trimmed.empty() ? "unknown" : trimmed);
}

// A body that cannot be read only costs the message.
Task<std::unexpected<CoreError>> read_remote_error(HttpResponse& response) {
  const Result<std::optional<Bytes>> body = co_await response.read_body(MAX_ANSWER_SIZE);
  const std::string text = body && *body ? decode_text(**body, response.headers().get("content-type")) : "";
  co_return fail(ErrorKind::RemoteHttp, concat(std::to_string(response.status()), ": ", error_message(text)));
}

Result<File> create_with_folders(const std::string& filepath) {
  TRY(create_parent_folders(filepath));
  return File::create(filepath);
}

Task<Result<>> stream_body(HttpResponse& response, const File& file, const RemoteBuilder& config) {
  DownloadProgress progress{0, response.content_length(), response.url()};
  while (true) {
    const ByteView piece = CO_TRY(co_await response.next_piece());
    if (piece.empty()) co_return co_await blocking([&] { return file.sync(); });
    CO_TRY(co_await blocking([&] { return file.write(piece); }));
    progress.downloaded_bytes += piece.size();
    if (config.on_download) config.on_download(progress);
  }
}

}  // namespace

Remote::Remote(RemoteBuilder builder, HttpClientOptions client)
    : config_(std::move(builder)), client_(std::move(client)) {}

Task<Result<GetUpdateOutcome>> Remote::get_update(RemoteGetUpdateOptions options) const {
  HttpRequest request = CO_TRY(update_request(config_.base_url, options));
  HttpResponse response = CO_TRY(co_await client_.send(std::move(request)));
  if (response.status() == 204) co_return NoContent{};
  if (response.status() == 304) co_return NotModified{};
  if (!is_success(response)) co_return co_await read_remote_error(response);
  co_return CO_TRY(co_await read_update(response, options.expect_signature));
}

Task<Result<HttpResponse>> Remote::fetch(std::string url, Cancellation cancellation) const {
  HttpResponse response = CO_TRY(co_await client_.send({.url = std::move(url)}, std::move(cancellation)));
  if (!is_success(response)) co_return co_await read_remote_error(response);
  co_return response;
}

Task<Result<>> Remote::download(std::string url, std::string filepath, Cancellation cancellation) const {
  HttpResponse response = CO_TRY(co_await fetch(std::move(url), std::move(cancellation)));
  const File file = CO_TRY(co_await blocking([&] { return create_with_folders(filepath); }));
  Result<> streamed = co_await stream_body(response, file, config_);
  if (!streamed) co_await blocking([&] { remove_file(filepath); });
  co_return streamed;
}

Task<Result<>> Remote::download_into(std::string url, const File& file, Cancellation cancellation) const {
  HttpResponse response = CO_TRY(co_await fetch(std::move(url), std::move(cancellation)));
  co_return co_await stream_body(response, file, config_);
}

std::string Remote::bundle_url(std::string_view name, std::string_view version) const {
  return concat(config_.base_url, "/bundles/", name, "/", version);
}

Result<std::shared_ptr<Remote>> build_remote(RemoteBuilder builder) {
  if (builder.base_url.empty()) return fail(ErrorKind::InvalidRemoteConfig, "\"base_url\" is required");
  if (!Uri::parse(builder.base_url)) return fail(ErrorKind::InvalidRemoteConfig, "\"base_url\" is invalid");

  const HttpOptions& http = builder.http;
  HttpClientOptions client{.default_headers = http.default_headers,
                           .timeout = std::chrono::milliseconds(http.timeout),
                           .pool_max_idle_per_host = http.pool_max_idle_per_host,
                           .referer = http.referer,
                           .tcp_nodelay = http.tcp_nodelay};
  if (http.pool_idle_timeout) client.pool_idle_timeout = std::chrono::milliseconds(*http.pool_idle_timeout);
  TRY(set_header(client.default_headers, "user-agent", http.user_agent));
  return std::make_shared<Remote>(std::move(builder), std::move(client));
}

}  // namespace kvl
