#include "integrity/integrity.h"

#include <openssl/evp.h>

#include <new>
#include <utility>

#include "util/base64.h"
#include "util/openssl.h"
#include "util/owned.h"
#include "util/text.h"

namespace kvl {
namespace {

const EVP_MD* hash_function(IntegrityAlgorithm algorithm) {
  switch (algorithm) {
    case IntegrityAlgorithm::Sha256: return EVP_sha256();
    case IntegrityAlgorithm::Sha384: return EVP_sha384();
    case IntegrityAlgorithm::Sha512: return EVP_sha512();
  }
  std::unreachable();
}

}  // namespace

Result<Integrity> integrity_parse(std::string_view text) {
  const std::size_t colon = text.find(':');
  const auto algorithm = from_text<IntegrityAlgorithm>(to_lower(text.substr(0, colon)));
  if (!algorithm) return fail(ErrorKind::InvalidIntegrity, "invalid algorithm");
  if (colon == std::string_view::npos) return fail(ErrorKind::InvalidIntegrity, "value is missing");
  auto value = base64_decode(text.substr(colon + 1));
  if (!value) return fail(ErrorKind::InvalidIntegrity, "fail to decode value");
  return Integrity{*algorithm, *std::move(value)};
}

std::string integrity_serialize(const Integrity& integrity) {
  return concat(to_text(integrity.algorithm), ":", base64_encode(integrity.value));
}

std::vector<std::uint8_t> integrity_digest(IntegrityAlgorithm algorithm, ByteView bytes) {
  init_openssl();
  const EVP_MD* const hash = hash_function(algorithm);
  std::vector<std::uint8_t> digest(EVP_MD_get_size(hash));
  // The algorithms are built in, so only memory can be lacking.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, hash, nullptr) != 1) throw std::bad_alloc();
  return digest;
}

bool integrity_validate(const Integrity& integrity, ByteView bytes) {
  return integrity_digest(integrity.algorithm, bytes) == integrity.value;
}

Result<> integrity_verify(IntegrityPolicy policy, const std::optional<std::string>& text, ByteView bytes) {
  if (policy == IntegrityPolicy::Off || (policy == IntegrityPolicy::Optional && !text)) return {};
  if (!text) return fail(ErrorKind::IntegrityVerifyFailed);
  const Integrity integrity = TRY(integrity_parse(*text));
  if (!integrity_validate(integrity, bytes)) return fail(ErrorKind::IntegrityVerifyFailed);
  return {};
}

struct IntegrityCheck::Digest {
  Owned<EVP_MD_CTX, EVP_MD_CTX_free> context;
};

IntegrityCheck::IntegrityCheck(std::optional<Integrity> expected, std::unique_ptr<Digest> digest)
    : expected_(std::move(expected)), digest_(std::move(digest)) {}
IntegrityCheck::IntegrityCheck(IntegrityCheck&&) noexcept = default;
IntegrityCheck::~IntegrityCheck() = default;

Result<IntegrityCheck> IntegrityCheck::start(IntegrityPolicy policy, const std::optional<std::string>& text) {
  if (policy == IntegrityPolicy::Off || (policy == IntegrityPolicy::Optional && !text)) {
    return IntegrityCheck(std::nullopt, nullptr);
  }
  if (!text) return fail(ErrorKind::IntegrityVerifyFailed);
  Integrity integrity = TRY(integrity_parse(*text));
  init_openssl();
  auto digest = std::make_unique<Digest>(Digest{Owned<EVP_MD_CTX, EVP_MD_CTX_free>(EVP_MD_CTX_new())});
  // The algorithms are built in, so only memory can be lacking.
  if (!digest->context || EVP_DigestInit_ex(digest->context.get(), hash_function(integrity.algorithm), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return IntegrityCheck(std::move(integrity), std::move(digest));
}

void IntegrityCheck::update(ByteView bytes) {
  if (digest_ && EVP_DigestUpdate(digest_->context.get(), bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

Result<> IntegrityCheck::finish() {
  if (!digest_) return {};
  std::vector<std::uint8_t> digest(EVP_MD_get_size(EVP_MD_CTX_get0_md(digest_->context.get())));
  if (EVP_DigestFinal_ex(digest_->context.get(), digest.data(), nullptr) != 1) throw std::bad_alloc();
  if (digest != expected_->value) return fail(ErrorKind::IntegrityVerifyFailed);
  return {};
}

}  // namespace kvl
