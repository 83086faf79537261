// The disk family on a real kernel disk (the real-kernel tier,
// scripts/vm-test.sh: qemu's AHCI controller with an IDE disk, the guest's
// libata SAT layer), against smartctl on the same disk: identity, every
// SMART attribute with its threshold, and the health verdict, field by
// field; SMART off and on; an aborted DOWNLOAD MICROCODE is a failure.
// BSP_TEST_DISK names the disk node; without it the tests skip.
#include <bsp/disk.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Checks the disk functions on a real SATA disk by reading the same facts through smartctl and
// comparing the two. The helpers run a shell command, cut single fields or the attribute table out
// of its text, and give the tests values to compare. Each test starts by taking the node from the
// environment and skips if the value is unset or does not begin with a slash. The tests share the
// one disk, so the test that turns SMART off has to turn it on again for the others.
std::string kernel_disk() {
  const char *v = getenv("BSP_TEST_DISK");
  return v != nullptr && v[0] == '/' ? std::string(v) : std::string();
}

// Must stand directly in a test body: it declares dev for the lines that follow, and GTEST_SKIP
// returns from the enclosing function.
#define NEED_DISK()                                                              \
  const std::string dev = kernel_disk();                                         \
  if (dev.empty()) GTEST_SKIP() << "needs a kernel SATA disk and smartctl (scripts/vm-test.sh)"

// Collects standard output only. The exit status is dropped, and a command that cannot start gives
// an empty string, so callers have to look for expected text in the result.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// "Key:   value" of smartctl's information section.
std::string info_field(const std::string &out, const std::string &key) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // Comparing the key together with its colon at the start of the line keeps a longer key, or
    // the same words later in a line, from matching.
    if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
    size_t b = line.find_first_not_of(' ', key.size() + 1);
    size_t e = line.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
  }
  // The marker differs from what a drive reports, so a field that was not printed fails the
  // comparison and names itself in the message.
  return "<" + key + " missing>";
}

struct Attr {
  unsigned flags = 0, value = 0, worst = 0, thresh = 0;
  unsigned long long raw = 0;
  bool operator==(const Attr &) const = default;
};

// Lets the test framework print both records when they differ. The hex setting stays on the
// stream, so it is reset before the decimal fields.
std::ostream &operator<<(std::ostream &o, const Attr &a) {
  return o << "{flags 0x" << std::hex << a.flags << std::dec << " value " << a.value << " worst " << a.worst
           << " thresh " << a.thresh << " raw " << a.raw << "}";
}

// The attribute table of "smartctl -A -v N,hex48".
std::map<unsigned, Attr> smartctl_attrs(const std::string &out) {
  std::map<unsigned, Attr> m;
  std::istringstream in(out);
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    if (line.rfind("ID#", 0) == 0) {
      table = true;
      continue;
    }
    if (!table) continue;
    std::istringstream f(line);
    std::string id, name, flag, value, worst, thresh, type, updated, when, raw;
    // The first line with fewer than ten columns ends the table, which is normally the blank line
    // after it.
    if (!(f >> id >> name >> flag >> value >> worst >> thresh >> type >> updated >> when >> raw)) break;
    Attr a;
    // Base 0 accepts the 0x prefix of the flag column. The raw column is read the same way, since
    // hex48 prints it in hex, while the other numbers are decimal with leading zeros and need base
    // 10.
    a.flags = static_cast<unsigned>(strtoul(flag.c_str(), nullptr, 0));
    a.value = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 10));
    a.worst = static_cast<unsigned>(strtoul(worst.c_str(), nullptr, 10));
    a.thresh = static_cast<unsigned>(strtoul(thresh.c_str(), nullptr, 10));
    a.raw = strtoull(raw.c_str(), nullptr, 0);
    m[static_cast<unsigned>(strtoul(id.c_str(), nullptr, 10))] = a;
  }
  return m;
}

TEST(DiskKernel, IdentityMatchesSmartctl) {
  NEED_DISK();
  dc_ata_identify id;
  ASSERT_EQ(dc_ata_scsi_read_identify_info(dev.c_str(), &id, nullptr), 0u);
  const std::string out = run("smartctl -i " + dev);
  ASSERT_NE(out.find("Device Model:"), std::string::npos) << out;
  EXPECT_EQ(std::string(id.model_no), info_field(out, "Device Model"));
  EXPECT_EQ(std::string(id.serial_no), info_field(out, "Serial Number"));
  EXPECT_EQ(std::string(id.firmware_ver), info_field(out, "Firmware Version"));
  EXPECT_NE(id.command_support & DC_ATA_CMD_SUPPORT_SMART, 0);
  u8 on = 0;
  ASSERT_EQ(dc_ata_is_smart_enabled(dev.c_str(), &on), 0u);
  EXPECT_EQ(on, 1);
  printf("[disk] model '%s' serial '%s' firmware '%s'\n", id.model_no, id.serial_no, id.firmware_ver);
}

