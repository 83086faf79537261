// The memory display and modify commands: the display's layout, UIO and
// physical displays against a guard page behind every mapping, the modify
// dialogue (answers on standard input) bounded by its mapping, the
// accessor forms, and every command run through the operator shell the way
// bspsh runs it, with hostile operands.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/inspect.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "bsp/util.h"
#include "diag/meminspect/meminspect_internal.h"
#include "sim/board.h"
#include "sim/port_wrap.h"
#include "sim/print_capture.h"
#include "sim/uio.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr u64 kWinPhys = 0x9F000000;
constexpr u32 kWinSize = 0x2000;

// What the print channel receives while the object lives.
using Printed = sim::PrintCapture;

// Standard input from a text.
void answers(const std::string &text) {
  char path[] = "/tmp/bsp-answers-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  ASSERT_NE(freopen(path, "r", stdin), nullptr);
  unlink(path);
}

std::string display(const u8 *p, i32 count, u32 width) {
  Printed out;
  dc_d(reinterpret_cast<u64>(p), count, width, 0x1000 - reinterpret_cast<u64>(p));
  return out.text();
}

TEST(MemDisplay, Layout) {
  alignas(16) u8 buf[256];
  for (int i = 0; i < 256; i++) buf[i] = static_cast<u8>(i);
  memcpy(buf + 0x40, "AB\x7f\x80\x1f", 5);
  const std::string note = "NOTE: addr and values are displayed in hex mode\n";
  auto sp = [](size_t n) { return std::string(n, ' '); };
  struct Case {
    const char *what;
    size_t at;
    i32 count;
    u32 width;
    std::string want;
  } cases[] = {
      // 8 x 3 blanks and 8 blank characters, then a line of 12 units padded by 4 x 3 blanks.
      {"20 bytes from ...8, width 1", 0x48, 20, 1,
       note + "00000000-00001008:" + sp(24) + " 48 49 4a 4b 4c 4d 4e 4f *        HIJKLMNO*\n" +
           "00000000-00001010: 50 51 52 53 54 55 56 57 58 59 5a 5b" + sp(12) + " *PQRSTUVWXYZ[    *\n"},
      {"width 3 counts as 1", 0x41, 2, 3, note + "00000000-00001001:" + sp(3) + " 42 7f" + sp(39) + " * B\x7f             *\n"},
      {"0x7f shows, 0x80 and 0x1f are dots", 0x40, 5, 1,
       note + "00000000-00001000: 41 42 7f 80 1f" + sp(33) + " *AB\x7f..           *\n"},
      {"width 8 aligns down to 8", 0x4C, 1, 8, note + "00000000-00001008:" + sp(17) + " 4f4e4d4c4b4a4948 *        HIJKLMNO*\n"},
      {"width 4", 0x50, 4, 4, note + "00000000-00001010: 53525150 57565554 5b5a5958 5f5e5d5c *PQRSTUVWXYZ[\\]^_*\n"},
  };
  for (const Case &c : cases) {
    // Shown addresses: the buffer's offset 0x40 is shown as 0x1000.
    Printed out;
    dc_d(reinterpret_cast<u64>(buf + c.at), c.count, c.width, 0x1000 - reinterpret_cast<u64>(buf + 0x40));
    EXPECT_EQ(out.text(), c.want) << c.what;
  }
}

TEST(MemDisplay, CountZeroShowsSixtyFourUnitsAndANegativeCountNothing) {
  alignas(16) u8 buf[512] = {};
  std::string t = display(buf, 0, 4);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1 + 16);
  t = display(buf, -1, 4);
  EXPECT_EQ(t, "NOTE: addr and values are displayed in hex mode\n");
}

class MemBoard : public ::testing::Test {
 protected:
  sim::Board board;
  std::shared_ptr<sim::UioDevice> uio =
      sim::add_uio(board, "regs", {{"ctl", kWinPhys, kWinSize}, {"odd", kWinPhys + 0x10100, 0x100}});
  sim::GuardMaps guard;  // every mapping below is followed by a guard page

