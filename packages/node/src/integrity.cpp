/*
 * Defines the JavaScript class for an Integrity and computes one from data.
 */
#include "integrity.h"

#include "js/bind.h"

namespace kvl_node {

using namespace kvl;

namespace {

// Hands out a copy, so writing to the result leaves the integrity as it was.
Bytes copy_value(const Integrity& integrity) { return Bytes::copy_of(integrity.value); }

}  // namespace

js::JsResult<napi_value> integrity_class(napi_env env) {
  return js::define_class<Integrity>(env, {
                                              js::method<integrity_serialize>("serialize"),
                                              js::method<integrity_validate>("validate"),
                                              js::method<copy_value>("value"),
                                          });
}

// Keeps the algorithm beside its digest, so the pair can later be serialized or validated
// together.
Integrity compute_integrity(IntegrityAlgorithm algorithm, ByteView data) {
  return {algorithm, integrity_digest(algorithm, data)};
}

}  // namespace kvl_node