TEST(DiskKernel, AttributesThresholdsAndHealthMatchSmartctl) {
  NEED_DISK();
  dc_ata_smart_info info;
  ASSERT_EQ(dc_ata_scsi_get_smart_info(dev.c_str(), &info), 0u);
  // READ THRESHOLDS through the library's pass-through routine.
  u8 thr[512];
  dc_ata_regs r = {0xD1, 1, 1, 0x4F, 0xC2, 0xA0, 0xB0};
  ASSERT_EQ(dc_ata_scsi_pio_data_in(dev.c_str(), &r, thr, 512, 50000), 0u);
  std::map<unsigned, Attr> mine;
  for (unsigned i = 0; i < 30; i++) {
    // The entries are 12 bytes each from byte 2 on, so the last of the 30 covers bytes 350 to 361.
    // An id of 0 marks an unused slot.
    const u8 *a = info.raw + 2 + 12 * i;
    if (a[0] == 0) continue;
    Attr x;
    x.flags = static_cast<unsigned>(a[1] | a[2] << 8);
    x.value = a[3];
    x.worst = a[4];
    // The raw value is six bytes, lowest first, at entry bytes 5 to 10. Going from byte 10 down
    // builds it by shifting.
    for (int b = 5; b >= 0; b--) x.raw = (x.raw << 8) | a[5 + b];
    // Thresholds are matched by attribute id because nothing here relies on both pages using the
    // same slot order.
    for (unsigned j = 0; j < 30; j++)
      if (thr[2 + 12 * j] == a[0]) x.thresh = thr[3 + 12 * j];
    mine[a[0]] = x;
  }
  const std::string out = run("smartctl -A -H -v N,hex48 " + dev);
  const auto theirs = smartctl_attrs(out);
  ASSERT_FALSE(theirs.empty()) << out;
  // The loop below walks smartctl's list only, so this count is what catches an attribute found
  // here and not there.
  EXPECT_EQ(mine.size(), theirs.size()) << out;
  for (const auto &[id, a] : theirs) {
    SCOPED_TRACE("attribute " + std::to_string(id));
    ASSERT_EQ(mine.count(id), 1u);
    EXPECT_EQ(mine[id], a);
  }
  const bool passed = out.find("self-assessment test result: PASSED") != std::string::npos;
  // Requires one of the two verdicts in the text, so that output without a verdict is not taken
  // for FAILED.
  ASSERT_TRUE(passed || out.find("self-assessment test result: FAILED") != std::string::npos) << out;
  EXPECT_EQ(dc_ata_scsi_get_smart_status(dev.c_str()), passed ? 0u : DC_ATA_ERR_NOT_SUPPORT);
  printf("[disk] %zu attributes agree with smartctl, health %s\n", theirs.size(), passed ? "PASSED" : "FAILED");
}

TEST(DiskKernel, SmartOffAndOn) {
  NEED_DISK();
  dc_ata_smart_info info;
  ASSERT_EQ(dc_ata_enable_smart(dev.c_str(), 0), 0u);
  // With SMART off the drive aborts SMART READ DATA: a failure, not a page.
  EXPECT_EQ(dc_vender_swissbit_scsi_get_smart_info(dev.c_str(), &info), DC_ATA_PT_ERR_FAILED);
  ASSERT_EQ(dc_ata_enable_smart(dev.c_str(), 1), 0u);
  EXPECT_EQ(dc_vender_swissbit_scsi_get_smart_info(dev.c_str(), &info), 0u);
  EXPECT_EQ(dc_ata_scsi_get_smart_status(dev.c_str()), 0u);
}

TEST(DiskKernel, AbortedDownloadIsAFailure) {
  NEED_DISK();
  // 40000 bytes is 78 blocks and a bit, so the last block is a partial one, as it is with the 700
  // bytes below.
  std::vector<u8> image(40000, 0x5A);
  EXPECT_EQ(dc_ata_mcode_download_buf(dev.c_str(), image.data(), static_cast<u32>(image.size())),
            DC_ATA_PT_ERR_FAILED);
  EXPECT_EQ(dc_ata_mcode_download_full_slice(dev.c_str(), image.data(), 700), DC_ATA_PT_ERR_FAILED);
  // The disk still answers afterwards.
  dc_ata_identify id;
  EXPECT_EQ(dc_ata_scsi_read_identify_info(dev.c_str(), &id, nullptr), 0u);
}

}  // namespace
