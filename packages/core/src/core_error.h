#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "try.h"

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
