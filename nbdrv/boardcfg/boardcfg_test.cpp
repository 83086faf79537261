// Board configuration records on the simulated MTD flash, the forwarded
// queries against recording fakes of their drivers, the memory-isolation
// flag on a simulated SRAM window and the DDR size from the kernel command
// line.
#include <errno.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/boardcfg.h"
#include "bsp/bootheader.h"
#include "bsp/flash.h"
#include "bsp/log.h"
#include "sim/capture.h"
#include "sim/drivers/record_node.h"
#include "sim/drivers/tovi_sysctl.h"
#include "sim/mtd_fixture.h"
#include "sim/uio.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<u8>;
using sim::w32;


// 0x12340 lies 0x2340 past a 0x10000 boundary, so the record sits inside a block and not at its
// start. Both settings use this same offset, so each one's record replaces the other's.
constexpr u32 kOffset = 0x12340;

// The two flash-backed settings, one row each.
struct Setting {
  const char *name;
  std::function<u32()> configure;       // at flash slot 0, kOffset
  std::function<u32()> configure_null;
  std::function<u32(u32)> set;
  std::function<u32(u32 *)> get;
  u32 code, marker;
  std::string not_configured_set, not_configured_get, null_get, set_failed, get_failed;
  // True where a record without the marker reads as 2 with result 0; false where the read returns
  // the setting's code and leaves the caller's word alone.
  bool erased_reads_default;
};

// Codes, markers and messages are spelled out here instead of taken from the header, so a change
// to one of those constants shows up as a failing test. The order of the rows matters to the tests
// that loop over them, because both rows work on the same flash word.
const std::vector<Setting> &settings() {
  static const std::vector<Setting> s = {
      {"cpu frequency",
       [] {
         // With a null measure function the setting counts as configured, yet dc_get_real_cpu_freq
         // still returns its error code.
         dc_cpu_freq_config c = {0, kOffset, nullptr};
         return dc_config_cpu_freq(&c);
       },
       [] { return dc_config_cpu_freq(nullptr); }, dc_set_cpu_freq, dc_get_cpu_freq, 0x8D00001, 0x1A1A0000,
       "Please config cpu frequency module firstly!\r\n", "Please cpu frequency module firstly!\r\n",
       "param is NULL\n", "cpu frequency set failed!\r\n", "cpu frequency get failed!\r\n", false},
      {"debug mode",
       [] {
         dc_debug_mode_config c = {0, kOffset};
         return dc_config_debug_mode(&c);
       },
       [] { return dc_config_debug_mode(nullptr); }, dc_set_debug_mode, dc_get_debug_mode, 0x8E00001, 0x1B1B0000,
       "Please config debug firstly!\r\n", "Please config debug firstly!\r\n", "config_value is null pointer!\r\n",
       "debug set failed!\r\n", "debug get failed!\r\n", true},
  };
  return s;
}

class BoardSettings : public bsp_test::MtdBoard {
 protected:
  void SetUp() override {
    __bsp_log(9, "warm up\n");
    dc_log_set_level(3);
    chip_ = add(sim::MtdGeometry::nor(1 << 20, 0x10000));
    ASSERT_EQ(0u, new_flash(0, {"/dev/mtd0"}));
  }
  // Reads the word straight from the chip's memory, not through dc_flash_read, so a test can tell
  // what was really stored from what the getter makes of it.
  u32 raw() {
    u32 v;
    memcpy(&v, chip_->data() + kOffset, 4);
    return v;
  }
  std::shared_ptr<sim::MtdChip> chip_;
};

// Must run before any test in the same process that configures a setting, since a configured place
// stays configured.
TEST_F(BoardSettings, EachSettingRefusesUntilConfiguredAndChecksItsPointer) {
  for (const Setting &s : settings()) {
    SCOPED_TRACE(s.name);
    u32 v = 0;
    std::string out = sim::capture_stdout([&] {
      EXPECT_EQ(s.code, s.set(5));
      EXPECT_EQ(s.code, s.get(&v));
      // get_value checks the pointer before it looks up the place, so this call logs the null
      // message even though the setting is not configured yet.
      EXPECT_EQ(s.code, s.get(nullptr));
      EXPECT_EQ(s.code, s.configure_null());
    });
    EXPECT_THAT(out, HasSubstr(s.not_configured_set));
    EXPECT_THAT(out, HasSubstr(s.not_configured_get));
    EXPECT_THAT(out, HasSubstr(s.null_get));
    EXPECT_THAT(out, HasSubstr("config is null pointer!\r\n"));
    EXPECT_EQ(0xFFFFFFFFu, raw()) << "nothing written";
  }
}

