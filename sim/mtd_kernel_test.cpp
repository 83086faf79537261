// The simulated MTD flash against the kernel's MTD layer: a table of MTD
// request sequences with the answers Linux gives on nandsim (NAND) and
// mtdram (NOR-like). On the host the simulated device must give those
// answers; in the real-kernel tier (scripts/vm-test.sh sets
// BSP_TEST_MTD_NAND and BSP_TEST_MTD_NOR) each sequence also runs on the
// kernel node and must give them there. Where the simulated device departs
// on purpose, the row says what it answers instead and why (the known
// differences are listed in sim/mtd.h too).
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"
#include "sim/mtd.h"
#include "sim/mtd_target.h"

namespace {

// Every request sequence goes through one interpreter, run(), which turns each step's result into
// text, so a simulated device and a kernel node can be compared as strings. Io supplies the calls
// for either side, while Step and Case hold the sequences and the expected text. Payloads come
// from pattern(), and bytes read back are reduced by digest(), which keeps a row short while still
// pinning the contents. The test makes one chip per flash type and reuses it for all rows of that
// type: run() erases it first, but a block marked bad stays bad for later rows.
constexpr uint32_t kEs = 128 * 1024, kPage = 2048, kOob = 64, kBlocks = 8;  // nandsim partition
// The expected strings spell out these sizes and offsets derived from them, so a changed constant
// needs new answers too. The size gives 16 erase blocks, and 15 * kNorEs is the start of the last
// one.
constexpr uint32_t kNorEs = 64 * 1024, kNorSize = 1024 * 1024;              // mtdram

// The calls a sequence makes: through the port (the simulated board) or
// straight to the kernel.
struct Io {
  int (*open)(const char *, int);
  int (*close)(int);
  int (*ioctl)(int, uint32_t, void *);
  ssize_t (*pread)(int, void *, size_t, off_t);
  ssize_t (*pwrite)(int, const void *, size_t, off_t);
};
// The initialisers must follow the field order of Io. Lambdas without captures convert to plain
// function pointers.
const Io kPort = {[](const char *p, int f) { return bsp::port::open(p, f); }, bsp::port::close,
                  [](int fd, uint32_t r, void *a) { return bsp::port::ioctl(fd, r, a); }, bsp::port::pread,
                  bsp::port::pwrite};
// The C library's open and ioctl are variadic, so their addresses don't fit the pointer types in
// Io and they need these wrappers.
const Io kKernel = {[](const char *p, int f) { return ::open(p, f | O_CLOEXEC); }, ::close,
                    [](int fd, uint32_t r, void *a) { return ::ioctl(fd, r, a); }, ::pread, ::pwrite};

// Each value needs its own branch in run(); a step without one would add an empty answer to the
// row.
enum class Op { Info, Erase, Write, Read, OobWrite, OobRead, GetBad, SetBad, Ecc, OpenRo, OpenRoNode, MemWrite, MemRead };
// For requests that take a range, a is the byte offset and b the length. GetBad and SetBad use
// only a; Info, Ecc, OpenRo and OpenRoNode use neither.
struct Step {
  Op op;
  uint64_t a = 0, b = 0;
};

// An error that isn't listed prints as "E?", which no row expects, so the row fails without naming
// the error. Add a case here when a new row needs another one.
const char *err_name(int e) {
  switch (e) {
    case EINVAL: return "EINVAL";
    case EIO: return "EIO";
    case EPERM: return "EPERM";
    case EACCES: return "EACCES";
    case ENOSPC: return "ENOSPC";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case EBADF: return "EBADF";
    case EUCLEAN: return "EUCLEAN";
    case EBADMSG: return "EBADMSG";
    case EFAULT: return "EFAULT";
    case ENOTTY: return "ENOTTY";
    default: return "E?";
  }
}

// errno must still belong to the call that returned r, so convert a result before making another
// call. Results from 0 up print as numbers: a byte count for reads and writes, 1 for a block
// reported bad.
std::string rc(long r) { return r < 0 ? std::string(err_name(errno)) : std::to_string(r); }

// FNV-1a in 32 bits: the product wraps modulo 2^32, and the order of the bytes matters. An empty
// range gives the starting value, 811c9dc5.
uint32_t digest(const uint8_t *p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}
std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%08x", v);
  return b;
}
// The i >> 7 term keeps 256-byte runs from repeating at once, as i * 11 alone would. Only the low
// 8 bits of the seed count: seed 1000 starts with 37000 mod 256 = 136, then 147, and all offsets
// that are multiples of 256 give the same bytes. The callers add 0, 5 or 9 to the offset so that
// page data, OOB data and combined requests differ.
std::vector<uint8_t> pattern(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed * 37 + i * 11 + (i >> 7));
  return v;
}

