// FPGA slots and the load sequence with an operation table of the test's
// own (every operation failing in turn), and the ready-made SPI loader
// against the simulated SPI and GPIO drivers with a model of an FPGA on
// them: the GPIO requests of the clear and the done check, the image in
// transfers of 1 MiB plus the 0xFF trailer, the bit order, and a failure at
// every step.
#include <bsp/bus.h>
#include <bsp/clock.h>
#include <bsp/fpga.h>
#include <bsp/gpio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/capture.h"
#include "sim/chips.h"
#include "sim/drivers/tovi_bus.h"
#include "sim/drivers/tovi_gpio.h"

namespace {

using sim::capture_stdout;
using sim::ToviGpio;

// ---------------------------------------------------------------------------
// A table of the test's own: records the calls, each result settable.
// ---------------------------------------------------------------------------
struct Recorder {
  // Prepare, load and finish add the slot index to their entry, and load also the length and bit
  // order: 16 bytes to slot 1 with msb 0 is "load1:16:0". The other operations log their bare
  // name.
  std::vector<std::string> calls;
  // The defaults let a whole load succeed: is_load must be nonzero, since dc_fpga_self_test reads
  // 0 as not done. Prepare's 7 can be told apart from the 0 that finish gets when there is no
  // prepare.
  u32 prepare_rc = 7, load_rc = 0, clear_rc = 0, is_load_rc = 1, reg_check_rc = 0, need_clear_rc = 0;
  u32 finish_arg = 0;
  const dc_fpga_ops *load_ops = nullptr;
};
// A global, because the operations are plain function pointers and get no context argument to find
// a recorder through.
Recorder g_rec;

u32 t_prepare(u32 i) { g_rec.calls.push_back("prepare" + std::to_string(i)); return g_rec.prepare_rc; }
u32 t_load(u32 i, const u8 *, u32 len, u32 msb, const dc_fpga_ops *ops) {
  g_rec.calls.push_back("load" + std::to_string(i) + ":" + std::to_string(len) + ":" + std::to_string(msb));
  g_rec.load_ops = ops;
  return g_rec.load_rc;
}
void t_finish(u32 i, u32 p) { g_rec.calls.push_back("finish" + std::to_string(i)); g_rec.finish_arg = p; }
u32 t_clear(u32) { g_rec.calls.push_back("clear"); return g_rec.clear_rc; }
u32 t_is_load(u32) { g_rec.calls.push_back("is_load"); return g_rec.is_load_rc; }
u32 t_reg_check(u32) { g_rec.calls.push_back("reg_check"); return g_rec.reg_check_rc; }
u32 t_need_clear(u32) { g_rec.calls.push_back("is_need_clear"); return g_rec.need_clear_rc; }

// The initialiser is positional, so this order has to follow the members of dc_fpga_ops.
// ConfigChecksAndKeepsItsOwnCopy also picks operations by these positions.
dc_fpga_ops full_table() { return {t_prepare, t_load, t_finish, t_clear, t_is_load, t_reg_check, t_need_clear}; }

class FpgaSlots : public ::testing::Test {
 protected:
  // Only the recorder is reset. A filled slot is not emptied by any dc_fpga call, so each of these
  // tests counts on starting in a process whose slots are still empty.
  void SetUp() override { g_rec = Recorder{}; }
  // The show prints through the shell's print channel, whose lock file lives
  // under /tmp: a private root keeps it away from other users' files.
  sim::Board board;
};

TEST_F(FpgaSlots, ConfigChecksAndKeepsItsOwnCopy) {
  dc_fpga_ops t = full_table();
  EXPECT_EQ(dc_fpga_config(3, &t), DC_FPGA_ERR_PARAM);
  EXPECT_EQ(dc_fpga_config(0, nullptr), DC_FPGA_ERR_PARAM);
  // The table is walked as an array of pointers: 1 load, 3 clear, 4 is_load, 5 reg_check, 6
  // is_need_clear. Positions 0 (prepare) and 2 (finish) are left out because they may be null.
  // This holds only while the table has nothing but function pointers.
  for (size_t k : {1, 3, 4, 5, 6}) {  // the required operations
    dc_fpga_ops m = t;
    reinterpret_cast<void **>(&m)[k] = nullptr;
    EXPECT_EQ(dc_fpga_config(0, &m), DC_FPGA_ERR_PARAM) << k;
  }
  // Goes into slot 1, so that slot 0 is still free for the full table below.
  dc_fpga_ops optional = t;
  optional.prepare = nullptr;
  optional.finish = nullptr;
  EXPECT_EQ(dc_fpga_config(1, &optional), 0u);
  EXPECT_EQ(dc_fpga_config(0, &t), 0u);
  EXPECT_EQ(dc_fpga_config(0, &t), DC_FPGA_ERR_EXIST);
  t.reg_check = nullptr;  // the caller's table changes; the slot's copy does not
  EXPECT_EQ(dc_fpga_reg_check(0), 0u);
  // The exact list also shows that dc_fpga_config itself calls none of the operations.
  EXPECT_EQ(g_rec.calls, std::vector<std::string>{"reg_check"});
}

TEST_F(FpgaSlots, InvalidIndexAndEmptySlotCodes) {
  struct Case {
    const char *what;
    // std::function lets dc_fpga_load, which needs more arguments, sit in the same list as the
    // calls that take just an index.
    std::function<u32(u32)> call;
    u32 bad_index, empty;
  };
  const u8 img[4] = {};
  const Case cases[] = {
      {"load", [&](u32 i) { return dc_fpga_load(i, img, 4, 1); }, DC_FPGA_ERR_PARAM, DC_FPGA_ERR_NO_DEV},
      {"self_test", dc_fpga_self_test, DC_FPGA_ERR_PARAM, DC_FPGA_ERR_NO_DEV},
      {"clear", dc_fpga_clear, DC_FPGA_ERR_PARAM, DC_FPGA_ERR_NO_DEV},
      {"reg_check", dc_fpga_reg_check, DC_FPGA_ERR_PARAM, DC_FPGA_ERR_NO_DEV},
      {"is_load", dc_fpga_is_load, 0, 0},
      {"is_need_clear", dc_fpga_is_need_clear, 0, 0},
  };
  for (const auto &c : cases) {
    // Index 3 is the first past the three slots, and slot 2 is valid but empty. The two yes/no
    // queries answer 0 in both cases, so their callers cannot tell a missing table from a plain
    // "no".
    EXPECT_EQ(c.call(3), c.bad_index) << c.what;
    EXPECT_EQ(c.call(2), c.empty) << c.what;
  }
  dc_fpga_ops t = full_table();
  ASSERT_EQ(dc_fpga_config(2, &t), 0u);
  // Slot 2 is filled by now, so the code can only come from the check of the image pointer.
  EXPECT_EQ(dc_fpga_load(2, nullptr, 4, 1), DC_FPGA_ERR_PARAM);
  g_rec.need_clear_rc = 9;
  EXPECT_EQ(dc_fpga_is_need_clear(2), 9u);
  EXPECT_EQ(dc_fpga_is_load(2), 1u);
  std::string out = capture_stdout([] { EXPECT_EQ(dc_fpga_show(), 0u); });
  EXPECT_EQ(out, "fpga[0]: not configured\nfpga[1]: not configured\nfpga[2]: configured\n");
}

TEST_F(FpgaSlots, LoadSequenceAndEachOperationFailingInTurn) {
  dc_fpga_ops t = full_table();
  ASSERT_EQ(dc_fpga_config(1, &t), 0u);
  const u8 img[16] = {};
  // The last two entries come from dc_fpga_self_test, whose result is what dc_fpga_load returns
  // after finish.
  const std::vector<std::string> all = {"prepare1", "load1:16:0", "finish1", "is_load", "reg_check"};
  EXPECT_EQ(dc_fpga_load(1, img, 16, 0), 0u);
  EXPECT_EQ(g_rec.calls, all);
  EXPECT_EQ(g_rec.finish_arg, 7u) << "finish receives the prepare result";
  ASSERT_NE(g_rec.load_ops, nullptr);
  EXPECT_EQ(g_rec.load_ops->clear, t_clear) << "load receives the slot's table";

  struct Case {
    const char *what;
    // A pointer to member names the one result a row changes; the rest keep the defaults of a
    // fresh Recorder.
    u32 Recorder::*rc;
    u32 value, want;
    std::vector<std::string> calls;
  };
  // A load result of 3 is replaced by DC_FPGA_ERR_LOAD, while a register check result of 0x77
  // reaches the caller unchanged. A nonzero prepare result is no error: it is only handed on to
  // finish.
  const Case cases[] = {
      {"prepare failing is passed to finish", &Recorder::prepare_rc, 0x55, 0, all},
      {"load failing skips finish", &Recorder::load_rc, 3, DC_FPGA_ERR_LOAD, {"prepare1", "load1:16:0"}},
      {"done not reported", &Recorder::is_load_rc, 0, DC_FPGA_ERR_NOT_DONE,
       {"prepare1", "load1:16:0", "finish1", "is_load"}},
      {"register check failing", &Recorder::reg_check_rc, 0x77, 0x77, all},
  };
  for (const auto &c : cases) {
    // Clears the calls of the previous row. Slot 1 needs no new table, because its functions read
    // g_rec when they are called.
    g_rec = Recorder{};
    g_rec.*c.rc = c.value;
    EXPECT_EQ(dc_fpga_load(1, img, 16, 0), c.want) << c.what;
    EXPECT_EQ(g_rec.calls, c.calls) << c.what;
  }
  g_rec = Recorder{};
  g_rec.clear_rc = 0x42;
  EXPECT_EQ(dc_fpga_clear(1), 0x42u);
}

TEST_F(FpgaSlots, AbsentPrepareGivesFinishZero) {
  dc_fpga_ops t = full_table();
  t.prepare = nullptr;
  ASSERT_EQ(dc_fpga_config(0, &t), 0u);
  // 99 differs from the field's default of 0, so a 0 afterwards proves that finish ran and was
  // given 0.
  g_rec.finish_arg = 99;
  const u8 img[1] = {};
  EXPECT_EQ(dc_fpga_load(0, img, 1, 1), 0u);
  EXPECT_EQ(g_rec.finish_arg, 0u);
}

// ---------------------------------------------------------------------------
// The ready-made SPI loader.
// ---------------------------------------------------------------------------

// A clock for the busy waits: 1 MHz, the count advancing 1 ms per read.
struct StepClock {
  dc_clock_interf ops;
  u64 count;
};
StepClock g_clk;
u32 c_init(dc_clock_interf *, void *) { return 0; }
u32 c_destroy(dc_clock_interf *) { return 0; }
u32 c_freq(dc_clock_interf *, u32 *hz) { *hz = 1000000; return 0; }
// At 1 MHz, 1000 counts are 1 ms, so a 100 ms wait spans about 100 reads and the tests do not
// depend on real time.
u32 c_count(dc_clock_interf *, u64 *c) { *c = (g_clk.count += 1000); return 0; }
u32 c_max(dc_clock_interf *, u64 *m) { *m = ~0ull; return 0; }
// Hands out a pointer into the static g_clk, so the table outlives the fixture. The count is not
// reset and runs on from one install to the next.
u32 c_install(void **obj) {
  g_clk.ops = {c_init, c_destroy, nullptr, nullptr, c_freq, c_count, c_max};
  *obj = &g_clk.ops;
  return 0;
}

// An FPGA on SPI chip select 1: PROGRAM (GPIO 45 low) drops the
// configuration and pulls DONE (GPIO 118) low; once released it takes the
// bytes it is sent and raises DONE when it has the whole bitstream.
class FpgaModel : public sim::SpiChip {
 public:
  FpgaModel(std::shared_ptr<ToviGpio> gpio, size_t bitstream) : gpio_(std::move(gpio)), need_(bitstream) {
    gpio_->drive(DC_FPGA_GPIO_DONE, 1);  // configured from an earlier load
  }
  // Takes whatever arrives and reports success; failed transfers are injected in the simulated
  // driver instead. DONE rises only outside PROGRAM and once need_ bytes are in, which here
  // includes the 0xFF trailer, so the image alone does not raise it.
  int transfer(const uint8_t *tx, uint8_t *, size_t len) override {
    sizes.push_back(len);
    if (tx != nullptr) got.insert(got.end(), tx, tx + len);
    if (!in_program && got.size() >= need_ && raises_done) gpio_->drive(DC_FPGA_GPIO_DONE, 1);
    return 0;
  }
  // Called for output changes of every pin, hence the filter on GPIO 45. Pulling it low also
  // forgets the bytes and sizes so far, so what a test compares was sent after the last clear.
  // With drops_done off, DONE and the record stay as they were.
  void program(uint32_t pin, uint32_t value) {
    if (pin != DC_FPGA_GPIO_PROG_A) return;
    in_program = value == 0;
    if (in_program && drops_done) {
      got.clear();
      sizes.clear();
      gpio_->drive(DC_FPGA_GPIO_DONE, 0);
    }
  }
  std::vector<uint8_t> got;
  std::vector<size_t> sizes;
  bool in_program = false, drops_done = true, raises_done = true;

