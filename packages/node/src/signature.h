#pragma once

#include "binding_error.h"
#include "js/convert.h"
#include "signature/verifier.h"

namespace kvl {

constexpr auto describe(Tag<SignatureVerifyKey>) {
  using T = SignatureVerifyKey;
  return record("SignatureVerifyKey", field("id", &T::id), field("verify", &T::verify));
}

}  // namespace kvl

/// A description of a public key, or a function that verifies.
template <>
struct kvl_node::js::Convert<kvl::SignatureVerifier> {
  static JsResult<kvl::SignatureVerifier> from(napi_env env, napi_value value);
};