// Takes one flash word per setting through erased, written, replaced, largest value, refused value
// and foreign marker, in that order; each step relies on the contents the one before left behind.
TEST_F(BoardSettings, RecordsCarryTheMarkerAndReadBack) {
  for (const Setting &s : settings()) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(0u, s.configure());
    u32 v = 0;
    // Erased flash: no marker.
    EXPECT_EQ(s.erased_reads_default ? 0u : s.code, s.get(&v));
    if (s.erased_reads_default) {
      EXPECT_EQ(2u, v);
    }
    EXPECT_EQ(0u, s.set(1200));
    // 1200 is 0x4B0, so the CPU frequency record is 0x1A1A04B0 and the debug mode record
    // 0x1B1B04B0.
    EXPECT_EQ(s.marker | 1200u, raw());
    EXPECT_EQ(0u, s.get(&v));
    EXPECT_EQ(1200u, v);
    // A second value replaces the first (the block is erased as needed).
    EXPECT_EQ(0u, s.set(0x0F0F));
    EXPECT_EQ(0u, s.get(&v));
    EXPECT_EQ(0x0F0Fu, v);
    // 0xFFFF is the largest value that fits the lower half. One more would change the CPU
    // frequency marker: 0x1A1A0000 | 0x10000 is 0x1A1B0000, which no longer matches on reading.
    EXPECT_EQ(0u, s.set(0xFFFF));
    EXPECT_EQ(0u, s.get(&v));
    EXPECT_EQ(0xFFFFu, v);
    // A value above 16 bits would overwrite the marker: refused, the record stays.
    std::string out = sim::capture_stdout([&] { EXPECT_EQ(s.code, s.set(0x10000)); });
    EXPECT_THAT(out, HasSubstr("out of range"));
    EXPECT_EQ(s.marker | 0xFFFFu, raw());
    // A record of the other setting is not this one's.
    u32 other = (s.marker == 0x1A1A0000u ? 0x1B1B0000u : 0x1A1A0000u) | 7;
    // Written through the flash call because the setter would put its own marker on the word.
    ASSERT_EQ(0u, dc_flash_write(0, kOffset, 4, &other));
    EXPECT_EQ(s.erased_reads_default ? 0u : s.code, s.get(&v));
    if (s.erased_reads_default) {
      EXPECT_EQ(2u, v);
    }
    // The next setting expects an erased word first. Left in place, the 0x1B1B0007 written in the
    // CPU frequency round would read as a valid debug mode of 7 instead of the default 2.
    u32 erased = 0xFFFFFFFFu;
    ASSERT_EQ(0u, dc_flash_write(0, kOffset, 4, &erased));
  }
}

TEST_F(BoardSettings, FlashFailuresPassTheFlashCodeOn) {
  for (const Setting &s : settings()) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(0u, s.configure());
    // The place stays configured when its flash slot goes away, so both calls get as far as the
    // flash layer and return its code, not the setting's own.
    dc_delete_flash(0);
    u32 v = 0;
    u32 rs = 0, rg = 0;
    std::string out = sim::capture_stdout([&] {
      rs = s.set(1);
      rg = s.get(&v);
    });
    EXPECT_EQ(DC_FLASH_ERR_NOT_CREATED, rs);
    EXPECT_EQ(DC_FLASH_ERR_NOT_CREATED, rg);
    EXPECT_THAT(out, HasSubstr(s.set_failed));
    EXPECT_THAT(out, HasSubstr(s.get_failed));
    // The next round needs slot 0 again; the setting holds just the slot number and offset.
    ASSERT_EQ(0u, new_flash(0, {"/dev/mtd0"}));
  }
}

