// The PCIe wrappers against a recording fake of "/dev/pcie0" (every
// wrapper's request, record and answer, NULL arguments, failures), and the
// lane-down guard with a pollable fake lane node and real threads.
#include <errno.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/log.h"
#include "bsp/pcie.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/record_node.h"

namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<u8>;
using sim::w32;
using sim::w64;
using sim::cat;


// One row per wrapper, read by three parameterised tests: the plain call, the NULL call and the
// failed request. An empty sent() result means the record is not compared, and an empty null_call
// or fail_msg skips that check, so a new row needs only what applies to its wrapper.
struct Case {
  const char *name;
  u32 cmd;
  std::function<u32()> call;
  std::function<Bytes()> sent;          // the record as read (may hold addresses)
  // The fake places these bytes into the record at offset answer_at. For nb_pcie_get_err_count the
  // word 9 goes to byte 8, behind the two numbers the caller sent, and must arrive in g_count.
  Bytes answer = {};
  u32 answer_at = 0;
  std::function<void()> check = {};     // what reached the caller
  std::function<u32()> null_call = {};
  std::string null_msg = "";
  std::string fail_msg = "";
  // The code expected when the request itself fails. Rows whose wrapper returns all ones in that
  // case override it.
  u32 fail_code = 0xFFFFFFFE;
};

// Output targets of the table's calls. They are globals because the lambdas in the static table
// capture nothing and run long after the table is built, so the targets must outlive any one test
// body.
u32 g_count, g_word, g_status[5], g_size;
u64 g_base;
char g_snap[64];

// Built once on first use and shared by the tests. In the device BAR row the answer is 8 bytes of
// base and 4 of size at byte 24, so it fills bytes 24 to 35 of the 40-byte record, and the bytes
// from 20 on must be sent as zero.
const std::vector<Case> &cases() {
  static const std::vector<Case> c = {
      {"nb_pcie_probe", 0x5005, [] { return nb_pcie_probe(0x19E5, 0x1710, 2); }, [] { return w32({2, 0x19E5, 0x1710}); },
       {}, 0, {}, {}, "", "ioctl(PCIE_CMD_ENABLERC) error Num:0x2,Vendor:0x19e5,DevID:0x1710 ret:0xffffffff"},
      {"nb_pcie_init_all", 0x5023, [] { return nb_pcie_init_all(); }, [] { return Bytes(12, 0); }, {}, 0, {}, {}, "",
       "ioctl(PCIE_CMD_ENABLERC_DUPLICATED) error"},
      {"nb_pcie_get_status", 0x5008, [] { return nb_pcie_get_status(1, g_status); }, [] { return w32({1, 0, 0, 0, 0, 0}); },
       w32({1, 2, 3, 4, 5}), 4, [] { EXPECT_EQ(0, memcmp(g_status, w32({1, 2, 3, 4, 5}).data(), 20)); },
       [] { return nb_pcie_get_status(1, nullptr); }, "ulErrCount NULL\r\n", "ioctl(PCIE_CMD_GETSTATUS) error.",
       0xFFFFFFFF},
      {"nb_pcie_get_err_count", 0x5020, [] { return nb_pcie_get_err_count(1, 2, &g_count); }, [] { return w32({1, 2, 0}); },
       w32({9}), 8, [] { EXPECT_EQ(9u, g_count); }, [] { return nb_pcie_get_err_count(1, 2, nullptr); },
       "ulErrCount NULL\r\n", "ioctl(PCIE_CMD_GETERRCOUNT) error."},
      {"nb_pcie_clear_err_count", 0x5021, [] { return nb_pcie_clear_err_count(3, 4); }, [] { return w32({3, 4}); }, {}, 0,
       {}, {}, "", "ioctl(PCIE_CMD_CLEARERRCOUNT) error."},
      {"nb_pci_get_device_bar", 0x501F, [] { return nb_pci_get_device_bar(1, 2, 3, 4, 5, &g_base, &g_size); },
       [] { return Bytes(cat(w32({1, 2, 3, 4, 5, 0}), Bytes(16, 0))); }, cat(w64(0x4000000000ull), w32({0x100000})), 24,
       [] {
         EXPECT_EQ(0x4000000000ull, g_base);
         EXPECT_EQ(0x100000u, g_size);
       },
       [] { return nb_pci_get_device_bar(1, 2, 3, 4, 5, &g_base, nullptr); }, "size AND base NULL\r\n", "error"},
      {"nb_pci_config_read32", 0x5001, [] { return nb_pci_config_read32(1, 2, 3, 4, 0x10, &g_word); },
       [] { return Bytes{}; }, {}, 0, {}, [] { return nb_pci_config_read32(1, 2, 3, 4, 0x10, nullptr); },
       " data NULL\r\n", ""},
      {"nb_pci_config_write32", 0x5002, [] { return nb_pci_config_write32(1, 2, 3, 4, 0x10, 0xAB); },
       [] { return Bytes{}; }, {}, 0, {}, {}, "", "error"},
      {"nb_pci_device_probe", 0x5022, [] { return nb_pci_device_probe(1, 2, 3, 4, 5, 6); },
       [] { return w32({3, 4, 5, 6, 1, 2}); }, {}, 0, {}, {}, "", "ioctl(PCIE_CMD_PROBE_DEV) error"},
      {"nb_pci_hotplug_remove_device", 0x5024, [] { return nb_pci_hotplug_remove_device(1, 2, 3, 4, 5, 6); },
       [] { return w32({3, 4, 5, 6, 1, 2}); }, {}, 0, {}, {}, "", "ioctl(PCIE_CMD_REMOVE_DEV) error"},
      {"nb_pci_get_snapshot_info", 0x5026, [] { return nb_pci_get_snapshot_info(7, g_snap, sizeof g_snap); },
       [] { return cat(cat(w32({7, 0}), w64(reinterpret_cast<u64>(g_snap))), w32({64, 0})); }, {}, 0, {},
       [] { return nb_pci_get_snapshot_info(7, nullptr, 64); }, "pci get snapshot info para error, buf_len(64).",
       "ioctl(PCIE_CMD_GET_SNAPSHOT_INFO) error.", 0xFFFFFFFF},
  };
  return c;
}

