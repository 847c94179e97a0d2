/*
 * Defines the JavaScript class for a Cancellation.
 */
#include "cancellation.h"

#include "js/bind.h"

namespace kvl_node {

using namespace kvl;

// A constructor is listed, so JavaScript can create one itself, then cancel it and ask for its
// state through the same object.
js::JsResult<napi_value> cancellation_class(napi_env env) {
  return js::define_class<Cancellation>(env, {
                                                 js::method<&Cancellation::cancel>("cancel"),
                                                 js::constructor<js::make<Cancellation>>(),
                                                 js::method<&Cancellation::is_cancelled>("isCancelled"),
                                             });
}

}  // namespace kvl_node
