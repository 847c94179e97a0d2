#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "util/bytes.h"
#include "util/describe.h"

// Integrity strings, "<algorithm>:<digest in Base64>". Everything here is safe to call from any thread.

namespace kvl {

enum class IntegrityAlgorithm : std::uint8_t { Sha256, Sha384, Sha512 };

constexpr auto describe(Tag<IntegrityAlgorithm>) {
  return enumeration("IntegrityAlgorithm", {{"Sha256", "sha256"}, {"Sha384", "sha384"}, {"Sha512", "sha512"}});
}

enum class IntegrityPolicy : std::uint8_t {
  /// A bundle must have an integrity string, and match it.
  Strict,
  /// A bundle that has an integrity string must match it.
  Optional,
  /// Nothing is checked.
  Off,
};

constexpr auto describe(Tag<IntegrityPolicy>) {
  return enumeration("IntegrityPolicy", {{"Strict", "strict"}, {"Optional", "optional"}, {"Off", "off"}});
}

struct Integrity {
  IntegrityAlgorithm algorithm;
  /// The expected digest. A parsed one may have any length; one of the wrong length matches nothing.
  std::vector<std::uint8_t> value;
};

/// The algorithm's name may be in either case. Fails with `InvalidIntegrity`.
Result<Integrity> integrity_parse(std::string_view text);
std::string integrity_serialize(const Integrity& integrity);

std::vector<std::uint8_t> integrity_digest(IntegrityAlgorithm algorithm, ByteView bytes);
bool integrity_validate(const Integrity& integrity, ByteView bytes);

/// Holds `bytes` against their integrity string as `policy` asks. Fails with `InvalidIntegrity` for a malformed
/// string, and with `IntegrityVerifyFailed` for one that differs or that `Strict` misses.
Result<> integrity_verify(IntegrityPolicy policy, const std::optional<std::string>& text, ByteView bytes);

/// `integrity_verify` of bytes that come in pieces, which hold none of them.
class IntegrityCheck {
 public:
  /// Fails as `integrity_verify` does before it looks at the bytes.
  static Result<IntegrityCheck> start(IntegrityPolicy policy, const std::optional<std::string>& text);

  IntegrityCheck(IntegrityCheck&&) noexcept;
  ~IntegrityCheck();

  void update(ByteView bytes);
  Result<> finish();

 private:
  struct Digest;
  IntegrityCheck(std::optional<Integrity> expected, std::unique_ptr<Digest> digest);

  std::optional<Integrity> expected_;
  std::unique_ptr<Digest> digest_;
};

}  // namespace kvl
