#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "bsp/fwlog.h"
#include "bsp/logwin.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/armbsp_log.h"
#include "sim/drivers/ng_cpu_dfx.h"
#include "sim/uio.h"

namespace {

using sim::capture_stdout;

// The two areas lie apart at 0x100000 and 0x110000, both inside the 0x200000 bytes of memory that
// SetUp creates.
constexpr uint64_t kBios = 0x100000ull;
constexpr uint64_t kBiosLen = 0x1000;
constexpr uint64_t kUser = 0x110000ull;
constexpr uint64_t kUserLen = 0x1000;

// Gives each test a new board on which the log driver reports both areas. Tests that want the UIO
// path add the windows themselves.
class FwLog : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = b_.dev_mem(0x200000);  // small enough for the emulator
    drv_ = sim::add_armbsp_log(b_, kUser, kUserLen);
    drv_->set_area(sim::ArmbspLogNode::kBiosLogCfg, kBios, kBiosLen);
    // Plays the firmware's part: the clean request really empties the area, so tests can check the
    // memory as well as the call count.
    drv_->on_clean([this] { memset(bios(), 0, kBiosLen); });
  }
  uint8_t *bios() { return mem_->data() + kBios; }
  uint8_t *user() { return mem_->data() + kUser; }
  void set_bios(const std::string &bytes) {
    // The whole area is wiped first, so text left by an earlier case cannot pass for an older
    // part.
    memset(bios(), 0, kBiosLen);
    memcpy(bios(), bytes.data(), bytes.size());
  }
  // Writes the three 32-bit header words, magic, write position and data length, with the text
  // behind them at byte 12. pos is independent of the text's size, so a test can give a position
  // that does not match it.
  void set_user(uint32_t magic, uint32_t pos, const std::string &text) {
    uint32_t h[3] = {magic, pos, static_cast<uint32_t>(kUserLen - 12)};
    memcpy(user(), h, 12);
    memcpy(user() + 12, text.data(), text.size());
  }
  sim::Board b_;
  std::shared_ptr<sim::MemNode> mem_;
  std::shared_ptr<sim::ArmbspLogNode> drv_;
};

TEST_F(FwLog, BiosLogFileIsOlderThenNewerAndCleanedAfter) {
  // The explicit lengths in the cases matter: built from the literal alone, a std::string would
  // end at the first embedded NUL and lose the older part.
  struct Case {
    std::string area;
    std::string file;
  } cases[] = {
      {std::string("new text\0old text\0", 18), "old textnew text"},
      {std::string("only new\0\x01junk", 14), "only new"},  // not printable: no older part
      {std::string("only new", 8), "only new"},
  };
  for (const Case &c : cases) {
    set_bios(c.area);
    // The driver's counter runs on across the cases, so each one compares with the value before
    // its own call.
    unsigned before = drv_->clean_calls();
    std::string path = b_.host_path("/tmp/bios.txt");
    u32 r = 1;
    capture_stdout([&] { r = save_bios_log(path.c_str()); });
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(b_.read_file("/tmp/bios.txt"), c.file);
    EXPECT_EQ(drv_->clean_calls(), before + 1);
    EXPECT_EQ(bios()[0], 0);  // the driver emptied it
  }
  // An area with no NUL at all gives len - 1 bytes.
  memset(bios(), 'a', kBiosLen);
  std::string path = b_.host_path("/tmp/full.txt");
  capture_stdout([&] { EXPECT_EQ(save_bios_log(path.c_str()), 0u); });
  // The NUL search covers 4095 of the 4096 bytes, and without a hit the newer part is those 4095
  // bytes.
  EXPECT_EQ(b_.read_file("/tmp/full.txt"), std::string(kBiosLen - 1, 'a'));
}

TEST_F(FwLog, BiosLogIsKeptWhenTheCopyFails) {
  set_bios(std::string("text\0", 5));
  capture_stdout([&] { EXPECT_EQ(save_bios_log(nullptr), 0xFFFFFFFFu); });
  // The parent directory does not exist, so opening the file fails before the area is mapped or
  // cleaned.
  std::string bad = b_.host_path("/tmp/missing/dir/bios.txt");
  capture_stdout([&] { EXPECT_EQ(save_bios_log(bad.c_str()), 0xFFFFFFFFu); });
  EXPECT_EQ(drv_->clean_calls(), 0u);
  EXPECT_EQ(bios()[0], 't');
  // A failing clean request is the result.
  drv_->clean_result(-1, EIO);
  std::string path = b_.host_path("/tmp/bios.txt");
  // The copy itself succeeds here, as the file check below shows; the error comes only from the
  // clean request.
  capture_stdout([&] { EXPECT_NE(save_bios_log(path.c_str()), 0u); });
  EXPECT_EQ(b_.read_file("/tmp/bios.txt"), "text");
}

