// The inspection family as operator-shell sub-commands ("name" or
// "name:arguments"). Each handler splits its arguments at blanks, checks
// every number strictly (an operand that is not one number is refused with
// the command's usage, never taken as 0) and calls the exported function.
#include <string.h>

#include "bsp/flash.h"
#include "bsp/inspect.h"
#include "bsp/mml.h"
#include "bsp/mtd_raw.h"
#include "bsp/util.h"
#include "diag/meminspect/meminspect_internal.h"

namespace bsp::inspect {
namespace {

// Returned through usage() whenever a handler turns its arguments down. It is the same code the
// DFX functions use for bad parameters, so only the printed usage line tells the two apart.
constexpr u32 kUsage = DC_DFX_ERR_PARAM;
// Counts argv[0] too, which leaves room for seven operands. argv has one more slot, so argv[argc]
// stays null even when the array is full.
constexpr int kMaxArgs = 8;

// The arguments after ':' split at blanks into a copy; argv[0] is name.
struct Args {
  // Holds the text that argv[1] onwards point into. Those pointers are valid only while this
  // object lives, and a copied Args would still point into the first one's buffer.
  char buf[512];
  char *argv[kMaxArgs + 1] = {};
  int argc = 0;
  // False when the text is too long or has too many operands. argv may then be incomplete, so the
  // handlers test ok before anything else.
  bool ok = true;
  Args(const char *name, const char *args) {
    // The cast only satisfies the argv type; name is a string literal here and must not be written
    // to.
    argv[argc++] = const_cast<char *>(name);
    buf[0] = '\0';
    // Null, or text without a colon, leaves just argv[0] and ok still true. Missing operands are
    // then caught by the argc checks of the handlers or by the called command.
    if (args == nullptr || args[0] != ':') return;
    // At most 511 characters pass, which with the final null just fill buf; this is what bounds
    // the strcpy below. Longer text is refused, not cut.
    if (strnlen(args + 1, sizeof buf) >= sizeof buf) {
      ok = false;
      return;
    }
    strcpy(buf, args + 1);
    char *save = nullptr;
    // strtok_r writes nulls into buf and treats a run of blanks as one separator, so an operand is
    // never empty.
    for (char *t = strtok_r(buf, " \t", &save); t != nullptr; t = strtok_r(nullptr, " \t", &save)) {
      // Tested before storing: with eight operands, seven are stored, argc reaches 8, and the
      // eighth ends the split with ok false.
      if (argc == kMaxArgs) {
        ok = false;
        return;
      }
      argv[argc++] = t;
    }
  }
  // Argument i as a number of at most 32 bits.
  bool u(int i, u32 *out) const {
    u64 v = 0;
    // Parsing in 64 bits lets 0x100000000 be seen as too large instead of wrapping to 0. out is
    // written only on success, so a caller's default survives a failure.
    if (i >= argc || !parse_number(argv[i], BSP_STR2INT_AUTO, &v) || v > UINT32_MAX) return false;
    *out = static_cast<u32>(v);
    return true;
  }
};

// Prints into the sub-command's output and hands back the code, so a handler can refuse in a
// single return.
u32 usage(const char *text) {
  dc_mml_scmd_printf("usage: %s\n", text);
  return kUsage;
}

u32 sc_d(const char *args) {
  Args a("d", args);
  if (!a.ok) return usage("d:ADDR [NUM] [WIDTH]");
  // Only the split is checked here; the operands go on as text, in the style of main's argc and
  // argv, for dc_cmd_d to read.
  return dc_cmd_d(a.argc, a.argv);
}

u32 sc_m(const char *args) {
  Args a("m", args);
  if (!a.ok) return usage("m:ADDR [WIDTH] [VALUE]");
  return static_cast<u32>(dc_cmd_m(a.argc, a.argv));
}

u32 sc_duio(const char *args) {
  Args a("duio", args);
  // num and width keep these values when their operands are left out. "duio:soc gpio 0 4 1" gives
  // argc 6, off 0, num 4 and width 1, while "duio:soc gpio 0" stops at argc 4.
  u32 off = 0, num = 0, width = 4;
  if (!a.ok || a.argc < 4 || a.argc > 6 || !a.u(3, &off) || (a.argc > 4 && !a.u(4, &num)) ||
      (a.argc > 5 && !a.u(5, &width)))
    return usage("duio:DEVICE WINDOW OFFSET [NUM] [WIDTH]");
  return dc_d_phy_uio(a.argv[1], a.argv[2], off, num, width);
}

// Passed on whole, colon included, because dc_dfx_regs_show splits off the group name itself and
// takes null as all groups.
u32 sc_dfxregs(const char *args) { return dc_dfx_regs_show(args); }

u32 sc_dfxmodules(const char *args) {
  // Any text is refused, even a lone colon.
  if (args != nullptr && args[0] != '\0') return usage("dfxmodules");
  return dc_dfx_regs_show_modules();
}

u32 sc_patrolregs(const char *args) {
  if (args != nullptr && args[0] != '\0') return usage("patrolregs");
  return dc_patrol_regs();
}

u32 sc_patrolshow(const char *args) {
  if (args != nullptr && args[0] != '\0') return usage("patrolshow");
  return dc_patrol_regs_show();
}

// "ethcfg:NAME NUM", "ethstatus:NAME NUM", "ethbd:NAME NUM",
// "ethloop:NAME NUM MODE VALUE", "serdes0:NAME NUM WORD".
u32 sc_ethcfg(const char *args) {
  Args a("ethcfg", args);
  u32 n = 0;
  // argc 3 is the command name plus two operands. Only the number is checked here; the interface
  // name is checked by the called function.
  if (!a.ok || a.argc != 3 || !a.u(2, &n)) return usage("ethcfg:NAME NUMBER");
  return dc_dfx_eth_show_config(a.argv[1], n);
}
u32 sc_ethstatus(const char *args) {
  Args a("ethstatus", args);
  u32 n = 0;
  if (!a.ok || a.argc != 3 || !a.u(2, &n)) return usage("ethstatus:NAME NUMBER");
  return dc_dfx_eth_show_status(a.argv[1], n);
}
u32 sc_ethbd(const char *args) {
  Args a("ethbd", args);
  u32 n = 0;
  if (!a.ok || a.argc != 3 || !a.u(2, &n)) return usage("ethbd:NAME NUMBER");
  return dc_dfx_eth_show_bd(a.argv[1], n);
}
u32 sc_ethloop(const char *args) {
  Args a("ethloop", args);
  u32 n = 0, mode = 0, value = 0;
  if (!a.ok || a.argc != 5 || !a.u(2, &n) || !a.u(3, &mode) || !a.u(4, &value))
    return usage("ethloop:NAME NUMBER MODE VALUE");
  return dc_dfx_eth_set_loop(a.argv[1], n, mode, value);
}
u32 sc_serdes0(const char *args) {
  Args a("serdes0", args);
  u32 n = 0, w = 0;
  if (!a.ok || a.argc != 4 || !a.u(2, &n) || !a.u(3, &w)) return usage("serdes0:NAME NUMBER WORD");
  return dc_dfx_serdes0_entry(a.argv[1], n, w);
}

// Null becomes an empty string because the called function refuses null; the sata and nand
// handlers do the same.
u32 sc_flashstat(const char *args) { return dc_dfx_flash_show_status(args != nullptr ? args : ""); }

u32 sc_flashid(const char *args) {
  if (args != nullptr && args[0] != '\0') return usage("flashid");
  u8 id[DC_SFC_FLASH_ID_LEN] = {};
  u32 r = dc_dfx_norflash_get_chip_id(id);
  // Prints the first two id bytes only, whereas sfcid prints the whole array.
  if (r == 0) dc_mml_scmd_printf("flash id: %02x %02x\n", id[0], id[1]);
  return r;
}

u32 sc_sfcid(const char *args) {
  if (args != nullptr && args[0] != '\0') return usage("sfcid");
  u8 id[DC_SFC_FLASH_ID_LEN] = {};
  u32 r = dc_sfc_norflash_get_chip_id(id);
  if (r == 0) {
    dc_mml_scmd_printf("sfc flash id:");
    for (u8 b : id) dc_mml_scmd_printf(" %02x", b);
    dc_mml_scmd_printf("\n");
  }
  return r;
}

u32 sc_sata(const char *args) { return dc_dfx_sata_show_status(args != nullptr ? args : ""); }

u32 sc_gic(const char *args) {
  Args a("gic", args);
  u32 n = 0;
  if (!a.ok || a.argc != 2 || !a.u(1, &n)) return usage("gic:NUMBER");
  return dc_dfx_gic_show_status(static_cast<i32>(n));
}

// Goes on untouched: the operands are separated by commas, which Args does not split at, and the
// callee does its own check of the colon and the five numbers.
u32 sc_cpudfx(const char *args) { return dc_mml_cpudfx_get_info(args); }

u32 sc_nand(const char *args) { return dc_dfx_nand_show_status(args != nullptr ? args : ""); }

u32 sc_nandsave(const char *args) {
  if (args != nullptr && args[0] != '\0') return usage("nandsave");
  return dc_set_nand_flash_new_stainfo();
}

u32 sc_stat(const char *args) {
  Args a("stat", args);
  if (!a.ok || a.argc != 2) return usage("stat:NAME");
  u32 v = 0;
  u32 r = dc_get_flash_last_stainfo(a.argv[1], &v);
  // The value is printed only on success; otherwise the code alone reports the failure.
  if (r == 0) dc_mml_scmd_printf("%s %u\n", a.argv[1], v);
  return r;
}

u32 sc_mtdinfo(const char *args) {
  Args a("mtdinfo", args);
  if (!a.ok || a.argc != 2) return usage("mtdinfo:/dev/mtdN");
  nb_mtd_info i{};
  nb_mtd_ecc_stats e{};
  u32 r = nb_get_mtd_info_user(&i, a.argv[1]);
  if (r != 0) return r;
  dc_mml_scmd_printf("type %u flags 0x%x size 0x%x erasesize 0x%x writesize 0x%x oobsize %u\n", i.type, i.flags,
                     i.size, i.erasesize, i.writesize, i.oobsize);
  // The ECC line is an extra: if its query fails it is left out, and the command still returns 0
  // because the geometry was printed.
  if (nb_get_mtd_ecc_stats(&e, a.argv[1]) == 0)
    dc_mml_scmd_printf("ecc corrected %u failed %u badblocks %u bbtblocks %u\n", e.corrected, e.failed, e.badblocks,
                       e.bbtblocks);
  return 0;
}

// The one list behind both commands() and register_commands(). A new handler needs a row here to
// be reachable; the count follows from the array size.
const Command kCommands[] = {
    {"d", sc_d, "d:ADDR [NUM] [WIDTH] display physical memory (NUM units of WIDTH 1/2/4 bytes)"},
    {"m", sc_m, "m:ADDR [WIDTH] [VALUE] write VALUE at ADDR, or modify unit by unit (answers on standard input)"},
    {"duio", sc_duio, "duio:DEVICE WINDOW OFFSET [NUM] [WIDTH] display part of a UIO window"},
    {"dfxregs", sc_dfxregs, "the DFX register groups; dfxregs:NAME the groups named NAME"},
    {"dfxmodules", sc_dfxmodules, "the group names of the DFX register list"},
    {"patrolregs", sc_patrolregs, "sample the patrol registers into the patrol recorder"},
    {"patrolshow", sc_patrolshow, "the patrol register items"},
    {"ethcfg", sc_ethcfg, "ethcfg:NAME NUMBER ifconfig of interface NAME<NUMBER>"},
    {"ethstatus", sc_ethstatus, "ethstatus:NAME NUMBER the Ethernet driver's status dump"},
    {"ethbd", sc_ethbd, "ethbd:NAME NUMBER the Ethernet driver's descriptor dump"},
    {"ethloop", sc_ethloop, "ethloop:NAME NUMBER MODE VALUE set an Ethernet loopback"},
    {"serdes0", sc_serdes0, "serdes0:NAME NUMBER WORD a SerDes request of the Ethernet driver"},
    {"flashstat", sc_flashstat, "the flash statistics"},
    {"flashid", sc_flashid, "the NOR flash chip id"},
    {"sfcid", sc_sfcid, "the serial NOR flash chip id"},
    {"sata", sc_sata, "identity and SMART data of /dev/sda"},
    {"gic", sc_gic, "gic:NUMBER the interrupt dispatch status"},
    {"cpudfx", sc_cpudfx, "cpudfx:T,A,B,C,D the CPU diagnostics text"},
    {"nand", sc_nand, "the NAND erase statistics"},
    {"nandsave", sc_nandsave, "write the NAND erase statistics into their file"},
    {"stat", sc_stat, "stat:NAME a value of the statistics storage file"},
    {"mtdinfo", sc_mtdinfo, "mtdinfo:/dev/mtdN geometry and ECC statistics of an MTD partition"},
};

}  // namespace

// count must point to a valid variable. The returned table is static, so the caller neither frees
// it nor has to copy it.
const Command *commands(size_t *count) {
  *count = sizeof kCommands / sizeof kCommands[0];
  return kCommands;
}

// Registers in table order and stops at the first failure, returning its code. Commands registered
// before that stay registered, as nothing is undone here.
u32 register_commands() {
  for (const Command &c : kCommands) {
    u32 r = dc_mml_scmd_register(c.name, c.fn, c.help);
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace bsp::inspect
