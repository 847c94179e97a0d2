#pragma once

#include <cstdint>
#include <utility>

#include "util/describe.h"

namespace kvl {

enum class SignatureAlgorithm : std::uint8_t {
  /// The encoded message holds the bare digest, without the DigestInfo that RFC 8017 puts before it.
  RsaPkcs1V1_5Sha256,
  /// With MGF1 over SHA-256 and a salt of 32 bytes.
  RsaPssSha256,
  /// Over SHA-256. As for P-384, a signature is r and s side by side, not DER.
  EcdsaSecp256r1,
  /// Over SHA-384.
  EcdsaSecp384r1,
  Ed25519,
};

constexpr auto describe(Tag<SignatureAlgorithm>) {
  return enumeration("SignatureAlgorithm", {{"RsaPkcs1V1_5Sha256", "rsa-pkcs1-v1_5-sha256"},
                                            {"RsaPssSha256", "rsa-pss-sha256"},
                                            {"EcdsaSecp256r1", "ecdsa-secp256r1"},
                                            {"EcdsaSecp384r1", "ecdsa-secp384r1"},
                                            {"Ed25519", "ed25519"}});
}

enum class SignatureKeyFormat : std::uint8_t { SpkiDer, SpkiPem, Pkcs1Der, Pkcs1Pem, Sec1, Raw };

constexpr auto describe(Tag<SignatureKeyFormat>) {
  return enumeration("SignatureKeyFormat", {{"SpkiDer", "spki_der"},
                                            {"SpkiPem", "spki_pem"},
                                            {"Pkcs1Der", "pkcs1_der"},
                                            {"Pkcs1Pem", "pkcs1_pem"},
                                            {"Sec1", "sec1"},
                                            {"Raw", "raw"}});
}

constexpr bool supports_key_format(SignatureAlgorithm algorithm, SignatureKeyFormat format) {
  using enum SignatureAlgorithm;
  switch (format) {
    using enum SignatureKeyFormat;
    case SpkiDer:
    case SpkiPem: return true;
    case Pkcs1Der:
    case Pkcs1Pem: return algorithm == RsaPkcs1V1_5Sha256 || algorithm == RsaPssSha256;
    case Sec1: return algorithm == EcdsaSecp256r1 || algorithm == EcdsaSecp384r1;
    case Raw: return algorithm == Ed25519;
  }
  std::unreachable();
}

}  // namespace kvl
