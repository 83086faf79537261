// The DFX register dump and patrol register sampling on simulated UIO
// windows (a guard page behind every mapping), the forwarding commands
// against fake drivers, the CPU diagnostics text, the NAND diagnostics with
// their statistics file, and the statistics storage file.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/inspect.h"
#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/patrol.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/ng_cpu_dfx.h"
#include "sim/port_wrap.h"
#include "sim/print_capture.h"
#include "sim/uio.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Printed = sim::PrintCapture;

// Gives each test a fresh simulated board whose one UIO device, soc, has two windows: sysctl with
// 0x1000 bytes at 0x80000000 and gpio with 0x100 bytes at 0x80010000. A test writes a list file
// into the board, calls the exported function and then checks up to three traces: the captured
// standard output, the text held by Printed, and guard.live(), the number of mappings still held.
class DfxBoard : public ::testing::Test {
 protected:
  sim::Board board;
  // Has to stay below board: members are initialised in declaration order, and add_uio works on
  // the finished board.
  std::shared_ptr<sim::UioDevice> uio = sim::add_uio(board, "soc", {{"sysctl", 0x80000000, 0x1000}, {"gpio", 0x80010000, 0x100}});
  sim::GuardMaps guard;

  void SetUp() override {
    // Each sysctl word holds its own offset under a fixed top digit, so a dumped value tells where
    // it was read: offset 0x10 gives a0000010. A dump from the wrong place therefore cannot match
    // by chance.
    for (u32 i = 0; i < 0x1000; i += 4) {
      u32 v = 0xA0000000u | i;
      memcpy(uio->window(0) + i, &v, 4);
    }
    (void)sim::capture_stdout([] { __bsp_log(BSP_LOG_LEVEL_FAIL, "set-up\n"); });
  }
  void TearDown() override {}
};

TEST_F(DfxBoard, RegisterDumpBySection) {
  // A register line gives device, window, offset, width and count, with the offset in hexadecimal:
  // "10 4 2" means two 4-byte words from 0x80000010. The faulty lines sit between good ones on
  // purpose, to show that the dump goes on after them. "ff0 4 8" ends at 0xff0 + 32 = 0x1010, 16
  // bytes past the window.
  board.file("/orvane/lib/DFX_REGS_UIO.TXT",
             "[ sys ]\nsoc sysctl 10 4 2\nbroken line\nsoc sysctl -4 4 1\n[gpio]\nsoc gpio 0 1 4\n[sys]\nsoc sysctl 20 4 1\n"
             "soc sysctl ff0 4 8\n[ ]\nsoc sysctl 0 4 1\n");
  Printed out;
  std::string so = sim::capture_stdout([] { EXPECT_EQ(dc_dfx_regs_show(":sys"), 0u); });
  std::string t = out.text();
  EXPECT_THAT(so, HasSubstr("----sys----\n"));
  EXPECT_THAT(so, HasSubstr("UIO mode and sscanf_s error ret:"));
  EXPECT_THAT(so, HasSubstr("sscanf_s reg_num is {1}, offset is {-4}, reg_width is {4}\n"));
  EXPECT_THAT(t, HasSubstr("00000000-80000010: a0000010 a0000014"));
  EXPECT_THAT(t, HasSubstr("00000000-80000020: a0000020"));  // the second section of that name
  // The gpio group lies between the two sys groups, so its absence shows that the filter is
  // applied again at every header.
  EXPECT_THAT(t, Not(HasSubstr("80010000")));
  // Nothing may stay mapped after a dump, the refused range included.
  EXPECT_EQ(guard.live(), 0u);
  // A range past the window is refused by the display; "[ ]" names no
  // section but ends the one before it.
  EXPECT_THAT(so, HasSubstr("dc_d_phy_uio return error ret:-2\n"));
  EXPECT_THAT(t, Not(HasSubstr("00000000-80000000:")));
}

