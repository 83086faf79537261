// The flash information family against recording fakes of the NAND
// controller and CFI NOR drivers, the simulated MTD flash and the serial
// flash controller: for every member the request, what the driver reads,
// what reaches the caller, the refusal and failure lines; then the
// erase-count bounds and the chip id with its fallback.
#include <errno.h>
#include <mtd/mtd-user.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/board.h"
#include "bsp/log.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/flash_info.h"
#include "sim/drivers/record_node.h"
#include "sim/mtd.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<u8>;
using sim::w32;

constexpr u8 kGuard = 0xCC;

Bytes pattern(size_t n, u8 first = 0x10) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<u8>(first + i);
  return b;
}

enum class Node { Nand, Cfi };

struct Case {
  const char *name;
  Node node;
  u32 cmd;
  std::function<u32(u8 *)> call;  // with a guard-filled 32-byte buffer
  Bytes sent;                     // what the driver reads
  Bytes answer;                   // written at answer_at
  u32 answer_at;
  Bytes out;                      // what the caller's buffer then starts with
  std::function<u32()> refused;
  std::string refused_line;
  std::string fail_line;          // for a failure with result -5 ("" : none)
};

const Bytes kBuf(16, kGuard);

const std::vector<Case> &cases() {
  static const std::vector<Case> c = {
      {"nb_get_nand_chip_id", Node::Nand, 0xFF010001,
       [](u8 *b) { return nb_get_nand_chip_id(2, reinterpret_cast<u32 *>(b)); },
       [] { Bytes s = w32({2}); s.resize(16, kGuard); return s; }(), w32({0xEC, 0xD3}), 4,
       w32({2, 0xEC, 0xD3}), [] { return nb_get_nand_chip_id(2, nullptr); },
       "[nb_get_nand_chip_id]Invalid params: info\n", "[nb_get_nand_chip_id]nb_get_chip_id(2) failed: -5\n"},
      {"nb_get_nand_chip_info", Node::Nand, 0xFF010002, [](u8 *b) { return nb_get_nand_chip_info(b); }, kBuf,
       pattern(16), 0, pattern(16), [] { return nb_get_nand_chip_info(nullptr); },
       "[nb_get_nand_chip_info]Invalid params: info\n", "[nb_get_nand_chip_info]nb_get_chip_info failed: -5\n"},
      {"nb_get_nandflash_chip_info", Node::Nand, 0xFF010005, [](u8 *b) { return nb_get_nandflash_chip_info(b); },
       kBuf, pattern(16, 0x40), 0, pattern(16, 0x40), [] { return nb_get_nandflash_chip_info(nullptr); },
       "[nb_get_nandflash_chip_info]Invalid params: info\n", ""},
      {"nb_get_norflash_error_count", Node::Cfi, 0xFF010003,
       [](u8 *b) { return nb_get_norflash_error_count(0, 1, 0x77, reinterpret_cast<u32 *>(b)); },
       w32({0, 1, 0x77, 0}), w32({42}), 12, w32({42}),
       [] { return nb_get_norflash_error_count(0, 0, 0, nullptr); },
       "[nb_get_norflash_error_count]Invalid params: index=0, flag=0, count= ,\n",
       "[nb_get_norflash_error_count]get nor flash error count failed: -5\n"},
      {"nb_get_norflash_chip_info", Node::Cfi, 0xFF010005, [](u8 *b) { return nb_get_norflash_chip_info(b); }, kBuf,
       pattern(16, 0x60), 0, pattern(16, 0x60), [] { return nb_get_norflash_chip_info(nullptr); },
       "[nb_get_norflash_chip_info]Invalid params: stats\n",
       "[nb_get_norflash_chip_info]get norflash chip info failed: -5\n"},
  };
  return c;
}

class FlashInfoFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    __bsp_log(9, "warm up\n");
    dc_log_set_level(3);
    for (const Case &c : cases())
      node(c)->reply(c.cmd, sim::RecordNode::ok(static_cast<u32>(c.sent.size()), c.answer, c.answer_at));
  }
  std::shared_ptr<sim::RecordNode> node(const Case &c) { return c.node == Node::Nand ? nand : cfi; }
  sim::Board board;
  std::shared_ptr<sim::RecordNode> nand = sim::install_record_node(board, "/dev/tovi_nand0");
  std::shared_ptr<sim::RecordNode> cfi = sim::install_record_node(board, "/dev/cfi_info0");
};

