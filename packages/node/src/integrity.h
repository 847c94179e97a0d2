#pragma once

#include "binding_error.h"
#include "integrity/integrity.h"
#include "js/class.h"

namespace kvl_node {

template <>
inline constexpr js::ClassDescription js::CLASS<Integrity>{"Integrity", "integrity"};

js::JsResult<napi_value> integrity_class(napi_env env);

Integrity compute_integrity(IntegrityAlgorithm algorithm, ByteView data);

}  // namespace kvl_node
