#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core_error.h"
#include "runtime/task.h"
#include "signature/algorithm.h"
#include "util/bytes.h"

namespace kvl {

struct PublicKey;

/// The application's own check. It gets the signature undecoded, and may be called from several threads at once. The
/// function and its arguments stay alive until the task ends. An error is the text of its cause.
using CustomVerifyFn =
    std::function<Task<std::expected<bool, std::string>>(ByteView message, std::string_view signature)>;

/// What checks a signature: a public key with its algorithm, or the application's function. It never changes, so it
/// is safe to use from any thread; copies are cheap.
class SignatureVerifier {
 public:
  /// Accepts no signature.
  SignatureVerifier() = default;
  explicit SignatureVerifier(CustomVerifyFn custom);

 private:
  friend Result<SignatureVerifier> load_signature_verifier(SignatureAlgorithm, SignatureKeyFormat, ByteView);
  friend std::string_view signature_verifier_algorithm_name(const SignatureVerifier&);
  friend Task<Result<>> signature_verify(const SignatureVerifier&, ByteView, std::string_view);

  // At most one is set.
  std::shared_ptr<const PublicKey> key_;
  std::shared_ptr<const CustomVerifyFn> custom_;
};

struct SignatureVerifyKey {
  std::optional<std::string> id;
  SignatureVerifier verify;

  std::string_view key_id() const { return id ? std::string_view(*id) : "default"; }
};

/// For a PEM format, `data` is the text. Fails with `InvalidSignatureKey`.
Result<SignatureVerifier> load_signature_verifier(SignatureAlgorithm algorithm, SignatureKeyFormat format,
                                                  ByteView data);

/// The algorithm's text, or "custom".
std::string_view signature_verifier_algorithm_name(const SignatureVerifier& verifier);

/// A public key takes `signature` as Base64 and never waits. Fails with `InvalidSignature` for what cannot be a
/// signature of the algorithm, `SignatureVerifyFailed` for a wrong one, and `Generic` when a custom function fails.
/// The arguments must outlive the task.
Task<Result<>> signature_verify(const SignatureVerifier& verifier, ByteView message, std::string_view signature);

}  // namespace kvl
