/*
 * Drives the log library against a simulated board and checks the raw bytes of its windows instead
 * of trusting the library's own view. The fixture fills a fake reserved-memory window with guard
 * bytes; each fixture case then attaches windows inside it or on a second device, or provokes a
 * refusal, and compares headers, text, saved files, printouts and return values. A window is a
 * 12-byte header followed by text, so an attached size of 2560 leaves 2548 bytes of data. The
 * library keeps attached windows in process-wide globals that nothing here resets, so the cases
 * count on a process in which nothing was attached before.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bsp/log.h"
#include "bsp/logwin.h"
#include "runtime/sem/sem_core.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/armbsp_log.h"
#include "sim/uio.h"

namespace {

using sim::capture_stdout;

constexpr uint64_t kBase = 0x80000000ull;  // the reserved-memory UIO window
constexpr uint64_t kWinSize = 0x40000;     // 256 KiB
constexpr uint64_t kPub = kBase + 0x1003;  // deliberately unaligned
// Untouched memory also serves as a foreign header: its magic reads 0xA5A5A5A5, not the 0xFFFFFFFF
// of an attached window.
constexpr uint8_t kGuard = 0xA5;

// Mirrors the start of a window in memory: magic, write position and data length, 12 bytes in all.
// The position counts from the first data byte, not from the header.
struct Hdr {
  uint32_t magic, pos, len;
};

// A board with one reserved-memory UIO window filled with guard bytes.
class LogWin : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = sim::add_uio(b_, "logmem", {{"logmem", kBase, kWinSize}});
    memset(mem_->window(0), kGuard, kWinSize);
  }
  // Does no range check; phys must lie in the window that starts at kBase, so other devices need
  // their own pointer.
  uint8_t *at(uint64_t phys) { return mem_->window(0) + (phys - kBase); }
  Hdr hdr(uint64_t phys) {
    Hdr h;
    // Copied bytewise because windows such as kPub start at an odd address, where a direct Hdr
    // access would be misaligned.
    memcpy(&h, at(phys), sizeof h);
    return h;
  }
  void set_hdr(uint64_t phys, Hdr h) { memcpy(at(phys), &h, sizeof h); }
  std::string text(uint64_t phys) {
    Hdr h = hdr(phys);
    // Trusts the position in the header, so call it only after the library has set that field, not
    // on a header forged by set_hdr.
    return std::string(reinterpret_cast<char *>(at(phys)) + 12, h.pos);
  }
  // Every byte outside the given windows still holds the guard pattern.
  void expect_guards(std::vector<std::pair<uint64_t, uint32_t>> wins) {
    // Each pair is start address and size, with the end exclusive. An empty list demands that the
    // whole area is untouched. The scan ends at the first stray byte, so one overrun gives one
    // failure rather than thousands.
    for (uint64_t i = 0; i < kWinSize; ++i) {
      bool inside = false;
      for (auto &w : wins) inside |= (kBase + i >= w.first && kBase + i < w.first + w.second);
      if (!inside && mem_->window(0)[i] != kGuard) {
        ADD_FAILURE() << "byte at 0x" << std::hex << kBase + i << " written";
        return;
      }
    }
  }
  // Swallows what the attach prints, so that cases can compare the output of later calls exactly.
  u32 attach_public(u32 len = 4096) {
    u32 r = 0;
    capture_stdout([&] { r = dc_log_init(kPub, len); });
    return r;
  }
  // Returns raw bytes so that several entries can be joined into the array that
  // dc_log_config_module takes. The reserved part is filled with 0xEE to show that its content has
  // no influence on the attach.
  static std::vector<uint8_t> entry(u32 module, uint64_t phys, u32 size) {
    dc_log_module_cfg e{};
    e.module_id = module;
    e.phys_addr = phys;
    e.size = size;
    memset(e.reserved, 0xEE, sizeof e.reserved);
    std::vector<uint8_t> v(sizeof e);
    memcpy(v.data(), &e, sizeof e);
    return v;
  }
  static std::string host_read(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  sim::Board b_;
  std::shared_ptr<sim::UioDevice> mem_;
};

// The limits are tested at the edge: 2559 is refused and 2560 accepted, which gives a data length
// of 2560 - 12 = 2548. A refused attach must leave the global pointer null, since that pointer
// decides whether a later attach is allowed.
TEST_F(LogWin, PublicLogSizeLimitsAndSingleAttach) {
  struct Case {
    u32 len;
    const char *msg;
  } refused[] = {{2559, "[dc_log_init] log len = 2559 is too small\n"},
                 {0x400001, "the parameter err pmodule->size: 0x400001\n"}};
  for (const auto &c : refused) {
    u32 r = 0;
    EXPECT_EQ(capture_stdout([&] { r = dc_log_init(kPub, c.len); }), c.msg);
    EXPECT_EQ(r, DC_LOG_ERR_PARAM);
    EXPECT_EQ(g_dc_log_public, nullptr);
  }
  ASSERT_EQ(attach_public(2560), 0u);
  ASSERT_NE(g_dc_log_public, nullptr);
  Hdr h = hdr(kPub);
  EXPECT_EQ(h.magic, 0xFFFFFFFFu);
  EXPECT_EQ(h.len, 2548u);
  EXPECT_EQ(g_dc_log_public->module_id, 0u);
  EXPECT_EQ(g_dc_log_public->phys_addr, kPub);
  EXPECT_EQ(g_dc_log_public->size, 2560u);
  // The start line names the program (cmdline arguments are NUL-separated).
  std::string t = text(kPub);
  size_t at_init = t.find("]@log init {");
  ASSERT_NE(at_init, std::string::npos) << t;
  // The match ends at the closing brace directly after the name, so it fails if arguments follow
  // the program path, or if the test binary is not called test_log.
  EXPECT_NE(t.find("test_log}\n", at_init), std::string::npos) << t;
  // Once a public log exists, both ways of attaching one are refused, even with valid sizes.
  EXPECT_EQ(dc_log_init(kPub, 4096), DC_LOG_ERR_PARAM);
  EXPECT_EQ(dc_log_ext_init("a", "b", 4096), DC_LOG_ERR_PARAM);
  expect_guards({{kPub, 2560}});
}

TEST_F(LogWin, AttachClearsForeignWindowAndContinuesOwn) {
  const uint64_t fresh = kBase + 0x8000, kept = kBase + 0x9000, badpos = kBase + 0xA000;
  // kept: a window this library wrote before the restart.
  set_hdr(kept, {0xFFFFFFFFu, 6, 0x100});
  // Position 6 ends the text after "hello\n"; "OLD" lies behind it and counts as free space. The
  // forged length 0x100 is also wrong, and the attach must correct it to 256 - 12 = 244 while
  // keeping the position.
  memcpy(at(kept) + 12, "hello\nOLD", 9);
  set_hdr(badpos, {0xFFFFFFFFu, 500, 500});
  auto e = entry(0x20, fresh, 256);
  auto e2 = entry(0x21, kept, 256);
  auto e3 = entry(0x22, badpos, 256);
  std::vector<uint8_t> all(e);
  all.insert(all.end(), e2.begin(), e2.end());
  all.insert(all.end(), e3.begin(), e3.end());
  ASSERT_EQ(dc_log_config_module(all.data(), 3), 0u);

  EXPECT_EQ(hdr(fresh).magic, 0xFFFFFFFFu);
  EXPECT_EQ(hdr(fresh).pos, 0u);
  EXPECT_EQ(hdr(fresh).len, 244u);
  for (int i = 12; i < 256; ++i) ASSERT_EQ(at(fresh)[i], 0) << i;

  EXPECT_EQ(hdr(kept).len, 244u);
  // Code 0x2100004 lands in the window configured as module 0x21. The five bytes go in at position
  // 6 and overwrite "OLD".
  dc_log_msg_ext(0x2100004, "next\n");
  EXPECT_EQ(text(kept), "hello\nnext\n");
  EXPECT_EQ(hdr(badpos).pos, 0u);  // WritePos not below BuffLen starts again
  // Module list: newest first.
  ASSERT_NE(g_dc_log_module, nullptr);
  EXPECT_EQ(g_dc_log_module->module_id, 0x22u);
  EXPECT_EQ(g_dc_log_module->next->module_id, 0x21u);
  expect_guards({{fresh, 256}, {kept, 256}, {badpos, 256}});
}

TEST_F(LogWin, LinesReachPublicAndTheirModuleWindow) {
  ASSERT_EQ(attach_public(), 0u);
  // Two windows share module 0x20 on purpose, to show which one wins when an id is configured
  // twice.
  const uint64_t older = kBase + 0x8000, newer = kBase + 0x9000, other = kBase + 0xA000;
  auto a = entry(0x20, older, 512), b = entry(0x20, newer, 512), c = entry(0x21, other, 512);
  ASSERT_EQ(dc_log_config_module(a.data(), 1), 0u);
  ASSERT_EQ(dc_log_config_module(b.data(), 1), 0u);
  ASSERT_EQ(dc_log_config_module(c.data(), 1), 0u);
  // The public log already holds the start line, so the checks below look only at text from this
  // position on.
  u32 start = hdr(kPub).pos;

  std::string out = capture_stdout([] { dc_log_msg(0x2000001, "flash failed\n"); });
  EXPECT_NE(out.find("]flash failed\n"), std::string::npos);
  // Same module as the line before, but this code prints nothing to stdout; the line must still
  // reach both windows.
  EXPECT_EQ(capture_stdout([] { dc_log_msg(0x2000004, "flash detail\n"); }), "");
  dc_log_msg_ext(0x2100003, "clock\n");
  capture_stdout([] { __bsp_log(4, "nb line\n"); });

  std::string mod = text(newer);
  EXPECT_NE(mod.find("]flash failed\n"), std::string::npos);
  EXPECT_NE(mod.find("]flash detail\n"), std::string::npos);
  EXPECT_EQ(mod.find("clock"), std::string::npos);
  EXPECT_EQ(text(older), "");  // only the entry configured last receives lines
  // An exact match is possible because dc_log_msg_ext stores the bare text, while dc_log_msg puts
  // a prefix ending in ']' before it.
  EXPECT_EQ(text(other), "clock\n");
  std::string pub = text(kPub).substr(start);
  EXPECT_NE(pub.find("]flash failed\n"), std::string::npos);
  EXPECT_NE(pub.find("clock\n"), std::string::npos);
  EXPECT_NE(pub.find("]nb line\n"), std::string::npos);  // module 0: public log only
  EXPECT_EQ(mod.find("nb line"), std::string::npos);
}

TEST_F(LogWin, WrapStartsAtZeroAndSavesTakeOnlyTheNewText) {
  ASSERT_EQ(attach_public(2560), 0u);
  // Drops the start line, whose length depends on the program path, so that the positions below
  // can be exact.
  dc_log_clear_pub_log();
  std::string line(99, 'a');
  line += '\n';
  for (int i = 0; i < 25; ++i) dc_log_msg_ext(4, "%s", line.c_str());  // 2500 of 2548 bytes
  EXPECT_EQ(hdr(kPub).pos, 2500u);
  // 2500 + 50 = 2550 exceeds 2548, so the line is not split over the end; it goes whole to
  // position 0 and the position becomes 50.
  dc_log_msg_ext(4, "%s", "0123456789012345678901234567890123456789012345678\n");  // 50 bytes: no room
  EXPECT_EQ(hdr(kPub).pos, 50u);
  EXPECT_EQ(text(kPub), "0123456789012345678901234567890123456789012345678\n");
  EXPECT_EQ(at(kPub)[12 + 50], 'a');  // older text stays behind WritePos
  std::string path = b_.host_path("/tmp/saved.log");
  EXPECT_EQ(dc_log_save_log("/tmp/saved.log"), 0u);
  // The save takes data from 0 to the write position only, so the older 'a' lines behind it do not
  // appear in the file.
  EXPECT_EQ(host_read(path), text(kPub));
  // A line that would end exactly at the ring's end starts it again, so
  // WritePos never reaches BuffLen and the window stays saveable.
  dc_log_clear_pub_log();
  for (int i = 0; i < 25; ++i) dc_log_msg_ext(4, "%s", line.c_str());
  std::string exact(47, 'b');
  exact += '\n';  // 2500 + 48 = 2548
  dc_log_msg_ext(4, "%s", exact.c_str());
  EXPECT_EQ(hdr(kPub).pos, 48u);
  EXPECT_EQ(dc_log_save_log("/tmp/saved.log"), 0u);
  expect_guards({{kPub, 2560}});
}

TEST_F(LogWin, LineThatDoesNotFitTheWindowIsDropped) {
  const uint64_t w = kBase + 0x8000;
  // Leaves 64 data bytes. A line must be shorter than the data area, so 64 characters are dropped
  // with a printout while 63 are stored.
  auto e = entry(0x20, w, 12 + 64);
  ASSERT_EQ(dc_log_config_module(e.data(), 1), 0u);
  std::string big(64, 'x');
  EXPECT_EQ(capture_stdout([&] { dc_log_msg_ext(0x2000004, "%s", big.c_str()); }), "memcpy_s fail!");
  EXPECT_EQ(hdr(w).pos, 0u);
  std::string fits(63, 'y');
  EXPECT_EQ(capture_stdout([&] { dc_log_msg_ext(0x2000004, "%s", fits.c_str()); }), "");
  EXPECT_EQ(text(w), fits);
  expect_guards({{w, 76}});
}

TEST_F(LogWin, ModuleSizesOutsideLimitsAreRefusedBeforeAnythingIsTouched) {
  const uint64_t w = kBase + 0x8000;
  // 11 is one byte less than a header and 0x400001 is the same oversize value that the public log
  // refuses. The guards afterwards prove that the size is checked before any header is written.
  for (u32 size : {0u, 1u, 11u, 0x400001u}) {
    auto e = entry(0x20, w, size);
    u32 r = 0;
    std::string out = capture_stdout([&] { r = dc_log_config_module(e.data(), 1); });
    EXPECT_EQ(r, DC_LOG_ERR_PARAM) << size;
    char msg[64];
    snprintf(msg, sizeof msg, "the parameter err pmodule->size: 0x%x\n", size);
    EXPECT_EQ(out, msg);
    EXPECT_EQ(g_dc_log_module, nullptr);
  }
  expect_guards({});
  // 12 bytes: a header without data; lines are dropped, nothing is overrun.
  auto e = entry(0x20, w, 12);
  ASSERT_EQ(dc_log_config_module(e.data(), 1), 0u);
  EXPECT_EQ(hdr(w).len, 0u);
  EXPECT_EQ(capture_stdout([] { dc_log_msg_ext(0x2000004, "x\n"); }), "memcpy_s fail!");
  expect_guards({{w, 12}});
}

TEST_F(LogWin, ConfigStopsAtTheFirstFailingEntry) {
  EXPECT_EQ(dc_log_config_module(nullptr, 1), DC_LOG_ERR_PARAM);
  auto ok = entry(0x20, kBase + 0x8000, 256);
  EXPECT_EQ(dc_log_config_module(ok.data(), 0), DC_LOG_ERR_PARAM);
  // Nothing on the board is mapped at 0x10000000, so the second of three entries fails. The first
  // stays attached, and the third is never reached.
  auto unmapped = entry(0x21, 0x10000000, 256);
  auto later = entry(0x22, kBase + 0x9000, 256);
  std::vector<uint8_t> all(ok);
  all.insert(all.end(), unmapped.begin(), unmapped.end());
  all.insert(all.end(), later.begin(), later.end());
  u32 r = 0;
  std::string out = capture_stdout([&] { r = dc_log_config_module(all.data(), 3); });
  EXPECT_EQ(r, DC_LOG_ERR_MAP);
  EXPECT_NE(out.find("get uio vaddr by phy addr(0x10000000) size(0x100) err, ret<"), std::string::npos) << out;
  ASSERT_NE(g_dc_log_module, nullptr);
  EXPECT_EQ(g_dc_log_module->module_id, 0x20u);
  EXPECT_EQ(g_dc_log_module->next, nullptr);
  // The guard pattern read as a magic value shows that the entry after the failure was not
  // initialised.
  EXPECT_EQ(hdr(kBase + 0x9000).magic, 0xA5A5A5A5u);
}

// Another process can write anything into a window's header; this process
// still writes, saves and clears only inside the window it mapped.
TEST_F(LogWin, HeaderChangedByAnotherProcessCannotMoveWritesOutside) {
  ASSERT_EQ(attach_public(4096), 0u);
  const uint64_t w = kBase + 0x8000;
  auto e = entry(0x20, w, 256);
  ASSERT_EQ(dc_log_config_module(e.data(), 1), 0u);
  // The pairs break different assumptions: both fields huge with the position still below the
  // length; a valid position with a huge length; a correct module length with a huge position; and
  // a position above its length. The true limits are 256 - 12 = 244 and 4096 - 12 = 4084.
  struct Case {
    uint32_t pos, len;
  } cases[] = {{0xFFFFFF00u, 0xFFFFFFF0u}, {0, 0xFFFFFFF0u}, {0x7FFFFFFFu, 244}, {300, 290}};
  for (const auto &c : cases) {
    set_hdr(w, {0xFFFFFFFFu, c.pos, c.len});
    set_hdr(kPub, {0xFFFFFFFFu, c.pos, c.len});
    // The text alone is 18 bytes, so 20 lines make at least 360 bytes and force the 244-byte
    // module window to wrap too.
    for (int i = 0; i < 20; ++i) capture_stdout([] { dc_log_msg(0x2000004, "some line of text\n"); });
    EXPECT_LT(hdr(w).pos, 244u);
    EXPECT_LT(hdr(kPub).pos, 4084u);
    expect_guards({{w, 256}, {kPub, 4096}});
    // Logging has brought the position back into range, so the header must be forged again before
    // the save calls can see it.
    set_hdr(kPub, {0xFFFFFFFFu, c.pos, c.len});
    std::string out = capture_stdout([] { EXPECT_EQ(dc_log_save_pub_log("/tmp/pub.log"), -1); });
    EXPECT_NE(out.find("the parameter err plog->BuffLen:"), std::string::npos) << out;
    // The two save calls differ in strictness: dc_log_save_pub_log refuses each of these headers,
    // while dc_log_save_log accepts position 0 and writes an empty file.
    if (c.pos != 0) {
      out = capture_stdout([] { EXPECT_EQ(dc_log_save_log("/tmp/pub2.log"), 0xFFFFFFFDu); });
      EXPECT_EQ(out, "WritePos length out of BuffLen\n");
    } else {
      EXPECT_EQ(dc_log_save_log("/tmp/pub2.log"), 0u);  // bounded: nothing to take
      EXPECT_EQ(b_.read_file("/tmp/pub2.log"), "");
    }
    // Only a length beyond the mapped 4084 bytes must make the clear refuse; the smaller forged
    // lengths are not checked here.
    if (c.len > 4084) {
      EXPECT_NE(capture_stdout([] { dc_log_clear_pub_log(); }).find("the parameter err log->BuffLen:"),
                std::string::npos);
    }
    expect_guards({{w, 256}, {kPub, 4096}});
  }
}

TEST_F(LogWin, MirrorFileFollowsThePublicLog) {
  ASSERT_EQ(attach_public(), 0u);
  b_.dir("/tmp/m1");
  b_.dir("/tmp/m2");
  // Without a directory set first, the setter changes nothing.
  dc_log_set_save_log_dir("/tmp/m1");
  EXPECT_EQ(g_saveLogDir, nullptr);

  static char first[] = "/tmp/m1";
  // Set directly, since the setter works only when a directory is already present. The array is
  // static because the global keeps pointing at it.
  g_saveLogDir = first;
  dc_log_msg_ext(4, "one\n");
  std::string m1 = b_.host_path("/tmp/m1/CURCCBLOG");
  // The mirror holds the whole public text, including the start line written before the directory
  // was set.
  EXPECT_EQ(host_read(m1), text(kPub));
  struct stat st;
  ASSERT_EQ(::stat(m1.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is changed and restored at once. The expected
  // mode is 0660 less the bits it removes.
  mode_t um = umask(0);
  umask(um);
  EXPECT_EQ(st.st_mode & 0777, 0660u & ~um);

  char dir[32] = "/tmp/m2";
  dc_log_set_save_log_dir(dir);
  strcpy(dir, "/tmp/zz");  // the library keeps its own copy
  // The caller's buffer now names another directory, yet the line must go to /tmp/m2.
  dc_log_msg_ext(4, "two\n");
  EXPECT_STREQ(g_saveLogDir, "/tmp/m2");
  EXPECT_EQ(host_read(b_.host_path("/tmp/m2/CURCCBLOG")), text(kPub));
  EXPECT_FALSE(b_.exists("/tmp/zz/CURCCBLOG"));

  // A mirror that cannot be written is skipped silently.
  dc_log_set_save_log_dir("/tmp/missing");
  // The empty output matters: a mirror error must not show up on the console, and the line itself
  // must still be stored.
  EXPECT_EQ(capture_stdout([] { dc_log_msg(4, "three\n"); }), "");
  EXPECT_NE(text(kPub).find("three"), std::string::npos);

  dc_log_set_save_log_dir(nullptr);
  EXPECT_EQ(g_saveLogDir, nullptr);
  dc_log_msg_ext(4, "four\n");
  EXPECT_EQ(host_read(b_.host_path("/tmp/m2/CURCCBLOG")).find("four"), std::string::npos);
}

TEST_F(LogWin, SavePubLog) {
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(dc_log_save_pub_log(nullptr), -1); }),
            "dc_log_save_pub_log: param is NULL\n");
  EXPECT_EQ(dc_log_save_pub_log("/tmp/none.log"), 0);  // no public log: nothing happens
  EXPECT_FALSE(b_.exists("/tmp/none.log"));
  ASSERT_EQ(attach_public(), 0u);
  dc_log_msg_ext(4, "saved line\n");
  EXPECT_EQ(dc_log_save_pub_log("/tmp/pub.log"), 0);
  EXPECT_EQ(b_.read_file("/tmp/pub.log"), text(kPub));

  // The file is opened without following a link.
  b_.file("/tmp/target", "keep");
  b_.symlink(b_.host_path("/tmp/target"), "/tmp/link");
  // The target must keep its content, which shows that the link was refused before anything was
  // truncated or written.
  EXPECT_EQ(dc_log_save_pub_log("/tmp/link"), -1);
  EXPECT_EQ(b_.read_file("/tmp/target"), "keep");

  // A failed write is the result, not the close that follows it.
  b_.passthrough("/dev/full");
  // Writes to /dev/full fail for lack of space although opening and closing work, so -1 can only
  // come from the write.
  int r = 0;
  EXPECT_EQ(capture_stdout([&] { r = dc_log_save_pub_log("/dev/full"); }), "[save_log_to_file] write err\n");
  EXPECT_EQ(r, -1);
}

TEST_F(LogWin, SaveLogResults) {
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(dc_log_save_log("/tmp/x"), 0xFFFFFFFFu); }), "Log not init\n");
  ASSERT_EQ(attach_public(), 0u);
  dc_log_msg_ext(4, "content\n");
  b_.dir("/tmp/d");
  std::string longp(4096, 'p');
  // The rows cover a null path, a path of 4096 characters, a missing parent directory, a new file,
  // the same file again, and a path with ".." that must end up in /tmp/d.
  struct Case {
    const char *path;
    u32 result;
    const char *msg;
  } cases[] = {
      {nullptr, 0xFFFFFFFEu, "File is NULL \n"},
      {longp.c_str(), 0xFFFFFFFEu, "check file path failed\n"},
      {"/tmp/nodir/x.log", 0xFFFFFFFFu, "get file realpath failed\n"},
      {"/tmp/d/new.log", 0u, ""},
      {"/tmp/d/new.log", 0u, ""},  // existing: overwritten
      {"/tmp/d/../d/rel.log", 0u, ""},
  };
  for (const auto &c : cases) {
    // Starts at 1, a value no row expects, so a result of 0 must come from the call.
    u32 r = 1;
    EXPECT_EQ(capture_stdout([&] { r = dc_log_save_log(c.path); }), c.msg) << (c.path ? c.path : "NULL");
    EXPECT_EQ(r, c.result);
  }
  EXPECT_EQ(b_.read_file("/tmp/d/new.log"), text(kPub));
  EXPECT_EQ(b_.read_file("/tmp/d/rel.log"), text(kPub));
}

TEST_F(LogWin, ClearPubLog) {
  dc_log_clear_pub_log();  // nothing attached: nothing happens
  ASSERT_EQ(attach_public(), 0u);
  dc_log_msg_ext(4, "to be cleared\n");
  dc_log_clear_pub_log();
  EXPECT_EQ(hdr(kPub).pos, 0u);
  for (int i = 12; i < 4096; ++i) ASSERT_EQ(at(kPub)[i], 0) << i;
  // The length 4084 (0xff4) is correct here; the wrong magic alone must make the clear refuse.
  set_hdr(kPub, {0x12345678u, 0, 4084});
  EXPECT_EQ(capture_stdout([] { dc_log_clear_pub_log(); }),
            "the parameter err log->BuffLen: 0xff4, log->MagicVal: 0x12345678\n");
  expect_guards({{kPub, 4096}});
}

TEST(LogMemArea, ConfigKeepsACopyAndReplacesIt) {
  EXPECT_EQ(dc_log_config_phy_mem_area(nullptr, 1), DC_LOG_ERR_PARAM);
  dc_log_mem_area areas[2] = {{0x1000, 0x100, "UBOOT"}, {0x2000, 0x200, "OTHER"}};
  EXPECT_EQ(dc_log_config_phy_mem_area(areas, 0), DC_LOG_ERR_PARAM);
  ASSERT_EQ(dc_log_config_phy_mem_area(areas, 2), 0u);
  // Changing the caller's array after the call must not show in the library's table.
  areas[0].addr = 0xDEAD;
  ASSERT_NE(g_pstrPhyMemArea, areas);
  EXPECT_EQ(g_dwMemAreaNum, 2u);
  EXPECT_EQ(g_pstrPhyMemArea[0].addr, 0x1000u);
  EXPECT_STREQ(g_pstrPhyMemArea[1].name, "OTHER");
  ASSERT_EQ(dc_log_config_phy_mem_area(&areas[1], 1), 0u);
  EXPECT_EQ(g_dwMemAreaNum, 1u);
  EXPECT_EQ(g_pstrPhyMemArea[0].dwLength, 0x200u);
}

TEST_F(LogWin, FirstBspLogAttachesTheDriverArea) {
  sim::add_armbsp_log(b_, kPub, 4096);
  int r = 0;
  capture_stdout([&] { r = __bsp_log(4, "hello %d\n", 1); });
  // The result counts the formatted text without its prefix: "hello 1\n" has 8 characters.
  EXPECT_EQ(r, 8);
  ASSERT_NE(g_dc_log_public, nullptr);
  EXPECT_EQ(g_dc_log_public->size, 4096u);
  std::string t = text(kPub);
  EXPECT_NE(t.find("@log init {"), std::string::npos);
  EXPECT_NE(t.find("]hello 1\n"), std::string::npos);
}

TEST_F(LogWin, FirstBspLogReportsAFailedAttachOnce) {
  struct Case {
    const char *name;
    std::function<void(sim::Board &)> setup;
    int first;
    const char *msg;  // what the first call prints
  } cases[] = {
      {"no node", [](sim::Board &) {}, -1, "]get_log_cfg(17409) failed: -1\n"},
      {"ioctl fails", [](sim::Board &b) { sim::add_armbsp_log(b, kPub, 4096)->fail(sim::Op::Ioctl, 1, EIO, -5); },
       -5, "][get_log_cfg]get_log_cfg(17409) failed: -5\n"},
      {"area too small", [](sim::Board &b) { sim::add_armbsp_log(b, kPub, 100); },
       static_cast<int>(DC_LOG_ERR_PARAM), "[dc_log_init] log len = 100 is too small\n"},
  };
  for (const auto &c : cases) {
    // A child inherits the board but has not yet made its first call, so each row sees the
    // first-call behaviour anew.
    pid_t pid = fork();  // the first call is once per process
    if (pid == 0) {
      c.setup(b_);
      int r = 0;
      std::string out = capture_stdout([&] { r = __bsp_log(1, "first\n"); });
      // On a failed attach the first call returns the attach error and its own line is not
      // printed; only the error message is.
      bool ok = r == c.first && out.find("first") == std::string::npos && out.find(c.msg) != std::string::npos &&
                g_dc_log_public == nullptr;
      if (!ok) fprintf(stderr, "%s: %d [%s]\n", c.name, r, out.c_str());
      // The second call must behave normally, returning the 7 characters of "second\n", so the
      // error is reported once and does not disable console output.
      out = capture_stdout([&] { r = __bsp_log(1, "second\n"); });
      ok = ok && r == 7 && out.find("]second\n") != std::string::npos;
      // Leaves without running the test framework's exit work in the child; the parent learns the
      // outcome from the exit status alone.
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.name;
  }
}

TEST_F(LogWin, FirstBspLogKeepsAPublicLogAttachedBefore) {
  ASSERT_EQ(attach_public(), 0u);
  int r = 0;
  // No driver area was added to the board, so this succeeds only because the first call accepts
  // the public log already attached.
  capture_stdout([&] { r = __bsp_log(4, "kept\n"); });
  EXPECT_EQ(r, 5);
  EXPECT_NE(text(kPub).find("]kept\n"), std::string::npos);
}

TEST_F(LogWin, ExtInitAttachesByNameAndKeepsCopiesOfTheNames) {
  const uint64_t addr = 0x90000000ull;
  auto m = sim::add_uio(b_, "pubdev", {{"publog", addr, 0x2000}});
  // For the two null-name rows the empty message matches any output, so only the result and the
  // null global are checked there.
  struct Case {
    const char *dev, *map;
    u32 len, result;
    const char *msg;
  } cases[] = {
      {nullptr, "publog", 4096, DC_LOG_ERR_PARAM, ""},
      {"pubdev", nullptr, 4096, DC_LOG_ERR_PARAM, ""},
      {"pubdev", "publog", 2559, DC_LOG_ERR_PARAM, "[dc_log_ext_init] log len = 2559 is too small\n"},
      {"nodev", "publog", 4096, DC_LOG_ERR_MAP, "get uio by nodev publog, size(0x1000) err, ret<"},
  };
  for (const auto &c : cases) {
    u32 r = 0;
    std::string out = capture_stdout([&] { r = dc_log_ext_init(c.dev, c.map, c.len); });
    EXPECT_EQ(r, c.result);
    EXPECT_NE(out.find(c.msg), std::string::npos) << out;
    EXPECT_EQ(g_dc_log_public, nullptr);
  }
  char dev[] = "pubdev", map[] = "publog";
  u32 r = 0;
  capture_stdout([&] { r = dc_log_ext_init(dev, map, 4096); });
  ASSERT_EQ(r, 0u);
  strcpy(dev, "xxxxxx");
  strcpy(map, "yyyyyy");
  EXPECT_STREQ(g_dc_log_public->dev_name, "pubdev");
  EXPECT_STREQ(g_dc_log_public->map_name, "publog");
  // A window attached by name has no known physical address, and the field stays 0.
  EXPECT_EQ(g_dc_log_public->phys_addr, 0u);
  dc_log_msg_ext(4, "by name\n");
  Hdr h;
  // Read through the second device, because the fixture's helpers reach only the memory that
  // starts at kBase.
  memcpy(&h, m->window(0), sizeof h);
  EXPECT_EQ(h.magic, 0xFFFFFFFFu);
  EXPECT_EQ(h.len, 4084u);
  std::string t(reinterpret_cast<char *>(m->window(0)) + 12, h.pos);
  EXPECT_NE(t.find("by name\n"), std::string::npos);
}

// A second process attaching the same window continues its text.
TEST_F(LogWin, SecondProcessContinuesTheWindow) {
  // The child's text is visible to the parent because both work on the same simulated device
  // memory; the parent itself has attached nothing yet.
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = dc_log_init(kPub, 4096) == 0;
    dc_log_msg_ext(4, "from the first process\n");
    _exit(ok ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  std::string before = text(kPub);
  ASSERT_NE(before.find("from the first process\n"), std::string::npos);
  ASSERT_EQ(attach_public(), 0u);
  dc_log_msg_ext(4, "second\n");
  std::string after = text(kPub);
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(after.substr(after.size() - 7), "second\n");
}

// An attach that fails (nothing mapped at the address, no such UIO device)
// leaves no semaphore record behind, however often a caller retries.
TEST_F(LogWin, FailedAttachesLeaveNoSemaphoreBehind) {
  const size_t before = bsp::sem::deleted_count();
  std::string out = capture_stdout([&] {
    // Covers the three ways to attach, 50 times each, so even one leftover record per attempt
    // would change the count.
    for (int i = 0; i < 50; i++) {
      EXPECT_EQ(dc_log_init(0x10000000ull, 4096), DC_LOG_ERR_MAP);
      EXPECT_EQ(dc_log_ext_init("nosuchdev", "nosuchmap", 4096), DC_LOG_ERR_MAP);
      auto e = entry(0x21, 0x10000000ull, 4096);
      EXPECT_EQ(dc_log_config_module(e.data(), 1), DC_LOG_ERR_MAP);
    }
  });
  EXPECT_EQ(bsp::sem::deleted_count(), before);
  // And a later attach still works.
  EXPECT_EQ(attach_public(), 0u);
}

}  // namespace
