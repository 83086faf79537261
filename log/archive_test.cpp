#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bsp/exec.h"
#include "bsp/log.h"
#include "bsp/logsave.h"
#include "bsp/logwin.h"
#include "log/log_windows.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/uio.h"

namespace {

using sim::capture_stdout;

// The four regions below lie inside this window without overlapping, so clearing one cannot show
// up in another.
constexpr uint64_t kBase = 0x90000000ull;
constexpr uint64_t kWinSize = 0x80000;
constexpr uint64_t kPub = kBase;            // public log, 8 KiB
constexpr uint64_t kMod = kBase + 0x2000;   // module 0x020 window, 4 KiB
constexpr uint64_t kUboot = kBase + 0x4000; // "UBOOT" area, 16 KiB
constexpr uint64_t kOther = kBase + 0x8000; // "DDRLOG" area, 4 KiB

// A file that cannot be opened gives an empty string, so a comparison with expected text fails
// instead of crashing. Binary mode keeps each byte as it is.
std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a test-side shell pipeline and returns its output.
std::string sh(const std::string &cmd) {
  // The exit status is dropped and a failed popen also returns "", so callers can judge only by
  // the output.
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string quote(const std::string &s) {
  std::string q = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: a'b becomes 'a'\''b'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Supplies the text the tests later expect in VER.TXT.
u32 version_cb(char *buf, u32 len) {
  snprintf(buf, len, "board 1.2.3");
  return 0;
}

// Puts known content into each source an archive draws on. SetUp has to zero the memory before
// dc_log_init, and the module window must be configured before the first line is logged to it.
class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = sim::add_uio(b_, "logmem", {{"logmem", kBase, kWinSize}});
    memset(mem_->window(0), 0, kWinSize);
    capture_stdout([&] {
      ASSERT_EQ(dc_log_init(kPub, 0x2000), 0u);
      dc_log_module_cfg e{};
      e.module_id = 0x020;
      e.phys_addr = kMod;
      e.size = 0x1000;
      ASSERT_EQ(dc_log_config_module(&e, 1), 0u);
    });
    dc_log_mem_area areas[2] = {};
    areas[0].addr = kUboot;
    areas[0].dwLength = 0x4000;
    strcpy(areas[0].name, "UBOOT");
    areas[1].addr = kOther;
    areas[1].dwLength = 0x1000;
    strcpy(areas[1].name, "DDRLOG");
    ASSERT_EQ(dc_log_config_phy_mem_area(areas, 2), 0u);
    // Two different non-zero fill bytes show whether an area was saved under the right name and
    // whether it was cleared to zero later.
    memset(at(kUboot), 0x5A, 0x4000);
    memset(at(kOther), 0x33, 0x1000);
    b_.cmdline("console=ttyS0 UPDATEVINFO=1,01.00.00T00");
    b_.file("/proc/mtd", "dev:    size   erasesize  name\n");
    b_.file("/proc/kbox/regions/KDFX_Module", "kernel fault report\n");
    b_.file("/proc/kbox/regions/panic", "panic text\n");
    dc_log_ext_config cfg = {0, version_cb};
    dc_log_config_ext_info(&cfg);
    // The id 0x020 stands in the top 12 bits of 0x02000003. The tests find this line in both the
    // public log and the module window.
    dc_log_msg(0x2000003, "module line %d\n", 7);
  }
  void TearDown() override {
    // Takes the callback out again so that it does not stay registered for the tests that follow.
    dc_log_ext_config none = {0, nullptr};
    dc_log_config_ext_info(&none);
  }
  // Turns a physical address into a pointer in the window: kUboot gives offset 0x4000. There is no
  // range check, so phys must lie within kWinSize bytes from kBase.
  uint8_t *at(uint64_t phys) { return mem_->window(0) + (phys - kBase); }
  uint32_t write_pos(uint64_t phys) {
    uint32_t v;
    // The write position is the 32-bit word at byte 4 of a log window; the tests read the text
    // itself from byte 12 on.
    memcpy(&v, at(phys) + 4, 4);
    return v;
  }
  // Extracts an archive into a fresh directory of the board root.
  std::string extract(const std::string &board_path) {
    // The counter gives each call its own directory (x1, x2 and so on), so files of an earlier
    // extraction cannot satisfy a later check.
    std::string dir = b_.host_path("/tmp/x") + std::to_string(++n_);
    mkdir(dir.c_str(), 0700);
    sh("tar -xzf " + quote(b_.host_path(board_path)) + " -C " + quote(dir) + " 2>&1");
    return dir;
  }
  std::set<std::string> list(const std::string &board_path) {
    // A missing or broken archive gives an empty set. A check that a name is absent therefore
    // needs another check that the archive is good.
    std::istringstream ss(sh("tar -tzf " + quote(b_.host_path(board_path)) + " 2>/dev/null"));
    std::set<std::string> out;
    std::string l;
    while (std::getline(ss, l)) out.insert(l);
    return out;
  }
  // Declared first, so the board is built before the memory device added to it and destroyed after
  // it.
  sim::Board b_;
  std::shared_ptr<sim::UioDevice> mem_;
  int n_ = 0;
};

TEST_F(Archive, HoldsEverythingAndClearsTheAreasItSaved) {
  b_.dir("/tmp/out");
  // Starts as a failure value, so the test cannot pass if the call inside the lambda never sets
  // it.
  u32 r = 1;
  std::string out = capture_stdout([&] { r = dc_log_save_to_file("/tmp/out/a.TGZ"); });
  ASSERT_EQ(r, 0u) << out;
  auto names = list("/tmp/out/a.TGZ");
  // tar lists the directory itself with a trailing slash. LOG_MOD32 carries the module id 0x020 in
  // decimal.
  for (const char *m : {"BOXTEMP/", "BOXTEMP/VER.TXT", "BOXTEMP/CBBLOG", "BOXTEMP/LOG_MOD32", "BOXTEMP/cmdline",
                        "BOXTEMP/mtd", "BOXTEMP/KDFX_Module", "BOXTEMP/panic", "BOXTEMP/UBOOT", "BOXTEMP/DDRLOG"}) {
    EXPECT_TRUE(names.count(m)) << m;
  }
  EXPECT_FALSE(names.count("BOXTEMP/mtrc"));  // the kernel offers no such file here
  std::string x = extract("/tmp/out/a.TGZ") + "/BOXTEMP/";
  EXPECT_EQ(slurp(x + "VER.TXT"), "board 1.2.3");
  EXPECT_NE(slurp(x + "CBBLOG").find("module line 7"), std::string::npos);
  EXPECT_NE(slurp(x + "LOG_MOD32").find("module line 7"), std::string::npos);
  // The line was set without a newline in SetUp but reads back with one.
  EXPECT_EQ(slurp(x + "cmdline"), "console=ttyS0 UPDATEVINFO=1,01.00.00T00\n");
  EXPECT_EQ(slurp(x + "KDFX_Module"), "kernel fault report\n");
  EXPECT_EQ(slurp(x + "UBOOT"), std::string(0x4000, '\x5A'));
  EXPECT_EQ(slurp(x + "DDRLOG"), std::string(0x1000, '\x33'));
  // The areas were cleared once the archive stood; the windows were not.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(at(kUboot)), 0x4000), std::string(0x4000, '\0'));
  // 2 is the answer for an "UBOOT" area that holds only zeros.
  EXPECT_EQ(dc_uboot_empty(), 2u);
  EXPECT_GT(write_pos(kPub), 0u);
  struct stat st;
  ASSERT_EQ(stat(b_.host_path("/tmp/out/a.TGZ").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_FALSE(b_.exists("/tmp/BOXTEMP"));  // the staging directory is gone again
}

TEST_F(Archive, SeriesRotatesNewestFirst) {
  b_.dir("/tmp/series");
  ASSERT_EQ(dc_log_config_dir_and_num("/tmp/series", 3), 0u);
  // Three archives fill the series, numbers 0 to 2. The save moves old0 to 1 and old1 to 2, drops
  // old2 and writes the new archive as 0.
  for (int i = 0; i < 3; i++) b_.file("/tmp/series/CBBLOG" + std::to_string(i) + ".TGZ", "old" + std::to_string(i));
  u32 r = 1;
  capture_stdout([&] { r = dc_log_save_all_logs(); });
  ASSERT_EQ(r, 0u);
  EXPECT_EQ(b_.read_file("/tmp/series/CBBLOG1.TGZ"), "old0");
  EXPECT_EQ(b_.read_file("/tmp/series/CBBLOG2.TGZ"), "old1");
  EXPECT_FALSE(b_.exists("/tmp/series/CBBLOG3.TGZ"));
  EXPECT_TRUE(list("/tmp/series/CBBLOG0.TGZ").count("BOXTEMP/CBBLOG"));
  // The windows were emptied of what went into the archive; the line logged
  // afterwards is the start line.
  std::string pub(reinterpret_cast<char *>(at(kPub)) + 12, write_pos(kPub));
  EXPECT_EQ(pub.find("module line 7"), std::string::npos);
  EXPECT_NE(pub.find("@after log backup"), std::string::npos);
  EXPECT_EQ(write_pos(kMod), 0u);
}

TEST_F(Archive, SeriesOfOneOverwritesArchiveZero) {
  b_.dir("/tmp/one");
  // With a single slot there is nothing to shift: number 0 is replaced and number 1 must not
  // appear.
  ASSERT_EQ(dc_log_config_dir_and_num("/tmp/one", 1), 0u);
  b_.file("/tmp/one/CBBLOG0.TGZ", "old");
  capture_stdout([&] { EXPECT_EQ(dc_log_save_all_logs(), 0u); });
  EXPECT_NE(b_.read_file("/tmp/one/CBBLOG0.TGZ"), "old");
  EXPECT_FALSE(b_.exists("/tmp/one/CBBLOG1.TGZ"));
}

// A tar that fails: nothing of the series, the windows or the areas is lost.
TEST_F(Archive, FailedArchiveLosesNothing) {
  b_.dir("/tmp/series");
  // make_tgz calls tar with -C, the directory, -czf and the temporary file, so "$4" is that file.
  // The script leaves partial output in it and then fails, which tests the clean-up as well as the
  // status check.
  b_.file("/tmp/fakebin/tar", "#!/bin/sh\necho partial > \"$4\"\nexit 2\n", 0755);
  ASSERT_EQ(dc_log_config_dir_and_num("/tmp/series", 3), 0u);
  // Number 1 is left free on purpose: if the series were shifted before the archive was good, old0
  // would turn up there.
  b_.file("/tmp/series/CBBLOG0.TGZ", "old0");
  b_.file("/tmp/series/CBBLOG2.TGZ", "old2");
  const char *path = getenv("PATH");
  std::string saved = path ? path : "";
  // PATH holds only the fake directory, as a host path because the child process looks it up in
  // the real file system.
  setenv("PATH", b_.host_path("/tmp/fakebin").c_str(), 1);
  u32 r = 0;
  capture_stdout([&] { r = dc_log_save_all_logs(); });
  // Restored before the checks, since sh needs the real ls further down.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_NE(r, 0u);
  EXPECT_EQ(b_.read_file("/tmp/series/CBBLOG0.TGZ"), "old0");
  EXPECT_EQ(b_.read_file("/tmp/series/CBBLOG2.TGZ"), "old2");
  EXPECT_FALSE(b_.exists("/tmp/series/CBBLOG1.TGZ"));
  EXPECT_EQ(at(kUboot)[0], 0x5A);
  EXPECT_GT(write_pos(kMod), 0u);
  // No temporary file is left behind.
  std::string ls = sh("ls -A " + quote(b_.host_path("/tmp/series")));
  // The exact listing would also show a leftover name ending in ".tmp".
  EXPECT_EQ(ls, "CBBLOG0.TGZ\nCBBLOG2.TGZ\n");
}

// A link planted in the series is moved by the rotation, but its target's
// mode is never changed.
TEST_F(Archive, RotationDoesNotFollowAPlantedLink) {
  b_.dir("/tmp/series");
  b_.file("/tmp/victim", "secret");
  chmod(b_.host_path("/tmp/victim").c_str(), 0600);
  b_.symlink(b_.host_path("/tmp/victim"), "/tmp/series/CBBLOG0.TGZ");
  ASSERT_EQ(dc_log_config_dir_and_num("/tmp/series", 3), 0u);
  capture_stdout([&] { EXPECT_EQ(dc_log_save_all_logs(), 0u); });
  struct stat st;
  ASSERT_EQ(stat(b_.host_path("/tmp/victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(list("/tmp/series/CBBLOG0.TGZ").count("BOXTEMP/CBBLOG"));
}

// When the new archive cannot become archive 0, the areas and windows keep
// what would have been lost with it.
TEST_F(Archive, AreasStayUntilTheArchiveIsInPlace) {
  b_.dir("/tmp/one");
  b_.dir("/tmp/one/CBBLOG0.TGZ");  // a directory: the rename into slot 0 fails
  b_.file("/tmp/one/CBBLOG0.TGZ/keep", "x");
  ASSERT_EQ(dc_log_config_dir_and_num("/tmp/one", 1), 0u);
  u32 r = 0;
  capture_stdout([&] { r = dc_log_save_all_logs(); });
  EXPECT_NE(r, 0u);
  EXPECT_EQ(at(kUboot)[0], 0x5A);
  EXPECT_EQ(at(kOther)[0], 0x33);
  EXPECT_GT(write_pos(kMod), 0u);
  EXPECT_EQ(sh("ls -A " + quote(b_.host_path("/tmp/one"))), "CBBLOG0.TGZ\n");
}

// A temporary file left by a build that was killed goes with the next save;
// other files stay.
TEST_F(Archive, NextSaveRemovesStaleTemporaries) {
  b_.dir("/tmp/series");
  b_.file("/tmp/series/CBBLOG.new.TGZ.0a1b2c.tmp", "half an archive");
  b_.file("/tmp/series/CBBLOG.new.TGZ.notes", "kept");
  ASSERT_EQ(dc_log_config_dir_and_num("/tmp/series", 2), 0u);
  capture_stdout([&] { EXPECT_EQ(dc_log_save_all_logs(), 0u); });
  EXPECT_FALSE(b_.exists("/tmp/series/CBBLOG.new.TGZ.0a1b2c.tmp"));
  EXPECT_TRUE(b_.exists("/tmp/series/CBBLOG.new.TGZ.notes"));
  EXPECT_TRUE(b_.exists("/tmp/series/CBBLOG0.TGZ"));
}

std::vector<std::string> g_hooked;
u64 g_hook_ctx = 0;
int recording_hook(const char *cmd, u64 ctx) {
  g_hooked.push_back(cmd);
  g_hook_ctx = ctx;
  return system(cmd);
}

// A host command hook gets the archive command as quoted text (and runs it).
TEST_F(Archive, HostHookRunsTheCommand) {
  b_.dir("/tmp/out dir");
  g_hooked.clear();
  capture_stdout([&] { dc_system_add_hook(recording_hook); });
  u32 r = 1;
  capture_stdout([&] { r = dc_log_save_to_file("/tmp/out dir/it's.TGZ"); });
  capture_stdout([&] { dc_system_add_hook(nullptr); });
  EXPECT_EQ(r, 0u);
  ASSERT_EQ(g_hooked.size(), 1u);
  EXPECT_EQ(g_hooked[0].rfind("'tar' '-C' '", 0), 0u) << g_hooked[0];
  EXPECT_NE(g_hooked[0].find("it'\\''s.TGZ."), std::string::npos) << g_hooked[0];
  EXPECT_EQ(g_hook_ctx, 0x400000000ull);
  EXPECT_TRUE(list("/tmp/out dir/it's.TGZ").count("BOXTEMP/CBBLOG"));
}

// Paths are arguments, never command text: spaces and shell characters in
// them reach the file system unchanged and run nothing.
TEST_F(Archive, HostilePathsStayPaths) {
  b_.dir("/tmp/out dir");
  // If this text reached a shell, the semicolons would split it: a file "a" could appear in the
  // directory and "touch pwned" would run as a command.
  std::string path = "/tmp/out dir/a b;touch pwned;.TGZ";
  u32 r = 1;
  capture_stdout([&] { r = dc_log_save_to_file(path.c_str()); });
  EXPECT_EQ(r, 0u);
  EXPECT_TRUE(list(path).count("BOXTEMP/CBBLOG"));
  EXPECT_FALSE(b_.exists("/tmp/out dir/a"));
  EXPECT_FALSE(b_.exists("pwned"));
  // The command would have run in the real working directory, so that is checked besides the
  // board.
  EXPECT_EQ(access("pwned", F_OK), -1);
}

// A staging directory planted as a link (or another user's directory) is
// neither followed nor emptied; the archive still holds "BOXTEMP/".
TEST_F(Archive, PlantedStagingLinkIsNotFollowed) {
  b_.file("/tmp/victim/keep", "precious");
  // lstat in stage_open sees a link here, not a directory, so the stage goes into a fresh
  // directory beside it. Its inner directory is still called BOXTEMP, which keeps the archive
  // names the same.
  b_.symlink(b_.host_path("/tmp/victim"), "/tmp/BOXTEMP");
  b_.dir("/tmp/out");
  u32 r = 1;
  std::string out = capture_stdout([&] { r = dc_log_save_to_file("/tmp/out/a.TGZ"); });
  ASSERT_EQ(r, 0u) << out;
  EXPECT_EQ(b_.read_file("/tmp/victim/keep"), "precious");
  EXPECT_TRUE(list("/tmp/out/a.TGZ").count("BOXTEMP/CBBLOG"));
  EXPECT_FALSE(list("/tmp/out/a.TGZ").count("BOXTEMP/keep"));
  struct stat st;
  ASSERT_EQ(lstat(b_.host_path("/tmp/BOXTEMP").c_str(), &st), 0);
  // The link itself must also survive, since stage_close removes only what stage_open made.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Nothing of the private stage is left next to it.
  EXPECT_EQ(sh("ls -A " + quote(b_.host_path("/tmp")) + " | grep -cE '^BOXTEMP[.][0-9a-f]{6}$'"), "0\n");
}

// Two processes archiving at once do not empty each other's staging.
TEST_F(Archive, ConcurrentProcessesEachGetWholeArchives) {
  b_.dir("/tmp/out");
  constexpr int kEach = 4;
  pid_t kid = fork();
  if (kid == 0) {
    int bad = 0;
    for (int i = 0; i < kEach; i++) {
      std::string p = "/tmp/out/child" + std::to_string(i) + ".TGZ";
      // A failed expectation in the child would not reach the parent's test result, so failures
      // are counted and passed on as the exit status.
      if (dc_log_save_to_file(p.c_str()) != 0) bad++;
    }
    // _exit skips destructors and exit handlers, so the child does not take down the fixture it
    // shares with the parent.
    _exit(bad);
  }
  for (int i = 0; i < kEach; i++) {
    std::string p = "/tmp/out/parent" + std::to_string(i) + ".TGZ";
    capture_stdout([&] { EXPECT_EQ(dc_log_save_to_file(p.c_str()), 0u); });
  }
  int st = 0;
  // The child must have ended before its archives are listed, or the last ones could still be
  // missing.
  ASSERT_EQ(waitpid(kid, &st, 0), kid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  for (const char *who : {"child", "parent"}) {
    for (int i = 0; i < kEach; i++) {
      auto names = list("/tmp/out/" + std::string(who) + std::to_string(i) + ".TGZ");
      for (const char *m : {"BOXTEMP/VER.TXT", "BOXTEMP/CBBLOG", "BOXTEMP/cmdline", "BOXTEMP/KDFX_Module"}) {
        EXPECT_TRUE(names.count(m)) << who << i << " " << m;
      }
    }
  }
}

// A path the archive cannot be made at fails visibly and clears nothing.
TEST_F(Archive, PathTooLongFailsAndClearsNothing) {
  // 5000 characters exceed kPathCap (4096), so no temporary name can be formed for the archive.
  std::string path = "/tmp/out/" + std::string(5000, 'a') + ".TGZ";
  u32 r = 0;
  capture_stdout([&] { r = dc_log_save_to_file(path.c_str()); });
  EXPECT_NE(r, 0u);
  EXPECT_EQ(at(kUboot)[0], 0x5A);
  EXPECT_EQ(at(kOther)[0], 0x33);
  // The staging directory is removed on the failing path too.
  EXPECT_FALSE(b_.exists("/tmp/BOXTEMP"));
  // A path into a directory that does not exist fails the same way.
  capture_stdout([&] { r = dc_log_save_to_file("/tmp/nowhere/a.TGZ"); });
  EXPECT_NE(r, 0u);
  EXPECT_EQ(at(kUboot)[0], 0x5A);
}

TEST_F(Archive, StaleStagingOfOursIsEmptiedFirst) {
  b_.file("/tmp/BOXTEMP/stale", "x");
  // A real directory of the same user is reused, even with mode 0777: stage_open empties it and
  // sets it back to 0700 before anything is staged.
  chmod(b_.host_path("/tmp/BOXTEMP").c_str(), 0777);
  b_.dir("/tmp/out");
  capture_stdout([&] { EXPECT_EQ(dc_log_save_to_file("/tmp/out/a.TGZ"), 0u); });
  EXPECT_FALSE(list("/tmp/out/a.TGZ").count("BOXTEMP/stale"));
}

TEST_F(Archive, FileInfoMovesStagedFiles) {
  b_.dir("/tmp/out");
  b_.dir("/tmp/kept");
  dc_log_file_info info{};
  strcpy(info.dir, b_.host_path("/tmp/kept").c_str());
  strcpy(info.names[0], "UBOOT");
  strcpy(info.names[1], "VER.TXT");
  // A listed name that was never staged is skipped, and the save still returns 0.
  strcpy(info.names[2], "missing");
  info.count = 3;
  ASSERT_EQ(dc_log_config_file_info(&info), 0u);
  capture_stdout([&] { EXPECT_EQ(dc_log_save_to_file("/tmp/out/a.TGZ"), 0u); });
  EXPECT_EQ(b_.read_file("/tmp/kept/VER.TXT"), "board 1.2.3");
  // The full 16 KiB must arrive, not just a file of that name.
  EXPECT_EQ(b_.read_file("/tmp/kept/UBOOT").size(), 0x4000u);
  EXPECT_FALSE(b_.exists("/tmp/kept/missing"));
}

TEST_F(Archive, FileInfoCountZeroKeepsTheDefaultNames) {
  b_.dir("/tmp/out");
  b_.dir("/tmp/kept");
  dc_log_file_info info{};
  strcpy(info.dir, b_.host_path("/tmp/kept").c_str());
  // With count 0 this entry must have no effect.
  strcpy(info.names[0], "ignored");
  info.count = 0;
  ASSERT_EQ(dc_log_config_file_info(&info), 0u);
  capture_stdout([&] { EXPECT_EQ(dc_log_save_to_file("/tmp/out/a.TGZ"), 0u); });
  for (const char *n : {"UBOOT", "CBBLOG", "cmdline", "mtd", "VER.TXT"}) EXPECT_TRUE(b_.exists("/tmp/kept/" + std::string(n))) << n;
  // DDRLOG is archived but is not among the default names, so it is not kept.
  EXPECT_FALSE(b_.exists("/tmp/kept/DDRLOG"));
}

TEST_F(Archive, ZeroLengthAreaIsSkippedOthersSavedAndCleared) {
  dc_log_mem_area areas[3] = {};
  areas[0].addr = kOther;
  // The entry comes first in the list, so the test also shows that skipping it does not end the
  // loop over the areas behind it.
  areas[0].dwLength = 0;
  strcpy(areas[0].name, "EMPTY");
  areas[1].addr = kUboot;
  areas[1].dwLength = 0x4000;
  strcpy(areas[1].name, "UBOOT");
  areas[2].addr = kOther;
  areas[2].dwLength = 0x1000;
  strcpy(areas[2].name, "DDRLOG");
  ASSERT_EQ(dc_log_config_phy_mem_area(areas, 3), 0u);
  b_.dir("/tmp/out");
  std::string out = capture_stdout([&] { EXPECT_EQ(dc_log_save_to_file("/tmp/out/a.TGZ"), 0u); });
  EXPECT_NE(out.find("the parameter pMem->dwLength is too big than 4M or zero, pMem->dwLength: 0x0"), std::string::npos);
  auto names = list("/tmp/out/a.TGZ");
  EXPECT_FALSE(names.count("BOXTEMP/EMPTY"));
  EXPECT_TRUE(names.count("BOXTEMP/UBOOT"));
  EXPECT_TRUE(names.count("BOXTEMP/DDRLOG"));
  // Index 0x3FFF is the last byte of the 0x4000-byte area, so this proves it was cleared to its
  // end.
  EXPECT_EQ(at(kUboot)[0x3FFF], 0);
  EXPECT_EQ(at(kOther)[0], 0);
}

TEST(ArchiveConfig, DirAndNum) {
  sim::Board b;
  struct Case {
    const char *dir;
    u32 num;
    // 16 is the highest number accepted and 17 the first refused; 0 is accepted and stored as it
    // is.
    u32 want;
  } cases[] = {{"/tmp/a", 16, 0}, {"/tmp/a", 17, DC_LOGSAVE_ERR_PARAM}, {nullptr, 3, DC_LOGSAVE_ERR_PARAM},
               {"/tmp/b", 0, 0}};
  for (const Case &c : cases) {
    EXPECT_EQ(dc_log_config_dir_and_num(c.dir, c.num), c.want) << (c.dir ? c.dir : "NULL") << " " << c.num;
    if (c.want == 0) {
      EXPECT_STREQ(g_szLogSaveDir, c.dir);
      EXPECT_EQ(g_dwMaxLogSaveNum, c.num);
    }
  }
  // A series directory of 112 characters or more is refused at save time.
  std::string long_dir = "/tmp/" + std::string(107, 'd');
  ASSERT_EQ(dc_log_config_dir_and_num(long_dir.c_str(), 2), 0u);
  u32 r = 0;
  std::string out = capture_stdout([&] { r = dc_log_save_all_logs(); });
  EXPECT_EQ(r, DC_LOGSAVE_ERR_PARAM);
  EXPECT_NE(out.find("File path length too long, must less 112"), std::string::npos);
}

TEST(ArchiveConfig, FileInfoChecks) {
  sim::Board b;
  dc_log_file_info info{};
  EXPECT_EQ(dc_log_config_file_info(nullptr), DC_LOGSAVE_ERR_PARAM);
  info.count = 22;
  strcpy(info.dir, "/tmp/k");
  EXPECT_EQ(dc_log_config_file_info(&info), DC_LOGSAVE_ERR_PARAM);
  info.count = 1;
  info.dir[0] = '\0';
  EXPECT_EQ(dc_log_config_file_info(&info), DC_LOGSAVE_ERR_PARAM);
  strcpy(info.dir, "/tmp/k");
  // A name has to be one plain path component: a slash, ".." and an empty name are each refused.
  for (const char *bad : {"../etc", "a/b", "..", ""}) {
    strcpy(info.names[0], bad);
    EXPECT_EQ(dc_log_config_file_info(&info), DC_LOGSAVE_ERR_PARAM) << bad;
  }
  // Count 0 takes the directory and keeps the names in force.
  info.count = 0;
  // names[0] is still the empty string from the loop, so success shows that the names are not
  // looked at when count is 0.
  EXPECT_EQ(dc_log_config_file_info(&info), 0u);
}

TEST(ArchiveDump, RefusesBadPeriodAndSecondStart) {
  sim::Board b;
  EXPECT_EQ(dc_log_dump_init("/tmp/d.TGZ", -1), DC_LOGSAVE_ERR_PARAM);
  // The long period keeps the first task waiting while the second start is tried.
  u32 first = dc_log_dump_init("/tmp/d.TGZ", 100000);
  if (first != 0) GTEST_SKIP() << "tasks are real-time threads and need SCHED_FIFO permission";
  EXPECT_EQ(dc_log_dump_init("/tmp/e.TGZ", 10), DC_LOGSAVE_ERR_PARAM);
}

TEST(ArchiveDump, TaskWritesTheArchiveEachPeriod) {
  sim::Board b;
  b.time_scale(1000.0);
  b.dir("/tmp/dump");
  u32 r = dc_log_dump_init("/tmp/dump/d.TGZ", 3600);
  if (r != 0) GTEST_SKIP() << "tasks are real-time threads and need SCHED_FIFO permission";
  // 3600 s scaled down to 3.6 s; wait at most 60 s of real time.
  for (int i = 0; i < 600 && !b.exists("/tmp/dump/d.TGZ"); i++) usleep(100000);
  EXPECT_TRUE(b.exists("/tmp/dump/d.TGZ"));
  // The task is still closing its build when the archive appears: the
  // board stays until the staging directory is gone, so the rest of that
  // build does not run against a board being taken down.
  for (int i = 0; i < 600 && b.exists(DC_LOGSAVE_STAGE_DIR); i++) usleep(100000);
}

TEST(UbootEmpty, Cases) {
  sim::Board b;
  auto mem = sim::add_uio(b, "m", {{"m", kBase, 0x10000}});
  memset(mem->window(0), 0, 0x10000);
  // With length 0x1000 the byte at 0x0FFE belongs to the last word, 0x0FFC to 0x0FFF. With length
  // 0x0FFE there are only 0x3FF whole words, which end at 0x0FFC, so the same byte is not looked
  // at.
  mem->window(0)[0x2000 + 0x0FFE] = 1;  // inside the last whole word of the "UBOOTX" area
  auto area = [](const char *name, uint64_t addr, u32 len) {
    dc_log_mem_area a{};
    a.addr = addr;
    a.dwLength = len;
    strncpy(a.name, name, sizeof a.name);
    return a;
  };
  // In these cases 2 means an "UBOOT" area with only zeros, 0 means none was found, it holds data
  // or it is not mapped, and 1 is a failure. 0x400001 is one byte over 4M and fails before the
  // good area behind it is reached.
  struct Case {
    std::vector<dc_log_mem_area> list;
    u32 want;
  } cases[] = {
      {{area("DDR", kBase, 0x100), area("UBOOT", kBase + 0x1000, 0x1000)}, 2},
      {{area("UBOOTX", kBase + 0x2000, 0x1000)}, 0},
      {{area("UBOOT", kBase + 0x2000, 0x0FFE)}, 2},  // the byte lies beyond the last whole word
      {{area("DDR", kBase, 0x100)}, 0},
      {{area("BIG", kBase, 0x400001), area("UBOOT", kBase, 0x100)}, 1},
      {{area("UBOOT", 0x10000000ull, 0x100)}, 0},  // no window maps it
  };
  for (auto &c : cases) {
    ASSERT_EQ(dc_log_config_phy_mem_area(c.list.data(), static_cast<u32>(c.list.size())), 0u);
    // 9 is none of the expected answers, so a call that did not happen cannot pass.
    u32 r = 9;
    capture_stdout([&] { r = dc_uboot_empty(); });
    EXPECT_EQ(r, c.want) << c.list[0].name;
  }
  // Having no list at all is a failure (1), unlike a list without an "UBOOT" entry (0). This also
  // takes the last list out of the global state.
  g_pstrPhyMemArea = nullptr;
  g_dwMemAreaNum = 0;
  capture_stdout([&] { EXPECT_EQ(dc_uboot_empty(), 1u); });
}

// Clearing after a save keeps what was written since.
TEST_F(Archive, ClearingKeepsLinesWrittenAfterTheSave) {
  dc_log_module *m = g_dc_log_module;
  ASSERT_NE(m, nullptr);
  std::string path = b_.host_path("/tmp/m.txt");
  u32 pos = 0;
  // pos receives the point up to which the window was saved. Clearing with it must drop only the
  // text before that point, so a line logged between the two calls stays.
  ASSERT_EQ(bsp::logwin::save_window(m, path.c_str(), &pos), 0);
  std::string saved = slurp(path);
  dc_log_msg(0x2000004, "after save\n");
  bsp::logwin::clear_window_saved(m, pos);
  std::string now(reinterpret_cast<char *>(at(kMod)) + 12, write_pos(kMod));
  EXPECT_NE(now.find("after save\n"), std::string::npos);
  EXPECT_EQ(now.find("module line 7"), std::string::npos);
  // Saved and cleared again with nothing new: empty.
  ASSERT_EQ(bsp::logwin::save_window(m, path.c_str(), &pos), 0);
  bsp::logwin::clear_window_saved(m, pos);
  // pos now covers the whole text, so the window ends up empty.
  EXPECT_EQ(write_pos(kMod), 0u);
}

}  // namespace
