/*
 * Looks up parameters in a simulated /proc/cmdline and checks the returned pointer together with
 * the buffer contents. The cases cover name matching, buffer limits, refused arguments, a failing
 * read and a command line longer than the reader takes in.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bsp/os.h"
#include "sim/board.h"
#include "sim/capture.h"

namespace {

TEST(OsCmdline, ValuesOfParameters) {
  sim::Board b;
  b.cmdline("console=ttyS0 memx=1 mem=512M quiet= last=tail");
  struct Case {
    const char *name;
    u32 buf_len;
    const char *value;  // nullptr: no result
  } cases[] = {
      {"mem", 64, "512M"},
      {"memx", 64, "1"},
      {"me", 64, nullptr},       // "=" must follow the name directly
      {"console", 64, "ttyS0"},
      {"quiet", 64, ""},
      {"last", 64, "tail\n"},    // the last parameter keeps the line end
      {"last", 6, "tail\n"},     // exactly fits with its terminator
      {"last", 5, nullptr},      // does not fit
      {"console", 5, nullptr},
      {"absent", 64, nullptr},
      {"ttyS0", 64, nullptr},
  };
  for (const auto &c : cases) {
    char buf[80];
    // The 'Z' filling exposes stray writes: the byte at buf_len must still be 'Z' afterwards. The
    // largest buf_len is 64, so that byte lies inside the 80.
    memset(buf, 'Z', sizeof buf);
    char *r = dc_cmdline_get_var(c.name, buf, c.buf_len);
    if (c.value == nullptr) {
      EXPECT_EQ(r, nullptr) << c.name << " " << c.buf_len;
      // A failed lookup leaves an empty string, not the old contents or part of a value.
      EXPECT_EQ(buf[0], '\0') << c.name;
    } else {
      EXPECT_EQ(r, buf) << c.name << " " << c.buf_len;
      EXPECT_STREQ(buf, c.value) << c.name;
    }
    EXPECT_EQ(buf[c.buf_len], 'Z') << "nothing written beyond buf_len for " << c.name;
  }
}

TEST(OsCmdline, LastParameterKeepsTheLineEnd) {
  sim::Board b;
  b.cmdline("memx=1 mem=512M");
  char buf[32];
  EXPECT_STREQ(dc_cmdline_get_var("mem", buf, sizeof buf), "512M\n");
  // "me" begins both names but is followed by "m" rather than "=", so neither matches.
  EXPECT_EQ(dc_cmdline_get_var("me", buf, sizeof buf), nullptr);
}

TEST(OsCmdline, BadArgumentsAndMissingFile) {
  sim::Board b;
  char buf[16] = "keep";
  EXPECT_EQ(dc_cmdline_get_var(nullptr, buf, sizeof buf), nullptr);
  EXPECT_EQ(dc_cmdline_get_var("", buf, sizeof buf), nullptr);
  EXPECT_EQ(dc_cmdline_get_var("mem", nullptr, 16), nullptr);
  EXPECT_EQ(dc_cmdline_get_var("mem", buf, 0), nullptr);
  // Refused arguments leave the buffer alone; the valid call below clears it before it tries to
  // open the file.
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(dc_cmdline_get_var("mem", buf, sizeof buf), nullptr);  // no /proc/cmdline
  EXPECT_EQ(buf[0], '\0');
}

TEST(OsCmdline, ReadErrorIsPrintedAndFindsNothing) {
  sim::Board b;
  auto node = std::make_shared<sim::Node>();
  b.add_node("/proc/cmdline", node);
  // EIO is not retried as EINTR would be, so the read is given up and the lookup runs on empty
  // text.
  node->fail(sim::Op::Read, 1, EIO);
  char buf[16];
  // Starts as a non-null value so that the null result must come from the call.
  char *r = reinterpret_cast<char *>(1);
  std::string out = sim::capture_stdout([&] { r = dc_cmdline_get_var("mem", buf, sizeof buf); });
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(out, "[dc_cmdline_get_var] read err\n");
}

TEST(OsCmdline, LongLineIsReadUpTo4096Bytes) {
  sim::Board b;
  std::string line(4000, 'p');
  line += " key=value";
  // "key=value" ends at byte 4010, inside the 4096 that are read. The 200 q's push "cut=" past
  // byte 4200, so it is never seen.
  b.cmdline(line + " " + std::string(200, 'q') + " cut=beyond");
  char buf[32];
  // A space follows this value, so unlike a last parameter it has no line end.
  EXPECT_STREQ(dc_cmdline_get_var("key", buf, sizeof buf), "value");
  EXPECT_EQ(dc_cmdline_get_var("cut", buf, sizeof buf), nullptr);
}

}  // namespace
