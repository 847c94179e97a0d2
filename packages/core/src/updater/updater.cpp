#include "updater/updater.h"

#include <set>

namespace kvl {

Result<std::shared_ptr<Updater>> build_updater(UpdaterBuilder builder) {
  constexpr ErrorKind INVALID = ErrorKind::InvalidUpdaterConfig;
  std::set<std::string_view> ids;
  for (const SignatureVerifyKey& key : builder.options.signature.keys) {
    if (!ids.insert(key.key_id()).second) return fail(INVALID, concat("duplicate signature key_id: ", key.key_id()));
  }
  if (!builder.source) return fail(INVALID, "\"source\" is required");
  if (!builder.remote) return fail(INVALID, "\"remote\" is required");
  if (!builder.update_filepath) return fail(INVALID, "\"update_filepath\" is required");
  return std::shared_ptr<Updater>(new Updater(std::move(builder)));
}

}  // namespace kvl
