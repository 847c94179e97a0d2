#include "signature/verifier.h"

#include <utility>

#include "signature/public_key.h"
#include "util/base64.h"

namespace kvl {

SignatureVerifier::SignatureVerifier(CustomVerifyFn custom)
    : custom_(std::make_shared<const CustomVerifyFn>(std::move(custom))) {}

Result<SignatureVerifier> load_signature_verifier(SignatureAlgorithm algorithm, SignatureKeyFormat format,
                                                  ByteView data) {
  PublicKey key = TRY(load_public_key(algorithm, format, data));
  SignatureVerifier verifier;
  verifier.key_ = std::make_shared<const PublicKey>(std::move(key));
  return verifier;
}

std::string_view signature_verifier_algorithm_name(const SignatureVerifier& verifier) {
  return verifier.key_ ? to_text(verifier.key_->algorithm) : "custom";
}

Task<Result<>> signature_verify(const SignatureVerifier& verifier, ByteView message, std::string_view signature) {
  if (verifier.key_) {
    const auto decoded = base64_decode(signature);
    if (!decoded) co_return fail(ErrorKind::InvalidSignature);
    co_return check_signature(*verifier.key_, message, *decoded);
  }
  if (verifier.custom_) {
    const auto accepted = co_await (*verifier.custom_)(message, signature);
    if (!accepted) co_return fail(ErrorKind::Generic, accepted.error());
    if (*accepted) co_return {};
  }
  co_return fail(ErrorKind::SignatureVerifyFailed);
}

}  // namespace kvl
