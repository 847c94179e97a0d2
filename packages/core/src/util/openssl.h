#pragma once

#include <memory>

namespace kvl {

/// Call before any use of OpenSSL. Safe to call again, and from any thread.
///
/// No configuration file is read, so the machine's settings cannot change what verifies. Nothing is torn down at exit,
/// when the runtime's threads may still be at work.
void init_openssl();

template <auto FREE>
struct FreeWith {
  void operator()(auto* handle) const { FREE(handle); }
};

/// The owner of a C handle, as in `Owned<BIO, BIO_free>`.
template <class T, auto FREE>
using Owned = std::unique_ptr<T, FreeWith<FREE>>;

}  // namespace kvl
