extern "C" __attribute__((visibility("default"))) void napi_register_module_v1() {}