u32 measured_with = 0;
// Returns 1 on its first call, a non-zero result that shows the host function's return value is
// handed on unchanged and also tells how often it ran.
u32 measure(u32 *out) {
  *out = 1800;
  return ++measured_with;
}
u32 mark(u32 *out) {
  *out = 0x55;
  return 0x77;
}

TEST(BoardQueries, RealFrequencyAndPowerUpMarkCallTheHostsFunctions) {
  __bsp_log(9, "warm up\n");
  u32 v = 0;
  EXPECT_EQ(DC_CPU_FREQ_ERR, dc_get_real_cpu_freq(&v));
  dc_cpu_freq_config c = {0, 0, measure};
  ASSERT_EQ(0u, dc_config_cpu_freq(&c));
  // A null pointer is refused before the host function is called, so the counter is still 0 and
  // the next call returns 1.
  EXPECT_EQ(DC_CPU_FREQ_ERR, dc_get_real_cpu_freq(nullptr));
  EXPECT_EQ(1u, dc_get_real_cpu_freq(&v));
  EXPECT_EQ(1800u, v);

  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(DC_RC_ERR_NO_FUNC, dc_get_power_up_mark(&v));
    // The pointer is checked before the registered function, hence the parameter error although no
    // function is registered either.
    EXPECT_EQ(DC_RC_ERR_PARAM, dc_get_power_up_mark(nullptr));
  });
  EXPECT_THAT(out, HasSubstr("Please config the ways of getting power up mark firstly!\n"));
  EXPECT_THAT(out, HasSubstr("param is NULL\n"));
  EXPECT_EQ(0u, dc_register_get_power_up_mark_func(mark));
  EXPECT_EQ(0x77u, dc_get_power_up_mark(&v));
  EXPECT_EQ(0x55u, v);
}

class BoardNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    __bsp_log(9, "warm up\n");
    dc_log_set_level(3);
  }
  sim::Board board;
};

// The kept descriptor is process-wide: a failed open is tried again by the next call, which is why
// the requests succeed once the node is installed.
TEST_F(BoardNodes, RcWordRequestsOnOneKeptDescriptor) {
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(DC_RC_ERR_OPEN, dc_rc_set(1));
    EXPECT_EQ(0u, dc_rc_get());
  });
  EXPECT_THAT(out, HasSubstr("dc_open2(/dev/tovi_rc0) error\n"));
  EXPECT_THAT(out, HasSubstr("err\n"));
  auto rc = sim::install_record_node(board, "/dev/tovi_rc0");
  rc->accept(0xFF010001, 0);
  rc->reply(0xFF010000, sim::RecordNode::ok(4, w32({0xBEEF})));
  EXPECT_EQ(0u, dc_rc_set(0x1234));
  EXPECT_EQ(0xBEEFu, dc_rc_get());
  auto reqs = rc->requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ(0x1234ul, reqs[0].arg);  // the value itself
  EXPECT_EQ(w32({0}), reqs[1].sent);  // a word that starts at 0
  // The return value and errno differ on purpose: the log must show -5, the return value, not EIO.
  // dc_rc_get reports a failure as 0, the same as a word that is 0.
  rc->fail_next(0xFF010001, -5, EIO);
  rc->fail_next(0xFF010000, -6, EIO);
  out = sim::capture_stdout([&] {
    EXPECT_EQ(DC_RC_ERR_IOCTL, dc_rc_set(9));
    EXPECT_EQ(0u, dc_rc_get());
  });
  EXPECT_THAT(out, HasSubstr("dc_ioctl3(0xFF010001,9) error(-5)\n"));
  EXPECT_THAT(out, HasSubstr("dc_ioctl3(0xFF010000) error(-6)\n"));
  // Four requests, two of them failed, shared one open; a failed request does not drop the
  // descriptor.
  EXPECT_EQ(1u, rc->calls(sim::Op::Open));
}

