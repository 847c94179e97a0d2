/*
 * Names the Integrity class for JavaScript, and declares the function that defines it and the one
 * that computes a value.
 */
#pragma once

#include "binding_error.h"
#include "integrity/integrity.h"
#include "js/class.h"

namespace kvl_node {

template <>
inline constexpr js::ClassDescription js::CLASS<kvl::Integrity>{"Integrity", "integrity"};

js::JsResult<napi_value> integrity_class(napi_env env);

kvl::Integrity compute_integrity(kvl::IntegrityAlgorithm algorithm, kvl::ByteView data);

}  // namespace kvl_node
