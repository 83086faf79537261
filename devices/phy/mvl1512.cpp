// The mvl1512 copper PHY driver over the caller's register functions
// (register numbers decimal, page 0 unless stated): identity, reset,
// interface mode, auto-negotiation, forced speed and duplex, the resolved
// link state, loopback, register access and shows.
#include <atomic>

#include "bsp/clock.h"
#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/phy.h"
#include "bsp/task.h"
#include "devices/registry/registry.h"
#include "runtime/securec/securec.h"

namespace {

// Drives one copper PHY through two register functions supplied by the caller and offers the
// result as a table of operations. An operation turns the object pointer back into the driver
// state and goes through rd, wr or modify, which log a failed access and return its code. Forced
// speed and duplex go to register 0 and are followed by a reset, while the query functions read
// what the link settled on from register 17. Apart from the copied parameters, the only state kept
// between calls is the loopback mode, so init has to run first.
constexpr u32 kLog = DC_MVL1512_ERR_PARAM;
constexpr u32 kBad = DC_MVL1512_BAD_ARG;
constexpr u32 kInvalid = DC_MVL1512_INVALID;

// Registers and bits.
constexpr u32 kCtrl = 0, kAnAdv = 4, kGbCtrl = 9, kCuCtrl = 16, kStatus = 17, kMacCtrl = 21, kMode = 20;
constexpr u32 kPageMode = 18, kPageMac = 2;
constexpr u16 kReset = 0x8000, kLoop = 0x4000, kSpeedLsb = 0x2000, kAnEnable = 0x1000, kAnRestart = 0x0200,
              kDuplex = 0x0100, kSpeedMsb = 0x0040;
constexpr u16 kStLink = 0x0400, kStResolved = 0x0800, kStDuplex = 0x2000;

// ops has to stay the first member: install_driver hands out the object's address as its operation
// table, and self casts it back.
struct Mvl {
  dc_phy_interf ops;
  dc_mvl1512_param p;
  u32 loopback;  // the mode set last, 0 after init
};

Mvl *self(dc_phy_interf *o) { return reinterpret_cast<Mvl *>(o); }

u32 rd(Mvl *o, u32 reg, u32 page, u16 *v) {
  u32 rt = o->p.read_reg(o->p.phy, reg, page, v);
  if (rt != 0) dc_log_msg(kLog, "read reg(%x) err!rt=%x\n", reg, rt);
  return rt;
}
u32 wr(Mvl *o, u32 reg, u32 page, u16 v) {
  u32 rt = o->p.write_reg(o->p.phy, reg, page, v);
  if (rt != 0) dc_log_msg(kLog, "write reg(%x) err!rt=%x\n", reg, rt);
  return rt;
}
// Read, change with fn, write back.
template <class F>
u32 modify(Mvl *o, u32 reg, u32 page, F &&fn) {
  u16 v = 0;
  // A failed read ends here, so a value that was never read is not written back.
  if (u32 r = rd(o, reg, page, &v)) return r;
  return wr(o, reg, page, static_cast<u16>(fn(v)));
}

// A wait on the clock in slot 0; a sleep when there is none, so the PHY
// gets its time either way.
void delay_us(u32 us) {
  // The registry stores slot pointers with release order while other threads run, so the clock's
  // pointer is read with a matching acquire.
  const bool clock = std::atomic_ref<dc_clock_interf *>(g_clock_interf).load(std::memory_order_acquire) != nullptr;
  if (!clock || dc_clock_delay_us(0, us) != 0) dc_task_sleep_microsecond(us);
}

// The parameters are copied, so the caller's structure need not outlive the call, but the
// functions it points to must. The third argument is the object again, as PhyClass::init passes
// it. An error makes the registry destroy the object and leave the slot empty.
u32 init(dc_phy_interf *obj, void *param, dc_phy_interf *) {
  Mvl *o = self(obj);
  if (obj == nullptr || param == nullptr || bsp::memcpy_s(&o->p, sizeof o->p, param, sizeof o->p) != bsp::EOK ||
      o->p.read_reg == nullptr || o->p.write_reg == nullptr)
    return DC_MVL1512_ERR_PARAM;
  o->loopback = 0;
  return 0;
}

u32 destroy(dc_phy_interf *obj) {
  if (obj == nullptr) return DC_MVL1512_ERR_PARAM;
  dc_free(obj);
  return 0;
}

// Register 2 gives the upper half and register 3 the lower: 0x0141 and 0x0DD1 make 0x01410DD1. The
// output is written only after both reads worked.
u32 get_devid(dc_phy_interf *obj, u32 *id) {
  if (id == nullptr) return kBad;
  Mvl *o = self(obj);
  u16 hi = 0, lo = 0;
  if (u32 r = rd(o, 2, 0, &hi)) return r;
  if (u32 r = rd(o, 3, 0, &lo)) return r;
  *id = (static_cast<u32>(hi) << 16) | lo;
  return 0;
}

u32 self_test(dc_phy_interf *obj) {
  u32 id = 0;
  if (u32 r = get_devid(obj, &id)) return r;
  // The low four bits are masked off, so 0x01410DD1 is compared as 0x01410DD0 and a difference in
  // those bits alone does not matter.
  return (id & ~0xFu) == DC_MVL1512_ID ? 0 : DC_MVL1512_ERR_ID;
}

u32 reset(dc_phy_interf *obj) {
  // The other bits of register 0 are written back along with the reset bit, so the speed or duplex
  // that force has just set is part of this write.
  if (u32 r = modify(self(obj), kCtrl, 0, [](u16 v) { return v | kReset; })) return r;
  delay_us(2000);
  return 0;
}

u32 set_intf_mode(dc_phy_interf *obj, u32 mode) {
  Mvl *o = self(obj);
  // The mode bits go first, then bit 15 in a second write: with 0x0070 in the register and mode 3,
  // the writes are 0x0073 and 0x8073. The mode is cut to three bits without a range check, so 9
  // acts as 1.
  if (u32 r = modify(o, kMode, kPageMode, [&](u16 v) { return (v & ~7u) | (mode & 7u); })) return r;
  if (u32 r = modify(o, kMode, kPageMode, [](u16 v) { return v | 0x8000u; })) return r;
  delay_us(1000);
  return 0;
}

// The mode as the chip holds it.
u32 get_intf_mode(dc_phy_interf *obj, u32 *mode) {
  if (mode == nullptr) return kBad;
  u16 v = 0;
  if (u32 r = rd(self(obj), kMode, kPageMode, &v)) return r;
  *mode = v & 7u;
  return 0;
}

u32 set_auto_neg(dc_phy_interf *obj, u32 speed, u32 enable) {
  Mvl *o = self(obj);
  // speed matters only when negotiation is switched on; with an enable other than 1 it is ignored.
  if (enable == 1 && speed > 2) {
    dc_log_msg(kLog, "speed=%x err!\n", speed);
    return kBad;
  }
  u16 ctrl = 0;
  if (u32 r = rd(o, kCtrl, 0, &ctrl)) return r;
  ctrl = static_cast<u16>(ctrl & ~kAnEnable);
  if (enable != 1) return wr(o, kCtrl, 0, ctrl);
  if (u32 r = wr(o, kCtrl, 0, ctrl | kAnEnable)) return r;
  u32 r = 0;
  switch (speed) {
    case 2:
      r = modify(o, kAnAdv, 0, [](u16 v) { return v | 0x0D40u; });
      if (r == 0) r = modify(o, kGbCtrl, 0, [](u16 v) { return v | 0x0200u; });
      break;
    case 1:
      r = modify(o, kAnAdv, 0, [](u16 v) { return v | 0x0D40u; });
      if (r == 0) r = modify(o, kGbCtrl, 0, [](u16 v) { return v & ~0x0300u; });
      break;
    default:
      r = modify(o, kGbCtrl, 0, [](u16 v) { return v & ~0x0300u; });
      // For 10M the 100M offers are withdrawn as well: 0x01E1 in register 4 becomes 0x0061 after
      // the mask and 0x0C61 after the set bits.
      if (r == 0) r = modify(o, kAnAdv, 0, [](u16 v) { return (v & ~0x0180u) | 0x0C40u; });
      break;
  }
  if (r != 0) return r;
  // The restart comes last so that the new round uses the advertisement written above.
  return modify(o, kCtrl, 0, [](u16 v) { return v | kAnRestart; });
}

u32 get_auto_neg(dc_phy_interf *obj, u32 *speed, u32 *enable) {
  if (speed == nullptr || enable == nullptr) {
    dc_log_msg(kLog, "speed or enable is NULL!\n");
    return kBad;
  }
  Mvl *o = self(obj);
  u16 ctrl = 0, gb = 0, adv = 0;
  if (u32 r = rd(o, kCtrl, 0, &ctrl)) return r;
  if (u32 r = rd(o, kGbCtrl, 0, &gb)) return r;
  if (u32 r = rd(o, kAnAdv, 0, &adv)) return r;
  u32 s;
  // The fastest offer wins, so the tests run from 1000M down. With 0x0D40 in register 4 and bit
  // 0x0200 of register 9 clear, 0x0100 is found before 0x0040 and the answer is 1.
  if (gb & 0x0200)
    s = 2;
  else if (adv & 0x0100)
    s = 1;
  else if (adv & 0x0040)
    s = 0;
  else {
    dc_log_msg(kLog, "val=%x is invalid!\n", adv);
    return kInvalid;
  }
  *enable = (ctrl & kAnEnable) != 0 ? 1 : 0;
  *speed = s;
  return 0;
}

// Register 0 with the bits of mask set to bits, then a reset to apply it.
u32 force(dc_phy_interf *obj, u16 mask, u16 bits) {
  // Clearing and setting happen in one write: for speed 1, 0x1140 loses 0x0040 and gains 0x2000,
  // giving 0x3100. The auto-negotiation bit lies outside the masks of both callers and stays as it
  // was.
  if (u32 r = modify(self(obj), kCtrl, 0, [&](u16 v) { return (v & ~mask) | bits; })) return r;
  if (u32 r = reset(obj)) {
    dc_log_msg(kLog, "reset mvl1512 err!rt=%x\n", r);
    return r;
  }
  return 0;
}

u32 set_speed(dc_phy_interf *obj, u32 speed) {
  if (speed > 2) {
    dc_log_msg(kLog, "speed=%x err!\n", speed);
    return kBad;
  }
  static const u16 kBits[3] = {0, kSpeedLsb, kSpeedMsb};
  return force(obj, kSpeedLsb | kSpeedMsb, kBits[speed]);
}

u32 get_speed(dc_phy_interf *obj, u32 *speed) {
  if (speed == nullptr) {
    dc_log_msg(kLog, "speed is NULL!\n");
    return kBad;
  }
  u16 v = 0;
  if (u32 r = rd(self(obj), kCtrl, 0, &v)) return r;
  // The two speed bits form a number from 0 to 3; 0x2040 has both set, gives 3 and is refused.
  const u32 s = ((v & kSpeedMsb) ? 2u : 0u) | ((v & kSpeedLsb) ? 1u : 0u);
  if (s == 3) {
    dc_log_msg(kLog, "val=%x,tmp=%x is invalid!\n", v, s);
    return kInvalid;
  }
  *speed = s;
  return 0;
}

u32 set_duplex(dc_phy_interf *obj, u32 duplex) {
  if (duplex > 1) {
    dc_log_msg(kLog, "mode=%x err!\n", duplex);
    return kBad;
  }
  return force(obj, kDuplex, duplex ? kDuplex : 0);
}

u32 get_duplex(dc_phy_interf *obj, u32 *duplex) {
  if (duplex == nullptr) {
    dc_log_msg(kLog, "mode is NULL!\n");
    return kBad;
  }
  u16 v = 0;
  if (u32 r = rd(self(obj), kCtrl, 0, &v)) return r;
  *duplex = (v & kDuplex) != 0 ? 1 : 0;
  return 0;
}

// The real-time status; `resolved` asks for speed and duplex resolved.
u32 status(Mvl *o, bool resolved, u16 *v) {
  if (u32 r = rd(o, kStatus, 0, v)) return r;
  if (resolved && (*v & kStResolved) == 0) {
    dc_log_msg(kLog, "val=%x is invalid!\n", *v);
    return kInvalid;
  }
  return 0;
}

// The resolved speed: valid only once speed and duplex are resolved.
u32 query_speed(dc_phy_interf *obj, u32 *speed) {
  if (speed == nullptr) {
    dc_log_msg(kLog, "speed is NULL!\n");
    return kBad;
  }
  u16 v = 0;
  if (u32 r = status(self(obj), true, &v)) return r;
  // v has 16 bits, so the shift leaves 0 to 3: a status of 0x4C00 gives 1, which is 100M.
  const u32 s = v >> 14;
  if (s == 3) {
    dc_log_msg(kLog, "val=%x is invalid!\n", v);
    return kInvalid;
  }
  *speed = s;
  return 0;
}

u32 query_linkstat(dc_phy_interf *obj, u32 *up) {
  if (up == nullptr) {
    dc_log_msg(kLog, "stat is NULL!\n");
    return kBad;
  }
  u16 v = 0;
  if (u32 r = status(self(obj), false, &v)) return r;
  *up = (v & kStLink) != 0 ? 1 : 0;
  return 0;
}

u32 query_duplex(dc_phy_interf *obj, u32 *duplex) {
  if (duplex == nullptr) {
    dc_log_msg(kLog, "mode is NULL!\n");
    return kBad;
  }
  u16 v = 0;
  if (u32 r = status(self(obj), true, &v)) return r;
  *duplex = (v & kStDuplex) != 0 ? 1 : 0;
  return 0;
}

// Internal loopback at the resolved speed and duplex, or without a link
// at the forced ones of register 0 (1000 full when those are not valid
// either): auto-negotiation off, speed and duplex forced, loopback on.
u32 internal_loopback(dc_phy_interf *obj) {
  Mvl *o = self(obj);
  u32 speed = 0, duplex = 0;
  // The link's speed and duplex have to be read before anything is written, since the steps below
  // change the mode and reset the chip.
  if (u32 r = query_speed(obj, &speed)) {
    dc_log_msg(kLog, "mvl1512_query_speed err!rt=%x\n", r);
    if (get_speed(obj, &speed) != 0) speed = 2;
  }
  if (u32 r = query_duplex(obj, &duplex)) {
    dc_log_msg(kLog, "mvl1512_query_duplex err!rt=%x\n", r);
    if (get_duplex(obj, &duplex) != 0) duplex = 1;
  }
  if (u32 r = set_auto_neg(obj, speed, 0)) dc_log_msg(kLog, "mvl1512_set_auto_neg(%x,%x) err!rt=%x\n", speed, 0u, r);
  if (u32 r = set_speed(obj, speed)) {
    dc_log_msg(kLog, "mvl1512_set_speed(%x) err!rt=%x\n", speed, r);
    return r;
  }
  if (u32 r = set_duplex(obj, duplex)) {
    dc_log_msg(kLog, "mvl1512_set_duplex(%x) err!rt=%x\n", duplex, r);
    return r;
  }
  // The loopback bits go on after the two resets made by set_speed and set_duplex. From a resolved
  // 100M half link, register 0 ends with 0x6000 under the mask 0x7140.
  if (u32 r = modify(o, kCuCtrl, 0, [](u16 v) { return v | 0x0400u; })) return r;
  return modify(o, kCtrl, 0, [](u16 v) { return v | kLoop; });
}

u32 set_loopback(dc_phy_interf *obj, u32 mode) {
  Mvl *o = self(obj);
  if (mode > 2) {
    dc_log_msg(kLog, "mode=%x err!\n", mode);
    return kBad;
  }
  // One mode has to be switched off before another goes on; asking again for the active mode is
  // refused too.
  if (o->loopback != 0 && mode != 0) {
    dc_log_msg(kLog, "LOOPBACK has been enabled!Please disable first!loopstat=%x,mode=%x!\n", o->loopback, mode);
    return kBad;
  }
  u32 r = 0;
  // What is undone depends on the recorded mode. With none recorded, no register is touched and
  // the call succeeds.
  if (mode == 0) {
    if (o->loopback == 2) r = modify(o, kMacCtrl, kPageMac, [](u16 v) { return v & 0xBFFFu; });
    if (o->loopback == 1) {
      r = modify(o, kCtrl, 0, [](u16 v) { return v & 0xBFFFu; });
      if (r == 0) r = modify(o, kCuCtrl, 0, [](u16 v) { return v & 0xFBFFu; });
    }
  } else if (mode == 2) {
    u32 up = 0;
    r = query_linkstat(obj, &up);
    if (r == 0 && up == 0) {
      dc_log_msg(kLog, "phy link down!");
      return DC_MVL1512_LINK_DOWN;
    }
    if (r == 0) r = modify(o, kMacCtrl, kPageMac, [](u16 v) { return v | 0x4000u; });
  } else {
    r = internal_loopback(obj);
  }
  if (r != 0) return r;
  // Recorded only after success, so a failed switch-off keeps the old mode noted and can be tried
  // again.
  o->loopback = mode;
  return 0;
}

u32 get_loopback(dc_phy_interf *obj, u32 *mode) {
  if (mode == nullptr) {
    dc_log_msg(kLog, "mode is NULL!\n");
    return kBad;
  }
  *mode = self(obj)->loopback;
  return 0;
}

u32 read_reg(dc_phy_interf *obj, u32 reg, u32 page, u16 *value) {
  if (value == nullptr) return kBad;
  return rd(self(obj), reg, page, value);
}
u32 write_reg(dc_phy_interf *obj, u32 reg, u32 page, u16 value) { return wr(self(obj), reg, page, value); }

u32 show_reg(dc_phy_interf *obj, u32 reg, u32 page) {
  u16 v = 0;
  if (u32 r = rd(self(obj), reg, page, &v)) return r;
  dc_mml_scmd_printf("PageAddr:0x%x RegAddr:0x%x Value:0x%x\n", page, reg, v);
  return 0;
}

u32 show(dc_phy_interf *obj) {
  Mvl *o = self(obj);
  u32 id = 0, up = 0, an_speed = 0, an = 0;
  if (u32 r = get_devid(obj, &id)) return r;
  if (u32 r = query_linkstat(obj, &up)) return r;
  if (u32 r = get_auto_neg(obj, &an_speed, &an)) return r;
  dc_mml_scmd_printf("=== PHY[0x%x] Index[0x%x] config as follows ===\n", id, o->p.phy);
  if (an != 0) {
    dc_mml_scmd_printf("     WorkMode : NEGOTIATE\n");
  } else {
    static const char *const kSpeed[3] = {"10M", "100M", "1000M"};
    u32 speed = 0, duplex = 0;
    if (u32 r = get_speed(obj, &speed)) return r;
    // A failed duplex read shows as UNKNOWN_DUPLEX instead of ending the call. get_speed has
    // already refused 3, so the kSpeed index is in range.
    const char *d = get_duplex(obj, &duplex) != 0 ? "UNKNOWN_DUPLEX" : (duplex ? "FULL_DUPLEX" : "HALF_DUPLEX");
    dc_mml_scmd_printf("     WorkMode : %s %s\n", kSpeed[speed], d);
  }
  dc_mml_scmd_printf("   LinkStatus : %s\n", up ? "link up" : "link down");
  return 0;
}

}  // namespace

BSP_API u32 dc_phy_mvl1512_install(void **obj) {
  return bsp::dev::install_driver<Mvl>(obj, DC_MVL1512_ERR_PARAM, DC_MVL1512_ERR_NOMEM, [](Mvl *o) {
    // The entries are positional and must follow the member order of dc_phy_interf. Where one is
    // nullptr the class answers DC_PHY_ERR_NO_OP, which here covers mdix, flow control and the
    // power state.
    o->ops = {init,         destroy,      self_test,      show,         reset,          get_devid,   set_intf_mode,
              get_intf_mode, set_auto_neg, get_auto_neg,  set_loopback, get_loopback,   set_speed,   get_speed,
              set_duplex,   get_duplex,   nullptr,        nullptr,      nullptr,        nullptr,     query_speed,
              query_linkstat, query_duplex, nullptr,      nullptr,      read_reg,       write_reg,   show_reg};
  });
}
