#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "try.h"

/// Every kind of failure, in a fixed order, with its code and the fixed text that opens its message. A kind is added
/// here and nowhere else: the enumeration, the texts and the binding's error codes all come from this list.
#define KVL_ERROR_KINDS(KIND)                                                                             \
  KIND(Io, "core.io", "io error: ")                                                                       \
  KIND(Compress, "core.compress", "compress error: ")                                                     \
  KIND(Decompress, "core.decompress", "decompress error: ")                                               \
  KIND(Encode, "core.encode", "encode error: ")                                                           \
  KIND(Decode, "core.decode", "decode error: ")                                                           \
  KIND(Http, "core.http", "http error: ")                                                                 \
  KIND(HttpInvalidUri, "core.http_invalid_uri", "http invalid uri: ")                                     \
  KIND(Cancelled, "core.cancelled", "cancelled")                                                          \
  KIND(Timeout, "core.timeout", "timeout")                                                                \
  KIND(InvalidMagicNum, "core.invalid_magic_num", "invalid magic number")                                 \
  KIND(InvalidVersion, "core.invalid_version", "invalid version format")                                  \
  KIND(InvalidHeaderChecksum, "core.invalid_header_checksum", "invalid header checksum")                  \
  KIND(InvalidIndexChecksum, "core.invalid_index_checksum", "invalid index checksum")                     \
  KIND(ChecksumMismatch, "core.checksum_mismatch", "checksum mismatch")                                   \
  KIND(BundleNotFound, "core.bundle_not_found", "bundle not found")                                       \
  KIND(InvalidFilepath, "core.invalid_filepath", "invalid filepath: ")                                    \
  KIND(Json, "core.json", "json error: ")                                                                 \
  KIND(CannotResolveProxyServer, "core.cannot_resolve_proxy_server", "cannot resolve proxy server")       \
  KIND(HttpClient, "core.http_client", "http client error: ")                                             \
  KIND(RemoteHttp, "core.remote_http", "remote http error with status ")                                  \
  KIND(BadRemoteResponse, "core.bad_remote_response", "bad remote response: ")                            \
  KIND(InvalidRemoteConfig, "core.invalid_remote_config", "invalid remote config: ")                      \
  KIND(InvalidUpdaterConfig, "core.invalid_updater_config", "invalid updater config: ")                   \
  KIND(InvalidIntegrity, "core.invalid_integrity", "invalid integrity: ")                                 \
  KIND(IntegrityRequired, "core.integrity_required", "integrity required")                                \
  KIND(IntegrityVerifyFailed, "core.integrity_verify_failed", "integrity verify failed")                  \
  KIND(InvalidSignature, "core.invalid_signature", "invalid signature")                                   \
  KIND(InvalidSignatureKey, "core.invalid_signature_key", "invalid verifying key: ")                      \
  KIND(ExpectSignatureNotFound, "core.expect_signature_not_found", "expect signature not found: key_id=") \
  KIND(SignatureVerifyFailed, "core.signature_verify_failed", "signature verify failed")                  \
  KIND(Generic, "core.generic", "generic error: ")

namespace kvl {

enum class ErrorKind : std::uint8_t {
#define KVL_ERROR_KIND_NAME(name, code, text) name,
  KVL_ERROR_KINDS(KVL_ERROR_KIND_NAME)
#undef KVL_ERROR_KIND_NAME
};

/// A kind's code, by which callers outside the core tell it, and the fixed text that opens its message.
struct ErrorKindInfo {
  std::string_view code;
  std::string_view text;
};

/// Row `i` describes kind `i`.
inline constexpr ErrorKindInfo ERROR_KINDS[] = {
#define KVL_ERROR_KIND_INFO(name, code, text) {code, text},
    KVL_ERROR_KINDS(KVL_ERROR_KIND_INFO)
#undef KVL_ERROR_KIND_INFO
};

/// Every failure of the core. A plain value that may move between threads.
class CoreError {
 public:
  /// `detail` follows the kind's fixed text in the message.
  explicit CoreError(ErrorKind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  /// The `Io` error for an `errno` value, about `subject` (a file's quoted path, say) unless that is empty.
  static CoreError from_errno(int number, std::string_view subject = {});

  ErrorKind kind() const { return kind_; }
  std::string message() const;

  /// Whether the operating system said that a file does not exist.
  bool is_not_found() const;

 private:
  ErrorKind kind_;
  int errno_ = 0;
  std::string detail_;
};

/// A value, or the failure that stopped it. Dropping one unread is a compile error, since the failure would go with
/// it; `static_cast<void>` says that it may.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, CoreError> {
 public:
  using std::expected<T, CoreError>::expected;
};

/// A failed `Result` of any type.
inline std::unexpected<CoreError> fail(ErrorKind kind, std::string detail = {}) {
  return std::unexpected(CoreError(kind, std::move(detail)));
}

}  // namespace kvl