class PcieFamily : public ::testing::Test {
 protected:
  // The warm-up line is logged before a test starts capturing, so anything printed by the first
  // log call stays out of the captured text.
  void SetUp() override {
    __bsp_log(9, "warm up\n");
    dc_log_set_level(3);
    const std::map<u32, u32> sizes = {{0x5005, 12}, {0x5023, 12}, {0x5008, 24}, {0x5020, 12}, {0x5021, 8}, {0x501F, 40},
                                      {0x5001, 40}, {0x5002, 40}, {0x5022, 24}, {0x5024, 24}, {0x5026, 24}};
    // sizes.at() throws for a request number without an entry, so a row added to cases() needs its
    // record size in the map above as well.
    for (const Case &c : cases()) pcie->reply(c.cmd, sim::RecordNode::ok(sizes.at(c.cmd), c.answer, c.answer_at));
  }
  sim::Board board;
  // Declared after board because its initialiser uses board; members are built in declaration
  // order and destroyed in reverse.
  std::shared_ptr<sim::RecordNode> pcie = sim::install_record_node(board, "/dev/pcie0");
};

// The recorder is cleared for each row so that the count of one request belongs to that wrapper
// alone. Starting r at 1 makes sure the expected 0 came from the call.
TEST_F(PcieFamily, EveryWrapperSendsItsRecordAndReturnsTheAnswer) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    pcie->clear();
    u32 r = 1;
    sim::capture_stdout([&] { r = c.call(); });
    EXPECT_EQ(0u, r);
    auto reqs = pcie->requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(c.cmd, reqs[0].req);
    Bytes want = c.sent();
    // The two configuration rows give no expected bytes, since their records carry an address the
    // table can't predict. ConfigurationWordsTravelThroughTheRecordsAddress checks those records
    // instead.
    if (!want.empty()) {
      EXPECT_EQ(want, reqs[0].sent);
    }
    if (c.check) c.check();
  }
}

