// Tests of the operator shell: paging, parsers and registry, white-listed
// shell, the operating-system sub-commands and the attacks they must resist,
// the print channel, command capture, the crash-log region and the
// isolation of two callers' outputs (threads and processes).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bsp/exec.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "diag/mml/mml_internal.h"
#include "sim/board.h"
#include "sim/self_case.h"
#include "sim/capture.h"
#include "sim/kbox.h"

// Drives the operator shell end to end on a simulated board, from the command entry down to the
// programs, hooks and files it uses. A typical case sets up files or a parser, sends a command
// through run() or calls a handler inside printed(), then compares bytes, result codes and what is
// left on the board. The code under test keeps its state in process-wide globals (parser slots,
// white-list, page state, hooks), so the fixture's TearDown puts them back and cases can run in
// any order. Cases with a second thread or process check that one caller's pages never reach
// another.
extern char **environ;

namespace {

// Holds one answer of the command entry. The text keeps the terminator and whatever the answer
// holds, so lengths can be checked exactly; str() cuts at the first NUL for comparing words.
// "param not support!" is 18 characters, so its len is 19.
struct Out {
  u32 rc = 0;
  std::string text;  // the handed-out bytes (len of them, terminator included)
  u32 len = 0;
  std::string str() const { return std::string(text.c_str()); }
};

// The entry hands out a buffer the caller must give back with dc_free, which happens here whatever
// the result. Bytes are copied only on result 0, so a failed command leaves text empty. A paged
// output belongs to the thread that called run(), which is why the tests of two callers call it
// from threads of their own.
Out run(const char *cmd) {
  Out o;
  char *buf = nullptr;
  o.rc = dc_mml_cmd(cmd, &buf, &o.len);
  if (o.rc == 0 && buf != nullptr) o.text.assign(buf, o.len);
  dc_free(buf);
  return o;
}

// A host parser that takes every command and writes g_payload as its output.
std::string g_payload;
// Counts how often the parser ran. Asking for the next page must not raise it, because that page
// comes from the output already stored.
std::atomic<int> g_parser_calls{0};
// Writes straight to the host's file behind the board path, so the page tests depend on the
// entry's reading alone and not on the creation rules of the real parsers. Returning 0 means the
// command was taken and no later slot is tried.
u32 payload_parser(const char *, const char *outfile) {
  g_parser_calls++;
  std::ofstream f(sim::Board::current()->host_path(outfile), std::ios::binary | std::ios::trunc);
  f << g_payload;
  return 0;
}

// Handlers recording their argument.
std::vector<std::string> g_calls;
// The argument begins at the ":" of the command, so "show:1" is recorded as "show" + ":1". The
// result 5 is deliberately not 0: the sub-command parser must show it as "rc=0x5=5" after the
// handler's own output and still return 0 itself.
u32 show_handler(const char *args) {
  g_calls.push_back(std::string("show") + args);
  dc_mml_scmd_printf("show got <%s>\n", args);
  return 5;
}
u32 showall_handler(const char *args) {
  g_calls.push_back(std::string("showall") + args);
  return 0;
}

// Runs a handler with the print channel pointed at a memory stream; returns
// what it printed.
template <class F>
std::string printed(F &&fn) {
  // open_memstream gives data and size their final values only at a flush or close, so both are
  // read after fclose. The buffer comes from the C library and goes back with free, not dc_free.
  char *data = nullptr;
  size_t size = 0;
  FILE *m = open_memstream(&data, &size);
  dc_mml_scmd_printf_set(m);
  fn();
  // The target is taken away before the stream is closed; the other order would leave the print
  // channel pointing at a closed stream.
  dc_mml_scmd_printf_set(nullptr);
  fclose(m);
  std::string s(data, size);
  free(data);
  return s;
}

// Gives each case a fresh board with "/tmp" and a crash-log region, and empties the recorders
// above. The board is a member, so it is still there while TearDown ends a paged output and goes
// away only afterwards.
class Mml : public ::testing::Test {
 protected:
  void SetUp() override {
    kbox = sim::add_kbox_region(board);
    board.dir("/tmp");
    g_payload.clear();
    g_parser_calls = 0;
    g_calls.clear();
  }
  void TearDown() override {
    // Leave the process-wide state as a fresh process has it.
    for (auto &p : g_mml_parser) p = nullptr;
    // The first eight entries are the built-in programs; whatever a case registered sits from
    // index 8 on and is taken out again.
    for (size_t i = 8; i < DC_MML_SHELL_CMD_NUM; i++) g_shell_cmd_list[i] = nullptr;
    g_cmd_result_len = DC_MML_SEGMENT_DEFAULT;
    // A value of 1 here means a page is still waiting. Left alone, it would answer the next case's
    // first command with this case's output, so it is ended with "q", which needs no parser.
    if (g_mml_process[0] == 1) run("q");
    // The list is circular with the head as its end mark, so the walk stops on coming back to the
    // head. The next pointer is read before the entry is freed, and the head is linked to itself
    // afterwards because an empty list is a head that points at itself both ways.
    dc_mml_scmd_entry *e = g_mml_scmd_head.next;
    while (e != &g_mml_scmd_head) {
      dc_mml_scmd_entry *n = e->next;
      dc_free(e);
      e = n;
    }
    g_mml_scmd_head.next = g_mml_scmd_head.prev = &g_mml_scmd_head;
    // A hook left set would receive the commands of later cases in place of the program runner.
    g_system_hook = nullptr;
    g_pxr_popen_hook = nullptr;
    g_pxr_pclose_hook = nullptr;
  }
  bool out_file_exists() const { return board.exists(DC_MML_OUT_FILE); }