// Runs the steps on path; one answer per step, joined with "; ". The device
// is erased block by block first (bad blocks stay bad) and the ECC counters
// are answered as changes from the start of the sequence.
std::string run(const Io &io, const std::string &path, const std::string &ro_node, const std::vector<Step> &steps) {
  int fd = io.open(path.c_str(), O_RDWR);
  // A failed open gives one answer for the whole row, such as "open EACCES". That matches no
  // expected string, so the row fails.
  if (fd < 0) return "open " + rc(fd);
  mtd_info_user info{};
  io.ioctl(fd, MEMGETINFO, &info);
  // If MEMGETINFO failed, info is still zero and the loop body never runs, so a zero erasesize
  // can't make it spin. Erase results are ignored because a block marked bad by an earlier row
  // refuses the request.
  for (uint64_t o = 0; o < info.size; o += info.erasesize) {
    erase_info_user e{static_cast<uint32_t>(o), info.erasesize};
    io.ioctl(fd, MEMERASE, &e);
  }
  // Taken after the erase pass, so that only what the steps themselves cause shows up in the Ecc
  // answers.
  mtd_ecc_stats base{};
  io.ioctl(fd, ECCGETSTATS, &base);
  std::string out;
  for (const Step &s : steps) {
    std::string r;
    // Without this, a call that failed without setting errno would be reported under the error of
    // an earlier step.
    errno = 0;
    switch (s.op) {
      case Op::Info: {
        mtd_info_user i{};
        int x = io.ioctl(fd, MEMGETINFO, &i);
        r = rc(x) + " size " + std::to_string(i.size) + " erase " + std::to_string(i.erasesize) + " write " +
            std::to_string(i.writesize) + " oob " + std::to_string(i.oobsize);
        break;
      }
      case Op::Erase: {
        erase_info_user e{static_cast<uint32_t>(s.a), static_cast<uint32_t>(s.b)};
        r = rc(io.ioctl(fd, MEMERASE, &e));
        break;
      }
      case Op::Write: {
        // The contents depend on the offset, so writing the same range twice sends the same bytes.
        // The whole-pages row relies on this when it programs page 3 a second time.
        auto d = pattern(s.b, s.a);
        r = rc(io.pwrite(fd, d.data(), s.b, static_cast<off_t>(s.a)));
        break;
      }
      case Op::Read: {
        // The filler differs from erased flash (0xFF), so a byte that is counted as read but never
        // stored changes the digest.
        std::vector<uint8_t> d(s.b, 0x5A);
        long n = io.pread(fd, d.data(), s.b, static_cast<off_t>(s.a));
        r = rc(n);
        // Only the bytes returned are hashed. Both end-of-device reads ask for 100 bytes and get
        // 10 erased ones, hence the same 98b90efb for NAND and NOR.
        if (n > 0) r += " " + hex(digest(d.data(), static_cast<size_t>(n)));
        break;
      }
      case Op::OobWrite: {
        auto d = pattern(s.b, s.a + 5);
        mtd_oob_buf b{static_cast<uint32_t>(s.a), static_cast<uint32_t>(s.b), d.data()};
        int x = io.ioctl(fd, MEMWRITEOOB, &b);  // before the fields are read back
        r = rc(x) + " start " + std::to_string(b.start) + " length " + std::to_string(b.length);
        break;
      }
      case Op::OobRead: {
        // At least one byte is allocated, so that a zero-length request still passes a real
        // pointer.
        std::vector<uint8_t> d(s.b ? s.b : 1, 0x5A);
        mtd_oob_buf b{static_cast<uint32_t>(s.a), static_cast<uint32_t>(s.b), d.data()};
        int x = io.ioctl(fd, MEMREADOOB, &b);
        // After a successful read the start field holds the number of bytes read, not the offset:
        // 8 bytes at 4098 answer "start 8 length 8". An offset beyond the OOB area, 2 * 2048 + 64
        // = 4160, is refused with start left as it was.
        r = rc(x) + " start " + std::to_string(b.start) + " length " + std::to_string(b.length);
        // The digest covers the length asked for, so a short read would take in filler bytes and
        // not match.
        if (x == 0) r += " " + hex(digest(d.data(), s.b));
        break;
      }
      case Op::GetBad: {
        // Any offset inside a block asks about that block: 6 * kEs + 5 answers 1 just as 6 * kEs
        // does once it is marked.
        loff_t o = static_cast<loff_t>(s.a);
        r = rc(io.ioctl(fd, MEMGETBADBLOCK, &o));
        break;
      }
      case Op::SetBad: {
        loff_t o = static_cast<loff_t>(s.a);
        r = rc(io.ioctl(fd, MEMSETBADBLOCK, &o));
        break;
      }
      case Op::Ecc: {
        mtd_ecc_stats e{};
        int x = io.ioctl(fd, ECCGETSTATS, &e);
        // Marking the same block twice counts twice, which is why the bad-block row ends with "bad
        // +2" though only block 6 is bad.
        r = rc(x) + " corrected +" + std::to_string(e.corrected - base.corrected) + " failed +" +
            std::to_string(e.failed - base.failed) + " bad +" + std::to_string(e.badblocks - base.badblocks);
        break;
      }
      case Op::MemWrite: {  // data of b bytes and 8 OOB bytes (marker bytes left 0xFF) in one request
        auto d = pattern(s.b, s.a + 9);
        uint8_t oob[8] = {0xFF, 0xFF, 1, 2, 3, 4, 5, 6};
        mtd_write_req w{};
        w.start = s.a;
        w.len = s.b;
        w.ooblen = sizeof oob;
        w.usr_data = reinterpret_cast<uintptr_t>(d.data());
        w.usr_oob = reinterpret_cast<uintptr_t>(oob);
        // Bytes land at their own positions in the OOB area, so the row can read 1 to 6 back from
        // offset 2 of the first page.
        w.mode = MTD_OPS_PLACE_OOB;
        r = rc(io.ioctl(fd, MEMWRITE, &w));
        break;
      }
      case Op::MemRead: {  // data of b bytes and the first 8 OOB bytes, with the read's ECC figures
        std::vector<uint8_t> d(s.b ? s.b : 1, 0x5A);
        uint8_t oob[8];
        memset(oob, 0x5A, sizeof oob);
        mtd_read_req q{};
        q.start = s.a;
        q.len = s.b;
        q.ooblen = sizeof oob;
        q.usr_data = reinterpret_cast<uintptr_t>(d.data());
        q.usr_oob = reinterpret_cast<uintptr_t>(oob);
        q.mode = MTD_OPS_PLACE_OOB;
        int x = io.ioctl(fd, MEMREAD, &q);
        r = rc(x);
        if (x == 0)
          r += " " + hex(digest(d.data(), s.b)) + " oob " + hex(digest(oob, sizeof oob)) + " flips " +
               std::to_string(q.ecc_stats.corrected_bitflips) + "/" + std::to_string(q.ecc_stats.uncorrectable_errors);
        break;
      }
      case Op::OpenRo: {  // a write-class request on a read-only descriptor
        int ro = io.open(path.c_str(), O_RDONLY);
        erase_info_user e{0, info.erasesize};
        // The answer is built before the descriptor is closed, so close can't replace the errno it
        // reports.
        r = ro < 0 ? "open " + rc(ro) : rc(io.ioctl(ro, MEMERASE, &e));
        if (ro >= 0) io.close(ro);
        break;
      }
      case Op::OpenRoNode: {  // the read-only twin refuses a write open
        int ro = io.open(ro_node.c_str(), O_RDWR);
        r = rc(ro);
        if (ro >= 0) io.close(ro);
        break;
      }
    }
    out += (out.empty() ? "" : "; ") + r;
  }
  io.close(fd);
  return out;
}

