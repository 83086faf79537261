// The secure-boot driver wrappers against the fake "/dev/sec_boot": the
// request and argument bytes of every member, bad arguments, failing
// requests (never passed on as data), and the root certificate through the
// system-control node.
#include <fcntl.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/secboot.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/sec_boot.h"
#include "sim/drivers/tovi_sysctl.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Turns the recorded request bytes into 64-bit words, so one comparison covers pointers and
// padding alike. Bytes beyond the last full word are dropped. The 16-byte file-check record with
// length 77 reads as {77, 0x1000} on a little-endian host: the u32 length and the zero u32 after
// it share the first word.
std::vector<u64> words64(const std::vector<u8> &b) {
  std::vector<u64> w(b.size() / 8);
  if (!w.empty()) memcpy(w.data(), b.data(), w.size() * 8);
  return w;
}

// The argument block a wrapper should send: the given words first, then zeros up to eight slots,
// so a stray value in an unused slot also fails the comparison. It takes at most eight words, as
// nothing checks the index.
std::vector<u64> block(std::initializer_list<u64> first) {
  std::vector<u64> w(8, 0);
  size_t i = 0;
  for (u64 v : first) w[i++] = v;
  return w;
}

u64 addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Gives each test its own board with a fake driver at the secure-boot node. The tests set results
// through drv_, call the exported wrappers and then look at what the driver received and what was
// logged.
class SecBootDrv : public ::testing::Test {
 protected:
  void SetUp() override {
    // The output of this first log call is captured and dropped, so it cannot show up in the text
    // the tests compare.
    sim::capture_stdout([] { __bsp_log(BSP_LOG_LEVEL_DETAIL, "start\n"); });
    drv_ = sim::install_sec_boot(board_);
  }
  // Its constructor installs the simulated port backend and its destructor takes it away again, so
  // the node has to be added after the board exists.
  sim::Board board_;
  std::shared_ptr<sim::SecBoot> drv_;
};

// Members whose argument travels unchanged or in an argument block.
TEST_F(SecBootDrv, RequestsAndArgumentsOfEveryMember) {
  // Static, because the lambdas in the table capture nothing and can name only objects of static
  // storage.
  static u8 ctx[16], data[16];
  static nb_efuse_req req = {{1, 2, 3}, 0};
  // The address must not be 0, or call() would refuse both efuse requests before they reach the
  // driver.
  req.buf = addr(data);
  struct Case {
    const char *name;
    u32 cmd;
    std::function<u32()> call;
    std::vector<u64> sent;  // the argument record as 64-bit words
    const char *fail;       // message with result 0x123
  } cases[] = {
      {"active", 0x4403, [] { return nb_sec_boot_active(0xABCDEF0123ull); }, {0xABCDEF0123ull},
       "[nb_sec_boot_active]active sec boot failed: 0x123\n"},
      {"esbc", 0x4402, [] { return nb_chk_esbc_file(0x1000, 77); }, {77, 0x1000},
       "[nb_chk_esbc_file]Check esbc file failed: 0x123\n"},
      {"efuse write", 0x4408, [] { return nb_efuse_write(&req); }, {1, 2, 3, addr(data)},
       "[nb_efuse_write]Efuse write failed: 0x123\n"},
      {"efuse read", 0x4409, [] { return nb_efuse_read(&req); }, {1, 2, 3, addr(data)},
       "[nb_efuse_read]Efuse read failed: 0x123\n"},
      {"huk init", 0x440B, [] { return nb_huk_derived_key_init(ctx); }, block({addr(ctx)}),
       "[nb_huk_derived_key_init][sec boot] huk key init failed: 0x123\n"},
      {"huk destory", 0x440C, [] { return nb_huk_derived_key_destory(ctx); }, block({addr(ctx)}),
       "[nb_huk_derived_key_destory][sec boot] huk key destory failed: 0x123\n"},
      {"huk encrypt", 0x440D, [] { return nb_huk_derived_key_encrypt(ctx, data); }, block({addr(ctx), addr(data)}),
       "[nb_huk_derived_key_encrypt][sec boot] huk key encrypt failed: 0x123\n"},
      {"huk decrypt", 0x440E, [] { return nb_huk_derived_key_decrypt(ctx, data); }, block({addr(ctx), addr(data)}),
       "[nb_huk_derived_key_decrypt][sec boot] huk key decrypt failed: 0x123\n"},
      {"sig cmd", 0x4404, [] { return nb_sig_cmd_proc(1, "abc"); }, block({1, addr("abc"), 4}),
       "[nb_sig_cmd_proc]sig cmd err: 291\n"},
  };
  // Each member runs twice: first with result 0 to compare the argument bytes, then with 0x123 to
  // see that the result comes back unchanged and is logged under the member's name. The signature
  // message prints in decimal, hence 291 for 0x123.
  for (const Case &c : cases) {
    EXPECT_EQ(c.call(), 0u) << c.name;
    std::vector<u64> got = words64(drv_->last_sent(c.cmd));
    // The pointer slot is thus not verified for this row; SignatureCommandLengths compares it with
    // the very pointer it passed.
    if (std::string(c.name) == "sig cmd") got[1] = addr("abc");  // literal addresses may differ per use
    EXPECT_EQ(got, c.sent) << c.name;
    drv_->result(c.cmd, 0x123);
    std::string log = sim::capture_stdout([&] { EXPECT_EQ(c.call(), 0x123u) << c.name; });
    EXPECT_THAT(log, HasSubstr(c.fail)) << c.name;
    drv_->result(c.cmd, 0);
  }
}

