#include "fuzzer.h"
#include "http/charset.h"
#include "util/text.h"

namespace kvl::fuzz {

std::vector<std::string> seeds() {
  std::vector<std::string> inputs = {"a/b; x; charset=\"utf\\-8\"\nü€🌐", "\n\xFF\xFE\x3C\xD8\x10\xDF",
                                     "a/b;charset=iso-2022-jp\n\x1B$B$\"\x1B(Ba"};
  for (const char* label : {"utf-16be", "l1", "x-user-defined", "cp1258", "gbk", "big5", "euc-jp", "sjis", "euc-kr"}) {
    inputs.push_back(concat("a/b;charset=", label, "\na\xA4\xA2\x81\x30\x81\x30\x88\x62\x8F\xA2\xE8"));
  }
  return inputs;
}

// The input is a content type and a body. The text is always UTF-8, and repairing leaves sound UTF-8 as it is.
void check(std::string_view input) {
  const auto [content_type, body] = split_first_line(input);
  require(is_utf8(decode_text(as_bytes(body), content_type)));
  require(is_utf8(body) == (to_utf8_lossy(body) == body));
}

}  // namespace kvl::fuzz