TEST_F(FwLog, BiosLogThroughUioWindow) {
  sim::add_uio_mmap(b_, 1);
  auto dev = sim::add_uio(b_, "uio_log_addr", {{"bios_log", kBios, kBiosLen}, {"user_log", kUser, kUserLen}});
  memcpy(dev->window(0), "uio new\0uio old\0", 16);
  // The text now lies in the UIO window rather than in the fixture's memory, so the clean callback
  // has to wipe the window instead.
  drv_->on_clean([&] { memset(dev->window(0), 0, kBiosLen); });
  std::string path = b_.host_path("/tmp/bios.txt");
  capture_stdout([&] { EXPECT_EQ(save_bios_log(path.c_str()), 0u); });
  EXPECT_EQ(b_.read_file("/tmp/bios.txt"), "uio olduio new");
  u8 buf[64] = {};
  u32 len = 0;
  // The save above emptied the window, so new text is laid in before the buffer function is tried
  // on the same window.
  memcpy(dev->window(0), "again\0", 6);
  capture_stdout([&] { EXPECT_EQ(save_bios_log_to_buff(1, buf, sizeof buf, &len), 0u); });
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "again");
}

TEST_F(FwLog, BiosLogToBufferAsItLies) {
  set_bios(std::string("newer\0older\0", 12));
  u8 buf[64];
  u32 len = 0;
  memset(buf, 0xEE, sizeof buf);
  capture_stdout([&] { EXPECT_EQ(save_bios_log_to_buff(1, buf, sizeof buf, &len), 0u); });
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), std::string("newer\0older", 11));
  EXPECT_EQ(drv_->clean_calls(), 0u);
  // Cut to the buffer: reported, and the log is kept whole even with keep 0.
  std::string out = capture_stdout([&] { EXPECT_EQ(save_bios_log_to_buff(0, buf, 4, &len), DC_FWLOG_CUT); });
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "newe");
  EXPECT_EQ(buf[4], 'r');  // nothing written past max
  EXPECT_NE(out.find("not enough buff to save bios log, max:0x4, len:0xb"), std::string::npos) << out;
  EXPECT_EQ(drv_->clean_calls(), 0u);
  // What fits whole is cleaned with keep 0.
  capture_stdout([&] { EXPECT_EQ(save_bios_log_to_buff(0, buf, sizeof buf, &len), 0u); });
  EXPECT_EQ(len, 11u);
  EXPECT_EQ(drv_->clean_calls(), 1u);
  capture_stdout([&] { EXPECT_EQ(save_bios_log_to_buff(0, nullptr, 4, &len), 0xFFFFFFFFu); });
}

TEST_F(FwLog, PublicLogToBufferKeepsTheWindowUsable) {
  // WritePos 5 covers only "hello", so the rest of the text must not be delivered.
  set_user(0xFFFFFFFFu, 5, "hello world");
  u8 buf[64] = {};
  u32 len = 0;
  capture_stdout([&] { EXPECT_EQ(save_pub_log_to_buff(1, buf, sizeof buf, &len), 0u); });
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "hello");
  capture_stdout([&] { EXPECT_EQ(save_pub_log_to_buff(0, buf, 3, &len), 0u); });
  EXPECT_EQ(len, 3u);
  uint32_t h[3];
  memcpy(h, user(), 12);
  EXPECT_EQ(h[0], 0xFFFFFFFFu);  // header intact: the writer goes on storing lines
  EXPECT_EQ(h[1], 0u);
  EXPECT_EQ(h[2], kUserLen - 12);
  // A WritePos beyond the window is bounded by it; a wrong magic gives 0.
  set_user(0xFFFFFFFFu, 0xFFFFFFF0u, "x");
  // The buffer is twice the window's size, so the expected 4084 bytes can only come from the
  // window's own bound and not from max.
  std::vector<u8> big(2 * kUserLen);
  capture_stdout([&] { EXPECT_EQ(save_pub_log_to_buff(1, big.data(), big.size(), &len), 0u); });
  EXPECT_EQ(len, kUserLen - 12);
  set_user(0x12345678u, 5, "hello");
  capture_stdout([&] { EXPECT_EQ(save_pub_log_to_buff(1, buf, sizeof buf, &len), 0u); });
  EXPECT_EQ(len, 0u);
}

