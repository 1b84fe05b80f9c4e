// Key-enrolment application: writes db, KEK and then PK from the files
// \db.auth, \KEK.auth and \PK.auth of its volume (authenticated variables,
// attributes 0x27), reports each status (db=, KEK=, PK=; "nofile:<status>"
// when a file cannot be read) and exits QEMU with status 0 when all three
// were accepted, else 1.
#include "app.h"

namespace {

constexpr uint32_t k_auth_attributes = uefi::k_var_non_volatile | uefi::k_var_bootservice_access |
                                       uefi::k_var_runtime_access | uefi::k_var_time_based_authenticated;
static_assert(k_auth_attributes == 0x27);

bool enrol(const app::Env& env, app::Line& l, const char* key, const char* file, const uefi::Char16* name,
           const uefi::Guid& vendor) {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  uefi::Status s = app::read_file(env, file, &data, &size);
  if (s != uefi::k_success) {
    app::field_text(l, key, "nofile:");
    app::put_hex(l, s);
    return false;
  }
  s = env.rt->set_variable(name, &vendor, k_auth_attributes, size, data);
  env.bs->free_pool(data);
  app::field(l, key, s);
  return s == uefi::k_success;
}

app::Line g_line;

}  // namespace

extern "C" uefi::Status efi_main(uefi::Handle image, uefi::SystemTable* st) {
  app::Line& l = g_line;
  app::Env env;
  app::app_start(env, l, "enroll", image, st);
  bool ok = enrol(env, l, "db", "\\db.auth", u"db", uefi::k_image_security_database_guid);
  ok = enrol(env, l, "KEK", "\\KEK.auth", u"KEK", uefi::k_global_variable_guid) && ok;
  ok = enrol(env, l, "PK", "\\PK.auth", u"PK", uefi::k_global_variable_guid) && ok;
  app::line_emit(l);
  app::exit_qemu(ok ? 0 : 1);
}
