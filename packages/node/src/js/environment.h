#pragma once

#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "js/channel.h"
#include "js/status_error.h"

namespace kvl_node::js {

/// Keeps a JavaScript object alive. JavaScript thread only.
class Reference {
 public:
  static JsResult<Reference> to(napi_env env, napi_value object);

  Reference(Reference&& other) noexcept : env_(other.env_), reference_(std::exchange(other.reference_, nullptr)) {}
  ~Reference();

  JsResult<napi_value> get() const;

 private:
  Reference(napi_env env, napi_ref reference) : env_(env), reference_(reference) {}

  napi_env env_;
  napi_ref reference_;
};

/// The add-on's state in one environment (the main thread's, or a worker's), which frees it as it ends. JavaScript
/// thread only.
struct Environment {
  std::shared_ptr<Channel> channel;
  /// By the address of their class's description.
  std::unordered_map<const void*, Reference> constructors;
  /// The functions behind the `JsCallback`s.
  std::list<Reference> callbacks;
  /// Set while the add-on itself makes an instance: constructors then do nothing.
  bool native_construction = false;

  static JsResult<> create(napi_env env);
  static Environment& of(napi_env env);
};

}  // namespace kvl_node::js
