// A task deleted (dc_task_delete) at any moment inside a call that holds one
// of these locks leaves it free: the shell's output lock, a device slot's
// reference and semaphore (a flash call), a capture handle's semaphore, an
// interface's flag lock and the interrupt vector table's semaphore. Each case runs a victim task that calls the
// function in a loop, deletes it after a varied delay, and then takes the
// same lock from another task; a lock left held makes that task wait for
// ever, which the time bound of the child turns into a failure.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bsp/eth.h"
#include "bsp/eth_cap.h"
#include "bsp/flash.h"
#include "bsp/gic.h"
#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "bsp/task.h"
#include "sim/board.h"
#include "sim/child.h"
#include "sim/drivers/tovi_gic.h"
#include "sim/netns.h"
#include "sim/realtime.h"

namespace {

// ---- A flash driver of the test's own (flash slots have semaphores) ----
int g_null_fd = -1;
u32 fl_ok(dc_flash_interf *) { return 0; }
u32 fl_read(dc_flash_interf *, u32, u32, void *) { return 0; }
u32 fl_write(dc_flash_interf *, u32, u32, const void *) { return 0; }
u32 fl_size(dc_flash_interf *, u32 *v) {
  *v = 4096;
  return 0;
}
// The driver's erase reaches a cancellation point (a write), with the
// slot's reference and semaphore held by the flash call.
u32 fl_erase(dc_flash_interf *, u32) {
  (void)!write(g_null_fd, "x", 1);
  return 0;
}
u32 fl_check(dc_flash_interf *, u32, u32) { return 1; }
dc_flash_interf g_fl = {nullptr,  fl_ok,    nullptr,  nullptr, nullptr,  fl_read, fl_write,
                        fl_size,  fl_size,  nullptr,  fl_erase, nullptr, fl_size, fl_check};
u32 fl_install(void **o) {
  *o = &g_fl;
  return 0;
}
dc_dev_desc g_fl_desc = {fl_install, nullptr};

// ---- Capture and interrupts ----
dc_eth_cap_handle *g_cap = nullptr;
u32 cap_nothing(dc_eth_cap_pkt *, dc_eth_cap_init_param *, uintptr_t) { return 0; }
void gic_nothing(u32) {}

struct Case {
  const char *id;  // test name suffix
  const char *name;
  bool needs_netns;
  void (*op)();    // what the victim calls in a loop
  bool (*take)();  // takes the same lock from another task
};

const Case kCases[] = {
    {"ShellOutput", "shell output lock", false, [] { dc_mml_scmd_printf("line %d of the victim\n", 1); },
     [] { return dc_mml_scmd_printf("after\n") == 0; }},
    {"DeviceSlot", "device slot reference and semaphore", false, [] { (void)dc_flash_erase_block(0, 1); },
     [] {
       // Both the semaphore and the reference: the delete of the slot
       // waits for every reference.
       return dc_flash_erase_block(0, 2) == 0 && dc_delete_flash(0) == 0 && dc_new_flash(0, &g_fl_desc) == 0;
     }},
    {"CaptureStatusPrint", "capture handle semaphore in the status print", true, [] { (void)dc_eth_cap_show_status(g_cap); },
     [] {
       dc_eth_cap_recv_func f{9, cap_nothing, 0};
       return dc_eth_cap_reg_recvfunc(g_cap, &f) == 0 && dc_eth_cap_unreg_recvfunc(g_cap, &f) == 0;
     }},
    {"CaptureRegistration", "capture handle semaphore in registration", true,
     [] {
       dc_eth_cap_recv_func f{7, cap_nothing, 0};
       if (dc_eth_cap_reg_recvfunc(g_cap, &f) == 0) (void)dc_eth_cap_unreg_recvfunc(g_cap, &f);
     },
     [] { return dc_eth_cap_show_recvfunc(g_cap) == 0 && dc_eth_cap_show_status(g_cap) == 0; }},
    {"InterfaceFlagLock", "interface flag lock", true,
     [] { (void)dc_eth_set_updown_status("nosuch", 0, 0); },  // refused: logged with the lock held
     [] { return dc_eth_set_updown_status("lk", 0, 0) == 0; }},
    {"InterruptVectorTable", "interrupt vector table semaphore", false,
     [] {
       (void)dc_gic_enable(9);  // not registered: logged with the table held
       (void)dc_gic_connect(3, gic_nothing, 1);
       (void)dc_gic_disconnect(3);
     },
     [] { return dc_gic_connect(4, gic_nothing, 2) == 0 && dc_gic_disable(4) == 0; }},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

void victim(u64 arg) {
  auto *op = reinterpret_cast<void (*)()>(arg);
  for (;;) op();
}

std::atomic<bool> g_taken{false};
bool (*g_take)() = nullptr;
void taker(u64) { g_taken = g_take(); }

void (*g_op)() = nullptr;
std::atomic<bool> g_rounds_ok{false};
void controller(u64) {
  for (int round = 0; round < 60; round++) {
    void *v = nullptr;
    if (dc_task_create(&v, "LkVictim", victim, reinterpret_cast<u64>(g_op), 1, 65536, 1) != 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(97 * (round % 11)));
    if (dc_task_delete(v) != 0) return;
    g_taken = false;
    void *t = nullptr;
    if (dc_task_create(&t, "LkTaker", taker, 0, 10, 65536, 1) != 0) return;
    if (dc_task_wait(t) != 0 || !g_taken) {
      fprintf(stderr, "round %d: the lock could not be taken\n", round);
      return;
    }
  }
  g_rounds_ok = true;
}

class LockCancel : public ::testing::TestWithParam<Case> {};

TEST_P(LockCancel, ADeletedTaskLeavesTheLockFree) {
  SIM_REQUIRE_REALTIME("the victim and the taker are tasks");
  const Case c = GetParam();
  sim::Board board;
  std::shared_ptr<sim::ToviGic> gic = sim::install_tovi_gic(board, 15);
  std::unique_ptr<sim::NetNs> ns;
  if (c.needs_netns) {
    ns = std::make_unique<sim::NetNs>();
    if (!ns->ok()) GTEST_SKIP() << ns->reason();
    ASSERT_TRUE(ns->veth("lk0", "lkpeer0"));
  }
  sim::ChildResult res = sim::run_bounded(
      [&] {
        // Every print and log line of the victim goes to /dev/null.
        fflush(stdout);
        g_null_fd = open("/dev/null", O_WRONLY);
        dup2(g_null_fd, STDOUT_FILENO);
        g_ulCbbLogLevel = 4;
        dc_gic_int_map none[1] = {};
        if (dc_new_flash(0, &g_fl_desc) != 0 || dc_gic_init_ext(none, 0) != 0) return false;
        if (c.needs_netns) {
          dc_eth_cap_init_param p{};
          strncpy(p.eth_name, "lk", sizeof p.eth_name - 1);
          if (dc_eth_cap_init_ext(&p, 0, &g_cap) != 0) return false;
          dc_eth_cap_recv_func f{1, cap_nothing, 0};
          if (dc_eth_cap_reg_recvfunc(g_cap, &f) != 0) return false;
        }
        g_take = c.take;
        g_op = c.op;
        // The rounds run in a task above the victim's priority, so the
        // spinning victim never holds the controller off its processor.
        void *ctl = nullptr;
        if (dc_task_create(&ctl, "LkCtl", controller, 0, 20, 65536, 1) != 0 || dc_task_wait(ctl) != 0) return false;
        if (!g_rounds_ok) return false;
        if (g_cap != nullptr && dc_eth_cap_delete(g_cap) != 0) return false;
        return true;
      },
      60000);
  EXPECT_FALSE(res.timed_out) << c.name << ": the lock stayed held by the deleted task";
  EXPECT_TRUE(res.exited_ok()) << c.name << ": status " << res.status;
}

INSTANTIATE_TEST_SUITE_P(Locks, LockCancel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.id); });

}  // namespace