TEST_F(DfxBoard, RegisterShowArguments) {
  board.file("/orvane/lib/DFX_REGS_UIO.TXT", "[a]\nsoc gpio 0 1 2\n[b]\nsoc sysctl 0 4 1\n");
  Printed out;
  // Characters such as * and ; in the group name fail the whole call, before the list is matched.
  EXPECT_EQ(dc_dfx_regs_show(":a*"), DC_DFX_ERR_PATTERN);
  EXPECT_EQ(dc_dfx_regs_show(":a;rm"), DC_DFX_ERR_PATTERN);
  EXPECT_EQ(dc_dfx_regs_show("a"), 0u);  // no colon: nothing
  EXPECT_EQ(out.text(), "");
  // Null selects every group, unlike the string without a colon above, which selects none.
  std::string so = sim::capture_stdout([] { EXPECT_EQ(dc_dfx_regs_show(nullptr), 0u); });
  EXPECT_THAT(so, HasSubstr("----a----\n"));
  EXPECT_THAT(so, HasSubstr("----b----\n"));
  // A whole register line dumps its range without the file; a range
  // outside the window is refused by the display.
  board.remove("/orvane/lib/DFX_REGS_UIO.TXT");
  u32 r[3];
  // The codes are kept in r and compared after the capture, because only then does so hold the
  // printed text that the last check attaches to its failure message.
  so = sim::capture_stdout([&] {
    r[0] = dc_dfx_regs_dump("soc sysctl 8 4 1");
    r[1] = dc_dfx_regs_dump("soc sysctl ff0 4 8");
    r[2] = dc_dfx_regs_dump("gone");
  });
  EXPECT_EQ(r[0], 0u);
  // A refused range still returns 0 here; the refusal shows only in the printed -2.
  EXPECT_EQ(r[1], 0u);
  EXPECT_EQ(r[2], 7u) << so;  // bare 7: the list file does not resolve
  // The display keeps its columns aligned to 16-byte rows. 0x80000008 is two words into its row,
  // so two blank columns of nine characters come before the value.
  EXPECT_THAT(out.text(), HasSubstr("00000000-80000008:                   a0000008"));
  EXPECT_THAT(so, HasSubstr("dc_d_phy_uio return error ret:-2\n"));
  EXPECT_EQ(guard.live(), 0u);
}

TEST_F(DfxBoard, RegisterModules) {
  EXPECT_EQ(dc_dfx_regs_show_modules(), DC_DFX_ERR_PARAM);  // no list file yet
  board.file("/orvane/lib/DFX_REGS.TXT", "[one]\nx\n  [ two ]  \n[]\n");
  ASSERT_EQ(dc_dfx_regs_config("/orvane/lib/DFX_REGS.TXT"), 0u);
  std::string so = sim::capture_stdout([] { EXPECT_EQ(dc_dfx_regs_show_modules(), 0u); });
  // Blanks around the brackets and inside them are dropped, the plain line x is not taken for a
  // header, and "[]" adds no empty line.
  EXPECT_EQ(so, "one\ntwo\n");
  EXPECT_EQ(dc_dfx_regs_config(nullptr), DC_DFX_ERR_PARAM);
}

TEST_F(DfxBoard, PatrolSampling) {
  board.file("/orvane/lib/PATROL_REGS_UIO.TXT", "soc sysctl 0x10 4 0x2\nbad\nsoc gpio 0x2 1 0x3\n");
  memcpy(uio->window(1), "\x01\x02\x03\x04\x05\x06", 6);
  dc_patrol_param p{};
  (void)p;
  // Showing the items is refused until dc_patrol_regs has read the list.
  std::string so = sim::capture_stdout([] { EXPECT_EQ(dc_patrol_regs_show(), DC_PATROL_REGS_ERR_PARAM); });
  EXPECT_THAT(so, HasSubstr("patrol regs is not init\n"));
  u32 rc = 0;
  so = sim::capture_stdout([&] { rc = dc_patrol_regs(); });
  // The two valid lines count as items and their lengths add up to 2 + 3 = 5 registers; the line
  // "bad" is skipped without failing the list.
  EXPECT_THAT(so, HasSubstr("regs_info_num=2, regs_num=5\r\n"));
  so = sim::capture_stdout([] { EXPECT_EQ(dc_patrol_regs_show(), 0u); });
  // map_size runs from the window start to the end of the last register: 0x10 + 4 * 2 = 0x18. For
  // the gpio item below it is 0x2 + 1 * 3 = 0x5.
  EXPECT_THAT(so, HasSubstr("phy_addr:0x80000010, width:4, length:0x2, virt_addr= , map_size:0x18, map_offset:0x10\n"));
  EXPECT_THAT(so, HasSubstr("phy_addr:0x80010002, width:1, length:0x3, virt_addr= , map_size:0x5, map_offset:0x2\n"));
  EXPECT_EQ(guard.live(), 2u);  // the mappings live on for the sampling
  (void)rc;
}