TEST_F(FwLog, NetbiosLoginfoJoinsBothLogs) {
  set_bios(std::string("BIOS\0", 5));
  set_user(0xFFFFFFFFu, 4, "USER");
  u8 buf[64];
  memset(buf, 0xEE, sizeof buf);
  u32 len = 0;
  capture_stdout([&] { EXPECT_EQ(nb_get_netbios_loginfo(1, buf, sizeof buf, &len), 0u); });
  EXPECT_EQ(len, 8u);
  EXPECT_STREQ(reinterpret_cast<char *>(buf), "BIOSUSER");
  // This message goes out through printf and not through the log, so it is compared exactly,
  // carriage return included.
  std::string out = capture_stdout([&] { EXPECT_EQ(nb_get_netbios_loginfo(1, nullptr, 4, &len), 0xFFFFFFFFu); });
  EXPECT_EQ(out, "transfer loginfo to buff, invalid paramters\r\n");
  // Exactly full: no terminator beyond the buffer.
  memset(buf, 0xEE, sizeof buf);
  // "BIOS" takes 4 of the 6 bytes and the first 2 of "USER" fill the rest, which leaves no room
  // for a terminator.
  capture_stdout([&] { EXPECT_EQ(nb_get_netbios_loginfo(1, buf, 6, &len), 0u); });
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(buf[6], 0xEE);
}

TEST_F(FwLog, FmeaLogDeliversWholeReportOrItsLastLines) {
  b_.file("/proc/kbox/regions/KDFX_Module", "line one\nline two\nline three\n");
  u8 buf[128];
  memset(buf, 0xEE, sizeof buf);
  capture_stdout([&] { EXPECT_EQ(get_fmea_log(buf, sizeof buf), 0u); });
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 29), "line one\nline two\nline three\n");
  EXPECT_EQ(buf[29], 0xEE);  // the whole report gets no terminator
  memset(buf, 0xEE, sizeof buf);
  // The last 16 of the 29 bytes begin inside "line two", so that broken line is dropped and the 11
  // bytes of the last line are delivered with a NUL.
  capture_stdout([&] { EXPECT_EQ(get_fmea_log(buf, 16), 0u); });
  EXPECT_STREQ(reinterpret_cast<char *>(buf), "line three\n");
  capture_stdout([&] { EXPECT_EQ(get_fmea_log(nullptr, 16), 0xFFFFFFFFu); });
  capture_stdout([&] { EXPECT_EQ(get_fmea_log(buf, 0), 0xFFFFFFFFu); });
  b_.file("/proc/kbox/regions/KDFX_Module", "no line end at all");
  // The last 4 bytes, " all", hold no newline, so no whole line can be found.
  capture_stdout([&] { EXPECT_EQ(get_fmea_log(buf, 4), static_cast<u32>(-2)); });
  b_.remove("/proc/kbox/regions/KDFX_Module");
  // A missing report is not an error for the caller.
  capture_stdout([&] { EXPECT_EQ(get_fmea_log(buf, 16), 0u); });
}

TEST_F(FwLog, DfxInformationRequest) {
  auto dfx = sim::install_ng_cpu_dfx(b_);
  dc_dfx_info_req seen{};
  // Plays the driver: keeps a copy of the request and fills the entire buffer, so that the zero
  // found later in the last byte must have been set after the request returned.
  dfx->on(DC_FWLOG_DFX_INFO_CMD, [&](unsigned long arg) {
    memcpy(&seen, reinterpret_cast<void *>(arg), sizeof seen);
    memset(reinterpret_cast<void *>(seen.buf), 'z', seen.len);
    return 0;
  });
  u8 buf[16];
  memset(buf, 0xEE, sizeof buf);
  capture_stdout([&] { EXPECT_EQ(nb_get_dfx_infomation(buf, 8, 7, 1, 2, 3, 4), 0u); });
  EXPECT_EQ(seen.buf, reinterpret_cast<uintptr_t>(buf));
  EXPECT_EQ(seen.len, 8u);
  EXPECT_EQ(seen.type, 7);
  // 1 + 2 + 3 + 4 = 10 shows that the four extra arguments reached the request.
  EXPECT_EQ(seen.a + seen.b + seen.c + seen.d, 10u);
  EXPECT_EQ(buf[7], 0);
  EXPECT_EQ(buf[8], 0xEE);
  b_.file("/proc/kbox/regions/KDFX_Module", "fault\n");
  // Type 300 is answered from the report file. The handler above would have filled the buffer with
  // z.
  capture_stdout([&] { EXPECT_EQ(nb_get_dfx_infomation(buf, sizeof buf, 300, 0, 0, 0, 0), 0u); });
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 6), "fault\n");
  capture_stdout([&] { EXPECT_EQ(nb_get_dfx_infomation(buf, 0, 7, 0, 0, 0, 0), 0xFFFFFFFFu); });
}

