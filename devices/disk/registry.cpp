// The registry of drive models: 32 entries, each a model-number prefix with
// up to three vendor functions, filled with the built-in models when the
// library is loaded. A drive is recognised by the most specific entry (the
// longest name) that begins its model number, so a shorter name registered
// earlier does not hide a longer, more specific one.
#include <bsp/log.h>
#include <string.h>

#include "devices/disk/ata_pt.h"
#include "devices/disk/disk_internal.h"
#include "runtime/securec/securec.h"

namespace bsp::disk {
namespace {

constexpr size_t kNameArgMax = 100;  // a name of 101 characters or more is refused

Vender g_venders[DC_ATA_VENDER_MAX];
dc_ata_smart_parse_fn g_extra[DC_ATA_EXTRA_PARSER_MAX];

bool used(const Vender &v) { return v.name[0] != '\0'; }
bool begins_with(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// The argument checks shared by the registration functions.
bool name_ok(const char *name) {
  if (name == nullptr) return false;
  size_t n = strnlen_s(name, kNameArgMax + 1);
  return n > 0 && n <= kNameArgMax;
}

enum class Fn { Status, Download };

// Sets a status or download function on every entry whose name begins with
// name (a family name such as "GBDriver" reaches all of its models).
u32 set_fn(const char *name, Fn which, void *fn) {
  if (!name_ok(name) || fn == nullptr) return DC_ATA_ERR_PARAM;
  bool any = false;
  for (Vender &v : g_venders) {
    if (!used(v) || !begins_with(v.name, name)) continue;
    if (which == Fn::Status) {
      v.status = reinterpret_cast<dc_ata_smart_status_fn>(fn);
    } else {
      v.download = reinterpret_cast<dc_ata_mcode_download_fn>(fn);
    }
    any = true;
  }
  return any ? 0 : DC_ATA_ERR_NOT_SUPPORT;
}

// Firmware-keyed parsers of dc_sata_rs_init: the drive's firmware version
// must begin with the key; the page is laid out as on the RS2 models.
template <const char *Key>
u32 rs_parser(const char *dev, dc_ata_smart_info *info) {
  if (dev == nullptr || info == nullptr) return DC_ATA_ERR_PARAM;
  dc_ata_identify id;
  u32 rc = dc_ata_scsi_read_identify_info(dev, &id, nullptr);
  if (rc != 0) return rc;
  if (!begins_with(id.firmware_ver, Key)) return DC_ATA_ERR_NOT_SUPPORT;
  return dc_vender_tdk_scsi_rs2_get_smart_info(dev, info);
}
constexpr char kRs2[] = "rs2", kRs3[] = "rs3", kRs4[] = "rs4", kRa8[] = "ra8";

struct Builtin {
  const char *name;
  dc_ata_smart_parse_fn parser;
};

}  // namespace

const Vender &vender(unsigned idx) { return g_venders[idx]; }

u8 match_model(const char *model) {
  u8 best = DC_ATA_VENDER_NONE;
  size_t best_len = 0;
  for (unsigned i = 0; i < DC_ATA_VENDER_MAX; i++) {
    const Vender &v = g_venders[i];
    if (!used(v) || v.parser == nullptr || !begins_with(model, v.name)) continue;
    size_t n = strlen(v.name);
    if (best == DC_ATA_VENDER_NONE || n > best_len) {
      best = static_cast<u8>(i);
      best_len = n;
    }
  }
  return best;
}

u32 fill_registry() {
  memset_s(g_venders, sizeof g_venders, 0, sizeof g_venders);
  memset_s(g_extra, sizeof g_extra, 0, sizeof g_extra);
  const Builtin parsers[] = {
      {"SFSA", dc_vender_swissbit_scsi_get_smart_info},
      {"SHSLM", dc_vender_smart_scsi_get_smart_info},
      {"GBDriver GS1", dc_vender_tdk_scsi_get_smart_info},
      {"GBDriver SNS1", dc_vender_tdk_scsi_get_smart_info},
      {"GBDriver SDS1", dc_vender_tdk_scsi_get_smart_info},
      {"GBDriver CAS1", dc_vender_tdk_scsi_get_smart_info},
      {"GBDriver RS2", dc_vender_tdk_scsi_rs2_get_smart_info},
      {"GG5Z", dc_vender_swissbit_scsi_get_smart_info},
      {"MD651GE8JCE3S", dc_vender_slicon_md65_get_smart_info},
      {"MD619GE", dc_vender_slicon_md65_get_smart_info},
      {"MD619HECKDF4SA", dc_vender_slicon_md65_get_smart_info},
      {"MD651GE8LCE3S", dc_vender_slicon_md65_get_smart_info},
      {"IG5Z", dc_vender_swissbit_scsi_get_smart_info},
      {"SNS1", dc_vender_tdk_scsi_get_smart_info},
  };
  const char *const status[] = {"GBDriver GS1", "GBDriver SNS1", "GBDriver SDS1", "GBDriver CAS1",
                                "GBDriver RS2", "MD651GE8JCE3S", "GG5Z"};
  struct Download {
    const char *name;
    dc_ata_mcode_download_fn fn;
  };
  const Download downloads[] = {
      {"SFSA", dc_ata_mcode_download_full_slice},     {"SHSLM", dc_ata_mcode_download_full_slice},
      {"GBDriver", dc_ata_mcode_download_full_slice}, {"GG5Z", dc_ata_mcode_download_offset},
      {"MD651GE8JCE3S", dc_ata_mcode_download_full_slice}, {"MD619GE", dc_ata_mcode_download_full_slice},
      {"MD619HECKDF4SA", dc_ata_mcode_download_full_slice}, {"MD651GE8LCE3S", dc_ata_mcode_download_full_slice},
      {"IG5Z", dc_ata_mcode_download_offset},         {"SNS1", dc_ata_mcode_download_full_slice},
  };
  u32 rc = 0;
  for (const Builtin &b : parsers)
    if (u32 r = dc_ata_register_smart_parse_func(b.name, b.parser); r != 0 && rc == 0) rc = r;
  for (const char *n : status)
    if (u32 r = dc_ata_register_smart_status_func(n, dc_vender_tdk_scsi_get_smart_status); r != 0 && rc == 0) rc = r;
  for (const Download &d : downloads)
    if (u32 r = dc_ata_register_mcode_download_func(d.name, d.fn); r != 0 && rc == 0) rc = r;
  if (rc == 0) rc = dc_sata_rs_init();
  return rc;
}

namespace {
// The load-time constructor: the registry is ready before the host calls.
__attribute__((constructor)) void load_registry() { fill_registry(); }
}  // namespace

}  // namespace bsp::disk

using namespace bsp;
using namespace bsp::disk;

extern "C" {

BSP_API u32 dc_ata_register_smart_parse_func(const char *name, dc_ata_smart_parse_fn parser) {
  if (!name_ok(name) || parser == nullptr) return DC_ATA_ERR_PARAM;
  // The same name again counts as done; a name that is only the beginning
  // of a longer entry's name is a model of its own and gets an entry.
  for (const Vender &v : g_venders)
    if (used(v) && strcmp(v.name, name) == 0) return 0;
  if (strlen(name) > DC_ATA_VENDER_NAME_MAX) return DC_ATA_ERR_PARAM;
  for (Vender &v : g_venders) {
    if (used(v)) continue;
    if (strcpy_s(v.name, sizeof v.name, name) != 0) return DC_ATA_ERR_PARAM;
    v.parser = parser;
    return 0;
  }
  return DC_ATA_ERR_NOT_SUPPORT;
}

BSP_API u32 dc_ata_register_smart_status_func(const char *name, dc_ata_smart_status_fn fn) {
  return set_fn(name, Fn::Status, reinterpret_cast<void *>(fn));
}

BSP_API u32 dc_ata_register_mcode_download_func(const char *name, dc_ata_mcode_download_fn fn) {
  return set_fn(name, Fn::Download, reinterpret_cast<void *>(fn));
}

BSP_API u32 dc_ata_reg_smart_parse_func(dc_ata_smart_parse_fn fn) {
  if (fn == nullptr) return DC_ATA_ERR_PARAM;
  for (dc_ata_smart_parse_fn f : g_extra)
    if (f == fn) return 0;
  for (dc_ata_smart_parse_fn &f : g_extra) {
    if (f != nullptr) continue;
    f = fn;
    return 0;
  }
  return DC_ATA_ERR_NOT_SUPPORT;
}

BSP_API u32 dc_sata_rs_init(void) {
  const dc_ata_smart_parse_fn fns[] = {rs_parser<kRs2>, rs_parser<kRs3>, rs_parser<kRs4>, rs_parser<kRa8>};
  for (dc_ata_smart_parse_fn f : fns)
    if (u32 rc = dc_ata_reg_smart_parse_func(f); rc != 0) return rc;
  return 0;
}

}  // extern "C"
