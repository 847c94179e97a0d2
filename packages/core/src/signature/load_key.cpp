#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "signature/key_encoding.h"
#include "signature/public_key.h"
#include "util/text.h"

namespace kvl {
namespace {

using KeyHandle = decltype(PublicKey::handle);
using ParameterBuilder = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;

/// Null if OpenSSL refuses the parameters.
KeyHandle build_key(const char* type, const ParameterBuilder& builder) {
  const Owned<OSSL_PARAM, OSSL_PARAM_free> parameters(must(OSSL_PARAM_BLD_to_param(builder.get())));
  const KeyContext context(must(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr)));
  EVP_PKEY* key = nullptr;
  const bool built = EVP_PKEY_fromdata_init(context.get()) == 1 &&
                     EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, parameters.get()) == 1;
  return KeyHandle(built ? key : nullptr);
}

Result<KeyHandle> load_rsa(ByteView pkcs1) {
  const auto [modulus, exponent] = TRY(decode_pkcs1(pkcs1));
  if (modulus.size() > 4096 / 8) return refuse_key("the RSA modulus has more than 4096 bits");
  if (modulus.back() % 2 == 0) return refuse_key("the RSA modulus is even");
  if (exponent.back() % 2 == 0) return refuse_key("the RSA exponent is even");
  const auto value = load_big_endian<std::uint64_t>(exponent);
  if (exponent.size() > sizeof(value) || value < 3 || value >> 33 != 0) {
    return refuse_key("the RSA exponent is not between 3 and 2^33 - 1");
  }
  const BigNumber n = to_big_number(modulus);
  const BigNumber e = to_big_number(exponent);
  if (BN_cmp(e.get(), n.get()) >= 0) return refuse_key("the RSA exponent is not smaller than the modulus");

  const ParameterBuilder builder(must(OSSL_PARAM_BLD_new()));
  must(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()));
  must(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()));
  return must(build_key("RSA", builder));
}

Result<KeyHandle> load_ecdsa(ByteView point, const char* curve, std::size_t coordinate_size) {
  // OpenSSL would also take the hybrid form and the point at infinity.
  const bool compressed = point.size() == 1 + coordinate_size && (point[0] == 2 || point[0] == 3);
  const bool uncompressed = point.size() == 1 + 2 * coordinate_size && point[0] == 4;
  if (!compressed && !uncompressed) {
    return refuse_key(concat("expected a compressed or uncompressed SEC 1 point of ", curve));
  }
  const ParameterBuilder builder(must(OSSL_PARAM_BLD_new()));
  must(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0));
  must(OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()));
  KeyHandle key = build_key("EC", builder);
  if (!key) return refuse_key(concat("the point is not on the curve ", curve));
  return key;
}

// RFC 8032 section 5.1.3. OpenSSL takes any 32 bytes as a key, and then fails every signature.
bool is_ed25519_point(ByteView encoded) {
  const Owned<BN_CTX, BN_CTX_free> scratch(must(BN_CTX_new()));
  const BigNumber p(must(BN_new()));
  must(BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19));

  const bool x_is_odd = encoded.back() >= 0x80;
  const BigNumber y(must(BN_lebin2bn(encoded.data(), static_cast<int>(encoded.size()), nullptr)));
  if (x_is_odd) must(BN_clear_bit(y.get(), 255));
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // x² = (y² - 1) / (dy² + 1) with d = -121665/121666. That is a square exactly when this product is one:
  // (y² - 1) · (121666 - 121665y²) · 121666.
  const BigNumber u(must(BN_new()));
  must(BN_sqr(u.get(), y.get(), scratch.get()));
  const BigNumber v(must(BN_dup(u.get())));
  must(BN_mul_word(v.get(), 121665));
  BN_set_negative(v.get(), 1);
  must(BN_add_word(v.get(), 121666) && BN_mul_word(v.get(), 121666) && BN_sub_word(u.get(), 1));
  must(BN_mod_mul(u.get(), u.get(), v.get(), p.get(), scratch.get()));
  if (BN_is_zero(u.get())) return !x_is_odd;
  return BN_kronecker(u.get(), p.get(), scratch.get()) == 1;
}

Result<KeyHandle> load_ed25519(ByteView point) {
  if (point.size() != 32) return refuse_key(concat("an Ed25519 key has 32 bytes, not ", std::to_string(point.size())));
  if (!is_ed25519_point(point)) return refuse_key("the bytes are not a point of the Ed25519 curve");
  return KeyHandle(must(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, point.data(), point.size())));
}

/// From the algorithm's own format, which is also what a SubjectPublicKeyInfo holds.
Result<KeyHandle> load_bare_key(SignatureAlgorithm algorithm, ByteView key) {
  switch (algorithm) {
    using enum SignatureAlgorithm;
    case RsaPkcs1V1_5Sha256:
    case RsaPssSha256: return load_rsa(key);
    case EcdsaSecp256r1: return load_ecdsa(key, "P-256", 32);
    case EcdsaSecp384r1: return load_ecdsa(key, "P-384", 48);
    case Ed25519: return load_ed25519(key);
  }
  std::unreachable();
}

}  // namespace

Result<PublicKey> load_public_key(SignatureAlgorithm algorithm, SignatureKeyFormat format, ByteView data) {
  using enum SignatureKeyFormat;
  if (!supports_key_format(algorithm, format)) return refuse_key("unsupported key format");

  std::vector<std::uint8_t> der;
  if (format == SpkiPem || format == Pkcs1Pem) {
    der = TRY(decode_pem(as_text(data), format == SpkiPem ? "PUBLIC KEY" : "RSA PUBLIC KEY"));
    data = der;
  }
  if (format == SpkiPem || format == SpkiDer) data = TRY(decode_spki(data, algorithm));

  const OpenSslScope scope;
  KeyHandle handle = TRY(load_bare_key(algorithm, data));
  return PublicKey{algorithm, std::move(handle)};
}

}  // namespace kvl