TEST_F(FlashInfoFamily, EveryMemberSendsItsRequestAndCopiesTheAnswer) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    auto n = node(c);
    n->clear();
    u8 buf[32];
    memset(buf, kGuard, sizeof buf);
    EXPECT_EQ(0u, c.call(buf));
    auto reqs = n->requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(c.cmd, reqs[0].req);
    EXPECT_EQ(c.sent, reqs[0].sent);
    EXPECT_EQ(c.out, Bytes(buf, buf + c.out.size()));
    for (size_t i = c.out.size(); i < sizeof buf; i++)
      if (i >= 16) {
        EXPECT_EQ(kGuard, buf[i]) << "byte " << i;
      }
  }
}

TEST_F(FlashInfoFamily, RefusedArgumentsLogTheirLineAndSendNothing) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    auto n = node(c);
    n->clear();
    u32 r = 0;
    std::string out = sim::capture_stdout([&] { r = c.refused(); });
    EXPECT_EQ(BSP_NB_ERROR, r);
    EXPECT_THAT(out, HasSubstr(c.refused_line));
    EXPECT_TRUE(n->requests().empty());
  }
  u32 count = 0;
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(BSP_NB_ERROR, nb_get_norflash_error_count(1, 0, 0, &count));
    EXPECT_EQ(BSP_NB_ERROR, nb_get_norflash_error_count(0, 2, 0, &count));
  });
  EXPECT_THAT(out, HasSubstr("[nb_get_norflash_error_count]Invalid params: index=1, flag=0, count= ,\n"));
  EXPECT_THAT(out, HasSubstr("[nb_get_norflash_error_count]Invalid params: index=0, flag=2, count= ,\n"));
  EXPECT_TRUE(cfi->requests().empty());
}

TEST_F(FlashInfoFamily, FailedRequestLogsItsLineAndReturnsTheResult) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    node(c)->fail_next(c.cmd, -5, EIO);
    u8 buf[32];
    memset(buf, kGuard, sizeof buf);
    u32 r = 0;
    std::string out = sim::capture_stdout([&] { r = c.call(buf); });
    EXPECT_EQ(static_cast<u32>(-5), r);
    if (!c.fail_line.empty()) {
      EXPECT_THAT(out, HasSubstr(c.fail_line));
    }
  }
}

TEST_F(FlashInfoFamily, MissingNodesAreLoggedAndOneQueryReadsAsEmpty) {
  board.remove_node("/dev/tovi_nand0");
  u8 buf[16];
  memset(buf, kGuard, sizeof buf);
  u32 id[4] = {};
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(BSP_NB_ERROR, nb_get_nand_chip_id(0, id));
    // The chip information of a board without the NAND controller is empty.
    EXPECT_EQ(0u, nb_get_nandflash_chip_info(buf));
  });
  EXPECT_THAT(out, HasSubstr("[nb_get_nand_chip_id]open /dev/tovi_nand0 failed, err=2\n"));
  EXPECT_EQ(Bytes(16, kGuard), Bytes(buf, buf + 16));
}

struct EraseCase {
  const char *name;
  u32 index, start, end, max_size;
  bool accepted;
};