// ---- BIOS image and update policy -----------------------------------------

struct Image {
  std::vector<uint8_t> b;
  // Lays out a minimal image: the word at 0x10044 holds p, and the configuration block starts at
  // 0x10000 + p. In that block 0x14 holds the offset of the bind-file record, whose number is at
  // byte 36, and 0x80 holds the entry count. The version text follows the 16-byte entries that
  // begin at 0x90; with the defaults it lands at 0x101B0.
  explicit Image(const char *ver, uint32_t p = 0x100, uint32_t n = 2, uint32_t bind_off = 0x400, uint32_t bind = 42)
      : b(0x10000 + 0x1000, 0) {
    put(0x10044, p);
    put(0x10000 + p + 0x14, bind_off);
    put(0x10000 + bind_off + 36, bind);
    put(0x10000 + p + 0x80, n);
    size_t at = 0x10000 + p + 0x90 + 16ull * n;
    // A version that is null or would run past the image is left out, so a large n does not write
    // outside the vector.
    if (ver != nullptr && at + strlen(ver) <= b.size()) memcpy(b.data() + at, ver, strlen(ver));
  }
  // Makes no bounds check: off + 4 must stay within the 0x11000 bytes. memcpy is used because off
  // need not be aligned.
  void put(size_t off, uint32_t v) { memcpy(b.data() + off, &v, 4); }
  const u32 *p() const { return reinterpret_cast<const u32 *>(b.data()); }
  u32 len() const { return static_cast<u32>(b.size()); }
};

TEST(BiosImage, VersionAndLengthChecks) {
  sim::Board board;
  char ver[32];
  Image good("ver=01.05.00T00");
  capture_stdout([&] { EXPECT_EQ(get_version_by_bios_file(good.p(), good.len(), ver, 32), 0u); });
  EXPECT_STREQ(ver, "01.05.00T00");
  // A version block without "ver=" is not an error; the default version is reported.
  Image none("nothing here");
  capture_stdout([&] { EXPECT_EQ(get_version_by_bios_file(none.p(), none.len(), ver, 32), 0u); });
  EXPECT_STREQ(ver, "00.00.00T00");
  // len is the length passed to the call, not the vector's size, so a cut file is simulated
  // without shrinking the image. The jump word covers 0x10044 to 0x10047, so both short lengths
  // miss part of it. A count of 0xF0 puts the version at 0x100 + 0x90 + 0xF00 = 0x1090, past the
  // 0x1000 bytes behind 0x10000.
  struct Case {
    uint32_t p, n, len;
    u32 want;
  } cases[] = {
      {0x100, 2, 0x10044, 0xFFFFFFFEu},       // ends before the jump word
      {0x100, 2, 0x10047, 0xFFFFFFFEu},       // jump word not whole
      {0x3FFFFF, 2, 0x11000, 0xFFFFFFFEu},    // configuration block beyond the end
      {0x100, 0xFFFFFFFFu, 0x11000, 0xFFFFFFFEu},  // entry count would overflow 32 bits
      {0x100, 0xF0, 0x11000, 0xFFFFFFFEu},    // version block beyond the end
      {0, 2, 0x11000, 0xFFFFFFFEu},           // no configuration block
  };
  for (const Case &c : cases) {
    // Building the image with p 0x3FFFFF would make put write outside the vector, so a harmless
    // value is used here and the bad words are set afterwards.
    Image img("ver=1.0", c.p < 0x800 ? c.p : 0x100, c.n < 0x100 ? c.n : 2);
    img.put(0x10044, c.p);
    // The count is placed only when the block lies inside the image; for the large p there is
    // nowhere to put it.
    if (c.p < 0x800) img.put(0x10000 + c.p + 0x80, c.n);
    std::vector<uint8_t> before = img.b;
    capture_stdout([&] { EXPECT_EQ(get_version_by_bios_file(img.p(), c.len, ver, 32), c.want) << c.p << " " << c.n; });
    EXPECT_EQ(img.b, before);  // the caller's image is never written
  }
  // The same image was accepted above with a 32-byte version buffer; one byte less is refused.
  capture_stdout([&] { EXPECT_EQ(get_version_by_bios_file(good.p(), good.len(), ver, 31), 0xFFFFFFFFu); });
}

