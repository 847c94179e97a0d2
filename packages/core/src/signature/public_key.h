#pragma once

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <new>

#include "core_error.h"
#include "signature/algorithm.h"
#include "util/bytes.h"
#include "util/openssl.h"
#include "util/owned.h"

// The built-in algorithms, on OpenSSL. Only this folder includes this header.

namespace kvl {

/// A key that has passed every check. Several threads may verify with it at once.
struct PublicKey {
  SignatureAlgorithm algorithm;
  Owned<EVP_PKEY, EVP_PKEY_free> handle;
};

Result<PublicKey> load_public_key(SignatureAlgorithm algorithm, SignatureKeyFormat format, ByteView data);

Result<> check_signature(const PublicKey& key, ByteView message, ByteView signature);

using BigNumber = Owned<BIGNUM, BN_free>;
using KeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

/// Passes on the result of an OpenSSL call that fails, with null or 0, only when memory runs out.
template <class T>
T must(T result) {
  if (!result) throw std::bad_alloc();
  return result;
}

/// From a few bytes, most significant first.
inline BigNumber to_big_number(ByteView bytes) {
  return BigNumber(must(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)));
}

/// Spans a use of OpenSSL. A refusal left in the thread's error queue would be taken for a failure of the next TLS
/// call on that thread.
struct OpenSslScope {
  OpenSslScope() { init_openssl(); }
  OpenSslScope(const OpenSslScope&) = delete;
  ~OpenSslScope() { ERR_clear_error(); }
};

}  // namespace kvl
