/*
 * Binds the bundle source and its loaded descriptors to JavaScript. The records translate the
 * configuration on its way in and the bundle lists and edit results on their way out, field by
 * field under camel-case names. Most methods bind `Source` members directly; those that edit one
 * bundle go through small adapters that make a batch of one and unwrap its result, so the single
 * and the batch form run the same code.
 */
#include "source.h"

#include "bundle.h"
#include "js/bind.h"

namespace kvl {

// Nested in the three read options below, so the seed for headers sits at
// `options.headerRead.checksum.seed` in a `SourceConfig`.
constexpr auto describe(Tag<ChecksumReadOptions>) {
  using T = ChecksumReadOptions;
  return record("ChecksumReadOptions", defaulted("verify", &T::verify), defaulted("seed", &T::seed));
}

constexpr auto describe(Tag<HeaderReadOptions>) {
  return record("HeaderReadOptions", defaulted("checksum", &HeaderReadOptions::checksum));
}

constexpr auto describe(Tag<IndexReadOptions>) {
  return record("IndexReadOptions", defaulted("checksum", &IndexReadOptions::checksum));
}

constexpr auto describe(Tag<DataReadOptions>) {
  return record("DataReadOptions", defaulted("checksum", &DataReadOptions::checksum));
}

// `checkMode` takes the strings listed for `SourceIntegrityCheckMode` in source.h, such as
// "only_remote".
constexpr auto describe(Tag<SourceIntegrityOptions>) {
  using T = SourceIntegrityOptions;
  return record("SourceIntegrityOptions", defaulted("policy", &T::policy), defaulted("checkMode", &T::check_mode));
}

constexpr auto describe(Tag<SourceOptions>) {
  using T = SourceOptions;
  return record("SourceOptions", defaulted("headerRead", &T::header_read), defaulted("indexRead", &T::index_read),
                defaulted("dataRead", &T::data_read), defaulted("integrity", &T::integrity),
                defaulted("removeBundleChunkSize", &T::remove_bundle_chunk_size));
}

// The two directories are plain fields; the manifest paths and the options are marked as
// defaulted.
constexpr auto describe(Tag<SourceConfig>) {
  using T = SourceConfig;
  return record("SourceConfig", field("builtinDir", &T::builtin_dir), field("remoteDir", &T::remote_dir),
                defaulted("builtinManifestFilepath", &T::builtin_manifest_filepath),
                defaulted("remoteManifestFilepath", &T::remote_manifest_filepath), defaulted("options", &T::options));
}

constexpr auto describe(Tag<SourceVersion>) {
  return record("SourceVersion", field("source", &SourceVersion::source), field("version", &SourceVersion::version));
}

constexpr auto describe(Tag<ManifestBundleItem>) {
  using T = ManifestBundleItem;
  return record("ManifestBundleItem", field("name", &T::name), field("version", &T::version),
                field("status", &T::status), field("data", &T::data));
}

// Wraps the manifest's item together with its source rather than flattening both into one object.
constexpr auto describe(Tag<SourceBundleItem>) {
  return record("SourceBundleItem", field("source", &SourceBundleItem::source), field("item", &SourceBundleItem::item));
}

// Holds no bundle name: `stage_remote_bundle` pairs the name with this record.
constexpr auto describe(Tag<ManifestStageData>) {
  using T = ManifestStageData;
  return record("ManifestStageData", field("version", &T::version), defaulted("data", &T::data));
}

// Takes a list of versions, which `remove_remote_bundle` fills with just one.
constexpr auto describe(Tag<ManifestRemoveData>) {
  using T = ManifestRemoveData;
  return record("ManifestRemoveData", field("versions", &T::versions), defaulted("force", &T::force));
}

// One template serves the edit results, as they differ only in the enumeration behind `kind`. The
// strings come from that enumeration's own description.
template <class Kind>
constexpr auto describe(Tag<ManifestEditResult<Kind>>) {
  using T = ManifestEditResult<Kind>;
  return record("ManifestEditResult", field("name", &T::name), field("version", &T::version), field("kind", &T::kind));
}

constexpr auto describe(Tag<ManifestPruneResult>) {
  using T = ManifestPruneResult;
  return record("ManifestPruneResult", field("name", &T::name), field("prunedVersions", &T::pruned_versions));
}

}  // namespace kvl