struct Case {
  const char *name;
  bool nand;
  std::vector<Step> steps;
  const char *kernel;     // what Linux answers
  const char *sim;        // the simulated device's answer where it differs on purpose, else nullptr
};

// Answers follow the order of the steps, joined with "; ". The digests depend on pattern() and
// digest(), so a change to either means new text in many rows. The bad-block row expects block 6
// to be good when it starts and leaves it bad; the NAND rows after it stay in block 0 or past the
// end of the device.
const std::vector<Case> &cases() {
  // In the row on the end of the NAND device, a read at the end returns 0 while a write there is
  // ENOSPC, and a write of 4096 bytes starting one page before the end is cut to 2048. The reads
  // come first because that last write programs the bytes they hash.
  static const std::vector<Case> c = {
      {"nand geometry", true, {{Op::Info}}, "0 size 1048576 erase 131072 write 2048 oob 64", nullptr},
      {"nand erase alignment and range", true,
       {{Op::Erase, 1, kEs}, {Op::Erase, 0, kEs - 2048}, {Op::Erase, 7 * kEs, 2 * kEs}, {Op::Erase, 8 * kEs, kEs},
        {Op::Erase, 0, 0}, {Op::Erase, kEs, kEs}},
       "EINVAL; EINVAL; EINVAL; EINVAL; 0; 0", nullptr},
      {"nand programs whole pages only", true,
       {{Op::Write, 0, 100}, {Op::Write, 100, 2048}, {Op::Write, 3 * kPage, kPage}, {Op::Read, 3 * kPage, 2 * kPage},
        {Op::Write, 3 * kPage, kPage}, {Op::Read, 3 * kPage, kPage}},
       "EINVAL; EINVAL; 2048; 4096 883d53c5; 2048; 2048 6917ebc5", nullptr},
      {"nand data at and past the end", true,
       {{Op::Read, kBlocks * kEs - 10, 100}, {Op::Read, kBlocks * kEs, 100}, {Op::Write, kBlocks * kEs, kPage},
        {Op::Write, kBlocks * kEs - kPage, 2 * kPage}},
       "10 98b90efb; 0; ENOSPC; 2048", nullptr},
      {"nand oob requests and their length fields", true,
       {{Op::OobWrite, 2 * kPage + 2, 8}, {Op::OobRead, 2 * kPage, kOob}, {Op::OobRead, 2 * kPage + 2, 8},
        {Op::OobRead, 2 * kPage + kOob, 4}, {Op::OobRead, 0, 4097}, {Op::OobRead, kBlocks * kEs, 4},
        {Op::OobRead, 2 * kPage, 2 * kOob}},
       "0 start 4098 length 8; 0 start 64 length 64 3f5186c5; 0 start 8 length 8 e2cf58f5; EINVAL start 4160 length 4; EINVAL start 0 length 4097; EINVAL start 0 length 4; 0 start 128 length 128 298baf85", nullptr},
      {"nand oob write stays in its page", true,
       {{Op::OobWrite, 2 * kPage, kOob + 8}, {Op::OobRead, 3 * kPage, kOob}, {Op::OobWrite, 2 * kPage, kOob}},
       "EINVAL start 4096 length 0; 0 start 64 length 64 bbc5c685; 0 start 4096 length 64", nullptr},
      {"nand bad blocks", true,
       {{Op::GetBad, 6 * kEs}, {Op::SetBad, 6 * kEs}, {Op::GetBad, 6 * kEs}, {Op::GetBad, 6 * kEs + 5},
        {Op::SetBad, 6 * kEs}, {Op::Erase, 5 * kEs, 2 * kEs}, {Op::GetBad, kBlocks * kEs}, {Op::Ecc}},
       "0; 0; 1; 1; 0; EIO; EINVAL; 0 corrected +0 failed +0 bad +2", nullptr},
      {"nand data and oob in one request", true,
       {{Op::MemWrite, 4 * kPage, 2 * kPage}, {Op::MemRead, 4 * kPage, 2 * kPage}, {Op::OobRead, 4 * kPage + 2, 6},
        {Op::MemWrite, 4 * kPage + 1, kPage}, {Op::MemRead, kBlocks * kEs, kPage}, {Op::Ecc}},
       "0; 0 8c6cf5c5 oob 04529a74 flips 0/0; 0 start 6 length 6 03d252aa; EINVAL; EINVAL; 0 corrected +0 failed +0 bad +0", nullptr},
      {"nand read-only descriptor and node", true, {{Op::OpenRo}, {Op::OpenRoNode}}, "EPERM; EACCES", nullptr},
      {"nor geometry", false, {{Op::Info}}, "0 size 1048576 erase 65536 write 1 oob 0", nullptr},
      {"nor erase alignment and range", false,
       {{Op::Erase, 1, kNorEs}, {Op::Erase, 15 * kNorEs, 2 * kNorEs}, {Op::Erase, 0, 0}, {Op::Erase, kNorEs, kNorEs}},
       "EINVAL; EINVAL; 0; 0", nullptr},
      {"nor byte programs and the end", false,
       {{Op::Write, 1000, 10}, {Op::Read, 1000, 10}, {Op::Read, kNorSize - 10, 100}, {Op::Write, kNorSize, 10},
        {Op::Read, kNorSize, 1}},
       "10; 10 b5ead51c; 10 98b90efb; ENOSPC; 0", nullptr},
      {"nor has no oob and no bad blocks", false,
       {{Op::OobRead, 0, 4}, {Op::GetBad, 0}, {Op::GetBad, kNorSize}, {Op::SetBad, 0}, {Op::Ecc}}, "EINVAL start 0 length 4; 0; EINVAL; EOPNOTSUPP; 0 corrected +0 failed +0 bad +0", nullptr},
      {"nor refuses oob writes and data-and-oob reads", false,
       {{Op::OobWrite, 0, 4}, {Op::MemRead, 0, 16}, {Op::OobWrite, 0, 4097}},
       "EOPNOTSUPP start 0 length 4; EOPNOTSUPP; EINVAL start 0 length 4097", nullptr},
  };
  return c;
}

