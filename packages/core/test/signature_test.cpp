#include <openssl/err.h>

#include <string>
#include <vector>

#include "runtime/blocking_pool.h"
#include "signature/verifier.h"
#include "signature_fixtures.h"
#include "support.h"
#include "util/base64.h"
#include "util/text.h"

namespace kvl::test {
namespace {

using namespace std::string_literals;
using enum SignatureAlgorithm;
using enum SignatureKeyFormat;

constexpr char MALFORMED[] = "invalid signature";
constexpr char WRONG[] = "signature verify failed";

std::string encode(const std::string& bytes) { return base64_encode(as_bytes(bytes)); }
std::string decode(std::string_view text) { return std::string(as_text(base64_decode(text).value())); }

std::string pem(std::string_view label, const std::string& der) {
  std::string digits = encode(der);
  digits.insert(32, "\r\n");
  return concat("-----BEGIN ", label, "-----\n", digits, "\n-----END ", label, "-----\n");
}

std::string element(char tag, const std::string& content) {
  const auto high = static_cast<char>(content.size() >> 8);
  const auto low = static_cast<char>(content.size());
  return tag + (content.size() < 0x80 ? ""s : high == 0 ? "\x81"s : "\x82"s + high) + low + content;
}

std::string pkcs1(const std::string& modulus, const std::string& exponent) {
  return element(0x30, element(2, modulus) + element(2, exponent));
}

std::string spki(const std::string& identifier, const std::string& key, char unused_bits = 0) {
  return element(0x30, element(0x30, identifier) + element(3, unused_bits + key));
}

/// The key inside a SubjectPublicKeyInfo.
std::string bare(std::string_view key, std::size_t size) { return decode(key).substr(decode(key).size() - size); }

std::string compress(const std::string& point) {
  return static_cast<char>(2 + (point.back() & 1)) + point.substr(1, point.size() / 2);
}

SignatureVerifier load(SignatureAlgorithm algorithm, SignatureKeyFormat format, const std::string& key) {
  return load_signature_verifier(algorithm, format, as_bytes(key)).value();
}

std::string verify(const SignatureVerifier& verifier, std::string_view signature, std::string_view message = MESSAGE) {
  return outcome(run(signature_verify(verifier, as_bytes(message), signature)));
}

struct Signer {
  SignatureAlgorithm algorithm;
  const char* key;
  const char* signature;
  SignatureKeyFormat bare_format;
  std::size_t bare_size;
};

constexpr Signer SIGNERS[] = {
    {RsaPkcs1V1_5Sha256, RSA_KEY, PKCS1_SIGNATURE, Pkcs1Der, 140},
    {RsaPssSha256, RSA_KEY, PSS_SIGNATURE, Pkcs1Der, 140},
    {EcdsaSecp256r1, P256_KEY, P256_SIGNATURE, Sec1, 65},
    {EcdsaSecp384r1, P384_KEY, P384_SIGNATURE, Sec1, 97},
    {Ed25519, ED25519_KEY, ED25519_SIGNATURE, Raw, 32},
};

TEST(Signature, VerifiesOnlyItsMessageWithTheKeyInEveryFormat) {
  for (const Signer& signer : SIGNERS) {
    const std::string key = bare(signer.key, signer.bare_size);
    std::vector<std::pair<SignatureKeyFormat, std::string>> forms = {
        {SpkiDer, decode(signer.key)}, {SpkiPem, pem("PUBLIC KEY", decode(signer.key))}, {signer.bare_format, key}};
    if (signer.bare_format == Pkcs1Der) forms.emplace_back(Pkcs1Pem, pem("RSA PUBLIC KEY", key));
    if (signer.bare_format == Sec1) forms.emplace_back(Sec1, compress(key));

    for (const auto& [format, data] : forms) {
      SCOPED_TRACE(concat(to_text(signer.algorithm), " from ", to_text(format)));
      const SignatureVerifier verifier = load(signer.algorithm, format, data);
      EXPECT_EQ(signature_verifier_algorithm_name(verifier), to_text(signer.algorithm));
      EXPECT_EQ(verify(verifier, signer.signature), "ok");
      EXPECT_EQ(verify(verifier, signer.signature, R"({"id":"update-2"})"), WRONG);
      EXPECT_EQ(verify(verifier, signer.signature, {}), WRONG);
    }
  }
}

TEST(Signature, TellsAMalformedSignatureFromAWrongOne) {
  const std::string p256 = decode(P256_SIGNATURE);
  const std::string p256_order = decode("/////wAAAAD//////////7zm+q2nF56E87nKwvxjJVE=");
  const std::string ed25519 = ED25519_SIGNATURE;
  const struct {
    SignatureAlgorithm algorithm;
    std::string signature;
    const char* expected;
  } cases[] = {
      {RsaPkcs1V1_5Sha256, PKCS1_WITH_DIGEST_INFO, WRONG},
      {RsaPkcs1V1_5Sha256, PSS_SIGNATURE, WRONG},
      {RsaPkcs1V1_5Sha256, encode(std::string(128, '\xFF')), WRONG},
      {RsaPkcs1V1_5Sha256, "", WRONG},
      {RsaPssSha256, PSS_WITH_SHORT_SALT, WRONG},
      {RsaPssSha256, encode(decode(PSS_SIGNATURE).substr(1)), WRONG},
      {RsaPssSha256, PSS_SIGNATURE + "\n"s, MALFORMED},
      {EcdsaSecp256r1, P256_SIGNATURE_IN_DER, MALFORMED},
      {EcdsaSecp256r1, encode(std::string(32, '\0') + p256.substr(32)), MALFORMED},
      {EcdsaSecp256r1, encode(p256.substr(0, 32) + p256_order), MALFORMED},
      {EcdsaSecp384r1, P256_SIGNATURE, MALFORMED},
      {Ed25519, ED25519_WITH_ORDER_ADDED_TO_S, WRONG},
      {Ed25519, encode(decode(ed25519) + '\0'), MALFORMED},
      {Ed25519, ed25519.substr(0, ed25519.find('=')), MALFORMED},
      {Ed25519, "", MALFORMED},
  };
  for (const auto& [algorithm, signature, expected] : cases) {
    const SignatureVerifier verifier = load(algorithm, SpkiDer, decode(SIGNERS[std::to_underlying(algorithm)].key));
    EXPECT_EQ(verify(verifier, signature), expected) << to_text(algorithm) << " " << signature;
    EXPECT_EQ(ERR_peek_error(), 0U);
  }
}

// OpenSSL takes an RSA signature back without its leading zero byte.
TEST(Signature, RefusesAPkcs1SignatureThatLostItsLeadingZero) {
  const SignatureVerifier verifier = load(RsaPkcs1V1_5Sha256, SpkiDer, decode(ZERO_LED_RSA_KEY));
  EXPECT_EQ(verify(verifier, ZERO_LED_PKCS1_SIGNATURE, ZERO_LED_MESSAGE), "ok");
  EXPECT_EQ(verify(verifier, encode(decode(ZERO_LED_PKCS1_SIGNATURE).substr(1)), ZERO_LED_MESSAGE), WRONG);
  EXPECT_EQ(ERR_peek_error(), 0U);
}

TEST(Signature, OneKeyServesManyThreads) {
  for (const Signer& signer : SIGNERS) {
    const SignatureVerifier verifier = load(signer.algorithm, SpkiDer, decode(signer.key));
    std::vector<std::future<std::string>> checks(8);
    for (auto& check : checks) check = start(blocking([&] { return verify(verifier, signer.signature); }));
    for (auto& check : checks) EXPECT_EQ(check.get(), "ok");
  }
}

Task<std::expected<bool, std::string>> compare_later(ByteView message, std::string_view signature) {
  co_await BlockingPool::instance().enter();
  if (signature.empty()) co_return std::unexpected("no signature");
  co_return as_text(message) == signature;
}

TEST(Signature, ACustomFunctionDecidesOnTheUndecodedText) {
  const SignatureVerifier verifier(compare_later);
  EXPECT_EQ(signature_verifier_algorithm_name(verifier), "custom");
  EXPECT_EQ(verify(verifier, MESSAGE), "ok");
  EXPECT_EQ(verify(verifier, "other"), WRONG);
  EXPECT_EQ(verify(verifier, ""), "generic error: no signature");
  EXPECT_EQ(verify(SignatureVerifier(), MESSAGE), WRONG);
}

TEST(SignatureKey, IsRefusedWithTheReason) {
  const std::string rsa = decode(RSA_KEY);
  const std::string rsa_bare = bare(RSA_KEY, 140);
  const std::string rsa_arc = "\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01";
  const std::string modulus = '\0' + std::string(512, '\xFF');
  const std::string point = bare(P256_KEY, 65);
  const std::string ed25519 = bare(ED25519_KEY, 32);
  const std::string ed25519_id = "\x06\x03\x2B\x65\x70";
  const struct {
    SignatureAlgorithm algorithm;
    SignatureKeyFormat format;
    std::string data;
    const char* reason;
  } cases[] = {
      {Ed25519, Sec1, ed25519, "unsupported key format"},

      {RsaPssSha256, SpkiPem, pem("RSA PUBLIC KEY", rsa), "opens with -----BEGIN PUBLIC KEY-----"},
      {RsaPssSha256, Pkcs1Pem, pem("PUBLIC KEY", rsa_bare), "opens with -----BEGIN RSA PUBLIC KEY-----"},
      {RsaPssSha256, SpkiPem, pem("PUBLIC KEY", rsa).substr(0, 100), "lacks -----END PUBLIC KEY-----"},
      {RsaPssSha256, SpkiPem, pem("PUBLIC KEY", rsa).replace(40, 1, "*"), "not valid Base64"},

      {RsaPssSha256, SpkiDer, rsa_bare, "one SubjectPublicKeyInfo"},
      {RsaPssSha256, SpkiDer, rsa + '\0', "one SubjectPublicKeyInfo"},
      {RsaPssSha256, SpkiDer, "\x30\x82\0"s + rsa.substr(2), "one SubjectPublicKeyInfo"},
      {Ed25519, SpkiDer, "\x30\x81" + decode(ED25519_KEY).substr(1), "one SubjectPublicKeyInfo"},
      {Ed25519, SpkiDer, "\x30\x84\xFF\xFF\xFF\xFF", "one SubjectPublicKeyInfo"},
      {Ed25519, SpkiDer, spki(ed25519_id, ed25519, 1), "whole number of bytes"},
      {RsaPssSha256, SpkiDer, spki(rsa_arc + "\x0A", rsa_bare), "expected an RSA key"},
      {RsaPssSha256, SpkiDer, spki(rsa_arc + "\x01", rsa_bare), "other parameters"},
      {EcdsaSecp384r1, SpkiDer, decode(P256_KEY), "P-384, found an EC key on the named curve P-256"},

      {RsaPssSha256, Pkcs1Der, rsa, "one PKCS#1 RSAPublicKey"},
      {RsaPssSha256, Pkcs1Der, pkcs1(modulus.substr(1), "\3"), "positive DER integers"},
      {RsaPssSha256, Pkcs1Der, pkcs1(modulus, "\0\3"s), "positive DER integers"},
      {RsaPssSha256, Pkcs1Der, pkcs1('\1' + modulus.substr(1), "\3"), "more than 4096 bits"},
      {RsaPssSha256, Pkcs1Der, pkcs1("\x7F\xFE", "\3"), "modulus is even"},
      {RsaPssSha256, Pkcs1Der, pkcs1(modulus, "\4"), "exponent is even"},
      {RsaPssSha256, Pkcs1Der, pkcs1(modulus, "\1"), "not between"},
      {RsaPssSha256, Pkcs1Der, pkcs1(modulus, "\2\0\0\0\1"s), "not between"},
      {RsaPssSha256, Pkcs1Der, pkcs1(modulus, "\1\0\0\0\0\0\0\0\3"s), "not between"},
      {RsaPssSha256, Pkcs1Der, pkcs1("\x7F", "\x7F"), "not smaller than the modulus"},

      {EcdsaSecp256r1, Sec1, "\0"s, "SEC 1 point"},
      {EcdsaSecp256r1, Sec1, static_cast<char>(6 + (point.back() & 1)) + point.substr(1), "SEC 1 point"},
      {EcdsaSecp256r1, Sec1, point.substr(0, 64) + static_cast<char>(point.back() ^ 1), "not on the curve"},

      {Ed25519, SpkiDer, spki(ed25519_id, ed25519 + '\0'), "32 bytes, not 33"},
      {Ed25519, Raw, '\2' + std::string(31, '\0'), "not a point"},               // No x for this y.
      {Ed25519, Raw, '\xED' + std::string(30, '\xFF') + '\x7F', "not a point"},  // y = p
      {Ed25519, Raw, '\1' + std::string(30, '\0') + '\x80', "not a point"},      // x = -0
  };
  for (const auto& [algorithm, format, data, reason] : cases) {
    const std::string message = outcome(load_signature_verifier(algorithm, format, as_bytes(data)));
    EXPECT_TRUE(message.starts_with("invalid verifying key: ") && message.contains(reason))
        << reason << " for " << encode(data) << ", but: " << message;
    EXPECT_EQ(ERR_peek_error(), 0U);
  }

  const std::string largest = pkcs1(modulus, "\1\xFF\xFF\xFF\xFF");
  EXPECT_EQ(outcome(load_signature_verifier(RsaPssSha256, Pkcs1Der, as_bytes(largest))), "ok");
}

}  // namespace
}  // namespace kvl::test
