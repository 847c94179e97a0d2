#include "fuzzer.h"
#include "integrity/integrity.h"
#include "util/text.h"

namespace kvl::fuzz {

std::vector<std::string> seeds() { return {"sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", "SHA512:AA=="}; }

// Apart from the case of its algorithm, an integrity string has one spelling.
void check(std::string_view input) {
  const Result<Integrity> integrity = integrity_parse(input);
  if (!integrity) return;
  const std::size_t colon = input.find(':');
  require(integrity_serialize(*integrity) == concat(to_lower(input.substr(0, colon)), input.substr(colon)));
  require(!integrity_validate(*integrity, as_bytes(input)));
}

}  // namespace kvl::fuzz
