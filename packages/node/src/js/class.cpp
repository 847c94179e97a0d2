#include "js/class.h"

#include <algorithm>

#include "js/environment.h"

namespace kvl_node::js {
namespace {

struct Attachment {
  std::shared_ptr<void> native;
  std::int64_t weight;
};

// The address keeps apart the classes of two copies of the add-on, whose native types may differ.
napi_type_tag tag_of(const ClassDescription& type) {
  constexpr std::uint64_t KORVEL = 0x6B6F'7276'656C'9D3A;
  return {reinterpret_cast<std::uintptr_t>(&type), KORVEL};
}

void weigh(auto env, std::int64_t change) {
  std::int64_t total = 0;
  if (change != 0) host.napi_adjust_external_memory(env, change, &total);
}

napi_value refuse_construction(napi_env env, napi_callback_info /*info*/) {
  if (!Environment::of(env).native_construction) {
    host.napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  }
  return nullptr;
}

// Given to `napi_define_class`, a member would never see a foreign `this`: the host refuses the call in its own words.
JsResult<> define_member(napi_env env, napi_value prototype, const ClassMember& member) {
  napi_property_descriptor property{.utf8name = member.name, .attributes = napi_default_jsproperty};
  napi_status status = napi_ok;
  if (member.kind == MemberKind::Getter) {
    property.getter = member.callback;
  } else {
    status = host.napi_create_function(env, member.name, NAPI_AUTO_LENGTH, member.callback, nullptr, &property.value);
  }
  if (status == napi_ok) status = host.napi_define_properties(env, prototype, 1, &property);
  return check(status, "Failed to define member `", member.name, "`");
}

napi_status wrap(napi_env env, napi_value instance, const ClassDescription& type,
                 std::unique_ptr<Attachment> attachment) {
  // Runs during collection, so it only frees memory.
  const auto finalize = [](auto env, void* data, void*) {
    const std::unique_ptr<Attachment> attachment(static_cast<Attachment*>(data));
    weigh(env, -attachment->weight);
  };
  if (const napi_status status = host.napi_wrap(env, instance, attachment.get(), finalize, nullptr, nullptr)) {
    return status;
  }
  weigh(env, attachment.release()->weight);
  const napi_type_tag tag = tag_of(type);
  return host.napi_type_tag_object(env, instance, &tag);
}

JsResult<napi_value> make_instance(napi_env env, const ClassDescription& type, std::unique_ptr<Attachment> attachment) {
  const auto step = [&](napi_status status, const char* action) {
    return check(status, "Failed to ", action, " class `kvl_node::", type.module, "::", type.name, "`");
  };
  Environment& environment = Environment::of(env);
  const auto registered = environment.constructors.find(&type);
  if (registered == environment.constructors.end()) {
    return refuse(napi_invalid_arg, "Failed to get constructor of class `", type.name, "` in `ToNapiValue`");
  }
  const JsResult<napi_value> constructor = registered->second.get();
  TRY(step(constructor ? napi_ok : constructor.error().status, "get constructor reference of"));

  napi_value instance = nullptr;
  environment.native_construction = true;
  const napi_status constructed = host.napi_new_instance(env, *constructor, 0, nullptr, &instance);
  environment.native_construction = false;
  TRY(step(constructed, "construct"));
  TRY(step(wrap(env, instance, type, std::move(attachment)), "wrap native object of"));
  return instance;
}

}  // namespace

JsResult<napi_value> define_class(napi_env env, const ClassDescription& type,
                                  std::initializer_list<ClassMember> members) {
  const auto* own = std::ranges::find(members, MemberKind::Constructor, &ClassMember::kind);
  const napi_callback callback = own == members.end() ? refuse_construction : own->callback;
  napi_value constructor = nullptr;
  TRY(check(host.napi_define_class(env, type.name, NAPI_AUTO_LENGTH, callback, nullptr, 0, nullptr, &constructor),
            "Failed to define class `", type.name, "`"));

  napi_value prototype = TRY(read_named_property(env, constructor, "prototype"));
  for (const ClassMember& member : members) {
    if (member.kind != MemberKind::Constructor) TRY(define_member(env, prototype, member));
  }
  Environment::of(env).constructors.emplace(&type, TRY(Reference::to(env, constructor)));
  return constructor;
}

napi_status attach(napi_env env, napi_value instance, const ClassDescription& type, std::shared_ptr<void> native,
                   std::size_t weight) {
  return wrap(env, instance, type, std::make_unique<Attachment>(std::move(native), weight));
}

JsResult<napi_value> new_instance(napi_env env, const ClassDescription& type, std::shared_ptr<void> native,
                                  std::size_t weight) {
  return make_instance(env, type, std::make_unique<Attachment>(std::move(native), weight));
}

JsResult<napi_value> new_view(napi_env env, const ClassDescription& type, std::shared_ptr<void> part,
                              napi_value owner) {
  napi_value view = TRY(make_instance(env, type, std::make_unique<Attachment>(std::move(part), 0)));
  // A property under a key of its own, where a reference would be a root: a view that its owner holds, in a property
  // or a WeakMap, would keep both alive for good.
  napi_value key = nullptr;
  TRY(check(host.napi_create_symbol(env, nullptr, &key), "Failed to create a symbol"));
  const napi_property_descriptor property{.name = key, .value = owner, .attributes = napi_default};
  TRY(check(host.napi_define_properties(env, view, 1, &property), "Failed to define the owner of a view"));
  return view;
}

std::shared_ptr<void> unwrap(napi_env env, napi_value value, const ClassDescription& type) {
  const napi_type_tag tag = tag_of(type);
  bool is_ours = false;
  if (type_of(env, value) == napi_object) host.napi_check_object_type_tag(env, value, &tag, &is_ours);
  void* attachment = nullptr;
  if (!is_ours || host.napi_unwrap(env, value, &attachment) != napi_ok) return nullptr;
  return static_cast<Attachment*>(attachment)->native;
}

}  // namespace kvl_node::js
