#pragma once

#include <openssl/types.h>

namespace kvl {

/// Limits `context` to TLS 1.2 and 1.3 with forward-secret, authenticated ciphers, and has it trust `roots` alone.
[[nodiscard]] bool configure_tls(SSL_CTX* context, X509_STORE* roots);

}  // namespace kvl