TEST(BiosImage, BindFileNumber) {
  sim::Board board;
  char out[32];
  Image img("ver=1.0", 0x100, 2, 0x400, 1234);
  capture_stdout([&] { EXPECT_EQ(nb_get_bios_file_info(img.p(), img.len(), out), 0u); });
  EXPECT_STREQ(out, "1234");
  // Offset 0xFC0 leaves 0x40 bytes up to the end, enough for the number at byte 36, yet a refusal
  // is expected: the whole record has to lie inside, not just the number.
  struct Case {
    uint32_t p, bind_off, len;
    u32 want;
  } cases[] = {
      {0x100, 0x400, 0xFFFF, 0xFFFFFFFEu},    // shorter than 64 KiB
      {0x100, 0x400, 0x10044, 0xFFFFFFFEu},   // jump word missing
      {0, 0x400, 0x11000, 0xFFFFFFFEu},       // jump outside 1..0x3FFFFF
      {0x400000, 0x400, 0x11000, 0xFFFFFFFEu},
      {0xFF0, 0x400, 0x11000, 0xFFFFFFFEu},   // configuration block beyond the end
      {0x100, 0xFC0, 0x11000, 0xFFFFFFFEu},   // bind-file record beyond the end
      {0x100, 0xFFFFFFF0u, 0x11000, 0xFFFFFFFEu},  // record offset wraps
  };
  for (const Case &c : cases) {
    // Starts from a valid image and changes only the two words under test. The record offset is
    // written into the block at 0x100 even when c.p points elsewhere, so put stays in range.
    Image bad("ver=1.0", 0x100, 2, 0x400, 5);
    bad.put(0x10044, c.p);
    bad.put(0x10000 + 0x100 + 0x14, c.bind_off);
    // The filler tells an output that was cleared from one that was not touched.
    memset(out, 'x', sizeof out);
    capture_stdout([&] { EXPECT_EQ(nb_get_bios_file_info(bad.p(), c.len, out), c.want) << c.p; });
    if (c.len >= 0x10000) {
      EXPECT_EQ(out[0], 0);  // a file under 64 KiB leaves out alone
    }
  }
  capture_stdout([&] { EXPECT_EQ(nb_get_bios_file_info(nullptr, 0x11000, out), 0xFFFFFFFFu); });
}

