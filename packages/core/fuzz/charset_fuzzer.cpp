#include <algorithm>
#include <string>

#include "fuzzer.h"
#include "http/charset.h"
#include "util/text.h"

namespace kvl::fuzz {

std::vector<std::string> seeds() {
  std::vector<std::string> inputs = {"a/b; x; charset=\"utf\\-8\"\nü€🌐", "\n\xFF\xFE\x3C\xD8\x10\xDF",
                                     "a/b;charset=iso-2022-jp\n\x1B$B$\"\x1B(Ba\x1B(J\\~\x1B(I!_\x1B$@\x1B"};
  for (const char* label : {"utf-16be", "l1", "x-user-defined", "cp1258", "gbk", "big5", "euc-jp", "sjis", "euc-kr"}) {
    inputs.push_back(concat("a/b;charset=", label, "\na\xA4\xA2\x81\x30\x81\x30\x88\x62\x8F\xA2\xE8\"\x8E\xA1\x80"));
  }
  return inputs;
}

namespace {

/// The bytes below 0x30, in order: in UTF-8, the code points below 0x30.
std::string low_bytes(std::string_view text) {
  std::string low;
  std::ranges::copy_if(text, std::back_inserter(low), [](char c) { return static_cast<unsigned char>(c) < 0x30; });
  return low;
}

}  // namespace

// The input is a content type and a body. The text is always UTF-8, and repairing leaves sound UTF-8 as it is. In an
// encoding that extends ASCII, no byte below 0x30 is ever part of a longer sequence: a stray lead byte must not swallow
// a quote or a bracket after it, nor a sequence make one up.
void check(std::string_view input) {
  const auto [content_type, body] = split_first_line(input);
  require(is_utf8(decode_text(as_bytes(body), content_type)));
  require(is_utf8(body) == (to_utf8_lossy(body) == body));

  if (body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF")) return;
  for (const char* label : {"utf-8", "koi8-r", "x-user-defined", "gbk", "big5", "euc-jp", "shift_jis", "euc-kr"}) {
    const std::string text = decode_text(as_bytes(body), concat("text/plain; charset=", label));
    require(is_utf8(text));
    require(low_bytes(text) == low_bytes(body));
  }
}

}  // namespace kvl::fuzz
