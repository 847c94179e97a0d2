#include "client/proxy_choice.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "util/text.h"

namespace kvl {
namespace {

struct IpAddress {
  std::array<std::uint8_t, 16> bytes;
  std::size_t bits;

  bool bit(std::size_t index) const { return (bytes[index / 8] & (0x80 >> index % 8)) != 0; }
};

std::optional<IpAddress> parse_address(std::string_view text) {
  const std::string bare(trim_end(trim_start(text, "["), "]"));
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, bare.c_str(), bytes.data()) == 1) return IpAddress{bytes, 32};
  if (::inet_pton(AF_INET6, bare.c_str(), bytes.data()) == 1) return IpAddress{bytes, 128};
  return std::nullopt;
}

bool is_in_network(const IpAddress& address, std::string_view network) {
  const std::size_t slash = network.find('/');
  const auto base = parse_address(network.substr(0, slash));
  if (!base || base->bits != address.bits) return false;
  const auto prefix = slash == std::string_view::npos ? base->bits  //
                                                      : parse_unsigned<std::size_t>(network.substr(slash + 1));
  if (!prefix || *prefix > base->bits) return false;
  for (std::size_t index = 0; index < *prefix; ++index) {
    if (address.bit(index) != base->bit(index)) return false;
  }
  return true;
}

bool is_in_domain(std::string_view host, std::string_view domain) {
  const std::string suffix = concat(".", to_lower(trim_end(trim_start(domain, "*."), ".")));
  return concat(".", trim_end(host, ".")).ends_with(suffix);
}

bool is_exempt(std::string_view host, std::string_view no_proxy) {
  const auto address = parse_address(host);
  return std::ranges::any_of(split(no_proxy, ','), [&](std::string_view entry) {
    entry = trim_blanks(entry);
    return entry == "*" || (address ? is_in_network(*address, entry) : is_in_domain(host, entry));
  });
}

}  // namespace

Result<std::optional<Url>> choose_proxy(const ClientEnvironment& environment, const Url& url) {
  const std::string& own = url.is_https() ? environment.https_proxy : environment.http_proxy;
  const std::string& setting = own.empty() ? environment.all_proxy : own;
  if (setting.empty() || is_exempt(url.host, environment.no_proxy)) return std::nullopt;
  Result<Url> proxy = Url::parse(setting.contains("://") ? setting : concat("http://", setting));
  if (!proxy) return fail(ErrorKind::HttpClient, "the proxy that the environment names is not a valid URL");
  return *std::move(proxy);
}

}  // namespace kvl
