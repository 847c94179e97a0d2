#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "signature/public_key.h"

namespace kvl {
namespace {

constexpr int PSS_SALT_SIZE = 32;

Result<> verdict(bool verified) {
  if (!verified) return fail(ErrorKind::SignatureVerifyFailed);
  return {};
}

/// `configure` sets the scheme's parameters, and says whether it could.
bool verify_message(EVP_PKEY* key, const EVP_MD* hash, ByteView message, ByteView signature,
                    bool (*configure)(EVP_PKEY_CTX*) = nullptr) {
  const Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(must(EVP_MD_CTX_new()));
  EVP_PKEY_CTX* scheme = nullptr;  // Belongs to `context`.
  return EVP_DigestVerifyInit(context.get(), &scheme, hash, nullptr, key) == 1 && (!configure || configure(scheme)) &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// OpenSSL alone would accept a signature that has lost a leading zero byte.
bool has_modulus_size(EVP_PKEY* key, ByteView signature) {
  return std::cmp_equal(signature.size(), EVP_PKEY_get_size(key));
}

bool verify_rsa_pkcs1(EVP_PKEY* key, ByteView message, ByteView signature) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  must(SHA256(message.data(), message.size(), digest.data()));
  // Told of no hash function, OpenSSL expects no DigestInfo: the padding must be followed by the digest alone.
  const KeyContext context(must(EVP_PKEY_CTX_new(key, nullptr)));
  return has_modulus_size(key, signature) && EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

bool verify_rsa_pss(EVP_PKEY* key, ByteView message, ByteView signature) {
  const auto use_pss = [](EVP_PKEY_CTX* scheme) {
    return EVP_PKEY_CTX_set_rsa_padding(scheme, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(scheme, EVP_sha256()) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(scheme, PSS_SALT_SIZE) == 1;
  };
  return has_modulus_size(key, signature) && verify_message(key, EVP_sha256(), message, signature, use_pss);
}

/// Turns r and s, side by side, into the DER that OpenSSL verifies.
Result<std::vector<std::uint8_t>> ecdsa_signature_to_der(EVP_PKEY* key, ByteView signature) {
  BIGNUM* fetched = nullptr;
  must(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_ORDER, &fetched));
  const BigNumber order(fetched);
  const std::size_t size = BN_num_bytes(order.get());
  if (signature.size() != 2 * size) return fail(ErrorKind::InvalidSignature);

  BigNumber r = to_big_number(signature.first(size));
  BigNumber s = to_big_number(signature.last(size));
  for (const BIGNUM* number : {r.get(), s.get()}) {
    if (BN_is_zero(number) || BN_cmp(number, order.get()) >= 0) return fail(ErrorKind::InvalidSignature);
  }

  const Owned<ECDSA_SIG, ECDSA_SIG_free> pair(must(ECDSA_SIG_new()));
  ECDSA_SIG_set0(pair.get(), r.release(), s.release());
  std::vector<std::uint8_t> der(i2d_ECDSA_SIG(pair.get(), nullptr));
  std::uint8_t* out = der.data();
  i2d_ECDSA_SIG(pair.get(), &out);
  return der;
}

Result<> check_ecdsa(EVP_PKEY* key, const EVP_MD* hash, ByteView message, ByteView signature) {
  const auto der = TRY(ecdsa_signature_to_der(key, signature));
  return verdict(verify_message(key, hash, message, der));
}

Result<> check_ed25519(EVP_PKEY* key, ByteView message, ByteView signature) {
  if (signature.size() != 64) return fail(ErrorKind::InvalidSignature);
  return verdict(verify_message(key, nullptr, message, signature));
}

}  // namespace

Result<> check_signature(const PublicKey& key, ByteView message, ByteView signature) {
  const OpenSslScope scope;
  EVP_PKEY* const handle = key.handle.get();
  switch (key.algorithm) {
    using enum SignatureAlgorithm;
    case RsaPkcs1V1_5Sha256: return verdict(verify_rsa_pkcs1(handle, message, signature));
    case RsaPssSha256: return verdict(verify_rsa_pss(handle, message, signature));
    case EcdsaSecp256r1: return check_ecdsa(handle, EVP_sha256(), message, signature);
    case EcdsaSecp384r1: return check_ecdsa(handle, EVP_sha384(), message, signature);
    case Ed25519: return check_ed25519(handle, message, signature);
  }
  std::unreachable();
}

}  // namespace kvl
