#pragma once

#include <node_api.h>

// The add-on imports no Node-API symbol: it looks each one up in the host, so any host that offers them can load it.
#define KVL_NODE_API(X)           \
  X(add_finalizer)                \
  X(adjust_external_memory)       \
  X(call_function)                \
  X(call_threadsafe_function)     \
  X(check_object_type_tag)        \
  X(coerce_to_string)             \
  X(create_array_with_length)     \
  X(create_bigint_uint64)         \
  X(create_buffer_copy)           \
  X(create_error)                 \
  X(create_external_buffer)       \
  X(create_function)              \
  X(create_object)                \
  X(create_promise)               \
  X(create_reference)             \
  X(create_string_utf8)           \
  X(create_symbol)                \
  X(create_threadsafe_function)   \
  X(create_uint32)                \
  X(define_class)                 \
  X(define_properties)            \
  X(delete_reference)             \
  X(fatal_exception)              \
  X(get_and_clear_last_exception) \
  X(get_array_length)             \
  X(get_boolean)                  \
  X(get_buffer_info)              \
  X(get_cb_info)                  \
  X(get_element)                  \
  X(get_instance_data)            \
  X(get_named_property)           \
  X(get_new_target)               \
  X(get_null)                     \
  X(get_property)                 \
  X(get_property_names)           \
  X(get_reference_value)          \
  X(get_undefined)                \
  X(get_value_bool)               \
  X(get_value_string_utf8)        \
  X(get_value_uint32)             \
  X(is_array)                     \
  X(is_buffer)                    \
  X(is_exception_pending)         \
  X(is_promise)                   \
  X(new_instance)                 \
  X(ref_threadsafe_function)      \
  X(reject_deferred)              \
  X(resolve_deferred)             \
  X(set_element)                  \
  X(set_instance_data)            \
  X(throw)                        \
  X(throw_error)                  \
  X(type_tag_object)              \
  X(typeof)                       \
  X(unref_threadsafe_function)    \
  X(unwrap)                       \
  X(wrap)

namespace kvl_node::js {

/// The host's functions, under their usual names. Filled once by `resolve_node_api`, then only read.
struct NodeApi {
#define KVL_DECLARE(name) decltype(&::napi_##name) napi_##name = nullptr;
  KVL_NODE_API(KVL_DECLARE)
#undef KVL_DECLARE
};

extern NodeApi host;

/// Fills `host`. Gives the name of a function that the host lacks, or null.
const char* resolve_node_api();

}  // namespace kvl_node::js
