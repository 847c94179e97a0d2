/*
 * Binds `Remote` to JavaScript. The constructor reads a `RemoteConfig`, checks its header texts
 * and hands a `RemoteBuilder` to `build_remote`; `download` and `getUpdate` adapt the C++ calls to
 * optional arguments and results. Progress flows the other way: the remote calls
 * `call_on_download`, which sends a `ProgressRecord` to the JavaScript function given in the
 * configuration.
 */
#include "remote.h"

#include "cancellation.h"
#include "js/bind.h"
#include "js/callback.h"
#include "signature.h"

namespace kvl {

constexpr auto describe(Tag<RemoteGetUpdateOptions>) {
  using T = RemoteGetUpdateOptions;
  return record("RemoteGetUpdateOptions", field("etag", &T::etag), field("channel", &T::channel),
                field("expectSignature", &T::expect_signature));
}

}  // namespace kvl

namespace kvl_node {

using namespace kvl;

namespace {

// The options as JavaScript gives them: with headers still to be checked, and two time-outs that have no effect.
struct GivenHttpOptions : HttpOptions {
  // `new_remote` turns these into `default_headers`; the record below doesn't fill that base
  // member itself.
  StringMap header_texts;
  std::optional<std::uint32_t> read_timeout;
  std::optional<std::uint32_t> connect_timeout;
};

// Stands in this namespace rather than in `kvl` because argument-dependent lookup follows the
// described type.
constexpr auto describe(Tag<GivenHttpOptions>) {
  using T = GivenHttpOptions;
  return record("HttpOptions", defaulted("defaultHeaders", &T::header_texts), field("userAgent", &T::user_agent),
                defaulted("timeout", &T::timeout), field("readTimeout", &T::read_timeout),
                field("connectTimeout", &T::connect_timeout), field("poolIdleTimeout", &T::pool_idle_timeout),
                field("poolMaxIdlePerHost", &T::pool_max_idle_per_host), defaulted("referer", &T::referer),
                defaulted("tcpNodelay", &T::tcp_nodelay));
}

struct RemoteConfig {
  std::string base_url;
  GivenHttpOptions http;
  std::optional<js::JsCallback> on_download;
};

constexpr auto describe(Tag<RemoteConfig>) {
  using T = RemoteConfig;
  return record("RemoteConfig", field("baseUrl", &T::base_url), defaulted("http", &T::http),
                field("onDownload", &T::on_download));
}

// The counts are cut to their low 32 bits.
struct ProgressRecord {
  std::uint32_t downloaded_bytes;
  // Left empty when the progress carries no total.
  std::optional<std::uint32_t> total_bytes;
  std::string url;
};

constexpr auto describe(Tag<ProgressRecord>) {
  using T = ProgressRecord;
  return record("DownloadProgress", field("downloadedBytes", &T::downloaded_bytes),
                field("totalBytes", &T::total_bytes), field("url", &T::url));
}

void call_on_download(const js::JsCallback& function, const DownloadProgress& progress) {
  // 5,000,000,000 bytes are reported as 705,032,704, which is 5,000,000,000 - 4,294,967,296. The
  // URL is copied so that the record owns its text.
  ProgressRecord report{.downloaded_bytes = static_cast<std::uint32_t>(progress.downloaded_bytes),
                        .url = std::string(progress.url)};
  if (progress.total_bytes) report.total_bytes = static_cast<std::uint32_t>(*progress.total_bytes);
  function.notify(std::move(report));
}

BindingResult<std::shared_ptr<Remote>> new_remote(RemoteConfig config) {
  // Must come before the builder is filled, as `.http` copies the `HttpOptions` part of
  // `config.http`, headers included. A header that is refused ends the construction here.
  config.http.default_headers = TRY(HeaderMap::from_strings(config.http.header_texts));
  RemoteBuilder builder{.base_url = std::move(config.base_url), .http = config.http};
  // Without a function, the builder's `on_download` keeps its default.
  if (config.on_download) builder.on_download = std::bind_front(call_on_download, *config.on_download);
  return TRY(build_remote(std::move(builder)));
}

Task<Result<>> download(const Remote& remote, std::string url, std::string filepath,
                        std::optional<Cancellation> cancellation) {
  // A default `Cancellation` stands in when JavaScript passes none.
  return remote.download(std::move(url), std::move(filepath), cancellation.value_or(Cancellation()));
}

Task<Result<std::optional<RemoteUpdateResponse>>> get_update(const Remote& remote, RemoteGetUpdateOptions options) {
  GetUpdateOutcome outcome = CO_TRY(co_await remote.get_update(std::move(options)));
  // Another outcome than an available update is not an error: it resolves to no value.
  if (auto* available = std::get_if<RemoteUpdateResponse>(&outcome)) co_return std::move(*available);
  co_return std::nullopt;
}

}  // namespace

js::JsResult<napi_value> remote_class(napi_env env) {
  return js::define_class<Remote>(env, {
                                           js::constructor<new_remote, to_korvel_error>(),
                                           js::method<download, to_korvel_error>("download"),
                                           js::method<get_update, to_korvel_error>("getUpdate"),
                                       });
}

}  // namespace kvl_node
