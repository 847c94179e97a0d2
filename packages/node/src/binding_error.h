#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core_error.h"
#include "http/header_map.h"
#include "js/status_error.h"
#include "util/describe.h"

namespace kvl_node {

/// Every `ErrorKind`, under the same number, and then the binding's own.
enum class ErrorCode : std::uint8_t {
  InvalidHeaderName = std::to_underlying(kvl::ErrorKind::Generic) + 1,
  InvalidHeaderValue,
  InvalidSignatureKey,
  Napi,
};

constexpr auto describe(kvl::Tag<ErrorCode>) {
  return kvl::enumeration("ErrorCode", {{"CoreIo", "core.io"},
                                        {"CoreCompress", "core.compress"},
                                        {"CoreDecompress", "core.decompress"},
                                        {"CoreEncode", "core.encode"},
                                        {"CoreDecode", "core.decode"},
                                        {"CoreHttp", "core.http"},
                                        {"CoreHttpInvalidUri", "core.http_invalid_uri"},
                                        {"CoreCancelled", "core.cancelled"},
                                        {"CoreTimeout", "core.timeout"},
                                        {"CoreInvalidMagicNum", "core.invalid_magic_num"},
                                        {"CoreInvalidVersion", "core.invalid_version"},
                                        {"CoreInvalidHeaderChecksum", "core.invalid_header_checksum"},
                                        {"CoreInvalidIndexChecksum", "core.invalid_index_checksum"},
                                        {"CoreChecksumMismatch", "core.checksum_mismatch"},
                                        {"CoreBundleNotFound", "core.bundle_not_found"},
                                        {"CoreInvalidFilepath", "core.invalid_filepath"},
                                        {"CoreJson", "core.json"},
                                        {"CoreCannotResolveProxyServer", "core.cannot_resolve_proxy_server"},
                                        {"CoreHttpClient", "core.http_client"},
                                        {"CoreRemoteHttp", "core.remote_http"},
                                        {"CoreBadRemoteResponse", "core.bad_remote_response"},
                                        {"CoreInvalidRemoteConfig", "core.invalid_remote_config"},
                                        {"CoreInvalidUpdaterConfig", "core.invalid_updater_config"},
                                        {"CoreInvalidIntegrity", "core.invalid_integrity"},
                                        {"CoreIntegrityRequired", "core.integrity_required"},
                                        {"CoreIntegrityVerifyFailed", "core.integrity_verify_failed"},
                                        {"CoreInvalidSignature", "core.invalid_signature"},
                                        {"CoreInvalidSignatureKey", "core.invalid_signature_key"},
                                        {"CoreExpectSignatureNotFound", "core.expect_signature_not_found"},
                                        {"CoreSignatureVerifyFailed", "core.signature_verify_failed"},
                                        {"CoreGeneric", "core.generic"},
                                        {"InvalidHeaderName", "invalid_header_name"},
                                        {"InvalidHeaderValue", "invalid_header_value"},
                                        {"InvalidSignatureKey", "invalid_signature_key"},
                                        {"Napi", "napi"}});
}

static_assert(kvl::DESCRIPTION<ErrorCode>.members.size() == std::to_underlying(ErrorCode::Napi) + 1);

/// A failure of the add-on itself, as opposed to one of the host interface.
struct BindingError {
  ErrorCode code;
  std::string message;

  BindingError(ErrorCode own_code, std::string text) : code(own_code), message(std::move(text)) {}
  BindingError(const kvl::CoreError& error);
  BindingError(kvl::HeaderError error);
};

template <class T>
using BindingResult = std::expected<T, BindingError>;

// The shapes in which JavaScript sees a `BindingError`. Which operation fails in which is part of the interface; see
// docs/errors.md.

/// `code` is a status name, and the message starts with the error code in brackets.
js::StatusError to_napi_error(const BindingError& error);

/// `code` is the error code.
js::StatusError to_coded_error(const BindingError& error);

/// `code` is the error code, and `name` is "KorvelError".
js::StatusError to_korvel_error(const BindingError& error);

}  // namespace kvl_node