// Each refusal must return 0xFFFFFFFF, log its own message and send nothing. The two-argument key
// calls are tried with the second argument missing for encrypt and the first for decrypt, since
// their need mask 3 demands both.
TEST_F(SecBootDrv, BadArgumentsNeverReachTheDriver) {
  static u8 ctx[8];
  // A request that exists but has no data address: it passes the check of the argument itself and
  // fails the separate one on buf, which has a different message.
  static nb_efuse_req no_buf = {{0, 0, 0}, 0};
  struct Case {
    std::function<u32()> call;
    const char *msg;
  } cases[] = {
      {[] { return nb_chk_esbc_file(0, 4); }, "[nb_chk_esbc_file]Invalid pointer: esbc_buf\n"},
      {[] { return nb_efuse_read(nullptr); }, "[nb_efuse_read]nb_efuse_read: param is NULL\n"},
      {[] { return nb_efuse_write(nullptr); }, "[nb_efuse_write]nb_efuse_write: param is NULL\n"},
      {[] { return nb_efuse_read(&no_buf); }, "[nb_efuse_read]Invalid pointer: buf\n"},
      {[] { return nb_efuse_write(&no_buf); }, "[nb_efuse_write]Invalid pointer: buf\n"},
      {[] { return nb_huk_derived_key_init(nullptr); }, "[nb_huk_derived_key_init][sec boot] huk key init invalid param\n"},
      {[] { return nb_huk_derived_key_destory(nullptr); },
       "[nb_huk_derived_key_destory][sec boot] huk key destory invalid param\n"},
      {[] { return nb_huk_derived_key_encrypt(ctx, nullptr); },
       "[nb_huk_derived_key_encrypt][sec boot] huk key encrypt invalid param\n"},
      {[] { return nb_huk_derived_key_decrypt(nullptr, ctx); },
       "[nb_huk_derived_key_decrypt][sec boot] huk key decrypt invalid param\n"},
      {[] { return nb_sig_cmd_proc(0, nullptr); }, "[nb_sig_cmd_proc][sig cmd proc] init invalid param\n"},
      {[] { return nb_get_sec_log(nullptr, 256, 0); }, "[nb_get_sec_log]Invalid para: log_buf=nullx\n"},
  };
  for (const Case &c : cases) {
    std::string log = sim::capture_stdout([&] { EXPECT_EQ(c.call(), 0xFFFFFFFFu) << c.msg; });
    EXPECT_THAT(log, HasSubstr(c.msg));
  }
  // The driver's record covers the whole test, so one look at the end proves that none of the
  // cases got through.
  EXPECT_TRUE(drv_->requests().empty());
}