  sim::Board board;
  std::shared_ptr<sim::KboxRegion> kbox;
};

// ---- Paging ----------------------------------------------------------------

TEST_F(Mml, NoParserAnswersParamNotSupport) {
  Out o = run("anything");
  EXPECT_EQ(o.rc, 0u);
  EXPECT_EQ(o.len, 19u);
  EXPECT_EQ(o.str(), "param not support!");
  EXPECT_FALSE(out_file_exists());
}

// Each of the three arguments is refused on its own, so a caller can't get a page without its
// length or the reverse.
TEST_F(Mml, NullArgumentsAreRefused) {
  char *b = nullptr;
  u32 l = 0;
  EXPECT_EQ(dc_mml_cmd(nullptr, &b, &l), DC_MML_ERR_PARAM);
  EXPECT_EQ(dc_mml_cmd("x", nullptr, &l), DC_MML_ERR_PARAM);
  EXPECT_EQ(dc_mml_cmd("x", &b, nullptr), DC_MML_ERR_PARAM);
}

TEST_F(Mml, FiveThousandBytesComeAsAFullPageWithPromptThenTheRest) {
  // A repeating alphabet makes a lost, doubled or shifted byte at the page border visible, which a
  // single repeated letter would hide.
  for (int i = 0; i < 5000; i++) g_payload.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(dc_mml_register_parser(0, payload_parser), 0u);

  Out first = run("cmd");
  ASSERT_EQ(first.rc, 0u);
  // A full page is 3996 bytes of output, the 41 characters of the prompt and the terminator: 3996
  // + 41 + 1 = 4038.
  ASSERT_EQ(first.len, 4038u);
  EXPECT_EQ(first.text.substr(0, 3996), g_payload.substr(0, 3996));
  EXPECT_EQ(first.text.substr(3996, 41), std::string("\n\rPress 'q' to exit or other to continue\n"));
  EXPECT_EQ(first.text[4037], '\0');
  EXPECT_EQ(g_mml_process[0], 1u);
  EXPECT_TRUE(out_file_exists());

  Out second = run("anything but q");
  ASSERT_EQ(second.rc, 0u);
  // 5000 - 3996 leaves 1004 bytes. The last page carries no prompt, and its terminator takes the
  // place of the output's last byte, so 1003 payload bytes come through. For ordinary text that
  // byte is the final newline, which is why many expected answers in these tests end without one.
  ASSERT_EQ(second.len, 1004u);
  EXPECT_EQ(second.text.substr(0, 1003), g_payload.substr(3996, 1003));
  EXPECT_EQ(second.text[1003], '\0');
  EXPECT_EQ(g_mml_process[0], 0u);
  // Both fields are back at their idle values once the last page is out, and the output file is
  // gone with them.
  EXPECT_EQ(g_mml_process[1], 0xFFFFFFFFu);
  EXPECT_FALSE(out_file_exists());
  EXPECT_EQ(g_parser_calls, 1);  // the second text was not run

  // With nothing pending the same text is a new command again: the parser runs a second time and
  // paging starts over.
  Out third = run("cmd");
  EXPECT_EQ(third.len, 4038u);
  EXPECT_EQ(g_parser_calls, 2);
}

TEST_F(Mml, ExactlyOnePageIsFollowedByNoOutput) {
  // The output fills one page exactly, so the first answer still ends with the prompt although
  // nothing is left. The following call finds no bytes, reports that as a result of its own and
  // ends the paging, so the caller is not stuck in a page that never comes.
  g_payload.assign(3996, 'x');
  dc_mml_register_parser(3, payload_parser);
  Out first = run("cmd");
  EXPECT_EQ(first.rc, 0u);
  EXPECT_EQ(first.len, 4038u);
  Out second = run("next");
  EXPECT_EQ(second.rc, DC_MML_NO_OUTPUT);
  EXPECT_EQ(g_mml_process[0], 0u);
  EXPECT_FALSE(out_file_exists());
}

TEST_F(Mml, QuitEndsThePagingAndRemovesTheOutput) {
  // Both words give the same fixed answer: "Quit by 'q'" is 11 characters, 12 with the terminator.
  // Registering into slot 0 again on the second round simply overwrites it.
  for (const char *quit : {"q", "quit"}) {
    g_payload.assign(5000, 'y');
    dc_mml_register_parser(0, payload_parser);
    ASSERT_EQ(run("cmd").len, 4038u);
    Out q = run(quit);
    EXPECT_EQ(q.rc, 0u) << quit;
    EXPECT_EQ(q.len, 12u) << quit;
    EXPECT_EQ(q.str(), "Quit by 'q'") << quit;
    EXPECT_FALSE(out_file_exists()) << quit;
    EXPECT_EQ(g_mml_process[0], 0u);
  }
}

TEST_F(Mml, SegmentLengthAndParserSlotBounds) {
  // The rows run in order and share the global. After the second row has set 3996, each refused
  // value must leave it there, so the last four rows all expect 3996. Both ends of the range, 100
  // and 3996, are themselves accepted.
  struct Case {
    i32 len;
    u32 rc;
    u32 after;
  } cases[] = {{100, 0, 100}, {3996, 0, 3996}, {99, DC_MML_ERR_PARAM, 3996},
               {3997, DC_MML_ERR_PARAM, 3996}, {0, DC_MML_ERR_PARAM, 3996}, {-5, DC_MML_ERR_PARAM, 3996}};
  for (const Case &c : cases) {
    EXPECT_EQ(dc_mml_config_segment_length(c.len), c.rc) << c.len;
    EXPECT_EQ(g_cmd_result_len, c.after) << c.len;
  }
  // Slots run from 0 to 7, so 8 is the first index outside. A null parser is not an error: it
  // empties the slot.
  EXPECT_EQ(dc_mml_register_parser(8, payload_parser), DC_MML_ERR_PARAM);
  EXPECT_EQ(dc_mml_register_parser(7, payload_parser), 0u);
  EXPECT_EQ(dc_mml_register_parser(7, nullptr), 0u);
  EXPECT_EQ(g_mml_parser[7], nullptr);
}

TEST_F(Mml, ConfiguredPageLengthIsClampedWhereItIsUsed) {
  dc_mml_register_parser(0, payload_parser);
  // Too large for the page buffer: a page is at most 3996 bytes.
  g_payload.assign(5000, 'z');
  // The global is written directly, past the check of dc_mml_config_segment_length, because a host
  // can do the same. The bound must therefore hold where the page is cut as well.
  g_cmd_result_len = 100000;
  EXPECT_EQ(run("cmd").len, 4038u);
  run("q");
  // Zero would hand out empty pages for ever: pages are at least 100 bytes.
  g_payload.assign(250, 'z');
  g_cmd_result_len = 0;
  // With pages of 100 bytes, 250 bytes come as 100 + 42 = 142, again 142, and then the remaining
  // 50, whose last byte is the terminator.
  EXPECT_EQ(run("cmd").len, 142u);
  EXPECT_EQ(run("n").len, 142u);
  Out last = run("n");
  EXPECT_EQ(last.len, 50u);
  EXPECT_EQ(g_mml_process[0], 0u);
}

// Claims the command but creates no output file, so the entry has nothing to open.
u32 taking_parser_without_output(const char *, const char *) { return 0; }

TEST_F(Mml, AnOutputThatCannotBeOpenedIsAFailureNotEmptySuccess) {
  dc_mml_register_parser(0, taking_parser_without_output);
  Out o = run("cmd");
  EXPECT_EQ(o.rc, DC_MML_ERR_OPEN);
  EXPECT_EQ(g_mml_process[0], 0u);
}

// The result that means "not my command": the entry goes on to the next slot.
u32 declining_parser(const char *, const char *) { return DC_MML_ERR_NOT_MINE; }

TEST_F(Mml, ParsersAreTriedInSlotOrderUntilOneTakesTheCommand) {
  // Slots 0, 2, 3 and 5 are empty and are skipped, slot 1 declines, slot 4 takes the command. Slot
  // 6 would take it too but is never asked, so the payload is the whole answer.
  g_payload = "from the payload parser\n";
  dc_mml_register_parser(1, declining_parser);
  dc_mml_register_parser(4, payload_parser);
  dc_mml_register_parser(6, taking_parser_without_output);
  Out o = run("cmd");
  EXPECT_EQ(o.rc, 0u);
  EXPECT_EQ(o.str(), "from the payload parser");
  EXPECT_EQ(g_parser_calls, 1);
}

// ---- Sub-command registry and parser ------------------------------------------

TEST_F(Mml, NamesUpTo31CharactersRegister) {
  // The longest accepted name has 31 characters; one more is refused rather than cut, since two
  // long names cut alike would become one command.
  EXPECT_EQ(dc_mml_scmd_register(std::string(31, 'n').c_str(), show_handler, nullptr), 0u);
  EXPECT_EQ(dc_mml_scmd_register(std::string(32, 'n').c_str(), show_handler, nullptr), DC_MML_ERR_PARAM);
  EXPECT_EQ(dc_mml_scmd_register(nullptr, show_handler, nullptr), DC_MML_ERR_PARAM);
  // A missing handler is accepted at registration and reported only when the command is called, as
  // the "empty:1" row of SubCommandParserResults shows.
  EXPECT_EQ(dc_mml_scmd_register("nohandler", nullptr, nullptr), 0u);
  // One entry of 31 and one without handler joined the list, in order.
  ASSERT_NE(g_mml_scmd_head.next, &g_mml_scmd_head);
  // Two entries were refused and must not have been linked, so the head's neighbours are exactly
  // the two accepted ones. Walking the links in both directions finds a half-made insertion.
  EXPECT_EQ(std::string(g_mml_scmd_head.next->name), std::string(31, 'n'));
  EXPECT_EQ(std::string(g_mml_scmd_head.prev->name), "nohandler");
  EXPECT_EQ(g_mml_scmd_head.next->next, g_mml_scmd_head.prev);
  EXPECT_EQ(g_mml_scmd_head.prev->next, &g_mml_scmd_head);
}

TEST_F(Mml, ExactNameMatchAndHelpByPrefix) {
  dc_mml_scmd_register("show", show_handler, "show the thing");
  dc_mml_scmd_register("showall", showall_handler, "show everything");
  // A second registration of a name is kept, not refused. Calls reach the first one, while help
  // shows both.
  dc_mml_scmd_register("show", showall_handler, "a later duplicate");

  EXPECT_EQ(dc_mml_scmd_parser("show:1", DC_MML_OUT_FILE), 0u);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0], "show:1");  // the first registration, with the text from ":" on
  EXPECT_EQ(board.read_file(DC_MML_OUT_FILE), "show got <:1>\nrc=0x5=5\n");

  // Help matches by prefix but gives the help text only where the whole name matches. So ":show"
  // prints both "show" entries with their texts and "showall" by name alone, and ":showall" is
  // needed to see that entry's text. A null or empty argument lists the names.
  EXPECT_EQ(printed([] { EXPECT_EQ(dc_mml_scmd_show_help(":show"), 0u); }),
            "show\nshow the thing\nshowall\nshow\na later duplicate\n");
  EXPECT_EQ(printed([] { EXPECT_EQ(dc_mml_scmd_show_help(":showa"), 0u); }), "showall\n");
  EXPECT_EQ(printed([] { EXPECT_EQ(dc_mml_scmd_show_help(":showall"), 0u); }), "showall\nshow everything\n");
  EXPECT_EQ(printed([] { EXPECT_EQ(dc_mml_scmd_show_help(nullptr), 0u); }), "show\nshowall\nshow\n");
  EXPECT_EQ(printed([] { EXPECT_EQ(dc_mml_scmd_show_help(""), 0u); }), "show\nshowall\nshow\n");
  EXPECT_EQ(printed([] { EXPECT_EQ(dc_mml_scmd_show_help(":nomatch"), 0u); }), "");
  // The four bad arguments are a space inside the name, a missing ":", a ":" with nothing after
  // it, and a character outside those a name may have.
  for (const char *bad : {":sh ow", "show", ":", ":a;b"})
    EXPECT_EQ(dc_mml_scmd_show_help(bad), DC_MML_ERR_HELP_ARG) << bad;
}

