#include "runtime/blocking_pool.h"
#include "runtime/concurrently.h"
#include "updater/updater.h"
#include "util/fs.h"

namespace kvl {
namespace {

using enum SwitchKind;

// Each check holds a whole bundle file in memory, so only a few run at once: as many as a download's do by default.
constexpr std::size_t CHECKS_AT_ONCE = UpdaterDownloadOptions{}.concurrency;

SwitchKind to_switch_kind(ManifestSetCurrentVersionResultKind kind) {
  if (kind == ManifestSetCurrentVersionResultKind::Settled) return Switched;
  return kind == ManifestSetCurrentVersionResultKind::NotExists ? BundleNotExists : VersionNotMatched;
}

}  // namespace

Task<Result<std::vector<UpdaterSwitchResult>>> Updater::switch_versions(Direction direction,
                                                                        std::vector<UpdaterTarget> targets) {
  const AsyncLock::Guard guard = co_await lock_.write();
  // Each target's version comes from the manifest as it is now: another process or source may have installed, staged
  // or pruned since this one read it. A manifest that cannot be read fails the targets, or the batch.
  if (!targets.empty()) static_cast<void>(co_await source().reread_remote_manifest());

  std::vector<Result<SwitchOutcome>> outcomes(targets.size());
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the lambda outlives every step.
  co_await for_each_concurrently(targets.size(), CHECKS_AT_ONCE, [&](std::size_t index) -> Task<> {
    outcomes[index] = co_await check_target(direction, targets[index]);
  });

  std::vector<UpdaterSwitchResult> results;
  StringMap ready;
  for (std::size_t index = 0; index < targets.size(); ++index) {
    if (outcomes[index] && outcomes[index]->version) ready[targets[index].name] = *outcomes[index]->version;
    results.push_back({std::move(targets[index]), std::move(outcomes[index])});
  }

  // The manifest may have been edited since the checks, so the batch has the last word.
  const Map<SwitchKind> applied = CO_TRY(co_await apply_current_versions(ready));
  for (auto& [target, outcome] : results) {
    if (!outcome || !outcome->version) continue;
    const SwitchKind kind = outcome->version == ready.at(target.name) ? applied.at(target.name) : VersionNotMatched;
    if (kind != Switched) outcome = SwitchOutcome{kind};
  }
  co_return results;
}

// The target's outcome, if the batch should go through.
Task<Result<SwitchOutcome>> Updater::check_target(Direction direction, const UpdaterTarget& target) const {
  const auto ask =
      direction == Direction::Install ? &Source::get_remote_staged_version : &Source::get_remote_previous_version;
  const std::optional<std::string> version = CO_TRY(co_await (source().*ask)(target.name));
  if (!version) co_return SwitchOutcome{BundleNotExists};
  if (target.version && target.version != version) co_return SwitchOutcome{VersionNotMatched};

  const SwitchKind kind = CO_TRY(co_await verify_bundle_file(target.name, *version));
  co_return SwitchOutcome{kind, kind == Switched ? version : std::nullopt};
}

// By the updater's own policy and with the default seeds: the source's options play no part.
Task<Result<SwitchKind>> Updater::verify_bundle_file(const std::string& name, const std::string& version) const {
  const std::string filepath = CO_TRY(source().get_remote_bundle_filepath(name, version));
  const std::optional<ManifestVersionData> data = CO_TRY(co_await source().get_remote_version_data(name, version));

  co_return co_await blocking([&]() -> Result<SwitchKind> {
    Result<Bytes> content = read_file(filepath);
    if (!content && content.error().is_not_found()) return BundleNotExists;
    const Bytes bytes = TRY(std::move(content));
    Input input(bytes);
    if (!parse_descriptor(input)) return VerifyFailed;
    if (!data) return BundleNotExists;
    return integrity_verify(policy(), data->integrity, bytes) ? Switched : VerifyFailed;
  });
}

// One edit sets the versions and unlists what they leave behind, so a switch saves the manifest once.
Task<Result<Map<SwitchKind>>> Updater::apply_current_versions(StringMap versions) const {
  const auto results = CO_TRY(co_await source().switch_remote_versions(std::move(versions)));
  Map<SwitchKind> kinds;
  for (const auto& [name, version, kind] : results) {
    kinds[name] = to_switch_kind(kind);
    if (kinds[name] == Switched) source().unload(name);
  }
  co_return kinds;
}

}  // namespace kvl