// The third slot carries the data length. Commands 0 to 2 take a string and count its terminator,
// so "hello" gives 6; the others have fixed lengths, and command 4 is the one that accepts a null
// pointer, with length 0.
TEST_F(SecBootDrv, SignatureCommandLengths) {
  // Larger than the longest fixed length, 88.
  static const u8 data[96] = {};
  struct Case {
    u32 cmd;
    const void *data;
    u64 len;
  } cases[] = {{0, "x", 2}, {2, "hello", 6}, {3, data, 8}, {4, nullptr, 0}, {5, data, 24}, {6, data, 88}};
  for (const Case &c : cases) {
    EXPECT_EQ(nb_sig_cmd_proc(c.cmd, c.data), 0u) << c.cmd;
    EXPECT_EQ(words64(drv_->last_sent(0x4404)), block({c.cmd, addr(c.data), c.len})) << c.cmd;
  }
  // Commands above 6 are refused without a request. The second call also passes null and still
  // gets the bad-command code, which shows that the range check comes before the pointer check.
  size_t before = drv_->requests().size();
  EXPECT_EQ(nb_sig_cmd_proc(7, data), 0xFFFFFFEAu);
  EXPECT_EQ(nb_sig_cmd_proc(0xFFFFFFFF, nullptr), 0xFFFFFFEAu);
  EXPECT_EQ(drv_->requests().size(), before);
}

TEST_F(SecBootDrv, EnableStateAndItsFailures) {
  drv_->enable_state(1);
  EXPECT_EQ(nb_is_sec_boot_en(), 1u);
  drv_->enable_state(0);
  EXPECT_EQ(nb_is_sec_boot_en(), 0u);
  // The -1 is returned as 0xFFFFFFFF. What matters to a caller is that a failed query differs from
  // 1, the enabled state.
  drv_->result(0x4401, -1, EIO);
  EXPECT_NE(nb_is_sec_boot_en(), 1u);
  // With the node and its placeholder gone the open itself fails, which takes the other error
  // path: this one logs a message, the failing request above does not.
  board_.remove_node("/dev/sec_boot");
  std::string log = sim::capture_stdout([] { EXPECT_EQ(nb_is_sec_boot_en(), 0xFFFFFFFFu); });
  EXPECT_THAT(log, HasSubstr("[nb_is_sec_boot_en]open /dev/sec_boot failed, err="));
}

TEST_F(SecBootDrv, HukSupportFlag) {
  drv_->huk_flag(1);
  EXPECT_EQ(nb_huk_is_support(), 1);
  // The wrapper clears its flag before the request, so a driver that succeeds without writing
  // yields 0 and not a leftover 7.
  drv_->huk_flag(7, false);  // the driver stores nothing
  EXPECT_EQ(nb_huk_is_support(), 0);
  drv_->result(0x440A, 5);
  std::string log = sim::capture_stdout([] { EXPECT_EQ(nb_huk_is_support(), -1); });
  EXPECT_THAT(log, HasSubstr("[nb_huk_is_support][sec boot] huk is support call failed: 0x5\n"));
}

TEST_F(SecBootDrv, CmsRootCertificate) {
  std::vector<u8> cert(600);
  // A changing pattern, so that a copy shifted by a byte would not compare equal.
  for (size_t i = 0; i < cert.size(); i++) cert[i] = static_cast<u8>(i * 7);
  drv_->cert(cert, 600);
  std::vector<u8> buf(NB_CMS_ROOT_CERT_MAX, 0xEE);
  EXPECT_EQ(nb_get_cms_root_cert(buf.data()), 600);
  EXPECT_TRUE(std::equal(cert.begin(), cert.end(), buf.begin()));
  // Only the 600 bytes the driver reported are copied; the rest of the caller's buffer keeps its
  // fill.
  EXPECT_EQ(buf[600], 0xEE);
  u32 len_sent;
  // The length field leads the record and works both ways: the wrapper sends the capacity, 2048,
  // and the driver replaces it with the real length.
  memcpy(&len_sent, drv_->last_sent(0x4406).data(), 4);
  EXPECT_EQ(len_sent, 2048u);

  // 4000 is above the 2048 bytes of the record, so the wrapper must reject it before it copies
  // anything.
  drv_->cert(cert, 4000);  // a length beyond the record
  std::string log = sim::capture_stdout([&] { EXPECT_EQ(nb_get_cms_root_cert(buf.data()), -1); });
  EXPECT_THAT(log, HasSubstr("[nb_get_cms_root_cert]memcpy_s fail !\r\n"));

  drv_->cert(cert, 600);
  drv_->result(0x4406, 9);
  // The earlier success left cert[0], which is 0, in the buffer; refilling it lets the check of
  // buf[0] prove that a failed request copies nothing.
  std::fill(buf.begin(), buf.end(), 0xEE);
  log = sim::capture_stdout([&] { EXPECT_EQ(nb_get_cms_root_cert(buf.data()), -1); });
  EXPECT_THAT(log, HasSubstr("[nb_get_cms_root_cert]get cms root cert failed: 0x9\n"));
  EXPECT_EQ(buf[0], 0xEE);
  log = sim::capture_stdout([] { EXPECT_EQ(nb_get_cms_root_cert(nullptr), -1); });
  EXPECT_THAT(log, HasSubstr("[nb_get_cms_root_cert]Invalid para: buf=nullx\n"));
}

