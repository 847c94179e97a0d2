#include "protocol/resolver.h"

#include "util/text.h"

namespace kvl {
namespace {

// Empty when there is no such piece.
std::string_view nth(const std::vector<std::string_view>& pieces, std::size_t position) {
  return position < pieces.size() ? pieces[position] : std::string_view();
}

std::string_view pick(std::string_view host, std::uint32_t label) { return nth(split(host, '.'), label); }

std::string_view pick(std::string_view host, HostnameSegment segment) {
  if (segment == HostnameSegment::Full) return host;
  return host.substr(0, segment == HostnameSegment::First ? host.find('.') : host.rfind('.'));
}

std::optional<std::string> unless_empty(std::string_view name) {
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> bundle_name(const UriBundleResolver::Hostname& rule, const Uri& uri) {
  std::string host = to_lower(uri.host().value_or(""));
  if (host.ends_with('.')) host.pop_back();
  if (rule.allow_kvl_suffix_only && !host.ends_with(".kvl")) return std::nullopt;
  return unless_empty(std::visit([&](auto segment) { return pick(host, segment); }, rule.segment));
}

std::optional<std::string> bundle_name(const UriBundleResolver::Pathname& rule, const Uri& uri) {
  std::vector<std::string_view> segments = split(uri.path(), '/');
  std::erase(segments, "");
  return unless_empty(nth(segments, rule.segment_index));
}

std::optional<std::string> bundle_name(const UriBundleResolver::Custom& rule, const Uri& uri) { return rule(uri); }

std::string_view last_segment(std::string_view path) { return path.substr(path.rfind('/') + 1); }

std::string with_directory_index(std::string path) {
  if (last_segment(path).contains('.')) return path;
  return concat(path, path.ends_with('/') ? "" : "/", "index.html");
}

std::string with_html_extension(std::string path) {
  if (path.ends_with('/')) path.pop_back();
  if (path.empty()) return "/index.html";
  if (path.ends_with('/') || last_segment(path).contains('.')) return path;
  return path + ".html";
}

}  // namespace

std::optional<std::string> UriBundleResolver::resolve(const Uri& uri) const {
  return std::visit([&](const auto& kind) { return bundle_name(kind, uri); }, rule);
}

std::string UriPathResolver::resolve(const Uri& uri) const {
  if (const auto* custom = std::get_if<Custom>(&rule)) return (*custom)(uri);
  std::string path = to_utf8_lossy(percent_decode(uri.path()));
  switch (std::get<Builtin>(rule)) {
    case Builtin::Exact: return path;
    case Builtin::DirectoryIndex: return with_directory_index(std::move(path));
    case Builtin::HtmlExtension: return with_html_extension(std::move(path));
  }
  std::unreachable();
}

}  // namespace kvl
