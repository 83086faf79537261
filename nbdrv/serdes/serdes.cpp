// SerDes tuning and signal tests.
//
// Every single-request member opens its descriptor when needed, checks its
// pointers and ranges, fills a zeroed record, issues one request and copies
// the answer back. The members differ only in the request number, the
// descriptor, where each argument goes in the record, what is copied back
// and their messages, so one routine (run) reads all of that from one row per
// member (kRows), checked at compile time; the members that combine several
// requests (lane rate, power down and status, signal quality, the eye scan
// with its offset, init) are written out below.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/serdes.h"
#include "nbdrv/kept_fd.h"
#include "nbdrv/record.h"
#include "nbdrv/sysctl.h"

namespace bsp::nb::serdes {
namespace {

using rec::Bytes;
using rec::Put;
using rec::kA0;
using rec::kA1;
using rec::kA2;
using rec::kA3;
using rec::kConst;

// First arguments of dc_log_msg: kLogFail goes with refused arguments and failed requests,
// kLogDetail with the trace lines of init and power down.
constexpr u32 kLogFail = 0x8C00001, kLogDetail = 0x8C00004;

KeptFd g_param("/dev/serdes_para", O_RDWR | O_NOFOLLOW | O_CLOEXEC);
// The same node as g_wrapper but opened with O_SYNC, so the two can't be merged without changing
// the open flags for one group of members. A row's desc field picks between them.
KeptFd g_tuning("/dev/serdes0", O_RDWR | O_NOFOLLOW | O_SYNC | O_CLOEXEC);
KeptFd g_wrapper("/dev/serdes0", O_RDWR | O_NOFOLLOW | O_CLOEXEC);

enum class Desc : uint8_t { Wrapper, Tuning, Param };

// Wrapper is handled by the default branch, so the function returns a reference for any value it
// is given.
KeptFd &desc(Desc d) {
  switch (d) {
    case Desc::Param: return g_param;
    case Desc::Tuning: return g_tuning;
    default: return g_wrapper;
  }
}

// Number arguments: a0 macro, a1 lane, a2.. the further numbers; p0, p1 the
// pointer arguments in order.
enum class Id : uint8_t {
  // run() uses the enumerator as a direct index into kRows. A new member therefore goes to the
  // same position in both lists, and Count stays last because table_ok() compares it with the
  // number of rows.
  SetTx2rxSerial, SetTx2rxParallel, SetRx2txParallel, GetTx2rxParallel, GetRx2txParallel,
  GetTx2rxSerial, GetPllStatus, SetTxFir, GetTxFir, SetRxCtle, GetRxCtle, SetRxTap, GetRxTap,
  SetLoopback, GetLoopback, EyeScanFourPoint, EyeScanFirmwareFourPoint, EnableRxPrbs, GetRxPrbs,
  EnableTxPrbs, GetTxPrbs, GetPrbsStatus, RegRead, RegWrite, SetRxCdr, SetLaneStatus, GetLaneStatus,
  SingleLaneInit, SetRxEqualizer, DelayedInit, SetLaneRateReq,
  DcGetDfeData, DcGetFfeData, DcSetTxPara, DcSetCtleRx, DcGetTxCfg, DcGetRxCfg, DcGetEyeScope,
  DcReadaptRxCtle, DcReadaptRxDfe, DcStartPrbsTx, DcStopPrbsTx, DcStartPrbsRx, DcStopPrbsRx,
  DcGetPrbsResult, DcGetCtlePara, DcGetDfePara, Count
};

// Bit masks for Row::need, combined with |. DcGetEyeScope uses both, giving 3, because it returns
// two words through two pointers.
constexpr uint8_t kP0 = 1, kP1 = 2;

// Fields a row leaves out keep defaults that switch the matching step off in run(): no check, no
// copy, no output line. A member with plain arguments thus needs only id, cmd, desc, size and put.
struct Row {
  Id id;
  u32 cmd;
  Desc desc;
  // The upper limit is rec::kMaxRecord, 96, not the range of the type. DcGetDfePara reaches it
  // exactly with 8 bytes of macro and lane and 88 of answer.
  uint8_t size;                 // record bytes
  // Unused entries have width 0 and are skipped. DcReadaptRxDfe and RegWrite need all four, so a
  // fifth number in some record means enlarging this array.
  Put put[4] = {};
  Bytes in[1] = {};
  Bytes out[2] = {};
  uint8_t need = 0;             // pointer arguments that must not be NULL
  // Logged through "%s", unlike range_msg and ioctl_fail_out, which are themselves format strings
  // and must take exactly one int.
  const char *null_msg = nullptr;
  rec::Src range = rec::kNone;  // a number argument with an upper bound
  // Inclusive: run() refuses only values above it, so max = 5 accepts 0 to 5.
  u32 max = 0;
  const char *range_msg = nullptr;  // with the value
  // Gives the caller a defined 0 when the request fails, where the other rows leave the output
  // untouched. It is written as a u32, so p0 must point to at least four bytes.
  bool clear_out = false;       // *p0 = 0 before the request
  // Standard-output lines of the PRBS test members.
  const char *open_fail_out = nullptr;
  const char *ioctl_fail_out = nullptr;  // with the request's result
  const char *ok_out = nullptr;
};

// The three values are offset, width and source: macro goes to bytes 0 to 3 and lane to bytes 4 to
// 7. Most rows begin with this pair, and the data then starts at byte 8.
constexpr Put kMacro{0, 4, kA0}, kLane{4, 4, kA1};
constexpr const char *kParaNull = "para null\n";

// For GetTx2rxParallel with macro 1 and lane 2 the 12-byte record goes out as the words 1, 2, 0.
// After success bytes 8 to 11 are copied to the caller's pointer. With SetTx2rxParallel the third
// word is the caller's number and nothing is copied back.
constexpr Row kRows[] = {
    {.id = Id::SetTx2rxSerial, .cmd = 0xFF010000, .desc = Desc::Wrapper, .size = 12, .put = {kMacro, kLane, {8, 4, kA2}}},
    {.id = Id::SetTx2rxParallel, .cmd = 0xFF010001, .desc = Desc::Wrapper, .size = 12, .put = {kMacro, kLane, {8, 4, kA2}}},
    {.id = Id::SetRx2txParallel, .cmd = 0xFF010002, .desc = Desc::Wrapper, .size = 12, .put = {kMacro, kLane, {8, 4, kA2}}},
    {.id = Id::GetTx2rxParallel, .cmd = 0xFF01000B, .desc = Desc::Wrapper, .size = 12, .put = {kMacro, kLane},
     .out = {{8, 4, 0}}, .need = kP0, .null_msg = "Parameter enable is NULL\n"},
    {.id = Id::GetRx2txParallel, .cmd = 0xFF01000C, .desc = Desc::Wrapper, .size = 12, .put = {kMacro, kLane},
     .out = {{8, 4, 0}}, .need = kP0, .null_msg = "Parameter enable is NULL\n"},
    {.id = Id::GetTx2rxSerial, .cmd = 0xFF010040, .desc = Desc::Wrapper, .size = 12, .put = {kMacro, kLane},
     .out = {{8, 4, 0}}, .need = kP0, .null_msg = "Parameter enable is NULL\n"},
    {.id = Id::GetPllStatus, .cmd = 0xFF01000E, .desc = Desc::Wrapper, .size = 12, .put = {kMacro, kLane},
     .out = {{8, 4, 0}}, .need = kP0, .null_msg = "Parameter status is NULL\n"},
    {.id = Id::SetTxFir, .cmd = 0xFF010010, .desc = Desc::Wrapper, .size = 20, .put = {kMacro, kLane},
     .in = {{8, 12, 0}}, .need = kP0, .null_msg = "Parameter tx_fir is NULL\n"},
    {.id = Id::GetTxFir, .cmd = 0xFF010011, .desc = Desc::Wrapper, .size = 20, .put = {kMacro, kLane},
     .out = {{8, 12, 0}}, .need = kP0, .null_msg = "Parameter tx_fir is NULL\n"},
    {.id = Id::SetRxCtle, .cmd = 0xFF010012, .desc = Desc::Wrapper, .size = 32, .put = {kMacro, kLane},
     .in = {{8, 24, 0}}, .need = kP0, .null_msg = "Parameter ctle is NULL\n"},
    {.id = Id::GetRxCtle, .cmd = 0xFF010013, .desc = Desc::Wrapper, .size = 32, .put = {kMacro, kLane},
     .out = {{8, 24, 0}}, .need = kP0, .null_msg = "Parameter ctle is NULL\n"},
    {.id = Id::SetRxTap, .cmd = 0xFF010015, .desc = Desc::Wrapper, .size = 88, .put = {kMacro, kLane},
     .in = {{8, 80, 0}}, .need = kP0, .null_msg = "Parameter tap is NULL\n"},
    {.id = Id::GetRxTap, .cmd = 0xFF010016, .desc = Desc::Wrapper, .size = 88, .put = {kMacro, kLane},
     .out = {{8, 80, 0}}, .need = kP0, .null_msg = "Parameter tap is NULL\n"},
    {.id = Id::SetLoopback, .cmd = 0xFF010017, .desc = Desc::Wrapper, .size = 12, .put = {kMacro, kLane, {8, 4, kA2}},
     .range = kA2, .max = 5, .range_msg = "serdes set loopback para type(%d) err\n"},
    {.id = Id::GetLoopback, .cmd = 0xFF010018, .desc = Desc::Wrapper, .size = 12, .put = {kMacro, kLane},
     .out = {{8, 4, 0}}, .need = kP0, .null_msg = "Parameter type is NULL\n"},
    {.id = Id::EyeScanFourPoint, .cmd = 0xFF010020, .desc = Desc::Wrapper, .size = 24, .put = {kMacro, kLane},
     .out = {{8, 16, 0}}, .need = kP0, .null_msg = "Parameter result is NULL\n"},
    {.id = Id::EyeScanFirmwareFourPoint, .cmd = 0xFF01003F, .desc = Desc::Wrapper, .size = 24, .put = {kMacro, kLane},
     .out = {{8, 16, 0}}, .need = kP0, .null_msg = "Parameter result is NULL\n"},
    {.id = Id::EnableRxPrbs, .cmd = 0xFF010021, .desc = Desc::Wrapper, .size = 12, .put = {kMacro, kLane, {8, 4, kA2}}},
    {.id = Id::GetRxPrbs, .cmd = 0xFF010022, .desc = Desc::Wrapper, .size = 12, .put = {kMacro, kLane},
     .out = {{8, 4, 0}}, .need = kP0, .null_msg = "Parameter type is NULL\n"},
    {.id = Id::EnableTxPrbs, .cmd = 0xFF010023, .desc = Desc::Wrapper, .size = 12, .put = {kMacro, kLane, {8, 4, kA2}}},
    {.id = Id::GetTxPrbs, .cmd = 0xFF010024, .desc = Desc::Wrapper, .size = 12, .put = {kMacro, kLane},
     .out = {{8, 4, 0}}, .need = kP0, .null_msg = "Parameter type is NULL\n"},
    {.id = Id::GetPrbsStatus, .cmd = 0xFF010025, .desc = Desc::Wrapper, .size = 28, .put = {kMacro, kLane},
     .out = {{8, 20, 0}}, .need = kP0, .null_msg = "Parameter status is NULL\n"},
    {.id = Id::RegRead, .cmd = 0xFF010027, .desc = Desc::Wrapper, .size = 16, .put = {kMacro, kLane, {8, 4, kA2}},
     .out = {{12, 4, 0}}, .need = kP0, .null_msg = "Parameter value is NULL\n"},
    {.id = Id::RegWrite, .cmd = 0xFF010028, .desc = Desc::Wrapper, .size = 16,
     .put = {kMacro, kLane, {8, 4, kA2}, {12, 4, kA3}}},
    // The lane's CDR register (0x4096 + lane * 0x200) is computed by the caller into a3.
    {.id = Id::SetRxCdr, .cmd = 0xFF01003A, .desc = Desc::Wrapper, .size = 16,
     .put = {kMacro, kLane, {8, 4, kA3}, {12, 1, kA2}}},
    {.id = Id::SetLaneStatus, .cmd = 0xFF01003B, .desc = Desc::Wrapper, .size = 12, .put = {kMacro, kLane, {8, 4, kA2}}},
    {.id = Id::GetLaneStatus, .cmd = 0xFF01003C, .desc = Desc::Wrapper, .size = 12, .put = {kMacro, kLane},
     .out = {{8, 4, 0}}, .need = kP0, .null_msg = "Parameter status is NULL\n", .clear_out = true},
    {.id = Id::SingleLaneInit, .cmd = 0xFF01003D, .desc = Desc::Wrapper, .size = 16,
     .put = {kMacro, kLane, {8, 4, kA3}, {12, 4, kA2}}},
    {.id = Id::SetRxEqualizer, .cmd = 0xFF010041, .desc = Desc::Wrapper, .size = 16,
     .put = {kMacro, kLane, {8, 4, kA2}, {12, 4, kA3}}},
    {.id = Id::DelayedInit, .cmd = 0xFF010042, .desc = Desc::Wrapper, .size = 16,
     .put = {kMacro, kLane, {8, 4, kA2}, {12, 4, kA3}}},
    {.id = Id::SetLaneRateReq, .cmd = 0xFF010037, .desc = Desc::Wrapper, .size = 16,
     .put = {kMacro, kLane, {8, 4, kA2}, {12, 4, kA3}}},

    {.id = Id::DcGetDfeData, .cmd = 0xFF010006, .desc = Desc::Param, .size = 24, .put = {kMacro, kLane},
     .out = {{8, 13, 0}}, .need = kP0, .null_msg = kParaNull},
    {.id = Id::DcGetFfeData, .cmd = 0xFF010007, .desc = Desc::Param, .size = 16, .put = {kMacro, kLane, {8, 4, kA2}},
     .out = {{12, 4, 0}}, .need = kP0, .null_msg = kParaNull},
    {.id = Id::DcSetTxPara, .cmd = 0xFF010029, .desc = Desc::Tuning, .size = 28, .put = {kMacro, kLane},
     .in = {{8, 20, 0}}, .need = kP0, .null_msg = kParaNull},
    {.id = Id::DcSetCtleRx, .cmd = 0xFF01002A, .desc = Desc::Tuning, .size = 28, .put = {kMacro, kLane, {8, 4, kA2}},
     .in = {{12, 16, 0}}, .need = kP0, .null_msg = kParaNull},
    {.id = Id::DcGetTxCfg, .cmd = 0xFF01002B, .desc = Desc::Tuning, .size = 28, .put = {kMacro, kLane},
     .out = {{8, 20, 0}}, .need = kP0, .null_msg = kParaNull},
    {.id = Id::DcGetRxCfg, .cmd = 0xFF01002C, .desc = Desc::Tuning, .size = 28, .put = {kMacro, kLane, {8, 4, kA2}},
     .out = {{12, 16, 0}}, .need = kP0, .null_msg = kParaNull},
    {.id = Id::DcGetEyeScope, .cmd = 0xFF01002D, .desc = Desc::Tuning, .size = 20, .put = {kMacro, kLane, {8, 4, kA2}},
     .out = {{12, 4, 0}, {16, 4, 1}}, .need = kP0 | kP1, .null_msg = kParaNull},
    // Re-adaptation records carry no lane: u32 macro, u16 a, u16 b (, u32 c).
    {.id = Id::DcReadaptRxCtle, .cmd = 0xFF01002E, .desc = Desc::Tuning, .size = 8,
     .put = {kMacro, {4, 2, kA2}, {6, 2, kA3}}, .range = kA0, .max = 3, .range_msg = "param error, macro (%d)\n"},
    {.id = Id::DcReadaptRxDfe, .cmd = 0xFF01002F, .desc = Desc::Tuning, .size = 12,
     .put = {kMacro, {4, 2, kA2}, {6, 2, kA3}, {8, 4, rec::kA4}}, .range = kA0, .max = 3,
     .range_msg = "param error, macro (%d)\n"},
    {.id = Id::DcStartPrbsTx, .cmd = 0xFF010030, .desc = Desc::Tuning, .size = 12, .put = {kMacro, kLane, {8, 4, kA2}},
     .range = kA2, .max = 7, .range_msg = "ulPrbsType (%d) error\n",
     .open_fail_out = "[user]dc_serdes_start_prbs_tx_test call dc_open2 fail.\n",
     .ok_out = "[user]dc_serdes_start_prbs_tx_test end.\n"},
    {.id = Id::DcStopPrbsTx, .cmd = 0xFF010031, .desc = Desc::Tuning, .size = 8, .put = {kMacro, kLane}},
    {.id = Id::DcStartPrbsRx, .cmd = 0xFF010032, .desc = Desc::Tuning, .size = 12, .put = {kMacro, kLane, {8, 4, kA2}},
     .range = kA2, .max = 7, .range_msg = "ulPrbsType (%d) error\n",
     .open_fail_out = "[user]dc_serdes_start_prbs_rx_test call dc_open2 fail.\n",
     .ioctl_fail_out = "[user]dc_serdes_start_prbs_rx_test call dc_ioctl3 fail, rc=%d.\n",
     .ok_out = "[user]dc_serdes_start_prbs_rx_test end.\n"},
    {.id = Id::DcStopPrbsRx, .cmd = 0xFF010033, .desc = Desc::Tuning, .size = 8, .put = {kMacro, kLane}},
    {.id = Id::DcGetPrbsResult, .cmd = 0xFF010034, .desc = Desc::Tuning, .size = 12, .put = {kMacro, kLane},
     .out = {{8, 4, 0}}, .need = kP0, .null_msg = kParaNull,
     .open_fail_out = "[user]dc_serdes_get_prbstest_result call dc_open2 fail.\n",
     .ioctl_fail_out = "[user]dc_serdes_get_prbstest_result call dc_ioctl3 fail, rc=%d.\n"},
    {.id = Id::DcGetCtlePara, .cmd = 0xFF010035, .desc = Desc::Tuning, .size = 92, .put = {kMacro, kLane},
     .out = {{8, 84, 0}}, .need = kP0, .null_msg = kParaNull},
    {.id = Id::DcGetDfePara, .cmd = 0xFF010036, .desc = Desc::Tuning, .size = 96, .put = {kMacro, kLane},
     .out = {{8, 88, 0}}, .need = kP0, .null_msg = kParaNull},
};

// Every member has one row, in the order of Id, and every row's record holds
// its fields and copies; request numbers are the driver's (0xFF01xxxx).
constexpr bool table_ok() {
  if (sizeof kRows / sizeof kRows[0] != static_cast<size_t>(Id::Count)) return false;
  for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; i++) {
    const Row &r = kRows[i];
    // A row in the wrong position would send another member's request, because run() never looks
    // at the id field itself.
    if (static_cast<size_t>(r.id) != i) return false;
    if ((r.cmd & 0xFFFF0000u) != 0xFF010000u) return false;
    // Keeps fields and copies inside the record, fields aligned to their width and free of overlap
    // with each other. Without it fill() and copy_out() could run past the buffer in run(), as
    // they check nothing at run time.
    if (!rec::valid(r.size, r.put, r.in, r.out)) return false;
    // The copies use the pointer without testing it, so a row that copies must also ask run() for
    // the NULL check.
    if ((r.out[0].len || r.in[0].len) && !(r.need & kP0)) return false;
    if (r.out[1].len && !(r.need & kP1)) return false;
    // run() passes null_msg to a "%s" as it stands, so a row with a pointer check can't do without
    // the text.
    if (r.need && r.null_msg == nullptr) return false;
    // Both or neither: a bound without a message would hand a null format to the log, and a
    // message without a bound would never be used.
    if ((r.range != rec::kNone) != (r.range_msg != nullptr)) return false;
  }
  return true;
}
// Stops the build when a row is misplaced, too large or incomplete, so run() can index and copy
// without testing the table again.
static_assert(table_ok(), "SerDes request table");

// Result of one request: the library's code, and the request's own result.
struct Outcome {
  u32 code;
  // Also 0 when no request was issued, as after a failed open or a refused argument, so success is
  // judged by code alone.
  int ret;
};

// The order is fixed: descriptor, pointers, range, then the request. A node that can't be opened
// therefore hides a bad argument. For example SetLoopback with type 6 on an open node finds a[2] =
// 6 above max 5, logs it and returns DC_SERDES_ERR_PARAM without a request.
Outcome run(Id id, const rec::Args &x) {
  const Row &r = kRows[static_cast<size_t>(id)];
  int fd = desc(r.desc).get();
  if (fd < 0) {
    if (r.open_fail_out) fputs(r.open_fail_out, stdout);
    return {DC_SERDES_ERR_OPEN, 0};
  }
  if (((r.need & kP0) && x.p[0] == nullptr) || ((r.need & kP1) && x.p[1] == nullptr)) {
    dc_log_msg(kLogFail, "%s", r.null_msg);
    return {DC_SERDES_ERR_PARAM, 0};
  }
  // range is one of kA0 to kA5, so subtracting kA0 turns it into an index: kA2 looks at a[2], the
  // first number after macro and lane.
  if (r.range != rec::kNone && x.a[r.range - kA0] > r.max) {
    dc_log_msg(kLogFail, r.range_msg, static_cast<int>(x.a[r.range - kA0]));
    return {DC_SERDES_ERR_PARAM, 0};
  }
  // Comes after the checks, so the pointer is known not to be NULL and refused arguments leave the
  // caller's word as it was.
  if (r.clear_out) *static_cast<u32 *>(const_cast<void *>(x.p[0])) = 0;
  // Large enough for any row and aligned for its 8-byte data. fill() zeroes just r.size bytes, so
  // the tail stays uninitialised and must not be read.
  alignas(8) uint8_t record[rec::kMaxRecord];
  rec::fill(record, r.size, r.put, r.in, x);
  int ret = dc_ioctl3(fd, r.cmd, reinterpret_cast<u64>(record));
  // Any result other than 0 counts as a failure, positive ones included; the two sysctl members at
  // the end treat only negative results that way.
  if (ret != 0) {
    dc_log_msg(kLogFail, "dc_ioctl3 error(%d)\n", ret);
    if (r.ioctl_fail_out) printf(r.ioctl_fail_out, ret);
    return {DC_SERDES_ERR_IOCTL, ret};
  }
  // Reached only after success, so a failed request leaves the caller's buffers alone, apart from
  // the word that clear_out resets.
  rec::copy_out(record, r.out, x);
  if (r.ok_out) fputs(r.ok_out, stdout);
  return {0, 0};
}

// Lays the arguments out as the rows expect: macro in a[0], lane in a[1], the rest from a[2] on. A
// register write of value 5 to register 0x4000 on macro 0, lane 1 becomes {0, 1, 0x4000, 5, 0, 0}.
u32 call(Id id, u64 macro, u64 lane, std::initializer_list<u64> nums = {}, const void *p0 = nullptr,
         const void *p1 = nullptr) {
  rec::Args x = rec::make_args({macro, lane}, p0, p1);
  size_t i = 2;
  // Numbers beyond the sixth argument are dropped without an error, so a record with more of them
  // needs a larger Args::a first.
  for (u64 v : nums)
    if (i < 6) x.a[i++] = v;
  return run(id, x).code;
}

// The lane registers of the power functions and their power-on bit.
constexpr u32 kPowerBit = 1u << 15;
// Lanes are 0x200 apart. For lane 2 the three registers are 0x4500 here, 0x4480 for rx and 0x4400
// for tx.
u32 ds_reg(u32 lane) { return 0x4100 + lane * 0x200; }
u32 rx_reg(u32 lane) { return 0x4080 + lane * 0x200; }
u32 tx_reg(u32 lane) { return 0x4000 + lane * 0x200; }

constexpr u32 kSysctlLogFail = 0x2D00001;
// A different device with its own request numbers: 0xFF010002 is also the number of
// SetRx2txParallel, and only the descriptor decides which of the two is meant.
KeptFd g_sysctl(bsp::nb::sysctl::kNode, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);

}  // namespace
}  // namespace bsp::nb::serdes

