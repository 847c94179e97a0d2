#include "cancellation.h"

#include "js/bind.h"

namespace kvl_node {
namespace {

std::shared_ptr<Cancellation> new_cancellation() { return std::make_shared<Cancellation>(); }

}  // namespace

js::JsResult<napi_value> cancellation_class(napi_env env) {
  return js::define_class<Cancellation>(env, {
                                                 js::method<&Cancellation::cancel>("cancel"),
                                                 js::constructor<new_cancellation>(),
                                                 js::method<&Cancellation::is_cancelled>("isCancelled"),
                                             });
}

}  // namespace kvl_node
