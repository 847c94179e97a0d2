/*
 * Looks up every listed Node-API function in the running process and stores its address in `host`,
 * which must happen before any call through `host`.
 */
#include "js/api.h"

#include <dlfcn.h>

namespace kvl_node::js {

constinit NodeApi host;

const char* resolve_node_api() {
  // The lookup runs once, and later calls return the same answer. With several functions lacking,
  // the last one in the list is named.
  static const char* const missing = [] {
    const char* lacking = nullptr;
    const auto resolve = [&]<class Function>(Function*& function, const char* name) {
      function = reinterpret_cast<Function*>(dlsym(RTLD_DEFAULT, name));
      if (!function) lacking = name;
    };
#define KVL_RESOLVE(name) resolve(host.napi_##name, "napi_" #name);
    KVL_NODE_API(KVL_RESOLVE)
#undef KVL_RESOLVE
    return lacking;
  }();
  return missing;
}

}  // namespace kvl_node::js