TEST_F(DfxBoard, PatrolListWithABadWidthIsFinal) {
  board.file("/orvane/lib/PATROL_REGS_UIO.TXT", "soc sysctl 0x10 3 0x2\n");
  std::string so = sim::capture_stdout([] { EXPECT_EQ(dc_patrol_regs(), DC_DFX_ERR_PARAM); });
  EXPECT_THAT(so, HasSubstr("reg_width=3 err!\r\n"));
  // The list is valid now, but the missing regs_info_num line shows that it is not read again: the
  // first failed attempt settles the outcome for later calls.
  board.file("/orvane/lib/PATROL_REGS_UIO.TXT", "soc sysctl 0x10 4 0x2\n");
  so = sim::capture_stdout([] { (void)dc_patrol_regs(); });  // an empty record, no new initialisation
  EXPECT_THAT(so, Not(HasSubstr("regs_info_num")));
  EXPECT_EQ(guard.live(), 0u);
}

TEST_F(DfxBoard, PatrolListTooLongAndWindowTooSmall) {
  std::string many;
  // Every line is valid by itself, so the refusal can only come from the number of items.
  for (int i = 0; i < 4097; i++) many += "soc gpio 0x0 1 0x1\n";
  board.file("/orvane/lib/PATROL_REGS_UIO.TXT", many);
  std::string so = sim::capture_stdout([] { EXPECT_EQ(dc_patrol_regs(), DC_DFX_ERR_PARAM); });
  EXPECT_THAT(so, HasSubstr("patrol reg item overflow(4097)\n"));
}

TEST_F(DfxBoard, PatrolRegistersPastTheirWindowUnmapEverything) {
  // The first item fits its window; the second ends at 0xF0 + 8 * 4 = 0x110, past the 0x100 bytes
  // of gpio.
  board.file("/orvane/lib/PATROL_REGS_UIO.TXT", "soc sysctl 0x0 4 0x4\nsoc gpio 0xF0 4 0x8\n");
  std::string so = sim::capture_stdout([] { EXPECT_EQ(dc_patrol_regs(), DC_DFX_ERR_PARAM); });
  EXPECT_THAT(so, HasSubstr("goto errorexit, ret = -5"));
  // The mapping of the valid first item has to be released too when a later one fails.
  EXPECT_EQ(guard.live(), 0u);
}

TEST_F(DfxBoard, EthernetForwarding) {
  auto drv = std::make_shared<sim::RequestNode>();
  std::vector<u16> words;
  // The fake driver picks the 16-bit word at byte 16 of the request argument and records it, so
  // the test can compare what each call sent and in which order.
  drv->on(0x89F6, [&](unsigned long arg) {
    u16 w;
    memcpy(&w, reinterpret_cast<u8 *>(arg) + 16, 2);
    words.push_back(w);
    return 0;
  });
  // The functions take name and number apart and join them: "eth" and 1 reach this device as eth1.
  board.add_netdev("eth1", drv);
  EXPECT_EQ(dc_dfx_eth_show_status("eth", 1), 0u);
  EXPECT_EQ(dc_dfx_eth_show_bd("eth", 1), 0u);
  EXPECT_EQ(dc_dfx_eth_set_loop("eth", 1, 0x0500, 0x1FF), 0u);
  EXPECT_EQ(dc_dfx_serdes0_entry("eth", 1, 0x0777), 0u);
  // One word per call, in call order. Mode 0x0500 and value 0x1FF arrive as the single word
  // 0x05FF, not as their sum 0x06FF.
  EXPECT_EQ(words, (std::vector<u16>{0x0201, 0x0301, 0x05FF, 0x0777}));
  // Names that are not one plain interface name never reach a request or a command.
  std::string so = sim::capture_stdout([] {
    EXPECT_EQ(dc_dfx_eth_show_status("eth1 down", 0), DC_DFX_ERR_ETH_IOCTL);
    // With its number this name has 22 characters, while a Linux interface name holds at most 15.
    EXPECT_EQ(dc_dfx_eth_show_status("averyveryverylongname", 0), DC_DFX_ERR_ETH_IOCTL);
    EXPECT_EQ(dc_dfx_eth_show_config("eth0 down", 1), DC_DFX_ERR_PARAM);
    EXPECT_EQ(dc_dfx_eth_show_config("$(reboot)", 1), DC_DFX_ERR_PARAM);
    EXPECT_EQ(dc_dfx_eth_show_config(nullptr, 1), DC_DFX_ERR_PARAM);
  });
  EXPECT_THAT(so, HasSubstr("param is NULL\n"));
  // Still the four words from before, so the refused names raised no request on eth1.
  EXPECT_EQ(words.size(), 4u);
  // A well-formed name without a device does get as far as the request, whose result -1 is printed
  // as 0xffffffff.
  so = sim::capture_stdout([] { EXPECT_EQ(dc_dfx_eth_show_status("nosuch", 0), DC_DFX_ERR_ETH_IOCTL); });
  EXPECT_THAT(so, HasSubstr("Err ioctl!rt=0xffffffff,cmd=0x89f6,err="));
  EXPECT_THAT(so, HasSubstr("dc_dfx_eth_private_request eth_ioctl error!rt=0xffffffff\n"));
  u8 frame[60] = {};
  so = sim::capture_stdout([&] {
    EXPECT_EQ(dc_dfx_eth_send_packet("eth", 0, nullptr, 60), DC_DFX_ERR_PARAM);
    EXPECT_EQ(dc_dfx_eth_send_packet("eth", 0, frame, 0), DC_DFX_ERR_PARAM);
  });
  EXPECT_THAT(so, HasSubstr("invalid data_size: 0\n"));
}

