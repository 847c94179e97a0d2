#include "js/environment.h"

#include <tuple>

namespace kvl_node::js {

JsResult<Reference> Reference::to(napi_env env, napi_value object) {
  napi_ref reference = nullptr;
  TRY(check(host.napi_create_reference(env, object, 1, &reference), "failed to create napi ref"));
  return Reference(env, reference);
}

Reference::~Reference() {
  if (reference_) host.napi_delete_reference(env_, reference_);
}

JsResult<napi_value> Reference::get() const {
  napi_value object = nullptr;
  TRY(check(host.napi_get_reference_value(env_, reference_, &object), "referenced ptr is null"));
  return object;
}

JsResult<> Environment::create(napi_env env) {
  auto environment = std::make_unique<Environment>();
  environment->channel = TRY(Channel::open(env));
  const auto finalize = [](napi_env, void* data, void*) { delete static_cast<Environment*>(data); };
  TRY(check(host.napi_set_instance_data(env, environment.get(), finalize, nullptr), "Failed to set instance data"));
  std::ignore = environment.release();
  return {};
}

Environment& Environment::of(napi_env env) {
  void* data = nullptr;
  host.napi_get_instance_data(env, &data);
  return *static_cast<Environment*>(data);
}

}  // namespace kvl_node::js
