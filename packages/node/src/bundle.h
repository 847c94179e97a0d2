/*
 * Declares how the bundle classes are named for JavaScript, the functions that define them, and
 * the calls that read and write whole bundles. The file variants return tasks, the buffer variants
 * their results directly.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "binding_error.h"
#include "format/builder.h"
#include "format/bundle.h"
#include "js/class.h"
#include "runtime/task.h"

namespace kvl_node {

// These specialisations stand in the header because C++ requires each to be declared before its
// first use in any source that names it.
template <>
inline constexpr js::ClassDescription js::CLASS<kvl::Index>{"Index", "bundle"};
template <>
inline constexpr js::ClassDescription js::CLASS<kvl::Bundle>{"Bundle", "bundle"};
template <>
inline constexpr js::ClassDescription js::CLASS<kvl::Header>{"Header", "bundle"};
template <>
inline constexpr js::ClassDescription js::CLASS<kvl::BundleBuilder>{"BundleBuilder", "bundle"};
template <>
inline constexpr js::ClassDescription js::CLASS<kvl::BundleDescriptor>{"BundleDescriptor", "bundle"};

// Counts the bundle's data bytes alone; its descriptor is left out.
template <>
inline std::size_t js::weight_of(const kvl::Bundle& native) {
  return native.data.size();
}

js::JsResult<napi_value> index_class(napi_env env);
js::JsResult<napi_value> bundle_class(napi_env env);
js::JsResult<napi_value> header_class(napi_env env);
js::JsResult<napi_value> bundle_builder_class(napi_env env);
js::JsResult<napi_value> bundle_descriptor_class(napi_env env);

// Both tasks borrow their arguments, which must outlive them.
kvl::Task<kvl::Result<kvl::Bundle>> read_bundle(const std::string& filepath);
kvl::Task<kvl::Result<std::uint64_t>> write_bundle(const std::shared_ptr<const kvl::Bundle>& bundle,
                                                   const std::string& filepath);
kvl::Result<kvl::Bundle> read_bundle_from_buffer(kvl::ByteView buffer);
kvl::Result<kvl::Bytes> write_bundle_into_buffer(const std::shared_ptr<const kvl::Bundle>& bundle);

}  // namespace kvl_node