TEST_F(DfxBoard, ForwardingArgumentChecks) {
  u8 id[16];
  // Null and a non-empty string are both turned down with the parameter code; no flash node exists
  // on this board, so these checks need none.
  EXPECT_EQ(dc_dfx_flash_show_status(nullptr), DC_DFX_FLASH_ERR_PARAM);
  EXPECT_EQ(dc_dfx_flash_show_status("x"), DC_DFX_FLASH_ERR_PARAM);
  EXPECT_EQ(dc_dfx_norflash_get_chip_id(nullptr), DC_DFX_FLASH_ERR_PARAM);
  EXPECT_EQ(dc_sfc_norflash_get_chip_id(nullptr), DC_DFX_FLASH_ERR_PARAM);
  EXPECT_EQ(dc_dfx_sata_show_status("x"), DC_DFX_SATA_ERR_PARAM);
  EXPECT_EQ(dc_dfx_sata_show_status(nullptr), DC_DFX_SATA_ERR_PARAM);
  EXPECT_NE(dc_dfx_sata_show_status(""), 0u);  // no disk on this board
  (void)id;
}

TEST_F(DfxBoard, CpuDiagnostics) {
  auto dfx = std::make_shared<sim::RequestNode>();
  dc_cpudfx_req seen{};
  // The request carries the address of the caller's buffer in buf. The handler keeps a copy of the
  // request for the checks below and writes its answer through that address, as a driver would.
  dfx->on(DC_CPUDFX_CMD, [&](unsigned long arg) {
    memcpy(&seen, reinterpret_cast<void *>(arg), sizeof seen);
    strcpy(reinterpret_cast<char *>(seen.buf), "cpu0: ok\n");
    return 0;
  });
  board.add_node("/dev/ng_cpu_dfx0", dfx);
  FILE *f = tmpfile();
  dc_mml_cpudfx_dump_set(f);
  ASSERT_EQ(dc_mml_cpudfx_get_info(":1,2,3,4,5"), 0u);
  EXPECT_EQ(seen.len, DC_CPUDFX_BUF_LEN);
  // The five numbers after the colon fill value[0] to value[4] in the order given.
  EXPECT_EQ(seen.value[0], 1u);
  EXPECT_EQ(seen.value[4], 5u);
  rewind(f);
  char b[64] = {};
  // Nine bytes is the length of "cpu0: ok\n": the dump stops at the end of the text and does not
  // write out the whole buffer.
  EXPECT_EQ(fread(b, 1, sizeof b, f), 9u);
  EXPECT_STREQ(b, "cpu0: ok\n");
  // The dump target has to be reset before fclose, or the library would be left holding a closed
  // stream.
  dc_mml_cpudfx_dump_set(nullptr);
  fclose(f);
  std::string so = sim::capture_stdout([] {
    // All five numbers and the leading colon are required; four numbers, no colon and null give
    // the same error.
    EXPECT_EQ(dc_mml_cpudfx_get_info(":1,2,3,4"), DC_DFX_ERR_PARAM);
    EXPECT_EQ(dc_mml_cpudfx_get_info("1,2,3,4,5"), DC_DFX_ERR_PARAM);
    EXPECT_EQ(dc_mml_cpudfx_get_info(nullptr), DC_DFX_ERR_PARAM);
    EXPECT_EQ(dc_mml_cpudfx_buf_dump(nullptr, 3), DC_CPUDFX_ERR_EMPTY);
  });
  EXPECT_THAT(so, HasSubstr("para error!\n"));
}