TEST_F(FlashInfoFamily, EraseCountsCheckTheRangeInSixtyFourBits) {
  // The driver writes three counts to the buffer the record names.
  auto act = [](uint8_t *rec) {
    u64 addr;
    memcpy(&addr, rec + 16, 8);
    u32 *buff = reinterpret_cast<u32 *>(addr);
    buff[0] = 11, buff[1] = 22, buff[2] = 33;
    u32 n = 3;
    memcpy(rec + 24, &n, 4);
  };
  for (auto n : {nand, cfi}) {
    sim::RecordNode::Reply r = sim::RecordNode::ok(32);
    r.act = act;
    n->reply(0xFF010004, r);
  }
  sim::RecordNode::Reply r = sim::RecordNode::ok(32);
  r.act = act;
  cfi->reply(0xFF010007, r);
  const EraseCase rows[] = {
      {"three blocks", 0, 4, 6, 3, true},
      {"one more than the buffer", 0, 4, 7, 3, false},
      {"start after end", 0, 7, 6, 3, false},
      {"no buffer room", 0, 0, 0, 0, false},
      {"the whole 32-bit range wraps to 0", 0, 0, 0xFFFFFFFFu, 16, false},
  };
  using Fn = u32 (*)(u32, u32, u32, u32 *, u32, u32 *);
  const struct {
    const char *name;
    Fn fn;
    std::shared_ptr<sim::RecordNode> node;
    u32 cmd;
    const char *bad;
  } members[] = {
      {"nb_get_nandflash_erase_count", nb_get_nandflash_erase_count, nand, 0xFF010004,
       "Invalid params: index=%u, start=%u, end=%u, max_size=%u, buff= , size= \n"},
      {"nb_get_norflash_erase_count", nb_get_norflash_erase_count, cfi, 0xFF010004,
       "Invalid params: index=%u, start=%u, end=%u, max_size=%u, buff= , size= ,\n"},
      {"nb_get_norflash_erase_num", nb_get_norflash_erase_num, cfi, 0xFF010007,
       "Invalid params: index=%u, start=%u, end=%u, max_size=%u, buff= , size= ,\n"},
  };
  for (const auto &m : members) {
    for (const EraseCase &e : rows) {
      SCOPED_TRACE(std::string(m.name) + ": " + e.name);
      m.node->clear();
      u32 buff[16] = {};
      u32 size = 99;
      u32 res = 1;
      std::string out = sim::capture_stdout([&] { res = m.fn(e.index, e.start, e.end, buff, e.max_size, &size); });
      if (e.accepted) {
        EXPECT_EQ(0u, res);
        EXPECT_EQ(3u, size);
        EXPECT_EQ(22u, buff[1]);
        ASSERT_EQ(1u, m.node->requests().size());
        EXPECT_EQ(m.cmd, m.node->requests()[0].req);
        Bytes sent = m.node->requests()[0].sent;
        EXPECT_EQ(w32({e.index, e.start, e.end, e.max_size}), Bytes(sent.begin(), sent.begin() + 16));
      } else {
        EXPECT_EQ(BSP_NB_ERROR, res);
        char line[200];
        snprintf(line, sizeof line, m.bad, e.index, e.start, e.end, e.max_size);
        EXPECT_THAT(out, HasSubstr(std::string("[") + m.name + "]" + line));
        EXPECT_TRUE(m.node->requests().empty());
      }
    }
  }
  u32 buff[4], size = 0;
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(BSP_NB_ERROR, nb_get_norflash_erase_count(1, 0, 0, buff, 4, &size));
    EXPECT_EQ(BSP_NB_ERROR, nb_get_nandflash_erase_count(0, 0, 0, nullptr, 4, &size));
    EXPECT_EQ(BSP_NB_ERROR, nb_get_nandflash_erase_count(0, 0, 0, buff, 4, nullptr));
  });
  EXPECT_THAT(out, HasSubstr("[nb_get_norflash_erase_count]Invalid params: index=1,"));
  nand->fail_next(0xFF010004, -5, EIO);
  out = sim::capture_stdout([&] { EXPECT_EQ(static_cast<u32>(-5), nb_get_nandflash_erase_count(0, 0, 0, buff, 4, &size)); });
  EXPECT_THAT(out, HasSubstr("[nb_get_nandflash_erase_count]get nand flash erase count failed: -5\n"));
  cfi->fail_next(0xFF010007, -5, EIO);
  out = sim::capture_stdout([&] { EXPECT_EQ(static_cast<u32>(-5), nb_get_norflash_erase_num(0, 0, 0, buff, 4, &size)); });
  EXPECT_THAT(out, HasSubstr("[nb_get_norflash_erase_num]get nor flash erase count failed: -5\n"));
}