 private:
  std::shared_ptr<ToviGpio> gpio_;
  size_t need_;
};

class SpiLoader : public ::testing::Test {
 public:
  // One full transfer and a remainder, so the send loop runs twice: 1 MiB, then 123 bytes.
  static constexpr u32 kLen = DC_FPGA_SPI_CHUNK + 123;
  void SetUp() override {
    gpio = sim::install_tovi_gpio(board);
    spi = sim::install_tovi_spi(board, 0);
    // The model drives DONE high in its constructor, so the GPIO simulation has to exist first.
    // DONE starting high also means that a clear has to see it really fall.
    fpga = std::make_shared<FpgaModel>(gpio, kLen + DC_FPGA_SPI_TRAILER);
    spi->attach(DC_FPGA_SPI_CS, fpga);
    // The callback captures a plain pointer because the model already shares ownership of gpio,
    // and a shared one could close a cycle. The fixture's fpga keeps the model alive meanwhile.
    gpio->on_output([m = fpga.get()](uint32_t pin, uint32_t v) { m->program(pin, v); });
    u8 bus = 0;
    dc_dev_desc sd = {reinterpret_cast<dc_dev_install_fn>(dc_spi_usr_install), &bus};
    ASSERT_EQ(dc_new_spi(0, &sd), 0u);
    // Bit 3 of the mode is clear, so an MSB-first load finds nothing to change and an LSB-first
    // load has to rewrite the configuration.
    dc_spi_config cfg = {0x01, 8, 25000000};
    ASSERT_EQ(dc_spi_set_config_mode(0, DC_FPGA_SPI_CS, &cfg), 0u);
    dc_dev_desc cd = {c_install, nullptr};
    ASSERT_EQ(dc_new_clock(0, &cd), 0u);
    // The odd index shows that the first argument has no influence on the table.
    ASSERT_EQ(dc_fpga_get_zr3303_defaut_loading_config(0xDEAD, &ops), 0u);
    ASSERT_EQ(dc_fpga_config(0, &ops), 0u);
    image.resize(kLen);
    // The bytes run 3, 10, 17 and so on, modulo 256. Neighbours always differ, so a byte lost at a
    // transfer boundary breaks the comparison.
    for (u32 i = 0; i < kLen; i++) image[i] = static_cast<u8>(i * 7 + 3);
    // Drops the requests made during set-up, so that the tests can compare the list from its first
    // entry.
    gpio->clear_requests();
  }
  // Slot 0 stays configured. ClearWithoutAClockReportsTheWaitFailure has already deleted the clock
  // when this runs, and the results here are ignored.
  void TearDown() override {
    dc_delete_clock(0);
    dc_delete_spi(0);
  }
  std::vector<uint8_t> expected_stream() const {
    std::vector<uint8_t> s(image.begin(), image.end());
    s.insert(s.end(), DC_FPGA_SPI_TRAILER, 0xFF);
    return s;
  }
  using Req = std::tuple<uint32_t, uint32_t, uint32_t>;
  std::vector<Req> gpio_requests() const {
    std::vector<Req> r;
    for (const auto &q : gpio->requests()) r.emplace_back(q.req, q.value, q.word2);
    return r;
  }
  sim::Board board;
  std::shared_ptr<ToviGpio> gpio;
  std::shared_ptr<sim::ToviSpi> spi;
  std::shared_ptr<FpgaModel> fpga;
  dc_fpga_ops ops = {};
  std::vector<u8> image;
};

// The expected request words keep the pin in the low bits. out_dir(45) is 0x3002D and in_dir(118)
// is 0x20076: bit 16 is set for an output only, bit 17 for both. In data() bit 17 carries the
// level, so data(46, 1) is 0x2002E.
constexpr uint32_t out_dir(uint32_t pin) { return pin | 1u << 16 | 1u << 17; }
constexpr uint32_t in_dir(uint32_t pin) { return pin | 1u << 17; }
constexpr uint32_t data(uint32_t pin, uint32_t v) { return pin | v << 17; }

TEST_F(SpiLoader, TableShape) {
  EXPECT_EQ(ops.prepare, nullptr);
  EXPECT_EQ(ops.finish, nullptr);
  // With a register check that always gives 0, the self test of this table rests on the DONE pin
  // alone.
  EXPECT_EQ(ops.reg_check(0), 0u);
  EXPECT_EQ(ops.is_need_clear(0), 0u);
  EXPECT_EQ(dc_fpga_get_zr3303_defaut_loading_config(0, nullptr), DC_FPGA_ERR_PARAM);
}

TEST_F(SpiLoader, LoadsTheImageInChunksWithTheClearAndDoneRequests) {
  std::string out = capture_stdout([&] { EXPECT_EQ(dc_fpga_load(0, image.data(), kLen, 1), 0u); });
  EXPECT_EQ(fpga->sizes, (std::vector<size_t>{DC_FPGA_SPI_CHUNK, 123, DC_FPGA_SPI_TRAILER}));
  EXPECT_TRUE(fpga->got == expected_stream());
  EXPECT_EQ(spi->config(DC_FPGA_SPI_CS).mode, 0x01) << "MSB first: bit 3 stays clear, mode not rewritten";
  // The order is that of program_clear. DONE is read once there because the model drops it as soon
  // as GPIO 45 goes low; had it stayed high, more reads would follow.
  const std::vector<Req> want = {
      {ToviGpio::kSetDir, in_dir(118), 0},   {ToviGpio::kSetDir, out_dir(45), 0},
      {ToviGpio::kSetData, data(45, 0), 0},  {ToviGpio::kSetDir, out_dir(46), 0},
      {ToviGpio::kSetData, data(46, 1), 0},  {ToviGpio::kGetData, 118, 0},
      {ToviGpio::kSetData, data(45, 1), 0},  {ToviGpio::kSetData, data(46, 0), 0},
      // the loader's done check, then the self test's
      {ToviGpio::kSetFunc, 118, 1},          {ToviGpio::kGetData, 118, 0},
      {ToviGpio::kSetFunc, 118, 1},          {ToviGpio::kGetData, 118, 0},
  };
  EXPECT_EQ(gpio_requests(), want);
  EXPECT_EQ(gpio->line(45).out, 1u);
  EXPECT_EQ(gpio->line(46).out, 0u);
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
}

TEST_F(SpiLoader, LeastSignificantBitFirstSetsModeBit3) {
  EXPECT_EQ(dc_fpga_load(0, image.data(), kLen, 0), 0u);
  // The mode goes from 0x01 to 0x09. Width and speed survive because the loader changes only the
  // mode in the configuration it has just read.
  EXPECT_EQ(spi->config(DC_FPGA_SPI_CS).mode, 0x01 | DC_FPGA_SPI_LSB_FIRST);
  EXPECT_EQ(spi->config(DC_FPGA_SPI_CS).bit_width, 8);
  EXPECT_EQ(spi->config(DC_FPGA_SPI_CS).speed, 25000000u);
}

TEST_F(SpiLoader, ImageArgumentsAreChecked) {
  // Calls the operation directly: dc_fpga_load would refuse the null image itself and turn any
  // loader error into DC_FPGA_ERR_LOAD.
  EXPECT_EQ(ops.load(0, nullptr, 4, 1, &ops), DC_FPGA_ERR_PARAM);
  EXPECT_EQ(ops.load(0, image.data(), 0, 1, &ops), DC_FPGA_ERR_PARAM);
  EXPECT_EQ(spi->transfers(), 0u);
}

TEST_F(SpiLoader, EachStepFailingInTurn) {
  // SPI requests in order: get configuration (1), set configuration (2, as
  // bit 3 changes), transfers (3, 4) and the trailer (5).
  struct Case {
    const char *what;
    std::function<void(SpiLoader &)> arm;
    std::vector<const char *> msgs;
    // Counts the transfers that reached the model. If request 4 fails, only the first chunk has
    // arrived, giving 1; if DONE fails to rise, both image transfers and the trailer have arrived,
    // giving 3.
    size_t transfers;
  };
  const Case cases[] = {
      {"get configuration", [](SpiLoader &t) { t.spi->fail(sim::Op::Ioctl, 1); },
       {"<0xffffffff>dc_spi_get_config_mode(0,1)\n"}, 0},
      {"set configuration", [](SpiLoader &t) { t.spi->fail(sim::Op::Ioctl, 2); },
       {"<0xffffffff>dc_spi_set_config_mode(0,1)\n"}, 0},
      {"first transfer", [](SpiLoader &t) { t.spi->fail(sim::Op::Ioctl, 3); }, {"<0xffffffff>dc_spi_transfer()\n"}, 0},
      {"remainder", [](SpiLoader &t) { t.spi->fail(sim::Op::Ioctl, 4); }, {"<0xffffffff>dc_spi_transfer()\n"}, 1},
      {"trailer", [](SpiLoader &t) { t.spi->fail(sim::Op::Ioctl, 5); }, {"<0xffffffff>dc_spi_transfer()\n"}, 2},
      {"clear: GPIO request", [](SpiLoader &t) { t.gpio->fail_next(ToviGpio::kSetDir); },
       {"<0x2400009>dc_fpga_clear()\n"}, 0},
      {"clear: DONE stays high", [](SpiLoader &t) { t.fpga->drops_done = false; },
       {"FPGA_CHECK_TIME time out \n", "<0x2>dc_fpga_clear()\n"}, 0},
      {"DONE does not rise", [](SpiLoader &t) { t.fpga->raises_done = false; },
       {"fpga done pin not high!\n", "Load fail, done pin is not high\n"}, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fpga->drops_done = fpga->raises_done = true;
    gpio->drive(DC_FPGA_GPIO_DONE, 1);
    // Cleared by hand, because rows that fail before the clear, or keep DONE high, do not make the
    // model forget the previous row.
    fpga->got.clear();
    fpga->sizes.clear();
    dc_spi_config cfg = {0x01, 8, 25000000};
    // An earlier row may have left bit 3 set. The loader would then skip its set request and every
    // later request number would be off by one.
    ASSERT_EQ(dc_spi_set_config_mode(0, DC_FPGA_SPI_CS, &cfg), 0u);
    // Armed last, so that the set request just above is not counted among the numbered ones.
    c.arm(*this);
    u32 rc = 0;
    std::string out = capture_stdout([&] { rc = dc_fpga_load(0, image.data(), kLen, 0); });
    // dc_fpga_load gives the same code for every loader failure, so the logged messages are what
    // identify the step.
    EXPECT_EQ(rc, DC_FPGA_ERR_LOAD);
    for (const char *m : c.msgs) EXPECT_NE(out.find(m), std::string::npos) << m << " in " << out;
    EXPECT_EQ(fpga->sizes.size(), c.transfers);
    // Whatever failed, PROGRAM is not left driven.
    EXPECT_TRUE(gpio->line(45).dir == 0 || gpio->line(45).out == 1);
    // The pins rest at opposite levels, 45 high and 46 low. A pin whose dir is 0 is accepted at
    // either level.
    EXPECT_TRUE(gpio->line(46).dir == 0 || gpio->line(46).out == 0);
  }
}

TEST_F(SpiLoader, ClearWithoutAClockReportsTheWaitFailure) {
  // The settling delay now fails after PROGRAM is already driven. Polling is skipped, but the pins
  // are still released, and the delay's error takes precedence over the result of the release.
  dc_delete_clock(0);
  capture_stdout([] { EXPECT_EQ(dc_fpga_clear(0), DC_CLOCK_ERR_NO_DEV); });
  EXPECT_EQ(gpio->line(45).out, 1u);
}

TEST_F(SpiLoader, ClearPollsDoneFiveTimes) {
  fpga->drops_done = false;
  u32 rc = 0;
  std::string out = capture_stdout([&] { rc = dc_fpga_clear(0); });
  EXPECT_EQ(rc, DC_FPGA_CLEAR_TIMEOUT);
  unsigned reads = 0;
  // The clear is called directly, so no read by the done check is mixed into the count of five.
  for (const auto &q : gpio->requests()) reads += q.req == ToviGpio::kGetData;
  EXPECT_EQ(reads, 5u);
  EXPECT_NE(out.find("FPGA_CHECK_TIME time out \n"), std::string::npos);
}

}  // namespace
