#include "core_error.h"

#include <cerrno>
#include <string_view>
#include <system_error>

namespace kvl {
namespace {

std::string_view fixed_text(ErrorKind kind) {
  switch (kind) {
    using enum ErrorKind;
    case Io: return "io error: ";
    case Compress: return "compress error: ";
    case Decompress: return "decompress error: ";
    case Encode: return "encode error: ";
    case Decode: return "decode error: ";
    case Http: return "http error: ";
    case HttpInvalidUri: return "http invalid uri: ";
    case Cancelled: return "cancelled";
    case Timeout: return "timeout";
    case InvalidMagicNum: return "invalid magic number";
    case InvalidVersion: return "invalid version format";
    case InvalidHeaderChecksum: return "invalid header checksum";
    case InvalidIndexChecksum: return "invalid index checksum";
    case ChecksumMismatch: return "checksum mismatch";
    case BundleNotFound: return "bundle not found";
    case InvalidFilepath: return "invalid filepath: ";
    case Json: return "json error: ";
    case CannotResolveProxyServer: return "cannot resolve proxy server";
    case HttpClient: return "http client error: ";
    case RemoteHttp: return "remote http error with status ";
    case BadRemoteResponse: return "bad remote response: ";
    case InvalidRemoteConfig: return "invalid remote config: ";
    case InvalidUpdaterConfig: return "invalid updater config: ";
    case InvalidIntegrity: return "invalid integrity: ";
    case IntegrityRequired: return "integrity required";
    case IntegrityVerifyFailed: return "integrity verify failed";
    case InvalidSignature: return "invalid signature";
    case InvalidSignatureKey: return "invalid verifying key: ";
    case ExpectSignatureNotFound: return "expect signature not found: key_id=";
    case SignatureVerifyFailed: return "signature verify failed";
    case Generic: return "generic error: ";
  }
  std::unreachable();
}

}  // namespace

CoreError CoreError::from_errno(int number) {
  CoreError error(ErrorKind::Io,
                  std::generic_category().message(number) + " (os error " + std::to_string(number) + ")");
  error.errno_ = number;
  return error;
}

std::string CoreError::message() const { return std::string(fixed_text(kind_)) + detail_; }

bool CoreError::is_not_found() const { return errno_ == ENOENT; }

}  // namespace kvl
