/*
 * Binds `Updater` to JavaScript and reshapes its results into flat records. A call that fails as a
 * whole gives an error, whereas the outcome for each bundle is placed in its record's `result`, so
 * one bundle's failure leaves the others readable. Installing and rolling back share a single
 * template over `Direction`; `wording` supplies the names and result strings in which they differ.
 */
#include "updater.h"

#include "cancellation.h"
#include "js/bind.h"
#include "remote.h"
#include "signature.h"
#include "source.h"
#include "updater/updater.h"

namespace kvl {

constexpr auto describe(Tag<UpdaterIntegrityOptions>) {
  using T = UpdaterIntegrityOptions;
  return record("UpdaterIntegrityOptions", defaulted("policy", &T::policy), field("algorithm", &T::algorithm));
}

// `keys` relies on the `SignatureVerifyKey` record from signature.h, so a key's `verify` may be a
// function or a key description.
constexpr auto describe(Tag<UpdaterSignatureOptions>) {
  return record("UpdaterSignatureOptions", defaulted("keys", &UpdaterSignatureOptions::keys));
}

constexpr auto describe(Tag<UpdaterOptions>) {
  using T = UpdaterOptions;
  return record("UpdaterOptions", field("channel", &T::channel), defaulted("integrity", &T::integrity),
                defaulted("signature", &T::signature));
}

constexpr auto describe(Tag<UpdaterGetUpdateOptions>) {
  using T = UpdaterGetUpdateOptions;
  return record("UpdaterGetUpdateOptions", field("expectSignatureKeyId", &T::expect_signature_key_id));
}

constexpr auto describe(Tag<UpdaterDownloadOptions>) {
  using T = UpdaterDownloadOptions;
  return record("UpdaterDownloadOptions", defaulted("concurrency", &T::concurrency), defaulted("timeout", &T::timeout));
}

}  // namespace kvl

namespace kvl_node {

using namespace kvl;

template <>
inline constexpr js::ClassDescription js::CLASS<Updater>{"Updater", "updater"};

namespace {

// How one bundle fared.
struct Verdict {
  // Only a view: it must point at text that outlives the record, like the literals used here.
  std::string_view type;
  // Set for errors only, as is `message`.
  std::optional<ErrorCode> code = std::nullopt;
  std::optional<std::string> message = std::nullopt;
};

constexpr auto describe(Tag<Verdict>) {
  return record("Verdict", field("type", &Verdict::type), field("code", &Verdict::code),
                field("message", &Verdict::message));
}

Verdict error_verdict(const BindingError& error) { return {"error", error.code, error.message}; }

// The base comes first in brace initialization, so a record is built as `{bundle, verdict}`.
struct DownloadRecord : BundleUpdate {
  Verdict result;
};

constexpr auto describe(Tag<DownloadRecord>) {
  using T = DownloadRecord;
  return record("UpdaterDownloadResult", field("name", &T::name), field("version", &T::version),
                field("integrity", &T::integrity), field("metadata", &T::metadata), field("result", &T::result));
}

// All that install and rollback differ in, for JavaScript.
struct Wording {
  std::string_view target_record;
  const char* version_field;
  /// By `SwitchKind`.
  std::array<std::string_view, 4> kinds;
};

// `constexpr` because the `describe` overloads below call it. The order of `kinds` must follow the
// underlying values of `SwitchKind`: value 1 reads "staged_version_not_matched" for an install and
// "previous_version_not_matched" for a rollback.
constexpr Wording wording(Direction direction) {
  if (direction == Direction::Install) {
    return {"UpdaterInstallTarget",
            "installVersion",
            {"installed", "staged_version_not_matched", "staged_bundle_not_exists", "verify_failed"}};
  }
  return {"UpdaterRollbackTarget",
          "rollbackVersion",
          {"rolled_back", "previous_version_not_matched", "previous_bundle_not_exists", "verify_failed"}};
}

// Adds no data; the parameter only makes install and rollback targets distinct types, so that
// `describe` can name them differently.
template <Direction>
struct Target : UpdaterTarget {};

template <Direction D>
constexpr auto describe(Tag<Target<D>>) {
  return record(wording(D).target_record, field("name", &UpdaterTarget::name),
                field("version", &UpdaterTarget::version));
}

template <Direction>
struct SwitchRecord : UpdaterTarget {
  // Empty when the switch ended in an error.
  std::optional<std::string> switched_to;
  Verdict result;
};

template <Direction D>
constexpr auto describe(Tag<SwitchRecord<D>>) {
  using T = SwitchRecord<D>;
  // `targetVersion` is what was asked for; `installVersion` or `rollbackVersion` is what the
  // outcome gave.
  return record("UpdaterSwitchResult", field("name", &T::name), field("targetVersion", &T::version),
                field(wording(D).version_field, &T::switched_to), field("result", &T::result));
}

Result<std::shared_ptr<Updater>> new_updater(std::shared_ptr<Source> source, std::shared_ptr<const Remote> remote,
                                             std::string update_filepath, UpdaterOptions options) {
  // The braces fill the configuration by position, so the order of these four matters.
  return build_updater({std::move(source), std::move(remote), std::move(update_filepath), std::move(options)});
}

Task<Result<std::vector<DownloadRecord>>> download(Updater& updater, std::vector<BundleUpdate> bundles,
                                                   UpdaterDownloadOptions options,
                                                   std::optional<Cancellation> cancellation) {
  // Leaves at once if the download failed as a whole; failures of single bundles are inside
  // `results`.
  auto results = CO_TRY(co_await updater.download(std::move(bundles), options, cancellation.value_or(Cancellation())));
  std::vector<DownloadRecord> records;
  records.reserve(results.size());
  for (auto& [bundle, outcome] : results) {
    records.push_back({std::move(bundle), outcome ? Verdict{"downloaded"} : error_verdict(outcome.error())});
  }
  co_return records;
}

template <Direction D>
Task<Result<std::vector<SwitchRecord<D>>>> switch_versions(Updater& updater, std::vector<Target<D>> targets) {
  // The iterator pair copies the targets without their direction, which is passed separately as
  // `D`.
  auto results = CO_TRY(co_await updater.switch_versions(D, {targets.begin(), targets.end()}));
  std::vector<SwitchRecord<D>> records;
  for (auto& [target, outcome] : results) {
    if (outcome) {
      // An outcome without an error may still be a refusal, such as "verify_failed", so JavaScript
      // has to look at `result.type`. `kinds` is indexed by the kind's underlying value, 0 to 3; a
      // new `SwitchKind` needs an entry for both directions.
      records.push_back({std::move(target), outcome->version, {wording(D).kinds[std::to_underlying(outcome->kind)]}});
    } else {
      records.push_back({std::move(target), std::nullopt, error_verdict(outcome.error())});
    }
  }
  co_return records;
}

}  // namespace

// `install` and `rollback` are two instances of one template, so a change to `switch_versions`
// affects both.
js::JsResult<napi_value> updater_class(napi_env env) {
  return js::define_class<Updater>(env,
                                   {
                                       js::constructor<new_updater, to_korvel_error>(),
                                       js::method<download, to_korvel_error>("download"),
                                       js::method<&Updater::get_update, to_korvel_error>("getUpdate"),
                                       js::method<switch_versions<Direction::Install>, to_korvel_error>("install"),
                                       js::method<switch_versions<Direction::Rollback>, to_korvel_error>("rollback"),
                                   });
}

}  // namespace kvl_node