// The CPU diagnostics print into the running sub-command's output.
TEST_F(DfxBoard, CpuDiagnosticsInsideASubCommand) {
  auto dfx = std::make_shared<sim::RequestNode>();
  dfx->on(DC_CPUDFX_CMD, [&](unsigned long arg) {
    dc_cpudfx_req r;
    memcpy(&r, reinterpret_cast<void *>(arg), sizeof r);
    strcpy(reinterpret_cast<char *>(r.buf), "DFXTEXT\n");
    return 0;
  });
  board.add_node("/dev/ng_cpu_dfx0", dfx);
  dc_mml_scmd_register("cpudfx", dc_mml_cpudfx_get_info, "");
  // The handler prints no differently than before; running under the parser is what sends its text
  // to the file named in the second argument.
  ASSERT_EQ(dc_mml_scmd_parser("cpudfx:0,0,0,0,0", "/tmp/out.txt"), 0u);
  EXPECT_THAT(board.read_file("/tmp/out.txt"), HasSubstr("DFXTEXT\n"));
}

// Adds a fake NAND device node that answers the show, count, chip id and pin error requests. The
// counts come from erases and errors, read anew at each request, so a test can change them between
// calls.
class NandDiag : public DfxBoard {
 protected:
  std::shared_ptr<sim::RequestNode> nand = std::make_shared<sim::RequestNode>();
  u32 erases = 3, errors = 1;
  void SetUp() override {
    // The base set-up must still run: it fills the sysctl window and writes the first log line.
    DfxBoard::SetUp();
    nand->on(DC_DFX_NAND_SHOW_CMD, [](unsigned long) { return 0; });
    nand->on(DC_DFX_NAND_INFO_CMD, [this](unsigned long arg) {
      dc_dfx_nand_info i{};
      i.erase_times = erases;
      i.erase_err_times = errors;
      memcpy(reinterpret_cast<void *>(arg), &i, sizeof i);
      return 0;
    });
    // The id bytes go 4 bytes into the argument, so the chip id test also proves that the library
    // copies them out from that place.
    nand->on(DC_DFX_NAND_CHIP_ID_CMD, [](unsigned long arg) {
      memcpy(reinterpret_cast<u8 *>(arg) + 4, "\xEC\xF1\x00\x95\x40", 5);
      return 0;
    });
    nand->on(DC_DFX_NAND_PIN_ERR_CMD, [](unsigned long arg) {
      *reinterpret_cast<u8 *>(arg) = 0x5A;
      return 0;
    });
    board.add_node("/dev/tovi_nand0", nand);
  }
};

TEST_F(NandDiag, StatisticsFileAndDriverCounts) {
  // eraseTimes stands twice in the file and its last value, 7, is the one that counts.
  board.file("/tmp/nandstat", "eraseTimes5 eraseErrTimes2 eraseTimes7");
  ASSERT_EQ(dc_set_filename("/tmp/nandstat"), 0u);
  Printed out;
  EXPECT_EQ(dc_dfx_nand_show_status(nullptr), DC_NAND_DFX_ERR_PARAM);
  EXPECT_EQ(dc_dfx_nand_show_status("x"), DC_NAND_DFX_ERR_PARAM);
  // Bad arguments are refused before the driver is asked anything.
  EXPECT_TRUE(nand->requests().empty());
  ASSERT_EQ(dc_dfx_nand_show_status(""), 0u);
  EXPECT_EQ(out.text(), "eraseTimes is 0xa\neraseErrTimes is 0x3\n");  // 7 + 3, 2 + 1
  ASSERT_EQ(dc_set_nand_flash_new_stainfo(), 0u);
  std::string file = board.read_file("/tmp/nandstat");
  ASSERT_EQ(file.size(), 1024u);
  // The file holds decimal numbers while the display is hexadecimal, so the total shown as 0xa is
  // 10 here. c_str() ends the comparison at the first zero byte, leaving out the rest of the 1024
  // bytes.
  EXPECT_EQ(std::string(file.c_str()), "eraseTimes10 eraseErrTimes3");
  u8 id[5];
  EXPECT_EQ(dc_dfx_nand_get_chip_id(2, id), 0u);
  EXPECT_EQ(memcmp(id, "\xEC\xF1\x00\x95\x40", 5), 0);
  EXPECT_EQ(dc_dfx_nand_get_chip_id(2, nullptr), DC_NAND_DFX_ERR_PARAM);
  u8 pin = 0;
  EXPECT_EQ(dc_dfx_nand_get_pin_err_info(&pin), 0u);
  EXPECT_EQ(pin, 0x5A);
  dc_dfx_nand_info info;
  EXPECT_EQ(dc_dfx_nand_get_info(&info), 0u);
  // This is the driver's own count, without the 7 from the file.
  EXPECT_EQ(info.erase_times, 3u);
  EXPECT_EQ(dc_dfx_nand_get_info(nullptr), DC_NAND_DFX_ERR_PARAM);
}

