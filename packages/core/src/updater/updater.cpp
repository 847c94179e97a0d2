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
  // Its first save would replace a file that the source needs.
  if (builder.source->is_own_filepath(*builder.update_filepath))
    return fail(ErrorKind::InvalidFilepath, to_quoted(*builder.update_filepath));
  return std::shared_ptr<Updater>(new Updater(std::move(builder)));
}

}  // namespace kvl
