#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/http_client.h"
#include "core_error.h"
#include "remote/records.h"
#include "runtime/task.h"
#include "signature/verifier.h"
#include "util/cancellation.h"

namespace kvl {

/// Times are in milliseconds. What is absent is left to the HTTP client.
struct HttpOptions {
  HeaderMap default_headers;
  std::optional<std::string> user_agent;
  /// For a whole request, body included.
  std::uint32_t timeout = 120'000;
  std::optional<std::uint32_t> pool_idle_timeout;
  std::optional<std::uint32_t> pool_max_idle_per_host;
  bool referer = true;
  bool tcp_nodelay = true;
};

struct DownloadProgress {
  std::uint64_t downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  /// After redirects.
  std::string_view url;
};

struct RemoteBuilder {
  std::string base_url;
  HttpOptions http;
  /// Called from any thread, after each piece that a download writes. It must not block.
  std::function<void(const DownloadProgress&)> on_download;
};

struct RemoteGetUpdateOptions {
  std::optional<std::string> etag;
  std::optional<std::string> channel;
  /// Without a key nothing is verified, even if the answer is signed.
  std::optional<SignatureVerifyKey> expect_signature;
};

/// No update is published.
struct NoContent {};
/// The update that the entity tag names still holds.
struct NotModified {};

using GetUpdateOutcome = std::variant<RemoteUpdateResponse, NoContent, NotModified>;

class File;

/// The client of one update server. It never changes, and any number of tasks may use it at once.
class Remote {
 public:
  /// See `build_remote`.
  Remote(RemoteBuilder builder, HttpClientOptions client);

  Task<Result<GetUpdateOutcome>> get_update(RemoteGetUpdateOptions options) const;

  /// Streams `url` into the file and syncs it. The disk is not touched before the server has answered with success, and
  /// a download that fails after opening the file removes it.
  Task<Result<>> download(std::string url, std::string filepath, Cancellation cancellation) const;

  /// Streams `url` into `file`, which the caller has made and keeps open, and syncs it. Removes nothing.
  Task<Result<>> download_into(std::string url, const File& file, Cancellation cancellation) const;

  /// Where a bundle without a download URL of its own is fetched from.
  std::string bundle_url(std::string_view name, std::string_view version) const;

 private:
  /// The answer, if the server gave one with success.
  Task<Result<HttpResponse>> fetch(std::string url, Cancellation cancellation) const;

  const RemoteBuilder config_;
  const HttpClient client_;
};

/// Fails with `InvalidRemoteConfig` for the base URL, and with `HttpClient` for the user agent.
Result<std::shared_ptr<Remote>> build_remote(RemoteBuilder builder);

}  // namespace kvl
