/*
 * Gives the resolver enumerations their JavaScript strings and declares the functions that build
 * the two protocol classes.
 */
#pragma once

#include "binding_error.h"
#include "js/class.h"
#include "protocol/resolver.h"

namespace kvl {

// The entries name no enumerator, so they must keep the order of the C++ enumeration.
constexpr auto describe(Tag<HostnameSegment>) {
  return enumeration("HostnameSegment", {{"First", "first"}, {"Full", "full"}, {"StripSuffix", "strip_suffix"}});
}

constexpr auto describe(Tag<UriPathResolver::Builtin>) {
  return enumeration("UriPathResolver",
                     {{"Exact", "exact"}, {"DirectoryIndex", "directory_index"}, {"HtmlExtension", "html_extension"}});
}

}  // namespace kvl

namespace kvl_node {

js::JsResult<napi_value> proxy_protocol_class(napi_env env);
js::JsResult<napi_value> bundle_protocol_class(napi_env env);

}  // namespace kvl_node