TEST(BiosPolicy, RuleStrings) {
  struct Case {
    const char *cmdline;
    const char *ver;
    u32 policy;
    u32 result;
  } cases[] = {
      {"console=ttyS0", "ver=01.05.00T00", 1, 0},
      {"UPDATEVINFO=1,02.00.00T00", "ver=01.05.00T00", 2, 0},
      {"a=b UPDATEVINFO=1,01.00.00T00 c=d", "ver=01.05.00T00", 1, 0},
      {"UPDATEVINFO=2,02.00.00T00", "ver=01.05.00T00", 3, 0},
      {"UPDATEVINFO=3,01.00.00T00,02.00.00T00", "ver=01.50.00T00", 2, 0},
      {"UPDATEVINFO=3,01.00.00T00,02.00.00T00", "ver=00.90.00T00", 2, 0},
      {"UPDATEVINFO=3,01.00.00T00,02.00.00T00", "ver=02.10.00T00", 1, 0},
      {"UPDATEVINFO=2,02.00.00T00,1,01.00.00T00", "ver=01.05.00T00", 3, 0},
      {"UPDATEVINFO=1,02.00.00T00", "nothing", 2, 0},  // no version counts as 00.00.00T00
      {"UPDATEVINFO=9,01.00.00T00", "ver=01.05.00T00", 2, 0xFFFFFFF5u},
      {"UPDATEVINFO=1,junk", "ver=01.05.00T00", 2, 0xFFFFFFF5u},
      {"XUPDATEVINFO=1,99.00.00T00", "ver=01.05.00T00", 1, 0},  // not the variable itself
      {"UPDATEVINFO=1,01.00.00T01", "ver=01.00.00T00", 2, 0},
      {"UPDATEVINFO=1,02.00.00T00", "ver=01.05.00T00 ", 2, 0},      // padding behind the numbers
      {"UPDATEVINFO=1,01.00.00T00", "ver=01.05.00T00-rc2", 1, 0},   // a build suffix
      {"UPDATEVINFO=1,02.00.00T00 UPDATEVINFO=1,01.00.00T00", "ver=01.05.00T00", 2, 0},  // the first one
  };
  for (const Case &c : cases) {
    sim::Board board;
    board.cmdline(c.cmdline);
    Image img(c.ver);
    u32 policy = 0, r = 9;
    capture_stdout([&] { r = nb_get_bios_update_policy(img.p(), img.len(), &policy); });
    EXPECT_EQ(r, c.result) << c.cmdline << " " << c.ver;
    EXPECT_EQ(policy, c.policy) << c.cmdline << " " << c.ver;
  }
}

TEST(BiosPolicy, CommandLineEdges) {
  sim::Board board;
  Image img("ver=01.05.00T00");
  u32 policy = 0;
  capture_stdout([&] { EXPECT_EQ(nb_get_bios_update_policy(img.p(), img.len(), nullptr), 0xFFFFFFFFu); });
  // The variable far behind the first kilobyte is still found.
  board.cmdline(std::string(2000, 'a') + " UPDATEVINFO=1,02.00.00T00");
  // The variable starts behind 2000 other characters, so the command line has to be read beyond
  // its first part.
  capture_stdout([&] { EXPECT_EQ(nb_get_bios_update_policy(img.p(), img.len(), &policy), 0u); });
  EXPECT_EQ(policy, 2u);
  // A value of 300 digits is too long to be taken; it has its own error code, different from that
  // of a malformed rule.
  board.cmdline("UPDATEVINFO=1," + std::string(300, '1'));
  capture_stdout([&] { EXPECT_EQ(nb_get_bios_update_policy(img.p(), img.len(), &policy), 0xFFFFFFF6u); });
  EXPECT_EQ(policy, 2u);
  // An empty command line and a missing one are told apart by their codes.
  board.file("/proc/cmdline", "");
  capture_stdout([&] { EXPECT_EQ(nb_get_bios_update_policy(img.p(), img.len(), &policy), 0xFFFFFFF7u); });
  board.remove("/proc/cmdline");
  capture_stdout([&] { EXPECT_EQ(nb_get_bios_update_policy(img.p(), img.len(), &policy), 0xFFFFFFF8u); });
  EXPECT_EQ(policy, 2u);
}

}  // namespace

namespace {

TEST(UserLog, SavedToFileThenCleared) {
  sim::Board b;
  constexpr uint64_t kWin = 0x88000000ull;
  // The window and the range the log driver reports below share one address and size, so both
  // describe the same log.
  auto dev = sim::add_uio(b, "pub", {{"pub", kWin, 0x4000}});
  memset(dev->window(0), 0, 0x4000);
  sim::add_armbsp_log(b, kWin, 0x4000);
  // The null check comes before the first-call test in save_user_log, so this call does not use up
  // the attach that the next one needs.
  capture_stdout([&] { EXPECT_EQ(save_user_log(nullptr), 0xFFFFFFFFu); });
  std::string path = b.host_path("/tmp/user.txt");
  u32 r = 9;
  capture_stdout([&] { r = save_user_log(path.c_str()); });
  ASSERT_EQ(r, 0u);
  // The attach logged its start line, which is what the file holds.
  EXPECT_NE(b.read_file("/tmp/user.txt").find("@log init"), std::string::npos);
  uint32_t pos;
  // WritePos is the second header word, at byte 4; 0 means the window was emptied after the save.
  memcpy(&pos, dev->window(0) + 4, 4);
  EXPECT_EQ(pos, 0u);
  // The attach also leaves the public log module set for the process.
  ASSERT_NE(g_dc_log_public, nullptr);
}

}  // namespace
