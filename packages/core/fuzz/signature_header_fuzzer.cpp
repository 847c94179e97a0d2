#include <iomanip>
#include <sstream>

#include "fuzzer.h"
#include "remote/signature_header.h"

namespace kvl::fuzz {

std::vector<std::string> seeds() { return {R"(key_id="a\"\\";p=1;q; r="s", alg="ed25519",sig="AA==", *x="")"}; }

// A header that was read writes and reads back equal.
void check(std::string_view input) {
  const Result<UpdateSignature> read = parse_signature_header(input);
  if (!read) return require(is_utf8(read.error().message()));

  std::ostringstream written;
  written << "sig=" << std::quoted(read->sig) << ",alg=" << std::quoted(read->alg)
          << ",key_id=" << std::quoted(read->key_id);
  const UpdateSignature copy = parse_signature_header(written.view()).value();
  require(copy.key_id == read->key_id && copy.alg == read->alg && copy.sig == read->sig);
}

}  // namespace kvl::fuzz