TEST_F(SecBootDrv, DriverSecurityLog) {
  std::vector<u8> text(256);
  for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<u8>('a' + i % 26);
  drv_->sec_log(text);
  std::vector<u8> buf(300, 0xEE);
  EXPECT_EQ(nb_get_sec_log(buf.data(), 300, 5), 0u);
  EXPECT_TRUE(std::equal(text.begin(), text.end(), buf.begin()));
  std::vector<u8> sent = drv_->last_sent(0x4407);
  u32 size, type;
  // The record is 256 data bytes, then the size at 256 and the type at 260, 264 bytes in all. Both
  // fields are inputs that the wrapper must fill in before the request.
  memcpy(&size, &sent[256], 4);
  memcpy(&type, &sent[260], 4);
  EXPECT_EQ(size, 264u);
  EXPECT_EQ(type, 5u);
  EXPECT_EQ(dc_get_sec_log(buf.data(), 300, 5), 0u);

  // One byte short of the 256 that are copied as a whole: the log is refused, not cut. The two
  // functions tell the caller differently, 0xFFFFFFFF here and 0xFFFFFFFD from dc_get_sec_log.
  std::string log = sim::capture_stdout([&] { EXPECT_EQ(nb_get_sec_log(buf.data(), 255, 5), 0xFFFFFFFFu); });
  EXPECT_THAT(log, HasSubstr("[nb_get_sec_log]memcpy_s fail, ret= 0x"));
  // A negative length is caught before the cast to size_t, where -1 would become a huge buffer
  // size.
  EXPECT_EQ(nb_get_sec_log(buf.data(), -1, 5), 0xFFFFFFFFu);
  log = sim::capture_stdout([&] { EXPECT_EQ(dc_get_sec_log(buf.data(), 255, 5), 0xFFFFFFFDu); });
  // dc_get_sec_log goes through quiet_request and must stay silent even when it fails.
  EXPECT_EQ(log, "");

  drv_->result(0x4407, 3);
  std::fill(buf.begin(), buf.end(), 0xEE);
  log = sim::capture_stdout([&] { EXPECT_EQ(nb_get_sec_log(buf.data(), 300, 5), 3u); });
  EXPECT_THAT(log, HasSubstr("[nb_get_sec_log]nb_get_sec_log fail  ret[0x3]\n"));
  EXPECT_EQ(buf[0], 0xEE);
  log = sim::capture_stdout([&] { EXPECT_EQ(dc_get_sec_log(buf.data(), 300, 5), 3u); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(dc_get_sec_log(nullptr, 300, 5), 0xFFFFFFFFu);
  board_.remove_node("/dev/sec_boot");
  EXPECT_EQ(dc_get_sec_log(buf.data(), 300, 5), 0xFFFFFFFFu);
}

// ---- Root certificate through the system-control node ---------------------

class RootCert : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::capture_stdout([] { __bsp_log(BSP_LOG_LEVEL_DETAIL, "start\n"); });
    sysctl_ = sim::install_tovi_sysctl(board_);
    // Answers the length request. The handlers read the fixture's members when they run, so a test
    // can change the certificate or a result after SetUp.
    sysctl_->on(0xFF01000C, [this](unsigned long arg) {
      if (len_ret_ != 0) return len_ret_;
      u32 n = static_cast<u32>(cert_.size());
      memcpy(reinterpret_cast<void *>(arg), &n, 4);
      return 0;
    });
    // Copies the whole certificate without knowing the caller's buffer size, so the buffer must
    // hold cert_.size() bytes. That is why nb_get_cms_root_cert_info asks for the length first.
    sysctl_->on(0xFF01000D, [this](unsigned long arg) {
      if (cert_ret_ != 0) return cert_ret_;
      memcpy(reinterpret_cast<void *>(arg), cert_.data(), cert_.size());
      return 0;
    });
  }
  sim::Board board_;
  std::shared_ptr<sim::ToviSysctl> sysctl_;
  std::string cert_ = std::string(100, 'C');
  // What the two requests return; anything but 0 makes the handler leave the caller's memory
  // alone.
  int len_ret_ = 0, cert_ret_ = 0;
};