TEST_F(BoardNodes, NetworkClockRecords) {
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(DC_NET_RTC_ERR_OPEN, dc_net_rtc_init(1, 2, 3)); });
  EXPECT_THAT(out, HasSubstr("dc_open2 /dev/net_rtc error, errno(2)\n"));
  auto rtc = sim::install_record_node(board, "/dev/net_rtc");
  // Twelve bytes are the three u32 arguments passed as one array; the clock request below passes a
  // single u32.
  rtc->accept(0xFF010000, 12);
  rtc->accept(0xFF010001, 4);
  EXPECT_EQ(0u, dc_net_rtc_init(1, 2, 3));
  EXPECT_EQ(0u, dc_net_rtc_set_clk(125000000));
  auto reqs = rtc->requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ(w32({1, 2, 3}), reqs[0].sent);
  EXPECT_EQ(w32({125000000}), reqs[1].sent);
  // The driver's -4 appears in the log alone; the caller gets the fixed ioctl error code.
  rtc->fail_next(0xFF010001, -4, EIO);
  out = sim::capture_stdout([&] { EXPECT_EQ(DC_NET_RTC_ERR_IOCTL, dc_net_rtc_set_clk(1)); });
  EXPECT_THAT(out, HasSubstr("dc_ioctl3 error:-4\n"));
}

TEST_F(BoardNodes, JunctionTemperatureAndDieIdFromTheSystemControlDriver) {
  u32 t = 0;
  // One word for the count plus at most 32 id words.
  u32 out_words[33];
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(1u, dc_get_cpu_junction_temperature(nullptr));
    EXPECT_EQ(7u, dc_get_cpu_junction_temperature(&t));
    EXPECT_EQ(1u, dc_dieid_get_info(0, nullptr));
    EXPECT_EQ(DC_DIEID_ERR_OPEN, dc_dieid_get_info(0, out_words));
  });
  EXPECT_THAT(out, HasSubstr("open /dev/tovi_sysctl0 fail errno<2>\n"));
  EXPECT_THAT(out, HasSubstr("para is null\n"));
  EXPECT_THAT(out, HasSubstr("open /dev/tovi_sysctl0 fail\n"));
  EXPECT_THAT(out, HasSubstr("fd init error![0x4100007]\n"));
  EXPECT_EQ(-1, g_dieid_fd);

  auto sc = sim::install_tovi_sysctl(board);
  sc->on(0xFF010005, [](unsigned long arg) {
    *reinterpret_cast<u32 *>(arg) = 83;
    return 0;
  });
  EXPECT_EQ(0u, dc_get_cpu_junction_temperature(&t));
  EXPECT_EQ(83u, t);

  // The handler captures count by reference, so changing it later changes the driver's next answer
  // without a new handler.
  u32 count = 3, seen_index = 0;
  sc->on(0xFF010006, [&](unsigned long arg) {
    // The record is laid out as index, count, then 32 words, matching DieIdRecord as
    // dc_dieid_get_info fills it.
    u32 *r = reinterpret_cast<u32 *>(arg);
    seen_index = r[0];
    r[1] = count;
    for (u32 i = 0; i < 32; i++) r[2 + i] = 0xD000 + i;
    return 0;
  });
  memset(out_words, 0xCC, sizeof out_words);
  EXPECT_EQ(0u, dc_dieid_get_info(4, out_words));
  EXPECT_EQ(4u, seen_index);
  EXPECT_EQ(3u, out_words[0]);
  EXPECT_EQ(0xD002u, out_words[3]);
  // With a count of 3 the id words fill slots 1 to 3; slot 4 keeps the 0xCC fill, so nothing past
  // the count was copied.
  EXPECT_EQ(0xCCCCCCCCu, out_words[4]);
  EXPECT_EQ(-1, g_dieid_fd);
  // A count past the record's 32 words is cut to them.
  count = 1000;
  // Larger than the 33 words the call may write, so a copy that ran too far would show in big[33]
  // instead of damaging the stack.
  u32 big[40];
  memset(big, 0xCC, sizeof big);
  EXPECT_EQ(0u, dc_dieid_get_info(0, big));
  EXPECT_EQ(32u, big[0]);
  EXPECT_EQ(0xD01Fu, big[32]);
  EXPECT_EQ(0xCCCCCCCCu, big[33]);

  sc->on(0xFF010006, [](unsigned long) {
    errno = EIO;
    return -5;
  });
  out = sim::capture_stdout([&] { EXPECT_EQ(static_cast<u32>(-5), dc_dieid_get_info(0, out_words)); });
  EXPECT_THAT(out, HasSubstr("get ioctl error![0xfffffffb]\n"));
  // The descriptor is closed after a failed request too, so the next call opens a new one.
  EXPECT_EQ(-1, g_dieid_fd);
}

