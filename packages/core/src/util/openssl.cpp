#include "util/openssl.h"

#include <openssl/crypto.h>

namespace kvl {

// A failure needs no report here: it makes every later OpenSSL call fail.
void init_openssl() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace kvl
