#pragma once

namespace kvl {

/// Call before any use of OpenSSL. Safe to call again, and from any thread.
///
/// No configuration file is read, so the machine's settings cannot change what verifies. Nothing is torn down at exit,
/// when the runtime's threads may still be at work.
void init_openssl();

}  // namespace kvl
