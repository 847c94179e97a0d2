#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_error.h"
#include "signature/algorithm.h"
#include "util/bytes.h"

// The wrappings of a public key. OpenSSL's own decoders let through trailing bytes, padded lengths, other labels and
// other parameters; these accept one encoding of each key. Views point into the input.

namespace kvl {

inline std::unexpected<CoreError> refuse_key(std::string reason) {
  return fail(ErrorKind::InvalidSignatureKey, std::move(reason));
}

/// The content of the first PEM block in `text`, which must have this label. Lines may have any length and ending.
Result<std::vector<std::uint8_t>> decode_pem(std::string_view text, std::string_view label);

/// The key inside a SubjectPublicKeyInfo, which must be marked as one for `algorithm`.
Result<ByteView> decode_spki(ByteView der, SignatureAlgorithm algorithm);

/// Both are positive, most significant byte first, without leading zeros.
struct RsaNumbers {
  ByteView modulus;
  ByteView exponent;
};

/// Reads an RSAPublicKey of PKCS#1.
Result<RsaNumbers> decode_pkcs1(ByteView der);

}  // namespace kvl