TEST_F(PcieFamily, ConfigurationWordsTravelThroughTheRecordsAddress) {
  // The driver takes the five numbers, then writes or reads the 32-bit word
  // whose address the record carries at byte 24 (its length, 4, at byte 32).
  auto word_at = [](u8 *rec) {
    // Copied with memcpy because the record is a plain byte buffer, which need not be aligned for
    // a u64.
    u64 addr;
    memcpy(&addr, rec + 24, 8);
    return reinterpret_cast<u32 *>(addr);
  };
  u32 seen = 0, length = 0;
  sim::RecordNode::Reply rd = sim::RecordNode::ok(40);
  rd.act = [&](u8 *rec) {
    *word_at(rec) = 0xCAFEF00D;
    memcpy(&length, rec + 32, 4);
  };
  pcie->reply(0x5001, rd);
  u32 v = 0;
  ASSERT_EQ(0u, nb_pci_config_read32(1, 2, 3, 4, 0x10, &v));
  EXPECT_EQ(0xCAFEF00Du, v);
  EXPECT_EQ(4u, length);
  auto sent = pcie->requests().back().sent;
  ASSERT_EQ(40u, sent.size());
  // Bytes 0 to 19 are the five numbers and 20 to 23 are zero padding that puts the address at byte
  // 24. The comparison stops there because the address changes from run to run.
  EXPECT_EQ(w32({1, 2, 3, 4, 0x10, 0}), Bytes(sent.begin(), sent.begin() + 24));
  sim::RecordNode::Reply wr = sim::RecordNode::ok(40);
  // The word is read inside the hook, while the request is in progress. The value 0xAB was passed
  // by value, so the address in the record must not be relied on once the wrapper has returned.
  wr.act = [&](u8 *rec) { seen = *word_at(rec); };
  pcie->reply(0x5002, wr);
  ASSERT_EQ(0u, nb_pci_config_write32(1, 2, 3, 4, 0x10, 0xAB));
  EXPECT_EQ(0xABu, seen);
  // A failed read leaves the caller's word alone.
  v = 7;
  pcie->fail_next(0x5001);
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(0xFFFFFFFEu, nb_pci_config_read32(1, 2, 3, 4, 0x10, &v)); });
  EXPECT_EQ(7u, v);
  EXPECT_EQ("", out) << "a failed configuration read logs nothing";
}

// Starts r at 0 so that the expected all-ones code must come from the wrapper. The empty request
// list proves the check happens before anything reaches the node.
TEST_F(PcieFamily, NullArgumentsAreRefusedWithoutARequest) {
  for (const Case &c : cases()) {
    if (!c.null_call) continue;
    SCOPED_TRACE(c.name);
    pcie->clear();
    u32 r = 0;
    std::string out = sim::capture_stdout([&] { r = c.null_call(); });
    EXPECT_EQ(0xFFFFFFFFu, r);
    EXPECT_THAT(out, HasSubstr(c.null_msg));
    EXPECT_TRUE(pcie->requests().empty());
  }
}

TEST_F(PcieFamily, FailedRequestsLogAndGiveTheirCodes) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    // Arms one failure for the next request with this number; the rows that follow arm their own.
    pcie->fail_next(c.cmd, -1, EIO);
    u32 r = 0;
    std::string out = sim::capture_stdout([&] { r = c.call(); });
    EXPECT_EQ(c.fail_code, r);
    // The configuration read has an empty message here because it logs nothing on failure;
    // ConfigurationWordsTravelThroughTheRecordsAddress checks that silence.
    if (!c.fail_msg.empty()) {
      EXPECT_THAT(out, HasSubstr(c.fail_msg));
    }
  }
}

// The buffer is filled with 'x' before both calls and the fake writes no text, so a NUL in byte
// 63, the last of 64, can only come from the wrapper. It must be there after a failed request too.
// A length of 0 has no last byte and is refused.
TEST_F(PcieFamily, SnapshotAlwaysEndsWithNul) {
  memset(g_snap, 'x', sizeof g_snap);
  pcie->accept(0x5026, 24);
  EXPECT_EQ(0u, nb_pci_get_snapshot_info(0, g_snap, sizeof g_snap));
  EXPECT_EQ('\0', g_snap[63]);
  memset(g_snap, 'x', sizeof g_snap);
  pcie->fail_next(0x5026, -1, EIO);
  EXPECT_EQ(0xFFFFFFFFu, nb_pci_get_snapshot_info(0, g_snap, sizeof g_snap));
  EXPECT_EQ('\0', g_snap[63]);
  std::string out = sim::capture_stdout([] { EXPECT_EQ(0xFFFFFFFFu, nb_pci_get_snapshot_info(0, g_snap, 0)); });
  EXPECT_THAT(out, HasSubstr("buf_len(0)"));
}