// The number is parsed with base 0: 0x means hexadecimal, a leading 0 octal (010 is 8), anything
// else decimal. The last row needs more than 32 bits, and a line without the variable gives 0.
TEST_F(BoardNodes, DdrSizeFromTheKernelCommandLine) {
  const struct {
    const char *line;
    u64 size;
  } rows[] = {
      {"console=ttyS0 root=/dev/mtdblock2", 0},
      {"console=ttyS0 dramsize=0x80000000 quiet", 0x80000000ull},
      {"dramsize=2048", 2048},
      {"dramsize=010", 8},
      {"dramsize=0x200000000", 0x200000000ull},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.line);
    board.cmdline(r.line);
    EXPECT_EQ(r.size, dc_get_ddr_size());
  }
}

class MemIsolate : public BoardNodes {
 protected:
  static constexpr u64 kBase = 0x4000000;
  // dc_mem_isolate_init takes the SRAM base from the second entry.
  u64 resource[4] = {0, kBase, 0, 0};
  // The pointer refers to a member of this fixture and would dangle once the test object is gone.
  void TearDown() override { g_dc_cpu_resource = nullptr; }
};

TEST_F(MemIsolate, TheFlagWordLiesInTheMappedSramPage) {
  EXPECT_EQ(0u, dc_mem_isolate_get_flag());
  EXPECT_EQ(DC_MEM_ISOLATE_ERR_RANGE, dc_mem_isolate_set_flag(1)) << "not initialised";
  EXPECT_EQ(DC_MEM_ISOLATE_ERR_RANGE, dc_mem_isolate_init(kBase)) << "no CPU resource";
  g_dc_cpu_resource = resource;
  // A failed mapping is not remembered, so init can succeed later, once the device exists.
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(DC_MEM_ISOLATE_ERR_MAP, dc_mem_isolate_init(kBase)); });
  EXPECT_THAT(out, HasSubstr("uio_get_map_vaddr sram/sram_inner(-2)\n"));
  EXPECT_EQ(DC_MEM_ISOLATE_ERR_RANGE, dc_mem_isolate_set_flag(1));

  auto sram = sim::add_uio(board, "sram", {{"sram_inner", kBase, 0x20000}});
  // The flag takes 4 bytes of a 4096-byte page: offset 0xFFC ends exactly at 0x1000 and is
  // accepted, while offset 0x1000 is refused though it is still SRAM. The base comes last so that
  // the flag word is left at offset 0 for the checks that follow.
  const struct {
    const char *name;
    u64 address;
    u32 result;
  } rows[] = {
      {"below the base", kBase - 4, DC_MEM_ISOLATE_ERR_RANGE},
      {"the end of the SRAM", kBase + 0x20000, DC_MEM_ISOLATE_ERR_RANGE},
      {"inside the SRAM, outside the mapped page", kBase + 0x1000, DC_MEM_ISOLATE_ERR_RANGE},
      {"the last word of the page", kBase + 0xFFC, 0},
      {"the base", kBase, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.result, dc_mem_isolate_init(r.address));
  }
  EXPECT_EQ(0u, dc_mem_isolate_set_flag(0xA5A5A5A5u));
  u32 v;
  memcpy(&v, sram->window(0), 4);
  EXPECT_EQ(0xA5A5A5A5u, v);
  // Changing the word through the simulated window shows that the getter reads the memory itself
  // and not a remembered value.
  v = 0x13572468u;
  memcpy(sram->window(0), &v, 4);
  EXPECT_EQ(0x13572468u, dc_mem_isolate_get_flag());
  // A later init moves the flag word within the page already mapped.
  EXPECT_EQ(0u, dc_mem_isolate_init(kBase + 0x10));
  EXPECT_EQ(0u, dc_mem_isolate_set_flag(7));
  memcpy(&v, sram->window(0) + 0x10, 4);
  EXPECT_EQ(7u, v);
}

}  // namespace