  u8 *win(size_t k = 0) { return uio->window(k); }
  void TearDown() override { EXPECT_EQ(guard.live(), 0u) << "a mapping was left behind"; }
};

TEST_F(MemBoard, UioDisplayStaysInsideTheWindow) {
  for (u32 i = 0; i < kWinSize; i++) win()[i] = static_cast<u8>(i);
  struct Case {
    u32 offset, count, width, want;
  } cases[] = {
      {0, 16, 1, 0},
      {kWinSize - 16, 4, 4, 0},       // the last bytes: up to the guard page
      {kWinSize - 16, 5, 4, (u32)-2},  // one unit past the window
      {kWinSize - 64, 0, 1, 0},        // count 0 shows 64 units: exactly fits
      {kWinSize - 63, 0, 1, (u32)-2},  // ... and is checked as 64
      {0xFFFFFFF0u, 8, 4, (u32)-2},    // would wrap in 32 bits
      {0, 0x40000001u, 4, (u32)-2},    // count x width wraps in 32 bits
      {0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    Printed out;
    EXPECT_EQ(dc_d_phy_uio("regs", "ctl", c.offset, c.count, c.width), c.want) << c.offset << " " << c.count;
    if (c.want != 0) continue;
    EXPECT_THAT(out.text(), HasSubstr("NOTE: addr and values"));
  }
  Printed out;
  ASSERT_EQ(dc_d_phy_uio("regs", "ctl", 0x20, 2, 4), 0u);
  EXPECT_THAT(out.text(), HasSubstr("00000000-9f000020: 23222120 27262524"));
  EXPECT_GT(guard.maps(), 0u);
}

// A window that does not start on a page: the bytes shown are the window's.
TEST_F(MemBoard, UioDisplayOfAWindowInsideItsPage) {
  memcpy(win(1), "WINDOW", 6);
  Printed out;
  ASSERT_EQ(dc_d_phy_uio("regs", "odd", 0, 6, 1), 0u);
  EXPECT_THAT(out.text(), HasSubstr("00000000-9f010100: 57 49 4e 44 4f 57"));
}

TEST_F(MemBoard, UioDisplayRefusals) {
  Printed out;
  EXPECT_EQ(dc_d_phy_uio(nullptr, "ctl", 0, 1, 1), (u32)-1);
  EXPECT_EQ(dc_d_phy_uio("nodev", "ctl", 0, 1, 1), (u32)-1);
  EXPECT_EQ(dc_d_phy_uio("regs", "nomap", 0, 1, 1), (u32)-1);
  EXPECT_EQ(dc_d_phy_uio("../regs", "ctl", 0, 1, 1), (u32)-1);
  std::string t = out.text();
  EXPECT_THAT(t, HasSubstr("find uio dev(nodev) failed, _uioIndex[-1]\nget_uio_dev_info err, ret:-1\n"));
  EXPECT_THAT(t, HasSubstr("find map(nomap) of uio dev(regs) failed, _mapIndex["));
}

TEST_F(MemBoard, PhysicalDisplayThroughDevMem) {
  auto mem = board.dev_mem(1ull << 32);
  memcpy(mem->data() + 0x12345FF0, "0123456789abcdefXYZ", 19);
  Printed out;
  ASSERT_EQ(dc_d_phy(0x12345FF0, 19, 1), 0u);
  std::string t = out.text();
  EXPECT_THAT(t, HasSubstr("00000000-12345ff0: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 *0123456789abcdef*\n"
                           "00000000-12346000: 58 59 5a"));
  // A range whose length does not fit 32 bits is refused, not wrapped.
  EXPECT_EQ(dc_d_phy(0x1000, 0x80000000u, 4), DC_DFX_ERR_PARAM);
  EXPECT_EQ(dc_d_phy(0xFF8, 0x3FFFFFFFu, 4), DC_DFX_ERR_PARAM);
}

TEST_F(MemBoard, ModifyDialogue) {
  memset(win(), 0x11, 64);
  answers("\n41\nq\n");
  Printed out;
  ASSERT_EQ(dc_m_phy(kWinPhys + 0x10, 4), 0);
  std::string t = out.text();
  EXPECT_THAT(t, HasSubstr("NOTE: addr and input value are hex mode\n00000000-9f000010: 11111111-"
                           "00000000-9f000014: 11111111-00000000-9f000018: 11111111-"));
  u32 v;
  memcpy(&v, win() + 0x14, 4);
  EXPECT_EQ(v, 0x41u);
  memcpy(&v, win() + 0x18, 4);
  EXPECT_EQ(v, 0x11111111u);  // the next unit is untouched
}

TEST_F(MemBoard, ModifyWidthsAndBadValues) {
  memset(win(), 0, 64);
  answers("zz\n12345\n1ff\nq\n");
  Printed out;
  ASSERT_EQ(dc_m_phy(kWinPhys + 3, 8), 0);  // 8 works on 4-byte units, aligned down
  EXPECT_THAT(out.text(), HasSubstr("invalid value, unit left unchanged\n"));
  u32 v;
  memcpy(&v, win(), 4);
  EXPECT_EQ(v, 0x12345u);
  memcpy(&v, win() + 4, 4);
  EXPECT_EQ(v, 0x1ffu);
  answers("1ff\n");
  ASSERT_EQ(dc_m_phy(kWinPhys + 9, 2), 0);
  EXPECT_EQ(win()[8], 0xff);
  EXPECT_EQ(win()[9], 0x01);
}

// Answers that never stop: the dialogue ends at the end of its mapping
// (the guard page behind it would fault otherwise).
TEST_F(MemBoard, ModifyStopsAtTheEndOfItsMapping) {
  std::string many;
  for (int i = 0; i < 5000; i++) many += "\n";
  answers(many);
  Printed out;
  ASSERT_EQ(dc_m_phy(kWinPhys + 0x10, 4), 0);
  std::string t = out.text();
  EXPECT_THAT(t, HasSubstr("00000000-9f000ffc: "));
  EXPECT_THAT(t, Not(HasSubstr("00000000-9f001000: ")));
  EXPECT_THAT(t, HasSubstr("end of the mapped range\n"));
  answers("");
  Printed out2;
  ASSERT_EQ(dc_m_phy(kWinPhys + 0x10, 4), 0);
  EXPECT_THAT(out2.text(), HasSubstr("fgets fail"));
}

TEST_F(MemBoard, ModifyOneUnit) {
  memset(win(), 0xEE, 0x1100);
  ASSERT_EQ(dc_m_phy_one(kWinPhys + 0x20, 1, 0x1234), 0);
  EXPECT_EQ(win()[0x20], 0x34);
  EXPECT_EQ(win()[0x21], 0xEE);
  ASSERT_EQ(dc_m_phy_one(kWinPhys + 0x30, 4, 1), 0);
  EXPECT_EQ(win()[0x30], 1);
  EXPECT_EQ(win()[0x34], 0xEE);  // the following bytes are left alone
  ASSERT_EQ(dc_m_phy_one(kWinPhys + 0x40, 3, 1), 0);  // any other width writes nothing
  EXPECT_EQ(win()[0x40], 0xEE);
  ASSERT_EQ(dc_m_phy_one(kWinPhys + 0xFFF, 4, 0xA5A5A5A5), 0);  // aligned down, inside the page
  EXPECT_EQ(win()[0xFFC], 0xA5);
  EXPECT_EQ(win()[0x1000], 0xEE);
  Printed out;
  EXPECT_NE(dc_m_phy_one(0x10, 4, 1), 0);
  EXPECT_THAT(out.text(), HasSubstr("get uio vaddr by phy addr(0x10) size(0x1000) err, ret<"));
}

// Every command through the operator shell as bspsh runs it, with
// operands an operator could type by mistake or on purpose.
TEST_F(MemBoard, CommandsThroughTheShellWithHostileOperands) {
  auto mem = board.dev_mem(1ull << 32);
  ASSERT_EQ(bsp::inspect::register_commands(), 0u);
  dc_mml_scmd_register("help", dc_mml_scmd_show_help, "help:NAME");
  dc_mml_register_parser(1, dc_mml_scmd_parser);
  auto run = [](const std::string &cmd) {
    std::string all;
    char *out = nullptr;
    u32 len = 0;
    u32 rc = dc_mml_cmd(cmd.c_str(), &out, &len);
    while (rc == 0 && out != nullptr) {
      all.append(out, len > 0 ? len - 1 : 0);
      dc_free(out);
      out = nullptr;
      if (g_mml_process[0] != 1) break;
      rc = dc_mml_cmd("", &out, &len);
    }
    return all;
  };
  memcpy(win(), "HELLO", 5);
  struct Case {
    const char *cmd;
    const char *want;
  } cases[] = {
      {"duio:regs ctl 0 5 1", "48 45 4c 4c 4f"},
      {"duio:regs ctl 0x1ffc 2 4", "rc=0xFFFFFFFE"},
      {"duio:regs ctl 4294967295 1 1", "rc=0xFFFFFFFE"},
      {"duio:regs/../x ctl 0 1", "rc=0xFFFFFFFF"},
      {"duio:regs ctl zz", "usage: duio"},
      {"duio:regs ctl 0 1 1 1 1 1 1 1 1 1", "usage: duio"},
      {"d", "args: <addr> [num] [width:1/2/4]\nrc=0x1=1"},
      {"d:0x9F000000 4 4 junk", "display memory: start:0x9f000000 num:4 width:4"},
      {"d:0x1000000 0xFFFFFFFF 4", "display memory: range too large"},
      {"d:zz", "args: <addr> [num] [width:1/2/4]\nrc=0x1=1"},
      {"d:0x", "args: <addr>"},
      {"d:-1", "args: <addr>"},
      {"d:99999999999999999999999", "args: <addr>"},
      {"d:0xFFFFFFFFFFFFF000 2 4", "rc="},
      {"m:0x9F000000 4 zz", "args: <addr> [bytes_width:1/2/4] [value]\nrc=0x1=1"},
      {"m:0x9F000000 4 0x100000000", "args: <addr>"},
      {"m:0x9F000000 16 1", "args: <addr>"},
      {"m:0x9F000004 4 0x21", "[0x9f000004].4 = 0x21\nrc=0x0=0"},
      {"m:0x10 4 1", "get uio vaddr by phy addr(0x10)"},
      {"ethcfg:eth0;reboot 1", "rc=0x1B30001"},
      {"ethcfg:-a 1", "rc=0x1B30001"},
      {"dfxregs:*", "rc=0x1B300AC"},
      {"cpudfx:1,2,3,4", "rc=0x1B30001"},
      {"gic:x", "usage: gic"},
      {"nand:x", "rc=0x2B00001"},
      {"flashstat:x", "rc=0x4300001"},
      {"sata:x", "rc=0x3600001"},
  };
  for (const Case &c : cases) EXPECT_THAT(run(c.cmd), HasSubstr(c.want)) << c.cmd;
  EXPECT_EQ(win()[4], 0x21);
  std::string help = run("help:duio");
  EXPECT_THAT(help, HasSubstr("duio:DEVICE WINDOW OFFSET [NUM] [WIDTH] display part of a UIO window"));
}

// Accessor forms: units come from the caller's accessors; a context
// without ready or read shows nothing.
struct Recorder {
  dc_mem_accessor ctx;
  std::vector<u64> reads, writes;
  u8 mem[2048];
};
Recorder *rec(dc_mem_accessor *c) { return reinterpret_cast<Recorder *>(c); }
void ready(dc_mem_accessor *) {}
u32 rd(u64 a, void *buf, u32 w, dc_mem_accessor *c) {
  rec(c)->reads.push_back(a);
  memcpy(buf, rec(c)->mem + (a % 2048), w);
  return 0;
}
u32 wr(u64 a, const void *buf, u32 w, dc_mem_accessor *c) {
  rec(c)->writes.push_back(a);
  memcpy(rec(c)->mem + (a % 2048), buf, w);
  return 0;
}

TEST(MemAccessor, DisplayAndModify) {
  Recorder r{{ready, rd, wr, nullptr}, {}, {}, {}};
  memcpy(r.mem + 0x10, "abcd", 4);
  {
    Printed out;
    EXPECT_EQ(dc_d_ext(&r.ctx, 0x10, 4, 1), 0u);
    EXPECT_EQ(out.text(), "NOTE: memory values are displayed in hexadecimal.\n 61 62 63 64"
                          "                                     *abcd            *\n");
  }
  r.reads.clear();
  {
    Printed out;
    dc_d_ext(&r.ctx, 0, 1000, 4);
    EXPECT_EQ(r.reads.size(), 512u);  // cut to 512 units
    dc_d_ext(&r.ctx, 0, 0, 4);
    EXPECT_EQ(r.reads.size(), 512u + 64u);
  }
  {
    Recorder none{{nullptr, rd, wr, nullptr}, {}, {}, {}};
    Printed out;
    EXPECT_EQ(dc_d_ext(&none.ctx, 0x10, 4, 1), 0u);
    EXPECT_EQ(dc_m_ext(&none.ctx, 0x10, 4), 0u);
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(none.reads.empty());
  }
  answers("\n7\nq\n");
  Printed out;
  dc_m_ext(&r.ctx, 0x12, 2);
  EXPECT_EQ(out.text(), "NOTE: addr and input value are hex mode\n0x6463-0x0000-0x0000-");
  ASSERT_EQ(r.writes.size(), 1u);
  EXPECT_EQ(r.writes[0], 0x14u);
  EXPECT_EQ(r.mem[0x14], 7);
  Printed out2;
  dc_m_ext(&r.ctx, 0, 4);
  EXPECT_EQ(out2.text(), "dc_m_ext: param is NULL\n");
}

TEST(MemAccessor, DefaultContextReadsMemoryAtAlignedAddresses) {
  alignas(16) u8 buf[16] = {'x', 'y'};
  Printed out;
  dc_d_ext(nullptr, reinterpret_cast<u64>(buf), 2, 1);
  EXPECT_THAT(out.text(), HasSubstr(" 78 79"));
}

TEST(MemNumbers, StrictOperands) {
  struct Case {
    const char *text;
    i32 mode;
    bool ok;
    u64 value;
  } cases[] = {
      {"0x1F", BSP_STR2INT_AUTO, true, 0x1F}, {"31", BSP_STR2INT_AUTO, true, 31}, {"1f", BSP_STR2INT_AUTO, true, 0x1F},
      {"1f", BSP_STR2INT_HEX, true, 0x1F},     {"10", BSP_STR2INT_HEX, true, 0x10}, {" 7\n", BSP_STR2INT_AUTO, true, 7},
      {"", BSP_STR2INT_AUTO, false, 0},        {"0x", BSP_STR2INT_AUTO, false, 0}, {"-1", BSP_STR2INT_AUTO, false, 0},
      {"1 2", BSP_STR2INT_AUTO, false, 0},     {"12z", BSP_STR2INT_HEX, false, 0},
      {"0xFFFFFFFFFFFFFFFF", BSP_STR2INT_AUTO, true, ~0ull}, {"0x10000000000000000", BSP_STR2INT_AUTO, false, 0},
      {"18446744073709551615", BSP_STR2INT_AUTO, true, ~0ull}, {"18446744073709551616", BSP_STR2INT_AUTO, false, 0},
  };
  for (const Case &c : cases) {
    u64 v = 0;
    EXPECT_EQ(bsp::inspect::parse_number(c.text, c.mode, &v), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

}  // namespace