TEST_F(FlashInfoFamily, ChipIdComesFromTheControllerOrElseFromTheCfiDriver) {
  auto sfc = std::make_shared<sim::FlashInfoNode>(12);
  board.add_node("/dev/spi_flash_dev0", sfc);
  sfc->id({0, 0, 0, 0, 0xC2, 0x20, 0x19, 0x01, 0xEF, 0x40, 0x18, 0x02});
  nb_norflash_id id;
  memset(&id, kGuard, sizeof id);
  EXPECT_EQ(0u, nb_get_norflash_id(1, &id));
  EXPECT_EQ(1u, id.which);
  EXPECT_EQ((Bytes{0xEF, 0x40, 0x18, 0x02, kGuard, kGuard}), Bytes(id.id, id.id + 6));
  EXPECT_EQ(0u, nb_get_norflash_id(0, &id));
  EXPECT_EQ((Bytes{0xC2, 0x20, 0x19, 0x01}), Bytes(id.id, id.id + 4));
  EXPECT_TRUE(cfi->requests().empty());

  // The controller refuses: the CFI driver's two bytes are taken.
  cfi->reply(0xFF010001, sim::RecordNode::ok(12, {0x01, 0x7E}));
  sfc->fail(sim::Op::Ioctl, 1, EIO, -3);
  memset(&id, kGuard, sizeof id);
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(0u, nb_get_norflash_id(0, &id)); });
  EXPECT_THAT(out, HasSubstr("[get_sfc_norflash_chip_info]get sfc norflash chip info failed: -3\n"));
  EXPECT_EQ(0u, id.which);
  EXPECT_EQ(0x01, id.id[0]);
  EXPECT_EQ(0x7E, id.id[1]);
  ASSERT_EQ(1u, cfi->requests().size());
  EXPECT_EQ(Bytes(12, 0), cfi->requests()[0].sent);

  // Without the controller node the CFI driver answers at once; its failure is the result.
  board.remove_node("/dev/spi_flash_dev0");
  cfi->fail_next(0xFF010001, -5, EIO);
  out = sim::capture_stdout([&] { EXPECT_EQ(static_cast<u32>(-5), nb_get_norflash_id(1, &id)); });
  EXPECT_THAT(out, HasSubstr("[get_cfi_norflash_chip_info]get cfi norflash chip id failed: -5\n"));
  EXPECT_THAT(out, Not(HasSubstr("sfc")));
  board.remove_node("/dev/cfi_info0");
  out = sim::capture_stdout([&] { EXPECT_EQ(BSP_NB_ERROR, nb_get_norflash_id(1, &id)); });
  EXPECT_THAT(out, HasSubstr("[get_cfi_norflash_chip_info]open /dev/cfi_info0 failed, err=2\n"));

  out = sim::capture_stdout([&] {
    EXPECT_EQ(BSP_NB_ERROR, nb_get_norflash_id(2, &id));
    EXPECT_EQ(BSP_NB_ERROR, nb_get_norflash_id(0, nullptr));
  });
  EXPECT_THAT(out, HasSubstr("[get_sfc_norflash_chip_info]Invalid params: stats\n"));
}

TEST(FlashInfoMtd, GeometryAndEccStatisticsOfTheSimulatedFlash) {
  __bsp_log(9, "warm up\n");
  sim::Board board;
  sim::Mtd mtd(board);
  auto chip = sim::MtdChip::create(sim::MtdGeometry::nand(1u << 20, 16384, 512, 16), {});
  ASSERT_NE(nullptr, chip);
  mtd.add(chip);
  mtd_info_user info = {};
  EXPECT_EQ(0u, nb_get_nand_mtd_info_user(&info, "/dev/mtd0"));
  EXPECT_EQ(MTD_NANDFLASH, info.type);
  EXPECT_EQ(1u << 20, info.size);
  EXPECT_EQ(16384u, info.erasesize);
  EXPECT_EQ(512u, info.writesize);
  mtd_ecc_stats stats;
  memset(&stats, 0xFF, sizeof stats);
  EXPECT_EQ(0u, nb_get_nand_ecc_stats(&stats, "/dev/mtd0"));
  EXPECT_EQ(0u, stats.corrected);
  EXPECT_EQ(0u, stats.failed);

  // A link to the device is refused like a node that does not open.
  board.symlink("mtd0", "/dev/mtdlink");  // resolves to the working node
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(BSP_NB_ERROR, nb_get_nand_mtd_info_user(&info, "/dev/mtdlink"));
    EXPECT_EQ(BSP_NB_ERROR, nb_get_nand_ecc_stats(&stats, "/dev/mtd9"));
    EXPECT_EQ(BSP_NB_ERROR, nb_get_nand_mtd_info_user(nullptr, "/dev/mtd0"));
    EXPECT_EQ(BSP_NB_ERROR, nb_get_nand_ecc_stats(&stats, nullptr));
  });
  EXPECT_THAT(out, HasSubstr("[nb_get_nand_mtd_info_user]open /dev/mtdlink failed, err=40\n"));
  EXPECT_THAT(out, HasSubstr("[nb_get_nand_ecc_stats]open /dev/mtd9 failed, err=2\n"));
  EXPECT_THAT(out, HasSubstr("[nb_get_nand_mtd_info_user]Invalid params: stats\n"));
  EXPECT_THAT(out, HasSubstr("[nb_get_nand_ecc_stats]Invalid params: stats\n"));

  mtd.node(0)->fail(sim::Op::Ioctl, 1, EIO, -1);
  out = sim::capture_stdout([&] { EXPECT_EQ(BSP_NB_ERROR, nb_get_nand_mtd_info_user(&info, "/dev/mtd0")); });
  EXPECT_THAT(out, HasSubstr("[nb_get_nand_mtd_info_user]nb_get_nand_mtd_info_user failed: -1\n"));
}

}  // namespace