TEST_F(NandDiag, WithoutAFileTheDriversCountsAlone) {
  Printed out;
  ASSERT_EQ(dc_dfx_nand_show_status(""), 0u);
  EXPECT_EQ(out.text(), "eraseTimes is 0x3\neraseErrTimes is 0x1\n");
}

TEST_F(NandDiag, NoDeviceNode) {
  board.remove_node("/dev/tovi_nand0");
  std::string so = sim::capture_stdout([] { EXPECT_EQ(dc_dfx_nand_show_status(""), DC_NAND_DFX_ERR_INIT); });
  EXPECT_THAT(so, HasSubstr("dc_dfx_nand_init error("));
}

TEST(DfxFiles, SetFilename) {
  // One character over the limit; the last check of this test accepts exactly 4096. No such file
  // is created, so a name is judged by its pointer and length, not by whether it exists.
  std::string longp(4097, 'a');
  std::string so = sim::capture_stdout([&] {
    EXPECT_EQ(dc_set_filename(nullptr), DC_SET_FILENAME_ERR_PARAM);
    EXPECT_EQ(dc_set_filename(longp.c_str()), DC_SET_FILENAME_ERR_PARAM);
  });
  EXPECT_THAT(so, HasSubstr("param is NULL\n"));
  EXPECT_THAT(so, HasSubstr("filepath length error"));
  EXPECT_EQ(dc_set_filename(std::string(4096, 'b').c_str()), 0u);
}

TEST(DfxFiles, StorageFile) {
  sim::Board board;
  u32 v = 9;
  EXPECT_EQ(dc_get_flash_last_stainfo("a", nullptr), 1u);
  EXPECT_EQ(dc_get_flash_last_stainfo("a", &v), 3u);
  // v started at 9: a failed lookup clears the result instead of leaving the old value in it.
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(dc_create_storage_file(nullptr), 1u);
  ASSERT_EQ(dc_create_storage_file("/tmp/store"), 0u);
  // A storage file that was only just created cannot be read yet. The 10240 bytes written below
  // are what let the lookups succeed.
  std::string so = sim::capture_stdout([&] { EXPECT_EQ(dc_get_flash_last_stainfo("a", &v), 8u); });
  EXPECT_THAT(so, HasSubstr("fread is error.\n"));
  std::string text = "cnt12 other4 cnt34";
  text.resize(10240, ' ');
  board.file("/tmp/store", text);
  EXPECT_EQ(dc_get_flash_last_stainfo("cnt", &v), 0u);
  EXPECT_EQ(v, 34u);  // the last occurrence
  EXPECT_EQ(dc_get_flash_last_stainfo("other", &v), 0u);
  EXPECT_EQ(v, 4u);
  // A name matches as a plain prefix, with no check that it ends where the digits begin, so "cnt1"
  // finds "cnt12" and yields 2. Names that extend one another with digits would be confused.
  EXPECT_EQ(dc_get_flash_last_stainfo("cnt1", &v), 0u);  // "cnt1" then "2"
  EXPECT_EQ(v, 2u);
  // An update is read back by the next read.
  ASSERT_EQ(dc_set_flash_new_stainfo("other", 777), 0u);
  EXPECT_EQ(dc_get_flash_last_stainfo("other", &v), 0u);
  EXPECT_EQ(v, 777u);
  EXPECT_EQ(board.read_file("/tmp/store").size(), 10240u);
}

}  // namespace