TEST_F(Mml, SubCommandParserResults) {
  dc_mml_scmd_register("show", show_handler, nullptr);
  dc_mml_scmd_register("empty", nullptr, nullptr);
  struct Case {
    const char *cmd;
    u32 rc;
    const char *call;
  } cases[] = {
      {"show", 0, "show"},         // no ":": the handler gets the empty text
      {"show:a:b", 0, "show:a:b"},  // the name ends at the first ":"
      {"sho", DC_MML_ERR_PARAM, nullptr},
      {"showx:1", DC_MML_ERR_PARAM, nullptr},
      {"empty:1", DC_MML_ERR_NO_HANDLER, nullptr},
      {"", DC_MML_ERR_PARAM, nullptr},
  };
  for (const Case &c : cases) {
    g_calls.clear();
    // The result says whether the command was taken, not how the handler fared: show_handler
    // returns 5 and the parser still gives 0.
    EXPECT_EQ(dc_mml_scmd_parser(c.cmd, DC_MML_OUT_FILE), c.rc) << c.cmd;
    if (c.call != nullptr) {
      ASSERT_EQ(g_calls.size(), 1u) << c.cmd;
      EXPECT_EQ(g_calls[0], c.call);
    } else {
      EXPECT_TRUE(g_calls.empty()) << c.cmd;
    }
    // The print channel must be without a target after each call, the refused ones included.
    // Otherwise later prints would go to a stream that belonged to this command.
    EXPECT_EQ(g_mml_print_fd, nullptr);
  }
  EXPECT_EQ(dc_mml_scmd_parser(nullptr, DC_MML_OUT_FILE), DC_MML_ERR_PARAM);
  EXPECT_EQ(dc_mml_scmd_parser("show", nullptr), DC_MML_ERR_PARAM);
  EXPECT_EQ(dc_mml_scmd_parser("show", std::string(4097, 'p').c_str()), DC_MML_ERR_PARAM);
}

// Handlers are plain functions without a context argument, so the region reaches crashing_handler
// through a global.
std::shared_ptr<sim::KboxRegion> g_kbox;
// Acts as a command during which the kernel writes a crash report. The report is logged before the
// handler prints, yet is expected last in the answer, because the region is appended after the
// handler's output and result line.
u32 crashing_handler(const char *) {
  g_kbox->log("kernel: dfx fault report\n");
  dc_mml_scmd_printf("handler output\n");
  return 0x1B30001;
}

TEST_F(Mml, CrashLogRegionIsClearedBeforeAndAppendedAfter) {
  g_kbox = kbox;
  // Text from before the command must not be taken for its crash report. If the region were not
  // emptied first, this line would show up in the answer below.
  kbox->log("stale text from before the command\n");
  dc_mml_scmd_register("crash", crashing_handler, nullptr);
  dc_mml_register_parser(0, dc_mml_scmd_parser);
  Out o = run("crash");
  EXPECT_EQ(o.rc, 0u);
  // The result is shown in hexadecimal and as a signed decimal: 0x1B30001 is 28508161.
  EXPECT_EQ(o.str(), "handler output\nrc=0x1B30001=28508161\nkernel: dfx fault report");
  EXPECT_EQ(kbox->text(), "");
  // One clearing comes before the handler and one after the region was copied, since
  // dc_dfx_kmsg_dump empties it once it has read it.
  EXPECT_GE(kbox->clears(), 2u);
  // Drops the extra reference, so the region does not outlive the board of this case.
  g_kbox.reset();
}

// ---- Print channel --------------------------------------------------------------

TEST_F(Mml, PrintIsCutAt511AndFollowsTheTarget) {
  // A single print is bounded: 600 characters go in and the first 511 come out. Longer text has to
  // be printed in several calls.
  std::string long_text(600, 'm');
  EXPECT_EQ(printed([&] { dc_mml_scmd_printf("%s", long_text.c_str()); }), std::string(511, 'm'));
  // Without a target the text goes to standard output, and a null format produces a message in
  // place of a crash.
  std::string out = sim::capture_stdout([] {
    dc_mml_scmd_printf("to stdout %d\n", 7);
    dc_mml_scmd_printf(nullptr);
  });
  EXPECT_EQ(out, "to stdout 7\nthe input parameter fmt is null!\n");
}

TEST_F(Mml, ConcurrentPrintsStayWhole) {
  // The four threads share the one target printed() has set. Each line is 101 copies of its
  // thread's letter, so two prints mixed into each other show up as a wrong length or a second
  // letter. 4 threads with 200 prints each must give 800 lines.
  std::string s = printed([] {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
      ts.emplace_back([t] {
        for (int i = 0; i < 200; i++) dc_mml_scmd_printf("%c%s\n", 'A' + t, std::string(100, static_cast<char>('A' + t)).c_str());
      });
    for (auto &t : ts) t.join();
  });
  std::istringstream in(s);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(line.size(), 101u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    lines++;
  }
  EXPECT_EQ(lines, 800);
}

// ---- Shell parser ------------------------------------------------------------------

TEST_F(Mml, ShellParserAnswersAndRuns) {
  // The rows follow the order of the parser's checks. A ">" is reported before the format is
  // looked at, the format refuses ";" and "$(", and only then is the name looked up. "psx" and
  // "statx" begin with a listed name but don't end there, so they count as unknown. A refusal is
  // an answer in the output file, hence result 0 throughout.
  struct Case {
    const char *cmd;
    u32 rc;
    const char *answer;  // nullptr: the program ran
  } cases[] = {
      {"sh:psx", 0, "not support this cmd\n"},
      {"sh:ls > /tmp/x", 0, "Cannot use '>'\n"},
      {"sh:ps;ls", 0, "Invalid command format!\n"},
      {"sh:ps $(id)", 0, "Invalid command format!\n"},
      {"sh:ls", 0, "not support this cmd\n"},
      {"sh:statx /", 0, "not support this cmd\n"},
      {"sh:pwd", 0, nullptr},
  };
  for (const Case &c : cases) {
    // Removing the file first ensures that what is read back was written by this row and not by
    // the one before.
    board.remove(DC_MML_OUT_FILE);
    EXPECT_EQ(dc_mml_shell_parser(c.cmd, DC_MML_OUT_FILE), c.rc) << c.cmd;
    std::string out = board.read_file(DC_MML_OUT_FILE);
    if (c.answer != nullptr)
      EXPECT_EQ(out, c.answer) << c.cmd;
    else
      EXPECT_FALSE(out.empty()) << c.cmd;
  }
  // Without the "sh:" prefix, or with nothing behind it, the parser declines and leaves the
  // command to others; no output is written.
  EXPECT_EQ(dc_mml_shell_parser("ps", DC_MML_OUT_FILE), DC_MML_ERR_NOT_MINE);
  EXPECT_EQ(dc_mml_shell_parser("sh:", DC_MML_OUT_FILE), DC_MML_ERR_NOT_MINE);
  EXPECT_EQ(dc_mml_shell_parser(nullptr, DC_MML_OUT_FILE), DC_MML_ERR_PARAM);
}

TEST_F(Mml, ShellPsThroughTheCommandEntry) {
  dc_mml_register_parser(0, dc_mml_shell_parser);
  Out o = run("sh:ps -ef");
  ASSERT_EQ(o.rc, 0u);
  EXPECT_NE(o.str().find("PID"), std::string::npos) << o.str();
}

TEST_F(Mml, ProgramsAreNotFoundThroughPath) {
  // A "ps" planted in a directory at the front of PATH never runs.
  std::string dir = board.host_path("/tmp/evilbin");
  // The planted program leaves a file as its trace when it runs. The runner looks up a bare name
  // in its fixed system directories, so the changed PATH has no effect on what "ps" means.
  board.file("/tmp/evilbin/ps", "#!/bin/sh\necho planted > " + board.host_path("/tmp/pwned") + "\n", 0755);
  const char *old = getenv("PATH");
  // The value is copied before setenv, because the pointer getenv returned may not outlive a
  // change to the variable.
  std::string saved = old ? old : "";
  setenv("PATH", (dir + ":" + saved).c_str(), 1);
  dc_mml_register_parser(0, dc_mml_shell_parser);
  Out o = run("sh:ps");
  // PATH is restored before the checks, so a failed one does not leave later cases with the
  // changed value.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(o.rc, 0u);
  EXPECT_FALSE(board.exists("/tmp/pwned"));
  EXPECT_NE(o.str().find("PID"), std::string::npos) << o.str();
}