class MtdKernel : public ::testing::Test {
 protected:
  sim::Board board;
  // Declared after board, which it takes in its initialiser, so it is built second and destroyed
  // first.
  sim::Mtd mtd{board};
};

TEST_F(MtdKernel, SimulatedAndKernelAnswersAgree) {
  auto nand = sim::MtdChip::create(sim::MtdGeometry::nand(kBlocks * kEs, kEs, kPage, kOob));
  auto nor = sim::MtdChip::create(sim::MtdGeometry::nor(kNorSize, kNorEs));
  const std::string sim_nand = sim::Mtd::path(mtd.add(nand).at(0));
  const std::string sim_nor = sim::Mtd::path(mtd.add(nor).at(0));
  const std::string k_nand = bsp_test::kernel_mtd("BSP_TEST_MTD_NAND");
  const std::string k_nor = bsp_test::kernel_mtd("BSP_TEST_MTD_NOR");
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string &sp = c.nand ? sim_nand : sim_nor;
    std::string got_sim = run(kPort, sp, sp + "ro", c.steps);
    EXPECT_EQ(got_sim, c.sim ? c.sim : c.kernel) << "simulated device";
    const std::string &kp = c.nand ? k_nand : k_nor;
    // The two nodes are independent: with only the NAND variable set, NOR rows still run on the
    // simulated device alone.
    if (kp.empty()) continue;
    std::string got_kernel = run(kKernel, kp, kp + "ro", c.steps);
    EXPECT_EQ(got_kernel, c.kernel) << "kernel " << kp;
    // Printed even when both agree, since EXPECT_EQ doesn't end the test, so the log has the full
    // text of both sides for each row.
    printf("[kernel] %s: %s\n[sim]    %s: %s\n", c.name, got_kernel.c_str(), c.name, got_sim.c_str());
  }
}

}  // namespace
