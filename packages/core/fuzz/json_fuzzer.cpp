#include <algorithm>
#include <ranges>

#include "fuzzer.h"
#include "remote/records.h"
#include "source/manifest.h"

namespace kvl::fuzz {
namespace {

template <class T>
bool same(const T& a, const T& b) {
  if constexpr (Record<T>) {
    return std::apply([&](const auto&... field) { return (same(a.*field.member, b.*field.member) && ...); },
                      DESCRIPTION<T>.fields);
  } else if constexpr (IS_OPTIONAL<T>) {
    return a && b ? same(*a, *b) : !a && !b;
  } else if constexpr (std::ranges::range<T>) {
    return std::ranges::equal(a, b, same<typename T::value_type>);
  } else if constexpr (requires { a.second; }) {
    return a.first == b.first && same(a.second, b.second);
  } else {
    return a == b;
  }
}

template <Record T>
void check_record(std::string_view input) {
  const Result<T> record = from_json<T>(input);
  const std::string text = record ? to_json(*record) : record.error().message();
  require(is_utf8(text));
  if (record) require(same(*record, from_json<T>(text).value()));
}

}  // namespace

std::vector<std::string> seeds() {
  const std::string update = R"({"id":"1","createdAt":"","runtimeVersion":1,"metadata":null,"bundles":[
      {"name":"a","version":"1","downloadUrl":"u","integrity":"i","metadata":{"k":"v"}}]})";
  return {
      update,
      R"({"update":)" + update + R"(,"etag":"e","signature":{"keyId":"k","sig":"s","alg":"a"}})",
      R"({"manifestVersion":1,"bundles":{"a":{"versions":{"1":{"integrity":"i","metadata":{}},"2":[null,null]},
          "currentVersion":"1","previousVersion":"2","stagedVersion":null}}})",
      R"({"message":"\"\\\/\b\f\n\r\t\u0000\ud83c\udf10ü","other":[true,false,-1.5e+3,{"a":[]}]})",
  };
}

// A record that was read writes and reads back equal. What is written, or said of a refusal, is UTF-8.
void check(std::string_view input) {
  check_record<ManifestData>(input);
  check_record<Update>(input);
  check_record<RemoteUpdateResponse>(input);
  check_record<RemoteError>(input);
}

}  // namespace kvl::fuzz