TEST_F(Mml, WhiteListRegistrationAndWholeNames) {
  const char *one[] = {"uptime"};
  EXPECT_EQ(dc_mml_shell_register_cmd(one, 1), 0u);
  // The name goes into the first free slot, index 8 after the eight built-in ones. The list keeps
  // the caller's pointer and makes no copy, so a registered string must live as long as its entry.
  EXPECT_STREQ(g_shell_cmd_list[8], "uptime");
  EXPECT_EQ(dc_mml_shell_register_cmd(nullptr, 1), DC_MML_ERR_PARAM);
  EXPECT_EQ(dc_mml_shell_register_cmd(one, 0), DC_MML_ERR_PARAM);
  // "up" is not "uptime" and "uptimex" is neither.
  for (const char *cmd : {"sh:up", "sh:uptimex", "sh:pidofx 1"}) {
    EXPECT_EQ(dc_mml_shell_parser(cmd, DC_MML_OUT_FILE), 0u);
    EXPECT_EQ(board.read_file(DC_MML_OUT_FILE), "not support this cmd\n") << cmd;
  }
  EXPECT_EQ(printed([] { dc_mml_shell_cmd_show(); }),
            "netstat\r\ndmesg\r\nps\r\npwd\r\ndf\r\npidof\r\nprintenv\r\nstat\r\nuptime\r\n");
  // Filling the list: 119 free slots remain; 120 names place 119 and give 93.
  std::vector<const char *> many(120, "x");
  // A full list does not undo what was placed: the call reports the failure, yet the names that
  // fitted stay registered, as the last slot shows.
  EXPECT_EQ(dc_mml_shell_register_cmd(many.data(), 120), DC_MML_SHELL_LIST_FULL);
  EXPECT_STREQ(g_shell_cmd_list[127], "x");
}

// ---- find / du ----------------------------------------------------------------------

