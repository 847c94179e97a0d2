#include "signature/key_encoding.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>

#include "util/base64.h"
#include "util/text.h"

namespace kvl {
namespace {

using namespace std::string_view_literals;

enum class DerTag : std::uint8_t { Integer = 0x02, BitString = 0x03, Sequence = 0x30 };

/// Takes one element off the front of `der` and gives its content.
std::optional<ByteView> take_element(ByteView& der, DerTag tag) {
  if (der.size() < 2 || der[0] != std::to_underlying(tag)) return std::nullopt;
  std::size_t length = der[1];
  der = der.subspan(2);
  if (length >= 0x80) {
    const std::size_t digits = length - 0x80;
    if (digits > sizeof(std::uint32_t) || digits > der.size()) return std::nullopt;
    length = load_big_endian<std::uint32_t>(der.first(digits));
    if (length < 0x80 || der[0] == 0) return std::nullopt;  // Not the shortest form.
    der = der.subspan(digits);
  }
  if (length > der.size()) return std::nullopt;
  const ByteView content = der.first(length);
  der = der.subspan(length);
  return content;
}

/// The contents of the two elements of the sequence that fills `der`.
std::optional<std::pair<ByteView, ByteView>> read_pair(ByteView der, DerTag first_tag, DerTag second_tag) {
  auto sequence = take_element(der, DerTag::Sequence);
  if (!sequence || !der.empty()) return std::nullopt;
  const auto first = take_element(*sequence, first_tag);
  const auto second = take_element(*sequence, second_tag);
  if (!first || !second || !sequence->empty()) return std::nullopt;
  return std::pair(*first, *second);
}

/// The digits of an integer that is above zero and in its shortest form.
std::optional<ByteView> read_positive(ByteView integer) {
  if (integer.empty() || integer[0] >= 0x80) return std::nullopt;
  if (integer[0] != 0) return integer;
  if (integer.size() == 1 || integer[1] < 0x80) return std::nullopt;
  return integer.subspan(1);
}

struct KeyType {
  std::string_view name;
  /// The content of its AlgorithmIdentifier. DER has one encoding of each value, so comparing bytes is enough.
  std::string_view identifier;
};

constexpr KeyType RSA = {"an RSA key (rsaEncryption)", "\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01\x05\x00"sv};

// In the order of `SignatureAlgorithm`.
constexpr KeyType KEY_TYPES[] = {
    RSA,
    RSA,
    {"an EC key on the named curve P-256",
     "\x06\x07\x2A\x86\x48\xCE\x3D\x02\x01\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07"sv},
    {"an EC key on the named curve P-384", "\x06\x07\x2A\x86\x48\xCE\x3D\x02\x01\x06\x05\x2B\x81\x04\x00\x22"sv},
    {"an Ed25519 key", "\x06\x03\x2B\x65\x70"sv},
};
static_assert(std::size(KEY_TYPES) == DESCRIPTION<SignatureAlgorithm>.members.size());

std::string_view name_of_key_type(std::string_view identifier) {
  const auto* const type = std::ranges::find(KEY_TYPES, identifier, &KeyType::identifier);
  return type != std::end(KEY_TYPES) ? type->name : "another algorithm or other parameters";
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_pem(std::string_view text, std::string_view label) {
  const std::string opener = concat("-----BEGIN ", label, "-----");
  const std::string closer = concat("-----END ", label, "-----");
  const std::size_t begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos || !text.substr(begin).starts_with(opener)) {
    return refuse_key(concat("expected PEM text that opens with ", opener));
  }
  text.remove_prefix(begin + opener.size());
  const std::size_t end = text.find(closer);
  if (end == std::string_view::npos) return refuse_key(concat("the PEM text lacks ", closer));

  std::string digits(text.substr(0, end));
  std::erase_if(digits, [](char c) { return " \t\r\n"sv.contains(c); });
  auto der = base64_decode(digits);
  if (!der) return refuse_key("the PEM text is not valid Base64");
  return *std::move(der);
}

Result<ByteView> decode_spki(ByteView der, SignatureAlgorithm algorithm) {
  const auto elements = read_pair(der, DerTag::Sequence, DerTag::BitString);
  if (!elements) return refuse_key("expected exactly one SubjectPublicKeyInfo in DER");
  const auto [identifier, bits] = *elements;

  const KeyType& wanted = KEY_TYPES[std::to_underlying(algorithm)];
  if (as_text(identifier) != wanted.identifier) {
    return refuse_key(concat("expected ", wanted.name, ", found ", name_of_key_type(as_text(identifier))));
  }
  // A bit string opens with the count of its unused bits.
  if (bits.empty() || bits[0] != 0) return refuse_key("the key is not a whole number of bytes");
  return bits.subspan(1);
}

Result<RsaNumbers> decode_pkcs1(ByteView der) {
  const auto elements = read_pair(der, DerTag::Integer, DerTag::Integer);
  if (!elements) return refuse_key("expected exactly one PKCS#1 RSAPublicKey in DER");
  const auto modulus = read_positive(elements->first);
  const auto exponent = read_positive(elements->second);
  if (!modulus || !exponent) return refuse_key("the RSA modulus and exponent must be positive DER integers");
  return RsaNumbers{*modulus, *exponent};
}

}  // namespace kvl
