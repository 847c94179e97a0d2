#include <algorithm>

#include "remote/versions.h"
#include "updater/updater.h"
#include "util/json.h"
#include "util/time.h"

namespace kvl {
namespace {

// An offer whose date cannot be read never displaces the stored update, and a stored one that cannot be read never
// holds an offer back.
bool is_older(const Update& offered, const Update& stored) {
  const std::optional<Instant> offered_at = parse_rfc3339(offered.created_at);
  return !offered_at || offered_at < parse_rfc3339(stored.created_at);
}

// Whether `key` signed the stored answer: its signature verifies over the body that it was stored with. The update is
// then read again from that body, so that what stands is exactly what was signed.
Task<bool> is_signed_by(const SignatureVerifyKey& key, RemoteUpdateResponse& stored) {
  if (!stored.signature || stored.body.empty()) co_return false;
  if (!co_await signature_verify(key.verify, as_bytes(stored.body), stored.signature->sig)) co_return false;
  Result<Update> update = from_json<Update>(stored.body);
  if (!update) co_return false;
  stored.update = *std::move(update);
  co_return true;
}

StringMap collect_local_versions(const std::vector<SourceBundleItem>& items) {
  StringMap versions;
  for (const auto& [source, item] : items) {
    if (item.status != ManifestBundleItemStatus::Current) continue;
    if (source == SourceKind::Remote || !versions.contains(item.name)) versions[item.name] = item.version;
  }
  return versions;
}

}  // namespace

Task<Result<std::optional<Update>>> Updater::get_update(UpdaterGetUpdateOptions options) {
  std::optional<SignatureVerifyKey> key = CO_TRY(expected_key(options.expect_signature_key_id));
  std::optional<Update> update = CO_TRY(co_await newest_update(std::move(key)));
  if (!update || update->runtime_version > RUNTIME_VERSION) co_return std::nullopt;

  const StringMap local = collect_local_versions(CO_TRY(co_await source().list_bundles()));
  std::erase_if(update->bundles, [&](const BundleUpdate& bundle) {
    const auto current = local.find(bundle.name);
    return current != local.end() && current->second == bundle.version;
  });
  if (update->bundles.empty()) co_return std::nullopt;
  co_return update;
}

Result<std::optional<SignatureVerifyKey>> Updater::expected_key(const std::optional<std::string>& id) const {
  if (!id) return std::nullopt;
  const std::vector<SignatureVerifyKey>& keys = config_.options.signature.keys;
  const auto found = std::ranges::find(keys, *id, &SignatureVerifyKey::key_id);
  if (found == keys.end()) return fail(ErrorKind::ExpectSignatureNotFound, *id);
  return *found;
}

// Asks the server, and keeps its answer unless the stored one is newer.
//
// A caller who expects a key gets no answer that this key did not sign: not through a 304, and not because an answer
// that nobody verified, or that another key signed (of another channel, or of an earlier release, and perhaps leaked),
// is dated in the future. So the stored answer stands only if its signature verifies again with that key, and
// otherwise its entity tag is not sent either.
Task<Result<std::optional<Update>>> Updater::newest_update(std::optional<SignatureVerifyKey> key) {
  const bool verifies = key.has_value();
  std::optional<RemoteUpdateResponse> stored = co_await update_file_.read();
  if (verifies && stored && !co_await is_signed_by(*key, *stored)) stored.reset();

  RemoteGetUpdateOptions question{stored ? stored->etag : std::nullopt, config_.options.channel, std::move(key)};
  GetUpdateOutcome outcome = CO_TRY(co_await config_.remote->get_update(std::move(question)));
  if (std::holds_alternative<NoContent>(outcome)) co_return std::nullopt;

  auto* offered = std::get_if<RemoteUpdateResponse>(&outcome);
  if (stored && (!offered || is_older(offered->update, stored->update))) co_return std::move(stored->update);
  if (!offered) co_return std::nullopt;

  if (!stored || stored->update.id != offered->update.id) {
    if (!verifies) {
      offered->signature.reset();
      offered->body.clear();
    }
    CO_TRY(co_await update_file_.write(*offered));
  }
  co_return std::move(offered->update);
}

}  // namespace kvl