TEST_F(Mml, FindRefusesOptionsInPlaceOfItsPath) {
  board.file("/tmp/findme/victim", "keep me");
  std::string dir = "/tmp/findme";
  // A search that works comes first, so the refusals below can't pass merely because find never
  // runs here.
  EXPECT_NE(printed([&] { dc_mml_scmd_os_find((":" + dir + " -name victim").c_str()); }).find("victim"),
            std::string::npos);
  struct Case {
    const char *args;
    const char *answer;
  } cases[] = {
      {":-delete -name victim", "Invalid command format!\n"},
      {":-exec -name victim", "Invalid command format!\n"},
      {":/tmp/findme -name victim -delete", "Invalid command format!\n"},
      {":/tmp/findme -name victim -exec rm {} ;", "Invalid command format!\n"},
      {":/tmp/findme -name $(rm)", "Invalid command format!\n"},
      {":/tmp/findme", "Must specify a key word with opt '-name'\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(printed([&] { dc_mml_scmd_os_find(c.args); }), c.answer) << c.args;
  // The file is still there, so none of the refused lines reached find with its deleting or
  // executing options.
  EXPECT_TRUE(board.exists("/tmp/findme/victim"));
  EXPECT_EQ(dc_mml_scmd_os_find(nullptr), DC_MML_ERR_PARAM);
}

TEST_F(Mml, ACommandCutAtItsBoundIsRefusedNotRun) {
  // A path that makes "find <path> -name victim" longer than 127 characters
  // would lose "-name victim" when cut: it is refused.
  std::string dir = "/tmp/" + std::string(100, 'd');
  // The file exists and the line is well formed, so its length is the only ground for refusal. Run
  // without its "-name", find would list everything below the directory.
  board.file(dir + "/victim", "x");
  EXPECT_EQ(printed([&] { dc_mml_scmd_os_find((":" + dir + " -name victim").c_str()); }),
            "Invalid command format!\n");
}

TEST_F(Mml, DuMeasuresDirectoriesAndRefusesOptionsAndRoot) {
  board.file("/tmp/0data/f", std::string(5000, 'x'));
  EXPECT_NE(printed([] { dc_mml_scmd_os_du(":/tmp/0data"); }).find("0data"), std::string::npos);
  struct Case {
    const char *args;
    const char *answer;
  } cases[] = {
      {":/", "use /xxx to specify a directory\n"},
      {":--files0-from", "Invalid command format!\n"},
      {":-x", "Invalid command format!\n"},
      {":/tmp;ls", "Invalid command format!\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(printed([&] { dc_mml_scmd_os_du(c.args); }), c.answer) << c.args;
  // An empty argument stands for the working directory, so the answer depends on where the process
  // is. The test moves it to "/" and then to the board's root, and goes back at the end because
  // the directory is shared by the whole process.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(printed([] { dc_mml_scmd_os_du(""); }), "use /xxx to specify a directory\n");
  ASSERT_EQ(chdir(board.root().c_str()), 0);
  EXPECT_EQ(printed([] { dc_mml_scmd_os_du(""); }), "Invalid command format!\n");
  ASSERT_EQ(chdir(cwd), 0);
}

// ---- ping (through a recording system hook: nothing is sent) ----------------------

std::vector<std::string> g_hook_cmds;
// Receives the command in place of a program, so no packet leaves the machine. The context number
// is put behind the text, which lets one string comparison check both.
int recording_system_hook(const char *cmd, u64 ctx) {
  g_hook_cmds.push_back(std::string(cmd) + " ctx=" + std::to_string(ctx));
  return 0;
}

TEST_F(Mml, FindAndDuNameBoardDirectoriesAsTheOperatorDid) {
  board.file("/orvane/lib/needle.txt", "x");
  // A plain path, a trailing "/" and a ".." all name the same directory. The whole output is
  // compared, so a host path left in it would fail the case.
  for (const char *args : {":/orvane -name needle.txt", ":/orvane/ -name needle.txt", ":/tmp/../orvane -name needle.txt"}) {
    u32 rc = 1;
    EXPECT_EQ(printed([&] { rc = dc_mml_scmd_os_find(args); }), "/orvane/lib/needle.txt\n") << args;
    EXPECT_EQ(rc, 0u);
  }
  u32 rc = 0;
  // Going up past the top stays at the top, so "/tmp/../.." is "/" and is refused like it. rc
  // starts at 0 here so that the refusal has to set it.
  EXPECT_EQ(printed([&] { rc = dc_mml_scmd_os_du(":/tmp/../.."); }), "use /xxx to specify a directory\n");
  EXPECT_EQ(rc, DC_MML_ERR_PARAM);
  std::string du = printed([] { dc_mml_scmd_os_du(":/orvane/lib/"); });
  EXPECT_NE(du.find("\t/orvane/lib\n"), std::string::npos) << du;
  EXPECT_EQ(du.find(board.root()), std::string::npos) << du;
  // A failed run is the command's result.
  EXPECT_NE(printed([&] { rc = dc_mml_scmd_os_du(":/orvane/missing"); }).find("/orvane/missing"), std::string::npos);
  // The missing directory makes du exit with 1, and that status comes back unchanged as the
  // handler's result.
  EXPECT_EQ(rc, 1u);
}

TEST_F(Mml, PingArgumentsAndTheCommandHandedToTheHook) {
  dc_system_add_hook(recording_system_hook);
  struct Case {
    const char *args;
    const char *printed;
    const char *hook;  // nullptr: nothing run
  } cases[] = {
      {":10.1.1.1", "use opt -c to specify the count of ping\n", "'ping' '-c' '1' '-w' '15' '10.1.1.1' ctx=8192"},
      {":10.1.1.1 -c 3", "", "'ping' '-w' '15' '10.1.1.1' '-c' '3' ctx=8192"},
      {":223.255.255.254 -c 999", "", "'ping' '-w' '15' '223.255.255.254' '-c' '999' ctx=8192"},
      {":10.1.1.255", "Invalid command format!\n", nullptr},
      {":224.0.0.1", "Invalid command format!\n", nullptr},
      {":10.1.1.1 -c 1000", "Invalid command format!\n", nullptr},
      {":10.01.1.1", "Invalid command format!\n", nullptr},
      {":0.0.0.0", "Invalid command format!\n", nullptr},
      {":10.1.1.1;reboot", "Invalid command format!\n", nullptr},
      {":-f 10.1.1.1", "Invalid command format!\n", nullptr},
      {":", "Must specify a file name\n", nullptr},
  };
  for (const Case &c : cases) {
    g_hook_cmds.clear();
    // A refusal is the answer and the result says so; a run gives the program's result.
    u32 want = c.hook != nullptr ? 0u : DC_MML_ERR_PARAM;
    EXPECT_EQ(printed([&] { EXPECT_EQ(dc_mml_scmd_os_ping(c.args), want) << c.args; }), c.printed) << c.args;
    if (c.hook != nullptr) {
      ASSERT_EQ(g_hook_cmds.size(), 1u) << c.args;
      EXPECT_EQ(g_hook_cmds[0], c.hook);
    } else {
      EXPECT_TRUE(g_hook_cmds.empty()) << c.args;
    }
  }
}

// ---- cat -------------------------------------------------------------------------

class MmlCat : public Mml {
 protected:
  // Lays out an allow-list and files around it that nearly match. The list has a comment, a
  // directory entry with a word in front and a CR LF ending, a single file, and an overlong line.
  // Each "secret" file stands for one way a loose comparison would let a name through.
  void SetUp() override {
    Mml::SetUp();
    board.file("/orvane/lib/DFX_CAT.TXT",
               "# files an operator may read\n"
               "allowed /tmp/allowed\r\n"
               "/tmp/single.txt\n" +
                   std::string(300, 'z') + "/tmp/secret\n");  // a long line's tail is no entry
    board.file("/tmp/allowed/log.txt", "allowed text\n");
    board.file("/tmp/allowedX/secret", "secret\n");
    board.file("/tmp/other/tmp/allowed/f", "secret\n");
    board.file("/tmp/single.txt", "single\n");
    board.file("/tmp/single.txt.bak", "secret\n");
    board.file("/tmp/secret", "secret\n");
    // The link lies inside the allowed directory but leads out of it. Its target is a host path
    // because the kernel, which knows nothing of the board's root, follows it.
    board.symlink(board.host_path("/tmp/secret"), "/tmp/allowed/link");
    board.dir("/tmp/allowed/sub");
  }
  // What cat printed; its result is 0 when it showed the file, the refusal
  // code when it answered with a message.
  std::string cat(const std::string &args) {
    // Ties result and text together on each call: a message must come with the refusal code, file
    // contents with 0. The kind is told from how the text begins, so files made for these cases
    // must not start like one of the messages.
    u32 rc = 0;
    std::string out = printed([&] { rc = dc_mml_scmd_os_cat(args.c_str()); });
    bool refused = out.rfind("ErrMsg", 0) == 0 || out.find("file <") == 0 || out.rfind("stat file", 0) == 0 ||
                   out == "Invalid command format!\n" || out == "Must specify a file name\n";
    EXPECT_EQ(rc, refused ? DC_MML_ERR_PARAM : 0u) << args << ": " << out.substr(0, 80);
    return out;
  }
};

TEST_F(MmlCat, AllowListMatchesResolvedPathsOnDirectoryBoundaries) {
  // An entry must match from the start of the resolved path and end at a directory border.
  // "/tmp/allowedX" fails at the border, "/tmp/other/tmp/allowed/f" at the start, and the link and
  // the ".." names fail because they resolve to something outside. Answers repeat the name as
  // typed, not as resolved. The 2 after "fail," is ENOENT.
  struct Case {
    const char *name;
    const char *answer;
  } cases[] = {
      {"/tmp/allowed/log.txt", "allowed text\n"},
      {"/tmp/single.txt", "single\n"},
      {"/tmp//allowed/./log.txt", "allowed text\n"},
      {"/tmp/allowedX/secret", "ErrMsg: Can't Open /tmp/allowedX/secret\n"},
      {"/tmp/other/tmp/allowed/f", "ErrMsg: Can't Open /tmp/other/tmp/allowed/f\n"},
      {"/tmp/single.txt.bak", "ErrMsg: Can't Open /tmp/single.txt.bak\n"},
      {"/tmp/allowed/link", "ErrMsg: Can't Open /tmp/allowed/link\n"},
      {"/tmp/secret", "ErrMsg: Can't Open /tmp/secret\n"},
      {"/var/../etc/x", "ErrMsg: Can't Open /var/../etc/x\n"},
      {"/tmp/allowed/../secret", "ErrMsg: Can't Open /tmp/allowed/../secret\n"},
      {"/tmp/allowed/sub", "file </tmp/allowed/sub> is not a regular file\n"},
      {"/tmp/allowed/missing", "stat file </tmp/allowed/missing> fail, 2\n"},
      {"/tmp/allowed/a b", "Invalid command format!\n"},
      {"/tmp/allowed/$(x)", "Invalid command format!\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(cat(std::string(":") + c.name), c.answer) << c.name;
  EXPECT_EQ(cat(":"), "Must specify a file name\n");
  EXPECT_EQ(cat(""), "Must specify a file name\n");
  EXPECT_EQ(dc_mml_scmd_os_cat(nullptr), DC_MML_ERR_PARAM);
}

TEST_F(MmlCat, SizeLimitAndMissingList) {
  // The limit itself is still shown; one byte more is refused whole, not cut.
  board.file("/tmp/allowed/big", std::string(DC_MML_CAT_SIZE_MAX + 1, 'b'));
  board.file("/tmp/allowed/limit", std::string(DC_MML_CAT_SIZE_MAX, 'l'));
  EXPECT_EQ(cat(":/tmp/allowed/big"), "file </tmp/allowed/big> size too large\n");
  EXPECT_EQ(cat(":/tmp/allowed/limit").size(), DC_MML_CAT_SIZE_MAX);
  // Without the list nothing is allowed: a file that was readable a moment ago is now refused.
  board.remove("/orvane/lib/DFX_CAT.TXT");
  EXPECT_EQ(cat(":/tmp/allowed/log.txt"), "ErrMsg: Can't Open /tmp/allowed/log.txt\n");
}

// ---- Command capture, hooks, temporary files --------------------------------------

TEST_F(Mml, SystemCapCapturesIntoTheTargetAndCleansUp) {
  EXPECT_EQ(dc_mml_system_cap(nullptr, 0), DC_MML_CAP_ERR_PARAM);
  EXPECT_EQ(dc_mml_system_cap("", 0), DC_MML_CAP_ERR_PARAM);
  // With a target set, the program writes into the capture file, which is then copied to the
  // target and removed. The second check below sees that removal.
  std::string out = printed([] { EXPECT_EQ(dc_mml_system_cap("echo captured words", 0), 0u); });
  EXPECT_EQ(out, "captured words\n");
  EXPECT_FALSE(board.exists(DC_MML_SYS_CMD_FILE));
  // Without a target the program writes to standard output.
  EXPECT_EQ(sim::capture_stdout([] { EXPECT_EQ(dc_mml_system_cap("echo plain", 0), 0u); }), "plain\n");
  // dc_mml_system has the same two ways out, a target or standard output, but does not consult the
  // host's hooks.
  EXPECT_EQ(sim::capture_stdout([] { EXPECT_EQ(dc_mml_system("echo sys"), 0u); }), "sys\n");
  EXPECT_EQ(printed([] { EXPECT_EQ(dc_mml_system("echo into target"), 0u); }), "into target\n");
}

TEST_F(Mml, RunnerResults) {
  // A program that ran gives its exit status, so "false" is 1. A name with a "/" that is not
  // absolute is never looked up, and "ls;reboot" is one word with a forbidden character, refused
  // before any search. Empty and null commands are turned down before a capture file is made.
  printed([] {
    EXPECT_EQ(dc_mml_system("true"), 0u);
    EXPECT_EQ(dc_mml_system("false"), 1u);
    EXPECT_EQ(dc_mml_system("no-such-program-here"), DC_EXEC_NOT_FOUND);
    EXPECT_EQ(dc_mml_system("./relative/prog"), DC_EXEC_NOT_FOUND);
    EXPECT_EQ(dc_mml_system("ls;reboot"), DC_EXEC_REJECTED);
    EXPECT_EQ(dc_mml_system(""), DC_MML_ERR_PARAM);
    EXPECT_EQ(dc_mml_system(nullptr), DC_MML_ERR_PARAM);
  });
}

// A popen hook that runs the text through a real shell, as a host's would.
FILE *shell_popen(const char *cmd, const char *mode, u64) { return popen(cmd, mode); }
int shell_pclose(FILE *f) { return pclose(f); }
int shell_system(const char *cmd, u64) { return system(cmd); }

TEST_F(Mml, HookTextIsQuotedForAShell) {
  std::string marker = board.host_path("/tmp/pwned");
  // Holds the usual ways to start a second command in a shell, plus a lone quote that would break
  // simple quoting. Words are one space apart because splitting and joining keep just one, so the
  // echoed text can be compared with the input.
  std::string cmd = "echo a;touch " + marker + " $(touch " + marker + ") `touch " + marker + "` 'q";
  dc_pxr_popen_add_hook(shell_popen);
  dc_pxr_pclose_add_hook(shell_pclose);
  std::string out = printed([&] { EXPECT_EQ(dc_mml_system_cap(cmd.c_str(), 0), 0u); });
  // Cutting 5 characters removes "echo ".
  EXPECT_EQ(out, cmd.substr(5) + "\n");  // echo got every argument as text
  EXPECT_FALSE(board.exists("/tmp/pwned"));
  // The stream pair is preferred while both of its hooks are set, so it must go before the system
  // hook gets a turn.
  g_pxr_popen_hook = nullptr;
  g_pxr_pclose_hook = nullptr;
  dc_system_add_hook(shell_system);
  // The system hook is tested without a target: the shell it starts writes to standard output and
  // not into the capture file, so that is where the text is collected.
  EXPECT_EQ(sim::capture_stdout([&] { EXPECT_EQ(dc_mml_system_cap(cmd.c_str(), 0), 0u); }), cmd.substr(5) + "\n");
  EXPECT_FALSE(board.exists("/tmp/pwned"));

  char q[64];
  ASSERT_TRUE(bsp::mml::shell_quote("it's  two", q, sizeof q));
  // The quote inside the word closes the quoting, adds an escaped quote and opens it again, so
  // it's becomes 'it'\''s'. The two spaces become one.
  EXPECT_STREQ(q, "'it'\\''s' 'two'");
  // The quoted text needs 15 characters and a terminator. With room for 8 the function fails
  // rather than hand out a cut text, whose open quote would change the meaning of what follows.
  EXPECT_FALSE(bsp::mml::shell_quote("it's  two", q, 8));
}

FILE *null_popen(const char *, const char *, u64) { return nullptr; }
// Really closes the stream, so the shell behind it is waited for, and then reports a failure.
int failing_pclose(FILE *f) {
  pclose(f);
  return 1;
}
int minus_one_system(const char *, u64) { return -1; }

TEST_F(Mml, HookFailuresGiveTheRuntimeCode) {
  dc_pxr_popen_add_hook(null_popen);
  // Both hooks of the pair have to be set; with one missing the pair is ignored and the program
  // would be run directly.
  dc_pxr_pclose_add_hook(shell_pclose);
  printed([] { EXPECT_EQ(dc_mml_system_cap("echo x", 0), DC_MML_ERR_HOOK); });
  dc_pxr_popen_add_hook(shell_popen);
  dc_pxr_pclose_add_hook(failing_pclose);
  printed([] { EXPECT_EQ(dc_mml_system_cap("echo x", 0), DC_MML_ERR_HOOK); });
  g_pxr_popen_hook = nullptr;
  g_pxr_pclose_hook = nullptr;
  dc_system_add_hook(minus_one_system);
  printed([] { EXPECT_EQ(dc_mml_system_cap("echo x", 0), DC_MML_ERR_HOOK); });
  // The capture file is removed after a failed hook too, so no failure leaves it behind.
  EXPECT_FALSE(board.exists(DC_MML_SYS_CMD_FILE));
}

TEST_F(Mml, PlantedLinksAtTheOutputAndTempFilesAreNeverFollowed) {
  board.file("/tmp/victim", "precious\n");
  for (const char *planted : {DC_MML_SYS_CMD_FILE, DC_MML_OUT_FILE}) {
    // symlink can't replace an existing name, so whatever is there goes first.
    board.remove(planted);
    board.symlink(board.host_path("/tmp/victim"), planted);
  }
  // The capture file: the link is replaced by a file of ours.
  EXPECT_EQ(printed([] { dc_mml_system_cap("echo through", 0); }), "through\n");
  // The output file: a sub-command and a shell command through the entry.
  dc_mml_scmd_register("show", show_handler, nullptr);
  // The sub-command parser is asked first and knows no "sh", so the shell command also shows that
  // its refusal passes the line on to slot 1.
  dc_mml_register_parser(0, dc_mml_scmd_parser);
  dc_mml_register_parser(1, dc_mml_shell_parser);
  EXPECT_EQ(run("show:x").str(), "show got <:x>\nrc=0x5=5");
  // The link has to be planted again, because run() removes the output file once its last page is
  // handed out.
  board.symlink(board.host_path("/tmp/victim"), DC_MML_OUT_FILE);
  EXPECT_EQ(run("sh:psx").str(), "not support this cmd");
  board.symlink(board.host_path("/tmp/victim"), DC_MML_OUT_FILE);
  // Calling the parser directly leaves its output file in place for the checks below, where run()
  // would have removed it.
  EXPECT_EQ(dc_mml_scmd_parser("show:y", DC_MML_OUT_FILE), 0u);
  EXPECT_EQ(board.read_file("/tmp/victim"), "precious\n");
  struct stat st;
  // lstat looks at the name itself; stat would follow a surviving link and report the victim as a
  // regular file.
  ASSERT_EQ(lstat(board.host_path(DC_MML_OUT_FILE).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Mml, HardLinksAndForeignFilesAtTheFixedNamesAreReplacedNotWritten) {
  board.file("/tmp/victim", "precious\n");
  for (const char *planted : {DC_MML_SYS_CMD_FILE, DC_MML_OUT_FILE})
    ASSERT_EQ(link(board.host_path("/tmp/victim").c_str(), board.host_path(planted).c_str()), 0);
  EXPECT_EQ(printed([] { dc_mml_system_cap("echo through", 0); }), "through\n");
  dc_mml_scmd_register("show", show_handler, nullptr);
  EXPECT_EQ(dc_mml_scmd_parser("show:x", DC_MML_OUT_FILE), 0u);
  // A hard link shares its contents with the victim, so truncating or writing in place would have
  // changed this text. Removing the name and creating a new file leaves the victim alone.
  EXPECT_EQ(board.read_file("/tmp/victim"), "precious\n");

  // Reopening refuses anything but a regular file of ours with one name.
  ASSERT_EQ(link(board.host_path("/tmp/victim").c_str(), board.host_path("/tmp/twonames").c_str()), 0);
  // The file has two names now, so its link count is 2 and open_private closes it again.
  EXPECT_LT(bsp::mml::open_private("/tmp/twonames", true), 0);
  board.symlink(board.host_path("/tmp/victim"), "/tmp/alink");
  EXPECT_LT(bsp::mml::open_private("/tmp/alink", false), 0);
  board.file("/tmp/foreign", "theirs\n");
  // Giving a file to another user needs root, so this part is left out for ordinary users.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(board.host_path("/tmp/foreign").c_str(), 65534, 65534), 0);
    EXPECT_LT(bsp::mml::open_private("/tmp/foreign", true), 0);
    // The capture file of someone else is replaced by ours, not written into.
    ASSERT_EQ(rename(board.host_path("/tmp/foreign").c_str(), board.host_path(DC_MML_SYS_CMD_FILE).c_str()), 0);
    EXPECT_EQ(dc_dfx_os_cmd_creat_tmpfile(), 0u);
    struct stat st;
    ASSERT_EQ(lstat(board.host_path(DC_MML_SYS_CMD_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    // The foreign file had text in it; size 0 together with our owner shows a new file and not the
    // old one taken over.
    EXPECT_EQ(st.st_size, 0);
  }
  board.file("/tmp/mine", "ours\n");
  // The counterpart to the refusals: an ordinary file of ours with one name does open.
  int fd = bsp::mml::open_private("/tmp/mine", false);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST_F(Mml, TempFileFunctions) {
  EXPECT_EQ(dc_dfx_os_cmd_creat_tmpfile(), 0u);
  struct stat st;
  ASSERT_EQ(lstat(board.host_path(DC_MML_SYS_CMD_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // The stream truncates and rewrites the existing file, so it keeps its owner and single name
    // and still passes the checks of open_private below.
    std::ofstream f(board.host_path(DC_MML_SYS_CMD_FILE));
    f << "captured";
  }
  EXPECT_EQ(printed([] { EXPECT_EQ(dc_dfx_os_cmd_dump(g_mml_print_fd), 8u); }), "captured");
  EXPECT_EQ(dc_dfx_os_cmd_clear(), 0u);
  EXPECT_EQ(board.read_file(DC_MML_SYS_CMD_FILE), "");
  EXPECT_EQ(dc_dfx_os_cmd_del_tmpfile(), 0u);
  EXPECT_FALSE(board.exists(DC_MML_SYS_CMD_FILE));
  // Removing what is not there counts as success, so cleaning up twice is harmless; a dump without
  // a file likewise gives a count of 0.
  EXPECT_EQ(dc_dfx_os_cmd_del_tmpfile(), 0u);  // nothing to remove
  EXPECT_EQ(dc_dfx_os_cmd_dump(nullptr), 0u);
  // A directory in the way cannot be replaced: creation fails.
  board.dir(DC_MML_SYS_CMD_FILE);
  EXPECT_EQ(printed([] { EXPECT_EQ(dc_dfx_os_cmd_creat_tmpfile(), DC_MML_TMP_ERR_CREATE); }),
            "[dc_dfx_os_cmd_creat_file] create err\n");
}

TEST_F(Mml, CrashLogRegionClearAndDump) {
  kbox->log("oops\n");
  // Returns the number of bytes copied, 5 for "oops" and its newline, and empties the region as
  // part of the dump.
  EXPECT_EQ(printed([] { EXPECT_EQ(dc_dfx_kmsg_dump(g_mml_print_fd), 5u); }), "oops\n");
  EXPECT_EQ(kbox->text(), "");
  kbox->log("again\n");
  EXPECT_EQ(dc_dfx_kmsg_clear(), 0u);
  EXPECT_EQ(kbox->text(), "");
  // On a board without the region, dump and clear quietly do nothing, so commands still work
  // there.
  board.remove_node(DC_MML_KBOX_DFX);
  board.remove(DC_MML_KBOX_DFX);
  EXPECT_EQ(dc_dfx_kmsg_dump(nullptr), 0u);
  EXPECT_EQ(dc_dfx_kmsg_clear(), 0u);
}

// ---- Two callers -------------------------------------------------------------------

TEST_F(Mml, ASecondThreadNeverGetsTheFirstThreadsPage) {
  g_payload.assign(5000, 'A');
  dc_mml_register_parser(0, payload_parser);
  ASSERT_EQ(run("mine").len, 4038u);
  Out other;
  std::thread t([&] { other = run("theirs"); });
  t.join();
  // Being busy is an answer in words with result 0, not an error code. The payload is made of 'A's
  // so that one leaked byte would show.
  EXPECT_EQ(other.rc, 0u);
  EXPECT_EQ(other.str().find('A'), std::string::npos) << other.str();
  EXPECT_NE(other.str().find("busy"), std::string::npos) << other.str();
  Out rest = run("next");
  EXPECT_EQ(rest.len, 1004u);
  // The first byte that is not an 'A' is the terminator at 1003, so the refused caller has neither
  // consumed nor changed the waiting page.
  EXPECT_EQ(rest.text.find_first_not_of('A'), 1003u);
  // Once the output is handed out the other thread runs its own command.
  g_payload = "B output\n";
  std::thread t2([&] { other = run("theirs"); });
  t2.join();
  EXPECT_EQ(other.str(), "B output");
}

// ---- Taken shell commands, their options, time bound and interrupt -----------------

// A white-listed program that fails has still been taken: its output and its
// result are the answer, no later parser sees the command.
TEST_F(Mml, AFailedWhiteListedProgramKeepsItsOutputAndShowsItsResult) {
  dc_mml_register_parser(0, dc_mml_shell_parser);
  dc_mml_register_parser(1, dc_mml_scmd_parser);
  dc_mml_scmd_register("help", show_handler, nullptr);
  // Builds a line of 2500 names, 5008 characters in all. It is well formed, so it must be taken
  // like a short one and end with pidof's own result.
  std::string many = "sh:pidof";
  for (int i = 0; i < 2500; i++) many += " a";
  struct Case {
    std::string cmd;
    const char *shown;  // in the output besides the result
  } cases[] = {
      {"sh:stat /nonexistent", "/nonexistent"},
      {"sh:pidof nosuchprogramatall", ""},
      {many, ""},
  };
  for (const Case &c : cases) {
    // Standard output is watched for the note a refusal prints when the output file already
    // exists. Its absence shows that no refusal was written over an output already begun.
    std::string printed_out = sim::capture_stdout([&] {
      Out o = run(c.cmd.c_str());
      ASSERT_EQ(o.rc, 0u) << c.cmd;
      EXPECT_EQ(o.str().find("param not support"), std::string::npos) << o.str();
      EXPECT_NE(o.str().find(c.shown), std::string::npos) << o.str();
      EXPECT_NE(o.str().find("rc=0x1=1"), std::string::npos) << o.str();
    });
    EXPECT_EQ(printed_out.find("file existed"), std::string::npos) << printed_out;
    EXPECT_TRUE(g_calls.empty()) << c.cmd.substr(0, 40);
  }
  // A program that succeeds shows no result line.
  Out ok = run("sh:pwd");
  EXPECT_EQ(ok.str().find("rc="), std::string::npos) << ok.str();
}

// Every option the programs' manuals list that reads a file named on the
// line, changes the system's state, shows other processes' environments or
// never ends is refused like a command outside the white-list.
TEST_F(Mml, ShellOptionsOutsideTheProgramsTableAreRefused) {
  // A program added by the host has no options row, so it may take plain words but nothing that
  // begins with "-". The last two refused lines check this.
  const char *uptime[] = {"uptime"};
  ASSERT_EQ(dc_mml_shell_register_cmd(uptime, 1), 0u);
  // Options are compared as whole arguments, never letter by letter. "-T" is listed but "-Tw" is
  // not, so an option can't slip in by being joined to a permitted one. Plain words are held to
  // the row as well: "pwd x" fails because pwd takes none, and "pidof a/b" because a name may not
  // hold a "/".
  const char *refused[] = {
      "sh:dmesg -F /etc/shadow", "sh:dmesg -K /etc/shadow", "sh:dmesg -C", "sh:dmesg -c", "sh:dmesg -n 1",
      "sh:dmesg -D", "sh:dmesg -E", "sh:dmesg -w", "sh:dmesg -W", "sh:dmesg -s 1", "sh:dmesg -S",
      "sh:dmesg -l err", "sh:dmesg -f kern", "sh:dmesg -H", "sh:dmesg -L", "sh:dmesg x", "sh:dmesg -Tw",
      "sh:dmesg -cT", "sh:ps e", "sh:ps eww", "sh:ps -ef e", "sh:ps axe", "sh:ps auxe", "sh:ps -o pid",
      "sh:ps -e -o pid", "sh:ps -ww", "sh:ps 1", "sh:netstat -c", "sh:netstat -anc", "sh:netstat 1",
      "sh:pidof -o 1 init", "sh:pidof a/b", "sh:printenv -0", "sh:pwd x", "sh:df -x tmpfs",
      "sh:df -t tmpfs", "sh:stat -c x /", "sh:uptime -s", "sh:uptime -p",
  };
  for (const char *cmd : refused) {
    board.remove(DC_MML_OUT_FILE);
    EXPECT_EQ(dc_mml_shell_parser(cmd, DC_MML_OUT_FILE), 0u) << cmd;
    EXPECT_EQ(board.read_file(DC_MML_OUT_FILE), "not support this cmd\n") << cmd;
  }
  struct Allowed {
    const char *cmd;
    const char *shown;
  } allowed[] = {
      {"sh:ps -ef", "PID"}, {"sh:ps aux", "PID"}, {"sh:pwd", "/"}, {"sh:df -h /tmp", "Filesystem"},
      {"sh:stat -L /tmp", "File: /tmp\n"}, {"sh:pidof -s nosuchprogramatall", ""}, {"sh:uptime", "load"},
  };
  for (const Allowed &a : allowed) {
    board.remove(DC_MML_OUT_FILE);
    EXPECT_EQ(dc_mml_shell_parser(a.cmd, DC_MML_OUT_FILE), 0u) << a.cmd;
    std::string out = board.read_file(DC_MML_OUT_FILE);
    // The text shown is checked separately, because an empty one, as for the pidof row, matches
    // any output.
    EXPECT_NE(out, "not support this cmd\n") << a.cmd;
    EXPECT_NE(out.find(a.shown), std::string::npos) << a.cmd << ": " << out;
    // Board paths stay board paths in the answer.
    EXPECT_EQ(out.find(board.root()), std::string::npos) << a.cmd << ": " << out;
  }
}

// The processes of group pgid that have not ended (zombies are ended).
int live_in_group(pid_t pgid) {
  int n = 0;
  DIR *d = opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent *e = readdir(d)) {
    // Process directories are the ones whose names start with a digit.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // A process may end between the listing and this read; it is then simply not counted.
    if (!std::getline(f, line)) continue;
    // The program name stands in brackets and may itself hold spaces or brackets, so the last ")"
    // marks its end. From "42 (a) b) S 1 40" the rest is "S 1 40": state S, parent 1, group 40.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') n++;
  }
  closedir(d);
  return n;
}

// Waits (a bounded time) until the group has no live process left.
bool group_ends(pid_t pgid) {
  // 500 rounds of 10 ms bound the wait at about 5 seconds; ended processes may need a moment to
  // disappear.
  for (int i = 0; i < 500; i++) {
    if (live_in_group(pgid) == 0) return true;
    usleep(10000);
  }
  return false;
}

// Reads the number the script prints with "$$": "started 4711" gives 4711, and 0 means the script
// never got that far. The script leads its own group, so its pid is also the group's number.
pid_t started_pid(const std::string &out) {
  size_t p = out.find("started ");
  return p == std::string::npos ? 0 : static_cast<pid_t>(atol(out.c_str() + p + 8));
}

// Provides a script that outlives any sensible bound and has a child in the background. Ending
// just the script would leave that child running, which is what the group checks look for. The
// script is named by its absolute host path, which the runner takes as it is if the file is
// executable.
class MmlBound : public Mml {
 protected:
  void SetUp() override {
    Mml::SetUp();
    // Prints, starts a second program in its group and never ends.
    board.file("/tmp/hang.sh", "#!/bin/sh\necho started $$\nsleep 1000 &\nsleep 1000\n", 0755);
    script = board.host_path("/tmp/hang.sh");
  }
  void TearDown() override {
    // The bound is process-wide, so it goes back to its default before the next case.
    dc_mml_config_cmd_timeout(DC_MML_TIMEOUT_DEFAULT_MS);
    Mml::TearDown();
  }
  std::string script;
};

TEST_F(MmlBound, ACommandThatNeverEndsIsEndedWithItsGroupAtTheTimeBound) {
  // One below the minimum and one above the maximum are refused; the maximum itself is accepted.
  EXPECT_EQ(dc_mml_config_cmd_timeout(DC_MML_TIMEOUT_MIN_MS - 1), DC_MML_ERR_PARAM);
  EXPECT_EQ(dc_mml_config_cmd_timeout(DC_MML_TIMEOUT_MAX_MS + 1), DC_MML_ERR_PARAM);
  EXPECT_EQ(dc_mml_config_cmd_timeout(DC_MML_TIMEOUT_MAX_MS), 0u);
  EXPECT_EQ(dc_mml_config_cmd_timeout(20000), 0u);
  board.time_scale(100);  // the 20 s bound passes in a fifth of a second
  u32 rc = 0;
  std::string out = printed([&] { rc = dc_mml_system_cap(script.c_str(), 0); });
  EXPECT_EQ(rc, DC_MML_ERR_TIMEOUT);
  pid_t pid = started_pid(out);
  ASSERT_GT(pid, 0) << out;
  // The note gives the configured bound, not the scaled time that really passed. It is written
  // into the capture file, so it follows the output the script had already produced.
  EXPECT_NE(out.find("command ended: it ran longer than its time bound of 20000 ms\n"), std::string::npos) << out;
  EXPECT_TRUE(group_ends(pid)) << "processes of the command's group are left";
  EXPECT_FALSE(board.exists(DC_MML_SYS_CMD_FILE));
  // The output lock is free again: a print goes through.
  EXPECT_EQ(printed([] { dc_mml_scmd_printf("after\n"); }), "after\n");
}

TEST_F(MmlBound, TheCallerInterruptsTheRunningCommandOnly) {
  // With no command active an interrupt is refused and no flag is set, so it can't hit a command
  // started later.
  EXPECT_EQ(dc_mml_cmd_interrupt(), DC_MML_NOTHING_RUNNING);
  u32 rc = 0;
  std::string out;
  // The command blocks its caller until it ends, so it runs in a thread while this one watches the
  // capture file and interrupts.
  std::thread t([&] { out = printed([&] { rc = dc_mml_system_cap(script.c_str(), 0); }); });
  // Once the program has printed, interrupt it.
  for (int i = 0; i < 3000 && board.read_file(DC_MML_SYS_CMD_FILE).find("started") == std::string::npos; i++)
    usleep(1000);
  // Result 0 means a command was active. The wait above matters: an interrupt sent too early would
  // be refused and the join below would last until the time bound.
  EXPECT_EQ(dc_mml_cmd_interrupt(), 0u);
  t.join();
  EXPECT_EQ(rc, DC_MML_ERR_INTERRUPTED);
  EXPECT_NE(out.find("started "), std::string::npos) << out;
  EXPECT_NE(out.find("command ended: interrupted\n"), std::string::npos) << out;
  pid_t pid = started_pid(out);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(group_ends(pid));
  // Nothing is remembered for the next command.
  EXPECT_EQ(dc_mml_cmd_interrupt(), DC_MML_NOTHING_RUNNING);
  EXPECT_EQ(printed([] { EXPECT_EQ(dc_mml_system_cap("echo next", 0), 0u); }), "next\n");
}

// ---- Paged outputs whose owner is gone -------------------------------------------------

TEST_F(Mml, APagedOutputEndsWithItsOwnerThread) {
  g_payload.assign(5000, 'A');
  dc_mml_register_parser(0, payload_parser);
  Out first;
  std::thread owner([&] { first = run("mine"); });
  // The first page was handed out and its owner is now gone, so nobody can ask for the rest. The
  // output has to end with the thread, without another call.
  owner.join();
  ASSERT_EQ(first.len, 4038u);
  EXPECT_EQ(g_mml_process[0], 0u);
  EXPECT_FALSE(out_file_exists());
  // A new thread (which may get the ended thread's id) runs its own command.
  g_payload = "B output\n";
  Out other;
  std::thread t([&] { other = run("theirs"); });
  t.join();
  EXPECT_EQ(other.str(), "B output");
  // So does a second process: the cross-process command lock was given back.
  g_payload.assign(5000, 'A');
  ASSERT_EQ(run("mine").len, 4038u);
  run("q");
}

TEST_F(Mml, AnOutputLeftAloneLongerThanTheBoundIsEndedByTheNextCaller) {
  g_payload.assign(5000, 'A');
  dc_mml_register_parser(0, payload_parser);
  // The owner is this thread and stays alive throughout, so in this case only the passing of time
  // can end its output.
  ASSERT_EQ(run("mine").len, 4038u);
  Out other;
  std::thread t([&] { other = run("theirs"); });
  t.join();
  EXPECT_NE(other.str().find("busy"), std::string::npos) << other.str();
  board.time_scale(1e6);  // the bound has long passed
  g_payload = "B output\n";
  std::thread t2([&] { other = run("theirs"); });
  t2.join();
  EXPECT_EQ(other.str(), "B output");
  // "q" from anyone ends such an output too.
  board.time_scale(1);
  // The clock is back at normal speed, so the new output starts out fresh and is pending until the
  // scale is raised again.
  g_payload.assign(5000, 'A');
  ASSERT_EQ(run("mine").len, 4038u);
  board.time_scale(1e6);
  std::thread t3([&] { other = run("q"); });
  t3.join();
  EXPECT_EQ(other.str(), "Quit by 'q'");
  EXPECT_EQ(g_mml_process[0], 0u);
  EXPECT_FALSE(out_file_exists());
}

// Runs this program again as a second process on the same board: it
// registers a parser writing 'B's and runs one command. Exit 10: it got the
// busy answer; 11: it got its own whole output; 12: anything else (such as
// another process's text).
int run_child(const sim::Board &b) {
  // The helper is a disabled test, so an ordinary run passes over it; the variable tells the copy
  // which board directory to use.
  return sim::run_self_case("MmlChildHelper.DISABLED_RunOneCommand", {"BSP_MML_CHILD_ROOT=" + b.root()});
}

TEST(MmlChildHelper, DISABLED_RunOneCommand) {
  const char *root = getenv("BSP_MML_CHILD_ROOT");
  if (root == nullptr) GTEST_SKIP() << "helper of the cross-process test, run by it only";
  // Opens the board on the directory the parent already uses, so both processes meet at the same
  // output file and lock.
  sim::Board b{std::string(root)};
  b.time_scale(50);  // the busy wait passes quickly
  g_payload.assign(5000, 'B');
  dc_mml_register_parser(0, payload_parser);
  Out o = run("child");
  // _exit ends the process at once without destructors, so the child's board object can't tidy up
  // a tree the parent still works in. The exit code is the only thing passed back.
  if (o.rc == 0 && o.str().find("busy") != std::string::npos && o.str().find('A') == std::string::npos) _exit(10);
  // A first page of its own is 3996 'B's followed by the prompt, so the first other byte stands at
  // 3996.
  if (o.rc == 0 && o.len == 4038u && o.text.find_first_not_of('B') == 3996u) _exit(11);
  _exit(12);
}

TEST_F(Mml, ASecondProcessNeverGetsTheFirstProcesssOutput) {
  g_payload.assign(5000, 'A');
  dc_mml_register_parser(0, payload_parser);
  ASSERT_EQ(run("mine").len, 4038u);
  int child = run_child(board);
  // The copy could not be started, which says nothing about the isolation, so the case is skipped
  // and not failed.
  if (child == 127 || child < 0) GTEST_SKIP() << "this test program cannot start a copy of itself here";
  EXPECT_EQ(child, 10);
  // The first process's output is intact.
  Out rest = run("next");
  // The child's attempt changed nothing here: the remaining 1004 bytes are still this process's,
  // with the terminator last.
  EXPECT_EQ(rest.len, 1004u);
  EXPECT_EQ(rest.text.find_first_not_of('A'), 1003u);
  // Handed out: the other process runs its own command now.
  EXPECT_EQ(run_child(board), 11);
}

}  // namespace
