#include <openssl/x509.h>

#include "../test/signature_fixtures.h"
#include "fuzzer.h"
#include "signature/key_encoding.h"
#include "signature/public_key.h"
#include "util/base64.h"
#include "util/text.h"

namespace kvl::fuzz {
namespace {

using enum SignatureAlgorithm;
using enum SignatureKeyFormat;

// OpenSSL's own decoder finds the same key in `der`, and its encoder gives the same bytes.
void check_against_openssl(const PublicKey& key, ByteView der) {
  const std::uint8_t* in = der.data();
  const Owned<EVP_PKEY, EVP_PKEY_free> theirs(d2i_PUBKEY(nullptr, &in, std::ssize(der)));
  require(theirs && EVP_PKEY_eq(theirs.get(), key.handle.get()) == 1);

  std::vector<std::uint8_t> written(i2d_PUBKEY(theirs.get(), nullptr));
  std::uint8_t* out = written.data();
  i2d_PUBKEY(theirs.get(), &out);
  require(as_text(written) == as_text(der));
}

}  // namespace

std::vector<std::string> seeds() {
  using namespace test;
  std::vector<std::string> inputs;
  const auto add = [&](SignatureAlgorithm algorithm, const char* key, SignatureKeyFormat bare_format) {
    const std::vector<std::uint8_t> der = base64_decode(key).value();
    const ByteView bare = decode_spki(der, algorithm).value();
    const auto add_as = [&](SignatureKeyFormat format, std::string_view data) {
      inputs.push_back(concat(to_text(algorithm), " ", to_text(format), "\n", data));
    };
    add_as(SpkiDer, as_text(der));
    add_as(SpkiPem, concat("-----BEGIN PUBLIC KEY-----\n", key, "\n-----END PUBLIC KEY-----\n"));
    add_as(bare_format, as_text(bare));
    if (bare_format == Sec1) add_as(Sec1, concat("\2", as_text(bare.subspan(1, bare.size() / 2))));
  };
  add(RsaPkcs1V1_5Sha256, RSA_KEY, Pkcs1Der);
  add(RsaPssSha256, RSA_KEY, Pkcs1Der);
  add(EcdsaSecp256r1, P256_KEY, Sec1);
  add(EcdsaSecp384r1, P384_KEY, Sec1);
  add(Ed25519, ED25519_KEY, Raw);
  return inputs;
}

// The input is an algorithm, a format and a key. A key that loads has one encoding, and can be used.
void check(std::string_view input) {
  const auto [head, data] = split_first_line(input);
  const auto algorithm = from_text<SignatureAlgorithm>(split(head, ' ').front());
  const auto format = from_text<SignatureKeyFormat>(split(head, ' ').back());
  if (!algorithm || !format) return;

  const Result<PublicKey> key = load_public_key(*algorithm, *format, as_bytes(data));
  if (key) {
    // The key's own bytes stand in for a signature, so that the fuzzer varies both.
    const std::size_t size = *algorithm == EcdsaSecp256r1   ? 64
                             : *algorithm == EcdsaSecp384r1 ? 96
                                                            : EVP_PKEY_get_size(key->handle.get());
    std::string signature(data);
    signature.resize(size, '\1');
    static_cast<void>(check_signature(*key, as_bytes(test::MESSAGE), as_bytes(signature)));
  }
  require(ERR_peek_error() == 0);

  const OpenSslScope scope;
  if (key && format == SpkiDer) check_against_openssl(*key, as_bytes(data));
}

}  // namespace kvl::fuzz
