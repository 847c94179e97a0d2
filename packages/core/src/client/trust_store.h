#pragma once

#include <openssl/types.h>

#include "client/environment.h"
#include "core_error.h"
#include "runtime/task.h"

namespace kvl {

/// The system's root certificates: those of SSL_CERT_FILE and SSL_CERT_DIR if either is set, else those in the usual
/// places of Linux distributions and Android.
///
/// The first call loads them, on the blocking pool, for the life of the process. Finding none is a failure, after which
/// the next call looks again. Safe to use from any thread.
Task<Result<X509_STORE*>> trust_store(const ClientEnvironment& environment);

}  // namespace kvl
