/*
 * Gives the source and manifest enumerations their JavaScript strings and names the two classes of
 * the source module. They are shared through a header because the protocol and updater bindings
 * take a `Source` as well.
 */
#pragma once

#include "binding_error.h"
#include "js/class.h"
#include "source/source.h"

namespace kvl {

// An entry names no enumerator, so its position is what ties it to the C++ value, and the order
// must follow the enumeration. The first text is the JavaScript member, the second its value.
constexpr auto describe(Tag<SourceKind>) {
  return enumeration("SourceKind", {{"Builtin", "builtin"}, {"Remote", "remote"}});
}

constexpr auto describe(Tag<SourceIntegrityCheckMode>) {
  return enumeration("SourceIntegrityCheckMode", {{"All", "all"}, {"OnlyRemote", "only_remote"}});
}

constexpr auto describe(Tag<ManifestBundleItemStatus>) {
  return enumeration("ManifestBundleItemStatus",
                     {{"Current", "current"}, {"Previous", "previous"}, {"Staged", "staged"}, {"Orphan", "orphan"}});
}

constexpr auto describe(Tag<ManifestStageResultKind>) {
  return enumeration("ManifestStageResultKind", {{"Staged", "staged"}, {"InUse", "in_use"}});
}

constexpr auto describe(Tag<ManifestRemoveResultKind>) {
  return enumeration("ManifestRemoveResultKind", {{"Removed", "removed"},
                                                  {"NotExists", "not_exists"},
                                                  {"VersionNotExists", "version_not_exists"},
                                                  {"InUse", "in_use"}});
}

constexpr auto describe(Tag<ManifestSetCurrentVersionResultKind>) {
  return enumeration("ManifestSetCurrentVersionResultKind",
                     {{"Settled", "settled"}, {"NotExists", "not_exists"}, {"VersionNotExists", "version_not_exists"}});
}

}  // namespace kvl

namespace kvl_node {

// Must be visible wherever a `Source` is converted, as for the constructors of the bundle protocol
// and the updater.
template <>
inline constexpr js::ClassDescription js::CLASS<kvl::Source>{"Source", "source"};
template <>
inline constexpr js::ClassDescription js::CLASS<kvl::LoadedDescriptor>{"LoadedDescriptor", "source"};

js::JsResult<napi_value> source_class(napi_env env);
js::JsResult<napi_value> loaded_descriptor_class(napi_env env);

/// The one enumeration whose values are numbers.
js::JsResult<napi_value> manifest_version_enumeration(napi_env env);

}  // namespace kvl_node