using bsp::nb::serdes::call;
using bsp::nb::serdes::Id;

extern "C" {

// The members from here to nb_serdes_delayed_init only name their row and pass arguments on.
// Opening, checks, messages and return codes all come from run(), so a change there reaches every
// one of them.
BSP_API u32 nb_serdes_set_tx2rx_serial(u32 m, u32 l, u32 enable) { return call(Id::SetTx2rxSerial, m, l, {enable}); }
BSP_API u32 nb_serdes_set_tx2rx_parallel(u32 m, u32 l, u32 enable) { return call(Id::SetTx2rxParallel, m, l, {enable}); }
BSP_API u32 nb_serdes_set_rx2tx_parallel(u32 m, u32 l, u32 enable) { return call(Id::SetRx2txParallel, m, l, {enable}); }
BSP_API u32 nb_serdes_get_tx2rx_parallel(u32 m, u32 l, u32 *enable) { return call(Id::GetTx2rxParallel, m, l, {}, enable); }
BSP_API u32 nb_serdes_get_rx2tx_parallel(u32 m, u32 l, u32 *enable) { return call(Id::GetRx2txParallel, m, l, {}, enable); }
BSP_API u32 nb_serdes_get_tx2rx_serial(u32 m, u32 l, u32 *enable) { return call(Id::GetTx2rxSerial, m, l, {}, enable); }
BSP_API u32 nb_serdes_get_pll_status(u32 m, u32 l, u32 *status) { return call(Id::GetPllStatus, m, l, {}, status); }
// The array size in the signature is not enforced, since the parameter is just a pointer. The row
// copies 12 bytes, so the caller must really supply three words; the same holds for the other
// array parameters.
BSP_API u32 nb_serdes_set_tx_fir(u32 m, u32 l, const u32 tx_fir[3]) { return call(Id::SetTxFir, m, l, {}, tx_fir); }
BSP_API u32 nb_serdes_get_tx_fir(u32 m, u32 l, u32 tx_fir[3]) { return call(Id::GetTxFir, m, l, {}, tx_fir); }
// Three 8-byte values, 24 bytes in all, which with macro and lane make the row's 32-byte record.
BSP_API u32 nb_serdes_set_rx_ctle(u32 m, u32 l, const u64 ctle[3]) { return call(Id::SetRxCtle, m, l, {}, ctle); }
BSP_API u32 nb_serdes_get_rx_ctle(u32 m, u32 l, u64 ctle[3]) { return call(Id::GetRxCtle, m, l, {}, ctle); }
BSP_API u32 nb_serdes_set_rx_tap(u32 m, u32 l, const u64 tap[10]) { return call(Id::SetRxTap, m, l, {}, tap); }
BSP_API u32 nb_serdes_get_rx_tap(u32 m, u32 l, u64 tap[10]) { return call(Id::GetRxTap, m, l, {}, tap); }
BSP_API u32 nb_serdes_set_loopback(u32 m, u32 l, u32 type) { return call(Id::SetLoopback, m, l, {type}); }
BSP_API u32 nb_serdes_get_loopback(u32 m, u32 l, u32 *type) { return call(Id::GetLoopback, m, l, {}, type); }
BSP_API u32 nb_serdes_eye_scan_four_point(u32 m, u32 l, u64 result[2]) { return call(Id::EyeScanFourPoint, m, l, {}, result); }
BSP_API u32 nb_serdes_eye_scan_firmware_four_point(u32 m, u32 l, u64 result[2]) {
  return call(Id::EyeScanFirmwareFourPoint, m, l, {}, result);
}
BSP_API u32 nb_serdes_enable_rx_prbs(u32 m, u32 l, u32 type) { return call(Id::EnableRxPrbs, m, l, {type}); }
BSP_API u32 nb_serdes_get_rx_prbs(u32 m, u32 l, u32 *type) { return call(Id::GetRxPrbs, m, l, {}, type); }
BSP_API u32 nb_serdes_enable_tx_prbs(u32 m, u32 l, u32 type) { return call(Id::EnableTxPrbs, m, l, {type}); }
BSP_API u32 nb_serdes_get_tx_prbs(u32 m, u32 l, u32 *type) { return call(Id::GetTxPrbs, m, l, {}, type); }
BSP_API u32 nb_serdes_get_prbs_status(u32 m, u32 l, nb_serdes_prbs_status *status) {
  return call(Id::GetPrbsStatus, m, l, {}, status);
}
BSP_API u32 nb_serdes_reg_read(u32 m, u32 l, u32 reg, u32 *value) { return call(Id::RegRead, m, l, {reg}, value); }
BSP_API u32 nb_serdes_reg_write(u32 m, u32 l, u32 reg, u32 value) { return call(Id::RegWrite, m, l, {reg, value}); }
// value becomes a2 and the register a3, but the row stores the register first, at byte 8, and the
// value as a single byte at 12. For lane 1 the register is 0x4096 + 0x200 = 0x4296.
BSP_API u32 nb_serdes_set_rx_cdr(u32 m, u32 l, u8 value) { return call(Id::SetRxCdr, m, l, {value, 0x4096u + l * 0x200u}); }
BSP_API u32 nb_serdes_set_lane_status(u32 m, u32 l, u32 status) { return call(Id::SetLaneStatus, m, l, {status}); }
BSP_API u32 nb_serdes_get_lane_status(u32 m, u32 l, u32 *status) { return call(Id::GetLaneStatus, m, l, {}, status); }
// The row swaps the two numbers: b goes to byte 8 and a to byte 12. The equalizer and delayed-init
// records below keep a before b, so the rows are not interchangeable.
BSP_API u32 nb_serdes_single_lane_init(u32 m, u32 l, u32 a, u32 b) { return call(Id::SingleLaneInit, m, l, {a, b}); }
BSP_API u32 nb_serdes_set_rx_equalizer(u32 m, u32 l, u32 a, u32 b) { return call(Id::SetRxEqualizer, m, l, {a, b}); }
BSP_API u32 nb_serdes_delayed_init(u32 m, u32 l, u32 a, u32 b) { return call(Id::DelayedInit, m, l, {a, b}); }

// The record carries the address and length of out_str, not its contents, so it doesn't fit the
// table's copy scheme and the buffer must stay valid for the whole call. str_offset works both
// ways: the caller's value is sent and the driver's replaces it on success.
BSP_API u32 nb_serdes_eye_scan_full(u32 macro, u32 lane, char *out_str, u32 str_len, u32 *str_offset) {
  using namespace bsp::nb::serdes;
  int fd = g_wrapper.get();
  if (fd < 0) return DC_SERDES_ERR_OPEN;
  if (out_str == nullptr) {
    dc_log_msg(kLogFail, "Parameter out_str is NULL\n");
    return DC_SERDES_ERR_PARAM;
  }
  if (str_len == 0) {
    // This branch is taken only for str_len 0, so the constant prints the actual length.
    dc_log_msg(kLogFail, "para err,out_str str_offset str_len:0x%x\n", 0u);
    return DC_SERDES_ERR_PARAM;
  }
  if (str_offset == nullptr) {
    dc_log_msg(kLogFail, "Parameter str_offset is NULL\n");
    return DC_SERDES_ERR_PARAM;
  }
  struct {
    u32 macro, lane;
    u64 out_str;
    u32 str_len, str_offset;
  } r = {macro, lane, reinterpret_cast<u64>(out_str), str_len, *str_offset};
  // The driver reads the fields by position: two words, the 8-byte address at 8, the length at 16
  // and the offset at 20, 24 bytes in all. The assertion catches a reordered field or a change in
  // padding.
  static_assert(sizeof r == 24 && offsetof(decltype(r), out_str) == 8 && offsetof(decltype(r), str_offset) == 20);
  int ret = dc_ioctl3(fd, 0xFF010019, reinterpret_cast<u64>(&r));
  // Returns before the write-back, so *str_offset keeps the caller's value when the scan fails.
  if (ret != 0) {
    dc_log_msg(kLogFail, "dc_ioctl3 error(%d)\n", ret);
    return DC_SERDES_ERR_IOCTL;
  }
  *str_offset = r.str_offset;
  return 0;
}

// Reads the lane's tx FIR and rx CTLE settings, requests the new rate, then writes both settings
// back, so the tuning in force before the change is in force after it. There is no rollback: an
// error at any step returns at once, and one in the write-back leaves the rate request already
// carried out.
BSP_API u32 nb_serdes_set_lane_rate(u32 macro, u32 lane, u32 rate, u32 mode) {
  using namespace bsp::nb::serdes;
  int fd = g_wrapper.get();
  if (fd < 0) return DC_SERDES_ERR_OPEN;
  struct {
    u32 macro, lane, fir[3];
  } fir = {macro, lane, {}};
  struct {
    u32 macro, lane;
    u64 ctle[3];
  } ctle = {macro, lane, {}};
  static_assert(sizeof fir == 20 && sizeof ctle == 32);
  // Both settings are read before the rate request; if either read fails the rate is left
  // unchanged, as there would be nothing to restore.
  int ret = dc_ioctl3(fd, 0xFF010011, reinterpret_cast<u64>(&fir));
  if (ret != 0) {
    dc_log_msg(kLogFail, "get tx cfg error(%d)\n", ret);
    return DC_SERDES_ERR_IOCTL;
  }
  if ((ret = dc_ioctl3(fd, 0xFF010013, reinterpret_cast<u64>(&ctle))) != 0) {
    dc_log_msg(kLogFail, "get rx cfg error(%d)\n", ret);
    return DC_SERDES_ERR_IOCTL;
  }
  // Same layout as the SetLaneRateReq row: macro, lane, rate and mode as four words.
  u32 rr[4] = {macro, lane, rate, mode};
  if ((ret = dc_ioctl3(fd, 0xFF010037, reinterpret_cast<u64>(rr))) != 0) {
    dc_log_msg(kLogFail, "dc_ioctl3 error(%d)\n", ret);
    return DC_SERDES_ERR_IOCTL;
  }
  // Both records have been through the driver, which may write to any part of them, so macro and
  // lane are set again before the same memory is used for the set requests.
  fir.macro = macro, fir.lane = lane, ctle.macro = macro, ctle.lane = lane;
  if ((ret = dc_ioctl3(fd, 0xFF010010, reinterpret_cast<u64>(&fir))) != 0) {
    dc_log_msg(kLogFail, "restore tx cfg error(%d)\n", ret);
    return DC_SERDES_ERR_IOCTL;
  }
  if ((ret = dc_ioctl3(fd, 0xFF010012, reinterpret_cast<u64>(&ctle))) != 0) {
    dc_log_msg(kLogFail, "restore rx cfg error(%d)\n", ret);
    return DC_SERDES_ERR_IOCTL;
  }
  return 0;
}

BSP_API u32 nb_serdes_init_all(void) {
  using namespace bsp::nb::serdes;
  dc_log_msg(kLogDetail, "Serdes init all\n");
  int fd = g_wrapper.get();
  if (fd < 0) return DC_SERDES_ERR_OPEN;
  // Takes no record; the argument is a plain 0.
  int ret = dc_ioctl3(fd, 0xFF010038, 0);
  if (ret != 0) {
    dc_log_msg(kLogFail, "Serdes init all error(%d)\n", ret);
    return DC_SERDES_ERR_IOCTL;
  }
  return 0;
}

BSP_API u32 nb_serdes_init(u32 macro, u32 lane) {
  using namespace bsp::nb::serdes;
  dc_log_msg(kLogDetail, "Serdes init(%u, %u)\n", macro, lane);
  int fd = g_wrapper.get();
  if (fd < 0) return DC_SERDES_ERR_OPEN;
  // Here the request argument is a number and not an address: macro goes to bits 16 to 23 and lane
  // to bits 0 to 7, so macro 2, lane 3 gives 0x20003. Only the low 8 bits count, which makes macro
  // 0x102 the same request as macro 2, although the log lines print the full values.
  u64 arg = static_cast<u64>(macro & 0xFF) * 0x10000 + (lane & 0xFF);
  int ret = dc_ioctl3(fd, 0xFF010039, arg);
  if (ret != 0) {
    dc_log_msg(kLogFail, "Serdes init(%u, %u) error(%d)\n", macro, lane, ret);
    return DC_SERDES_ERR_IOCTL;
  }
  return 0;
}

// Unlike in run(), a NULL pointer is reported before the descriptor is opened, while the type is
// checked after it. Callers with several errors at once see them in that order.
BSP_API u32 nb_serdes_signal_quality_test(u32 macro, u32 lane, u32 type, u32 out[484]) {
  using namespace bsp::nb::serdes;
  if (out == nullptr) {
    printf("%s: param is NULL\n", "nb_serdes_signal_quality_test");
    return DC_SERDES_ERR_PARAM;
  }
  int fd = g_wrapper.get();
  if (fd < 0) return DC_SERDES_ERR_OPEN;
  if (type > 1) {
    dc_log_msg(kLogFail, "serdes signal quality test type(%d) err\n", static_cast<int>(type));
    return DC_SERDES_ERR_PARAM;
  }
  // The answer is 22 blocks of 88 bytes behind a 12-byte head: 22 * 88 = 1936 bytes, exactly the
  // 484 words of out, and 1948 with the head. That is far beyond rec::kMaxRecord, hence the heap
  // buffer.
  constexpr u32 kBlocks = 22, kBlock = 88, kSize = 12 + kBlocks * kBlock;
  static_assert(kSize == 1948 && kBlocks * kBlock == 484 * 4);
  u8 *buf = static_cast<u8 *>(dc_malloc_zero(kSize, 0x8C));
  if (buf == nullptr) {
    printf("para malloc fail\r\n");
    return DC_SERDES_ERR_NOMEM;
  }
  u32 head[3] = {macro, lane, type};
  memcpy(buf, head, sizeof head);
  int ret = dc_ioctl3(fd, 0xFF01003E, reinterpret_cast<u64>(buf));
  // Kept in a variable so that success and failure both pass through the one dc_free() below; an
  // early return from here on would leak buf.
  u32 code = 0;
  if (ret != 0) {
    dc_log_msg(kLogFail, "dc_ioctl3 error(%d)\n", ret);
    code = DC_SERDES_ERR_IOCTL;
  } else {
    // A block of 88 bytes is 22 words, so block b starts at out + b * 22. The last one, b = 21,
    // fills out[462] to out[483].
    for (u32 b = 0; b < kBlocks; b++) memcpy(out + b * 22, buf + 12 + b * kBlock, kBlock);
  }
  dc_free(buf);
  return code;
}

// Clears the power bit in the ds, rx and tx registers, in that order. The first error ends the
// sequence and is returned; blocks already switched off stay off.
BSP_API u32 nb_serdes_power_down(u32 macro, u32 lane) {
  using namespace bsp::nb::serdes;
  dc_log_msg(kLogDetail, "Power down serdes(%u, %u)\n", macro, lane);
  const struct {
    u32 reg;
    const char *fail;
  } steps[] = {{ds_reg(lane), "Power down serdes(%u, %u) ds failed, ret=%u\n"},
               {rx_reg(lane), "Power down serdes(%u, %u) rx failed, ret=%u\n"},
               {tx_reg(lane), "Power down serdes(%u, %u) tx failed, ret=%u\n"}};
  // A read-modify-write, so the other bits of the register survive: 0x8123 is written back as
  // 0x0123. Nothing locks the register between the read and the write.
  for (const auto &s : steps) {
    u32 v = 0;
    u32 ret = nb_serdes_reg_read(macro, lane, s.reg, &v);
    if (ret != 0) {
      dc_log_msg(kLogFail, "\nnb_serdes_reg_read(0x%x,0x%x,0x%x) failed,ret=0x%x\n", macro, lane, s.reg, ret);
    } else if ((ret = nb_serdes_reg_write(macro, lane, s.reg, v & ~kPowerBit)) != 0) {
      dc_log_msg(kLogFail, "\nnb_serdes_reg_write(0x%x,0x%x,0x%x) failed,ret=0x%x\n", macro, lane, s.reg, ret);
    }
    // Read and write errors meet here, so a failure logs two lines: the access that failed above,
    // and the block it belonged to from the step's own text.
    if (ret != 0) {
      dc_log_msg(kLogFail, s.fail, macro, lane, ret);
      return ret;
    }
  }
  return 0;
}

// Reports 1 only when the power bit is set in all three registers, and 0 as soon as one lacks it.
// The caller's word is written after the third successful read, so an error leaves it unchanged.
BSP_API u32 nb_serdes_get_power_status(u32 macro, u32 lane, u32 *status) {
  using namespace bsp::nb::serdes;
  if (status == nullptr) {
    dc_log_msg(kLogFail, "Parameter status is NULL\n");
    return DC_SERDES_ERR_PARAM;
  }
  // The register order matches nb_serdes_power_down, and each text names the block whose read
  // failed. The texts are formats that take macro, lane and the returned code.
  const struct {
    u32 reg;
    const char *fail;
  } steps[] = {{ds_reg(lane), "get serdes dsclk power(%u, %u) failed, ret=%u\n"},
               {rx_reg(lane), "get serdes  dsrx power(%u, %u) failed, ret=%u\n"},
               {tx_reg(lane), "get serdes dstx power(%u, %u) failed, ret=%u\n"}};
  u32 all = 1;
  for (const auto &s : steps) {
    u32 v = 0;
    u32 ret = nb_serdes_reg_read(macro, lane, s.reg, &v);
    if (ret != 0) {
      dc_log_msg(kLogFail, "\nnb_serdes_reg_read(0x%x,0x%x,0x%x) failed,ret=0x%x\n", macro, lane, s.reg, ret);
      dc_log_msg(kLogFail, s.fail, macro, lane, ret);
      return ret;
    }
    // Doesn't end the loop: the remaining registers are still read, so a read error in a later one
    // is reported even when the answer is already 0.
    if ((v & kPowerBit) == 0) all = 0;
  }
  *status = all;
  return 0;
}

// The row copies 13 bytes from a 24-byte record; bytes 21 to 23 are padding and never reach the
// caller.
BSP_API u32 dc_serdes_get_dfe_data(u32 m, u32 l, u8 out[13]) { return call(Id::DcGetDfeData, m, l, {}, out); }
BSP_API u32 dc_serdes_get_ffe_data(u32 m, u32 l, u32 index, u32 *out) { return call(Id::DcGetFfeData, m, l, {index}, out); }
BSP_API u32 dc_serdes_set_tx_para(u32 m, u32 l, const u32 para[5]) { return call(Id::DcSetTxPara, m, l, {}, para); }
BSP_API u32 dc_serdes_set_ctle_rx(u32 m, u32 l, u32 value, const u32 ctle[4]) {
  using namespace bsp::nb::serdes;
  // The values are checked after the descriptor is opened, like the table's checks.
  if (ctle != nullptr && (ctle[0] > 3 || ctle[1] > 3 || ctle[2] > 7 || ctle[3] > 7)) {
    // Opens the node just to keep the error order of run(): with a closed node and a bad value the
    // caller gets the open error, not the parameter error.
    if (g_tuning.get() < 0) return DC_SERDES_ERR_OPEN;
    dc_log_msg(kLogFail, "para error2\n");
    return DC_SERDES_ERR_PARAM;
  }
  // A NULL ctle arrives here unchecked on purpose of the test above, and run() refuses it with the
  // row's message.
  return call(Id::DcSetCtleRx, m, l, {value}, ctle);
}
BSP_API u32 dc_serdes_get_tx_cfg(u32 m, u32 l, u32 out[5]) { return call(Id::DcGetTxCfg, m, l, {}, out); }
BSP_API u32 dc_serdes_get_rx_cfg(u32 m, u32 l, u32 index, u32 out[4]) { return call(Id::DcGetRxCfg, m, l, {index}, out); }
// The two answers lie side by side in the record, at bytes 12 and 16, and go to separate pointers.
// Both must be non-NULL; there is no way to ask for one of them alone.
BSP_API u32 dc_serdes_get_eye_scope(u32 m, u32 l, u32 index, u32 *first, u32 *second) {
  return call(Id::DcGetEyeScope, m, l, {index}, first, second);
}
// The record has no lane field, so the lane passed is a 0 that no put picks up. With macro 1, a =
// 2 and b = 3 the 8 bytes are 01 00 00 00 02 00 03 00. A macro above 3 is refused.
BSP_API u32 dc_serdes_readapt_rx_ctle(u32 macro, u16 a, u16 b) { return call(Id::DcReadaptRxCtle, macro, 0, {a, b}); }
BSP_API u32 dc_serdes_readapt_rx_dfe(u32 macro, u16 a, u16 b, u32 c) {
  return call(Id::DcReadaptRxDfe, macro, 0, {a, b, c});
}
// Types 0 to 7 are accepted. The range check belongs to the start members; the stop members below
// send just macro and lane.
BSP_API u32 dc_serdes_start_prbs_tx_test(u32 m, u32 l, u32 type) { return call(Id::DcStartPrbsTx, m, l, {type}); }
BSP_API u32 dc_serdes_stop_prbs_tx_test(u32 m, u32 l) { return call(Id::DcStopPrbsTx, m, l); }
BSP_API u32 dc_serdes_start_prbs_rx_test(u32 m, u32 l, u32 type) { return call(Id::DcStartPrbsRx, m, l, {type}); }
BSP_API u32 dc_serdes_stop_prbs_rx_test(u32 m, u32 l) { return call(Id::DcStopPrbsRx, m, l); }
BSP_API u32 dc_serdes_get_prbstest_result(u32 m, u32 l, u32 *errcnt) {
  u32 r = call(Id::DcGetPrbsResult, m, l, {}, errcnt);
  // Reading *errcnt is allowed only because code 0 implies that run() found the pointer non-NULL
  // and copied the count into it.
  if (r == 0) printf("[user]dc_serdes_get_prbstest_result errcnt:%u,*ulErrcnt:%u.\n", *errcnt, *errcnt);
  // After a failed open the row's own line is the only output. Every other outcome, a refused NULL
  // included, ends with this one.
  if (r != DC_SERDES_ERR_OPEN) printf("[user]dc_serdes_get_prbstest_result return.\n");
  return r;
}
// 21 words are the 84 bytes the row copies; the DFE variant below takes 22 words, 88 bytes. A
// shorter caller array would be overrun.
BSP_API u32 dc_serdes_get_ctle_para(u32 m, u32 l, u32 out[21]) { return call(Id::DcGetCtlePara, m, l, {}, out); }
BSP_API u32 dc_serdes_get_dfe_para(u32 m, u32 l, u32 out[22]) { return call(Id::DcGetDfePara, m, l, {}, out); }

// Works on g_sysctl and outside the table, with its own 0x2D code range. The selectors are checked
// before the node is opened, so a bad one is reported even when the node can't be opened: sel1 may
// be 0 or 1, sel2 0 to 3.
BSP_API u32 dc_set_zr3404_sds_low_power_mode(u32 sel1, u32 sel2, u32 mode) {
  using namespace bsp::nb::serdes;
  if (sel1 > 1 || sel2 > 3) {
    dc_log_msg(kSysctlLogFail, "para error(%d,%d)\n", static_cast<int>(sel1), static_cast<int>(sel2));
    return 0x2D00001;
  }
  int fd = g_sysctl.get();
  if (fd < 0) {
    dc_log_msg(kSysctlLogFail, "open /dev/tovi_sysctl0 fail errno<%d>\n", errno);
    return 0x2D00007;
  }
  u32 r[3] = {sel1, sel2, mode};
  // Only a negative result is an error here, and the reason is taken from errno, so nothing may be
  // called between the request and the log line that could change it.
  if (dc_ioctl3(fd, 0xFF010002, reinterpret_cast<u64>(r)) < 0) {
    dc_log_msg(kSysctlLogFail, "ioctl fail(%d)\n", errno);
    return 0x2D00009;
  }
  return 0;
}

// The pointer is checked first, then the selectors, then the node. A failed request returns
// 0x2D00008, where the set member returns 0x2D00009, so the code alone tells which of the two
// failed.
BSP_API u32 dc_get_zr3404_sds_low_power_mode(u32 sel1, u32 sel2, u32 *enable) {
  using namespace bsp::nb::serdes;
  if (enable == nullptr) {
    dc_log_msg(kSysctlLogFail, "enable is null pointer!\r\n");
    return 0x2D00001;
  }
  if (sel1 > 1 || sel2 > 3) {
    dc_log_msg(kSysctlLogFail, "para error(%d,%d)\n", static_cast<int>(sel1), static_cast<int>(sel2));
    return 0x2D00001;
  }
  int fd = g_sysctl.get();
  if (fd < 0) {
    dc_log_msg(kSysctlLogFail, "open /dev/tovi_sysctl0 fail errno<%d>\n", errno);
    return 0x2D00007;
  }
  // The third word goes out as 0 and is where the driver puts its answer. It is copied to *enable
  // only after success, so an error leaves the caller's word unchanged.
  u32 r[3] = {sel1, sel2, 0};
  if (dc_ioctl3(fd, 0xFF010003, reinterpret_cast<u64>(r)) < 0) {
    dc_log_msg(kSysctlLogFail, "ioctl fail(%d)\n", errno);
    return 0x2D00008;
  }
  *enable = r[2];
  return 0;
}

}  // extern "C"