TEST_F(RootCert, LengthAndContents) {
  u32 len = 0;
  EXPECT_EQ(nb_get_cms_root_cert_len(&len), 0u);
  EXPECT_EQ(len, 100u);
  // Each call closes the descriptor it used, so -1 is the expected state between calls.
  EXPECT_EQ(g_bt_fd, -1);
  std::vector<u8> buf(100);
  // A buffer of exactly the certificate's length is enough; only a larger certificate is refused.
  EXPECT_EQ(nb_get_cms_root_cert_info(buf.data(), 100), 0u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), cert_);
  EXPECT_EQ(g_bt_fd, -1);
}

TEST_F(RootCert, ShortBufferIsLeftUntouched) {
  std::vector<u8> buf(99, 0xEE);
  std::string log = sim::capture_stdout([&] { EXPECT_NE(nb_get_cms_root_cert_info(buf.data(), 99), 0u); });
  EXPECT_THAT(log, HasSubstr("len 99 > aclen 100.\n"));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](u8 b) { return b == 0xEE; }));
  EXPECT_EQ(g_bt_fd, -1);
}

TEST_F(RootCert, Failures) {
  u8 buf[128] = {1};
  std::string log = sim::capture_stdout([&] {
    EXPECT_EQ(nb_get_cms_root_cert_len(nullptr), NB_ROOT_CERT_ERR_PARAM);
    EXPECT_EQ(nb_get_cms_root_cert_info(nullptr, 10), NB_ROOT_CERT_ERR_PARAM);
  });
  EXPECT_THAT(log, HasSubstr("para is null\n"));

  // Failing the length request must leave len as it was, and nb_get_cms_root_cert_info must hand
  // on the same code without asking for the contents.
  len_ret_ = 0x21;
  u32 len = 0;
  log = sim::capture_stdout([&] { EXPECT_EQ(nb_get_cms_root_cert_len(&len), 0x21u); });
  EXPECT_THAT(log, HasSubstr("get ioctl error![0x21]\n"));
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(nb_get_cms_root_cert_info(buf, sizeof buf), 0x21u);
  EXPECT_EQ(g_bt_fd, -1);

  len_ret_ = 0;
  cert_ret_ = 0x22;
  // A non-zero first byte makes the clearing visible: when the contents request fails, buf[0] is
  // set to 0, unlike the short-buffer case, which leaves the buffer untouched.
  buf[0] = 'x';
  EXPECT_EQ(nb_get_cms_root_cert_info(buf, sizeof buf), 0x22u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(g_bt_fd, -1);

  board_.remove_node("/dev/tovi_sysctl0");
  log = sim::capture_stdout([&] { EXPECT_EQ(nb_get_cms_root_cert_len(&len), NB_ROOT_CERT_ERR_OPEN); });
  EXPECT_THAT(log, HasSubstr("open /dev/tovi_sysctl0 fail\n"));
  EXPECT_THAT(log, HasSubstr("fd init error![0x4600007]\n"));
}

TEST_F(RootCert, AnOpenDescriptorIsUsedAgain) {
  // bt_fd_init takes over a descriptor that is already open instead of opening a second one, and
  // the call closes it at the end although it did not open it.
  g_bt_fd = dc_open2("/dev/tovi_sysctl0", O_RDWR);  // a descriptor left open
  ASSERT_GE(g_bt_fd, 0);
  u32 len = 0;
  std::string log = sim::capture_stdout([&] { EXPECT_EQ(nb_get_cms_root_cert_len(&len), 0u); });
  EXPECT_THAT(log, HasSubstr("init had ok\n"));
  EXPECT_EQ(len, 100u);
  EXPECT_EQ(g_bt_fd, -1);
}

}  // namespace