namespace kvl_node {

using namespace kvl;

// Has to precede the first use of this flag for the type, or the program would be ill-formed.
template <>
inline constexpr bool js::QUOTES_MISMATCH<SourceIntegrityCheckMode> = true;

namespace {

using js::method;

// An edit of one bundle is a batch of one.
template <class T>
Task<Result<T>> only_result(Task<Result<std::vector<T>>> batch) {
  // `front` needs at least one element, so a batch that succeeds must return a result for its
  // single entry. An error of the batch is passed on before `front` is reached.
  co_return std::move(CO_TRY(co_await batch).front());
}

auto stage_remote_bundle(Source& source, const std::string& name, const ManifestStageData& data) {
  // The outer braces make the batch, the inner ones its only entry.
  return only_result(source.stage_remote_bundles({{name, data}}));
}

auto update_remote_version(Source& source, const std::string& name, const std::string& version) {
  return only_result(source.update_remote_versions({{name, version}}));
}

auto remove_remote_bundle(Source& source, const std::string& name, const std::string& version,
                          std::optional<bool> force) {
  // Builds one entry from the name, a list of one version and the flag, where an omitted `force`
  // counts as false: ("app", "1.0.0") becomes {"app", {{"1.0.0"}, false}}.
  return only_result(source.remove_remote_bundles({{name, {{version}, force.value_or(false)}}}));
}

auto prune_remote_bundle(Source& source, const std::string& name) {
  return only_result(source.prune_remote_bundles({name}));
}

}  // namespace

// The second template argument chooses the form an error takes in JavaScript: `to_korvel_error`
// for the constructor, `load` and the two bundle file path getters, `to_napi_error` for the other
// methods that can fail. `unload` is bound without one. Changing the argument alters what callers
// catch.
js::JsResult<napi_value> source_class(napi_env env) {
  return js::define_class<Source>(
      env, {
               js::constructor<build_source, to_korvel_error>(),
               method<&Source::fetch_builtin_bundle, to_napi_error>("fetchBuiltinBundle"),
               method<&Source::fetch_bundle, to_napi_error>("fetchBundle"),
               method<&Source::fetch_descriptor, to_napi_error>("fetchDescriptor"),
               method<&Source::fetch_remote_bundle, to_napi_error>("fetchRemoteBundle"),
               method<&Source::get_builtin_bundle_filepath, to_korvel_error>("getBuiltinBundleFilepath"),
               method<&Source::get_builtin_version_data, to_napi_error>("getBuiltinVersionData"),
               method<&Source::get_remote_bundle_filepath, to_korvel_error>("getRemoteBundleFilepath"),
               method<&Source::get_remote_previous_version, to_napi_error>("getRemotePreviousVersion"),
               method<&Source::get_remote_staged_version, to_napi_error>("getRemoteStagedVersion"),
               method<&Source::get_remote_version_data, to_napi_error>("getRemoteVersionData"),
               method<&Source::get_version, to_napi_error>("getVersion"),
               method<&Source::list_builtin_bundles, to_napi_error>("listBuiltinBundles"),
               method<&Source::list_bundles, to_napi_error>("listBundles"),
               method<&Source::list_remote_bundles, to_napi_error>("listRemoteBundles"),
               method<&Source::load, to_korvel_error>("load"),
               method<prune_remote_bundle, to_napi_error>("pruneRemoteBundle"),
               method<&Source::prune_remote_bundles, to_napi_error>("pruneRemoteBundles"),
               method<remove_remote_bundle, to_napi_error>("removeRemoteBundle"),
               method<&Source::remove_remote_bundles, to_napi_error>("removeRemoteBundles"),
               method<&Source::resolve_filepath, to_napi_error>("resolveFilepath"),
               method<stage_remote_bundle, to_napi_error>("stageRemoteBundle"),
               method<&Source::stage_remote_bundles, to_napi_error>("stageRemoteBundles"),
               method<&Source::unload>("unload"),
               method<update_remote_version, to_napi_error>("updateRemoteVersion"),
               method<&Source::update_remote_versions, to_napi_error>("updateRemoteVersions"),
           });
}

// Lists no constructor, unlike `source_class`. `descriptor` is bound without an error form, while
// the two data getters have one each.
js::JsResult<napi_value> loaded_descriptor_class(napi_env env) {
  return js::define_class<LoadedDescriptor>(
      env, {
               method<&LoadedDescriptor::descriptor>("descriptor"),
               method<&LoadedDescriptor::get_data, to_korvel_error>("getData"),
               method<&LoadedDescriptor::get_data_checksum, to_napi_error>("getDataChecksum"),
           });
}

// `std::to_underlying` exposes the enumerator's own number, so changing that number changes what
// JavaScript sees.
js::JsResult<napi_value> manifest_version_enumeration(napi_env env) {
  return js::to_js(env, Map<std::uint32_t>{{"V1", std::to_underlying(ManifestVersion::V1)}});
}

}  // namespace kvl_node