// The first status word, at byte 4 of the record, decides: 1 lets the read through, 0 gives
// 0xFFFFFFFE and leaves v alone. A failed status request gives 0xFFFFFFFF instead, so callers can
// tell a link that is down from a status that could not be read.
TEST_F(PcieFamily, Mem32ReadOnlyWhileTheLinkIsUp) {
  u32 word = 0x12345678, v = 0;
  pcie->reply(0x5008, sim::RecordNode::ok(24, w32({1}), 4));
  EXPECT_EQ(0u, nb_pci_mem32_read(0, &word, &v));
  EXPECT_EQ(0x12345678u, v);
  pcie->reply(0x5008, sim::RecordNode::ok(24, w32({0}), 4));
  v = 0;
  EXPECT_EQ(0xFFFFFFFEu, nb_pci_mem32_read(0, &word, &v));
  EXPECT_EQ(0u, v);
  pcie->fail_next(0x5008);
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(0xFFFFFFFFu, nb_pci_mem32_read(0, &word, &v)); });
  EXPECT_THAT(out, HasSubstr("nb_pci_mem32_read: nb_pcie_get_status"));
  out = sim::capture_stdout([&] { EXPECT_EQ(0xFFFFFFFFu, nb_pci_mem32_read(0, nullptr, &v)); });
  EXPECT_THAT(out, HasSubstr("vaddr AND data NULL"));
  EXPECT_EQ(0xFFFFFFFFu, uio_pcie_get_status());
}

// Uses no fixture, so no fake node is installed and the open fails. The expected text names
// nb_pcie_probe although the call is nb_pcie_init_all.
TEST(PcieNoNode, WrappersGiveAllOnesAndTheOpenMessage) {
  __bsp_log(9, "warm up\n");
  sim::Board board;
  std::string out = sim::capture_stdout([] { EXPECT_EQ(0xFFFFFFFFu, nb_pcie_init_all()); });
  EXPECT_THAT(out, HasSubstr("nb_pcie_probe can't open /dev/pcie0."));
}

// ---- Lane guard --------------------------------------------------------------

class LaneGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    __bsp_log(9, "warm up\n");
    board.time_scale(1000);
    lane->pollable(0xF0000003);
  }
  // Waits (bounded) until the guard reports `want` for addr.
  bool flag_becomes(u64 addr, u32 want) {
    // 5000 rounds of at least 1 ms give the guard five seconds or more before the test gives up,
    // so a flag that never changes ends in a failure and not in a hang.
    for (int i = 0; i < 5000; i++) {
      if (dc_pcie_lane_read_linkdown_flag(addr) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  sim::Board board;
  std::shared_ptr<sim::RecordNode> lane = sim::install_record_node(board, "/dev/tovi_pcie_lane0");
  // 0x48 words are 0x120 bytes. The first test registers 0x100 of them, which leaves real memory
  // behind the window for the access at base + 0x104.
  alignas(8) u32 window[0x48] = {};
};

TEST_F(LaneGuard, AccessesIntoAWindowAreRefusedWhileTheLaneIsDown) {
  u64 base = reinterpret_cast<u64>(window);
  EXPECT_EQ(0u, dc_pcie_lane_read_linkdown_flag(base)) << "before any registration";
  ASSERT_EQ(0u, dc_pcie_lane_register_addr(0xAB, base, 0x100));
  EXPECT_EQ(1u, g_PcieLanePriInfo.started);
  window[0] = 0x11223344;
  u32 v = 0;
  EXPECT_EQ(0u, dc_pcie_lane_reg_read(&window[0], &v));
  EXPECT_EQ(0x44332211u, v) << "byte order reversed";
  EXPECT_EQ(0u, dc_pcie_lane_reg_write(&window[1], 0xAABBCCDD));
  EXPECT_EQ(0xDDCCBBAAu, window[1]);

  // The lane goes down: the driver's recovery request fails until the link is back.
  lane->reply(0xF0000003, sim::RecordNode::failing(-1, EAGAIN));
  // Raised only after the failing reply is in place. In the other order the recovery request could
  // succeed at once and the flag might drop again before the test sees it.
  lane->raise();
  ASSERT_TRUE(flag_becomes(base, 1));
  EXPECT_EQ(0xFFFFFFFFu, dc_pcie_lane_reg_read(&window[0], &v));
  EXPECT_EQ(0xFFFFFFFFu, v);
  EXPECT_EQ(0xFFFFFFFFu, dc_pcie_lane_reg_write(&window[1], 0x1));
  EXPECT_EQ(0xDDCCBBAAu, window[1]) << "nothing written";
  // The end address belongs to the window; one word further does not.
  EXPECT_EQ(0xFFFFFFFFu, dc_pcie_lane_reg_read(reinterpret_cast<u32 *>(base + 0x100), &v));
  EXPECT_EQ(0u, dc_pcie_lane_reg_read(reinterpret_cast<u32 *>(base + 0x104), &v));
  EXPECT_EQ(0u, dc_pcie_lane_read_linkdown_flag(base + 0x104));

  lane->accept(0xF0000003, 0);
  ASSERT_TRUE(flag_becomes(base, 0));
  EXPECT_EQ(0u, dc_pcie_lane_reg_read(&window[0], &v));
  // At least one request failed while the lane was down and a later one succeeded after accept(),
  // hence two or more.
  EXPECT_GE(lane->requests().size(), 2u) << "the recovery request was repeated while it failed";
}

TEST_F(LaneGuard, TableBoundsSizeZeroAndUnregister) {
  std::vector<u64> bases;
  // The made-up addresses run from 0x100000 to 0x113000 and are never accessed, only stored in the
  // table, which these 20 entries fill.
  for (int i = 0; i < 20; i++) {
    u64 b = 0x100000 + static_cast<u64>(i) * 0x1000;
    ASSERT_EQ(0u, dc_pcie_lane_register_addr(i, b, 0x10)) << i;
    bases.push_back(b);
  }
  EXPECT_EQ(0xFFFFFFFFu, dc_pcie_lane_register_addr(21, 0x900000, 0x10)) << "a 21st window";
  EXPECT_EQ(0u, dc_pcie_lane_unregister_addr(bases[5]));
  EXPECT_EQ(0u, dc_pcie_lane_register_addr(21, 0x900000, 0x10)) << "the freed entry is taken";
  // Frees an entry again, so the refusals of size 0 and address 0 below can't be blamed on a full
  // table.
  EXPECT_EQ(0u, dc_pcie_lane_unregister_addr(bases[6]));
  std::string out = sim::capture_stdout([] { EXPECT_EQ(0xFFFFFFFFu, dc_pcie_lane_register_addr(1, 0xA00000, 0)); });
  EXPECT_THAT(out, HasSubstr("size 0 refused"));
  EXPECT_EQ(0u, g_PcieLanePriInfo.size[6]) << "a window of size 0 is not stored (it would read as free)";
  EXPECT_EQ(0xFFFFFFFFu, dc_pcie_lane_register_addr(1, 0, 0x10));
  EXPECT_EQ(0xFFFFFFFFu, dc_pcie_lane_unregister_addr(0));
  EXPECT_EQ(0xFFFFFFFFu, dc_pcie_lane_read_linkdown_flag(0));
  u32 v;
  EXPECT_EQ(0xFFFFFFFFu, dc_pcie_lane_reg_read(nullptr, &v));
  EXPECT_EQ(0xFFFFFFFFu, dc_pcie_lane_reg_write(nullptr, 0));
}

TEST_F(LaneGuard, RegistrationsRacingAccessesAndLaneEventsStayConsistent) {
  // Threads register and unregister windows while others read through the
  // guard and the lane flaps: every read either succeeds with the word or is
  // refused while the lane is down, never anything else.
  u64 base = reinterpret_cast<u64>(window);
  ASSERT_EQ(0u, dc_pcie_lane_register_addr(1, base, sizeof window));
  window[3] = 0x01020304;
  std::atomic<bool> stop{false};
  std::atomic<unsigned> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; !stop; i++) {
        // Each thread stays in its own 0x10000 range and steps by 0x100 with windows of 0x80, so
        // the two never touch the same address. Thread 1 with i = 7 uses 0x210700. At most three
        // windows are registered at a time, far below the limit of 20.
        u64 b = 0x200000 + static_cast<u64>(t) * 0x10000 + static_cast<u64>(i % 8) * 0x100;
        dc_pcie_lane_register_addr(t, b, 0x80);
        dc_pcie_lane_unregister_addr(b);
      }
    });
  ts.emplace_back([&] {
    while (!stop) {
      u32 v = 0;
      u32 r = dc_pcie_lane_reg_read(&window[3], &v);
      // The word 0x01020304 reads as 0x04030201 through the byte-reversing guard. Code and value
      // are judged as a pair, so a success with all ones or a refusal with real data counts as
      // bad.
      if (!((r == 0 && v == 0x04030201) || (r == 0xFFFFFFFF && v == 0xFFFFFFFF))) bad++;
    }
  });
  lane->accept(0xF0000003, 0);
  for (int i = 0; i < 50; i++) {
    lane->raise();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Has to be set before the joins, since the three threads loop until they see it.
  stop = true;
  for (auto &t : ts) t.join();
  EXPECT_EQ(0u, bad.load());
}

}  // namespace
