#include <filesystem>

#include "fuzzer.h"
#include "protocol/resolver.h"
#include "source/names.h"
#include "util/text.h"

namespace kvl::fuzz {
namespace {

void check_resolvers(const Uri& uri) {
  using Resolver = UriBundleResolver;
  for (const Resolver& resolver : {Resolver{}, Resolver{Resolver::Hostname{HostnameSegment::StripSuffix, true}},
                                   Resolver{Resolver::Hostname{1U, false}}, Resolver{Resolver::Pathname{1}}}) {
    const std::string name = resolver.resolve(uri).value_or("");
    const Result<std::string> file = bundle_filepath("/bundles", name, "1");
    if (file) require(std::filesystem::path(*file).lexically_normal().parent_path().parent_path() == "/bundles");
  }
  using enum UriPathResolver::Builtin;
  for (const auto rule : {Exact, DirectoryIndex, HtmlExtension}) require(is_utf8(UriPathResolver{rule}.resolve(uri)));
}

}  // namespace

std::vector<std::string> seeds() {
  return {"app://shop.kvl/a/b%20c.html?x=1#top", "https://user:secret@[::1]:8080?a", "app:///a/../%zz|ü/", "a:1", "*"};
}

// A URI reads back equal from its text, masking leaves its host, and no name in it leads out of the bundle folder.
void check(std::string_view input) {
  const std::string masked = mask_passwords(input);
  require(mask_passwords(masked) == masked);

  const Result<Uri> uri = Uri::parse(input);
  if (!uri) return;
  const Uri copy = Uri::parse(uri->text()).value();
  require(copy.text() == uri->text() && copy.host() == uri->host());
  require(copy.path() == uri->path() && copy.query() == uri->query());
  require(Uri::parse(masked).value().host() == uri->host());
  check_resolvers(*uri);
}

}  // namespace kvl::fuzz
