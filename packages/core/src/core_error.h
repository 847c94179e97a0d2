#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace kvl {

/// The order is fixed: the binding's error codes are indexed by it.
enum class ErrorKind : std::uint8_t {
  Io,
  Compress,
  Decompress,
  Encode,
  Decode,
  Http,
  HttpInvalidUri,
  Cancelled,
  Timeout,
  InvalidMagicNum,
  InvalidVersion,
  InvalidHeaderChecksum,
  InvalidIndexChecksum,
  ChecksumMismatch,
  BundleNotFound,
  InvalidFilepath,
  Json,
  CannotResolveProxyServer,
  HttpClient,
  RemoteHttp,
  BadRemoteResponse,
  InvalidRemoteConfig,
  InvalidUpdaterConfig,
  InvalidIntegrity,
  IntegrityRequired,
  IntegrityVerifyFailed,
  InvalidSignature,
  InvalidSignatureKey,
  ExpectSignatureNotFound,
  SignatureVerifyFailed,
  Generic,
};

/// Every failure of the core. A plain value that may move between threads.
class CoreError {
 public:
  /// `detail` follows the kind's fixed text in the message.
  explicit CoreError(ErrorKind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  /// The `Io` error for an `errno` value.
  static CoreError from_errno(int number);

  ErrorKind kind() const { return kind_; }
  std::string message() const;

  /// Whether the operating system said that a file does not exist.
  bool is_not_found() const;

 private:
  ErrorKind kind_;
  int errno_ = 0;
  std::string detail_;
};

template <class T = void>
using Result = std::expected<T, CoreError>;

/// A failed `Result` of any type.
inline std::unexpected<CoreError> fail(ErrorKind kind, std::string detail = {}) {
  return std::unexpected(CoreError(kind, std::move(detail)));
}

}  // namespace kvl

/// The value of a `std::expected`; on failure, the enclosing function returns the error instead.
#define TRY(...) KVL_TRY(return, __VA_ARGS__)

/// `TRY` for coroutines.
#define CO_TRY(...) KVL_TRY(co_return, __VA_ARGS__)

#define KVL_TRY(leave, ...) KVL_TRY_AS(KVL_PASTE(tried_, __COUNTER__), leave, __VA_ARGS__)
#define KVL_PASTE(a, b) KVL_PASTE_EXPANDED(a, b)
#define KVL_PASTE_EXPANDED(a, b) a##b
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KVL_TRY_AS(tried, leave, ...)                              \
  ({                                                               \
    auto tried = (__VA_ARGS__);                                    \
    if (!tried) leave ::std::unexpected(std::move(tried).error()); \
    *std::move(tried);                                             \
  })
// NOLINTEND(bugprone-macro-parentheses)
