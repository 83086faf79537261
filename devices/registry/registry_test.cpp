// The generic device registry on a small class of its own: the codes of
// dc_new_X / dc_delete_X, what happens to objects that are refused or fail
// their init, the slot semaphores, and the two races a bare table loses
// (delete while a call is in progress, two news on one slot).
#include "devices/registry/registry.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bsp/os.h"
#include "sim/board.h"

namespace {

// Drives a registry of four slots with toy objects whose behaviour is chosen through globals. A
// test sets g_recipe, create calls toy_install, which builds an object from that recipe, and the
// object's operations report back through shared atomics that outlive it. SetUp puts the recipe,
// counters and flags back to their defaults, so expected counts start from zero. The threaded
// tests park a call inside toy_work with g_release_work and watch what remove and create do
// meanwhile.
struct toy_obj;
struct toy_obj {
  u32 (*init)(toy_obj *o, void *param);
  u32 (*destroy)(toy_obj *o);
  u32 (*self_test)(toy_obj *o);
  u32 (*show)(toy_obj *o);
  u32 (*work)(toy_obj *o, u32 x);
  // driver state
  u32 init_result;
  // The three atomics are reached by pointer and live outside the object, so what they record
  // survives the object's release.
  std::atomic<int> *destroyed;
  std::atomic<bool> *in_work;
  std::atomic<bool> *release_work;
  // Holds kMagic from install until toy_destroy clears it; toy_work compares it to tell a live
  // object from a destroyed one.
  u32 magic;
};

constexpr u32 kModule = 0x0F0;
constexpr u32 kMagic = 0x600DF00Du;

template <bool kInitRequired, bsp::dev::SlotLock kLock>
struct ToyClass {
  using Obj = toy_obj;
  // The 4 matches the length of the table and semaphore arrays the tests pass in, so index 3 is
  // the last valid one and index 4 is refused with C(1).
  static constexpr bsp::dev::ClassInfo kInfo = {kModule, 4, kInitRequired, kLock, 0xF00001};
  // An object without work is refused by create with C(3), even though its install succeeded.
  static bool complete(const Obj &o) { return o.work != nullptr; }
};

// What the test's install builds.
struct Recipe {
  // The defaults describe a complete object that initialises well, so a test case names only the
  // field it changes.
  u32 install_result = 0;
  bool null_object = false;
  bool with_init = true;
  bool with_destroy = true;
  bool with_work = true;
  u32 init_result = 0;
};
Recipe g_recipe;
std::atomic<int> g_destroyed{0};
std::atomic<int> g_installs{0};
std::atomic<bool> g_in_work{false};
// True by default, so toy_work returns without waiting unless a test clears it first.
std::atomic<bool> g_release_work{true};
std::atomic<int> g_slow_install_ms{0};
// Needed for an object built without destroy: create refuses it and the table stays empty, so this
// is the test's one way to reach it.
toy_obj *g_last = nullptr;  // the last object built

u32 toy_init(toy_obj *o, void *param) {
  if (param != nullptr) *static_cast<u32 *>(param) += 1;
  return o->init_result;
}
u32 toy_destroy(toy_obj *o) {
  // Cleared before the free so that a toy_work overlapping the destroy can notice the mismatch.
  // The counter is also reached through the object, so it must be bumped before dc_free.
  o->magic = 0;
  o->destroyed->fetch_add(1);
  dc_free(o);
  return 0;
}
u32 toy_self_test(toy_obj *) { return 0x77; }
u32 toy_work(toy_obj *o, u32 x) {
  o->in_work->store(true);
  // The wait is bounded at 5000 sleeps of 1 ms, so a test that never sets the flag ends after some
  // seconds instead of hanging.
  for (int i = 0; i < 5000 && !o->release_work->load(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The object must still be alive here, whatever another thread did.
  return o->magic == kMagic ? x + 1 : 0xDEAD;
}

u32 toy_install(void **out) {
  // Counted before the delay and the failure exits, so this is the number of install attempts, not
  // of objects built.
  g_installs.fetch_add(1);
  if (g_slow_install_ms.load() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(g_slow_install_ms.load()));
  // Leaves *out unwritten, so the caller has only the code to go by.
  if (g_recipe.install_result != 0) return g_recipe.install_result;
  if (g_recipe.null_object) {
    *out = nullptr;
    return 0;
  }
  auto *o = static_cast<toy_obj *>(dc_malloc_zero(sizeof(toy_obj), kModule << 20));
  o->init = g_recipe.with_init ? toy_init : nullptr;
  o->destroy = g_recipe.with_destroy ? toy_destroy : nullptr;
  o->self_test = toy_self_test;
  // Left empty in every object: show is optional, so create still succeeds and a later show gives
  // C(4).
  o->show = nullptr;
  o->work = g_recipe.with_work ? toy_work : nullptr;
  o->init_result = g_recipe.init_result;
  o->destroyed = &g_destroyed;
  o->in_work = &g_in_work;
  o->release_work = &g_release_work;
  o->magic = kMagic;
  g_last = o;
  *out = o;
  return 0;
}

template <class Class>
struct Fixture {
  // Both arrays stand before reg because members are initialised in declaration order and reg is
  // built from them.
  toy_obj *table[4] = {};
  void *sems[4] = {};
  bsp::dev::Registry<Class> reg{table, sems};
};

using Plain = ToyClass<false, bsp::dev::SlotLock::None>;
using NeedsInit = ToyClass<true, bsp::dev::SlotLock::None>;
using LockBefore = ToyClass<true, bsp::dev::SlotLock::BeforeInit>;
using LockAfter = ToyClass<false, bsp::dev::SlotLock::AfterInit>;

// As the tests use them: 1 is a bad index or descriptor, 2 a slot that is filled or still
// draining, 3 an empty slot or an unusable object, 4 an operation the object leaves empty.
constexpr u32 C(u32 n) { return DC_ERR_CODE(kModule, 0, n); }

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_recipe = Recipe{};
    g_destroyed = 0;
    g_installs = 0;
    g_in_work = false;
    g_release_work = true;
    g_slow_install_ms = 0;
  }
  sim::Board board;
};

TEST_F(RegistryTest, CreateCodesTable) {
  struct Case {
    const char *name;
    Recipe recipe;
    bool needs_init;
    u32 index;
    bool null_desc;
    u32 expect;
    // Counts only what create itself hands back; the object of a successful row is destroyed later
    // by remove and is added there.
    int destroyed;  // objects handed back to destroy
  };
  // The rows with a final 1 are those where install gave an object with a destroy and create then
  // refused it or its init failed. Without destroy the count stays 0, as there is nothing to call.
  const Case cases[] = {
      {"ok", {}, false, 0, false, 0, 0},
      {"index above range", {}, false, 4, false, C(1), 0},
      {"null descriptor", {}, false, 0, true, C(1), 0},
      {"install code passes through", {.install_result = 0xABC0005}, false, 1, false, 0xABC0005, 0},
      {"install gives no object", {.null_object = true}, false, 1, false, C(3), 0},
      {"required operation missing, object released", {.with_work = false}, false, 1, false, C(3), 1},
      {"destroy missing", {.with_destroy = false}, false, 1, false, C(3), 0},
      {"init missing where required", {.with_init = false}, true, 1, false, C(3), 1},
      {"init missing where optional", {.with_init = false}, false, 1, false, 0, 0},
      {"init code passes through, object destroyed", {.init_result = 0xF010007}, false, 1, false, 0xF010007, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The framework runs SetUp once per test, not per row, and the rows compare absolute counts.
    // It must come before the recipe is assigned, since it overwrites g_recipe.
    SetUp();
    g_recipe = c.recipe;
    toy_obj *table[4] = {};
    void *sems[4] = {};
    u32 r;
    u32 param = 0;
    dc_dev_desc d = {toy_install, &param};
    // Whether init is required is a template argument, so the row's flag has to pick between two
    // registry types.
    if (c.needs_init) {
      bsp::dev::Registry<NeedsInit> reg(table, sems);
      r = reg.create(c.index, c.null_desc ? nullptr : &d);
      if (r == 0) {
        EXPECT_EQ(reg.remove(c.index), 0u);
      }
    } else {
      bsp::dev::Registry<Plain> reg(table, sems);
      r = reg.create(c.index, c.null_desc ? nullptr : &d);
      if (r == 0) {
        EXPECT_NE(table[c.index], nullptr);
        EXPECT_EQ(reg.remove(c.index), 0u);
        EXPECT_EQ(table[c.index], nullptr);
        // For the "ok" row this is 0 + 1: nothing destroyed by create, one object by remove. The
        // continue then skips the checks meant for refused rows, which expect no remove.
        EXPECT_EQ(g_destroyed.load(), c.destroyed + 1);
        continue;
      }
    }
    EXPECT_EQ(r, c.expect);
    for (auto *p : table) EXPECT_EQ(p, nullptr);
    EXPECT_EQ(g_destroyed.load(), c.destroyed);
    // An object without destroy cannot be handed back: the test frees it.
    if (!c.recipe.with_destroy && g_last != nullptr) dc_free(g_last);
    // Forgotten here so that a later row whose install builds nothing cannot free the same pointer
    // twice.
    g_last = nullptr;
  }
}

TEST_F(RegistryTest, InstallNullIsInvalid) {
  Fixture<Plain> f;
  dc_dev_desc d = {nullptr, nullptr};
  EXPECT_EQ(f.reg.create(0, &d), C(1));
}

TEST_F(RegistryTest, FilledSlotDeleteAndRefill) {
  Fixture<Plain> f;
  u32 param = 0;
  dc_dev_desc d = {toy_install, &param};
  ASSERT_EQ(f.reg.create(2, &d), 0u);
  EXPECT_EQ(param, 1u) << "init got the descriptor's param";
  EXPECT_EQ(f.reg.create(2, &d), C(2));
  EXPECT_EQ(g_installs.load(), 1) << "a filled slot is refused before install";
  EXPECT_EQ(f.reg.self_test(2), 0x77u);
  // Three codes are kept apart: the object exists but has no show (4), slot 3 was never filled
  // (3), and index 4 lies outside the table (1).
  EXPECT_EQ(f.reg.show(2), C(4));
  EXPECT_EQ(f.reg.self_test(3), C(3));
  EXPECT_EQ(f.reg.show(4), C(1));
  EXPECT_EQ(f.reg.remove(2), 0u);
  EXPECT_EQ(f.reg.remove(2), C(3));
  EXPECT_EQ(f.reg.remove(9), C(1));
  EXPECT_EQ(f.reg.self_test(2), C(3));
  EXPECT_EQ(f.reg.create(2, &d), 0u);
  EXPECT_EQ(f.reg.remove(2), 0u);
  EXPECT_EQ(g_destroyed.load(), 2);
}

TEST_F(RegistryTest, CallDispatchesToAnOperationOrRunsAFunctionWithTheSlotHeld) {
  Fixture<LockAfter> f;
  dc_dev_desc d = {toy_install, nullptr};
  ASSERT_EQ(f.reg.create(1, &d), 0u);
  // An operation member: its result, argument passed on.
  EXPECT_EQ(f.reg.call(1, &toy_obj::work, 41u), 42u);
  EXPECT_EQ(f.reg.call(1, &toy_obj::show), C(4)) << "empty operation";
  EXPECT_EQ(f.reg.call(0, &toy_obj::work, 1u), C(3)) << "empty slot";
  EXPECT_EQ(f.reg.call(4, &toy_obj::work, 1u), C(1)) << "index out of range";
  // A function of the object, run with the slot held.
  EXPECT_EQ(f.reg.call(1, [](toy_obj *o, u32 x) { return o->magic == kMagic ? x : 0u; }, 7u), 7u);
  // The locked form holds the slot's semaphore around the call: a second
  // take from inside would block, so its state is read from the table.
  void *sem = f.sems[1];
  ASSERT_NE(sem, nullptr);
  // A try with no wait succeeds only if the semaphore is free, which would yield 0xBAD; the
  // expected 0 therefore proves that it is held during the call.
  EXPECT_EQ(f.reg.call_locked(1, [&](toy_obj *) { return dc_sem_try_down(sem, 0) == 0 ? 0xBADu : 0u; }), 0u);
  EXPECT_EQ(f.reg.call_locked(1, &toy_obj::work, 1u), 2u);
  EXPECT_EQ(dc_sem_down(sem), 0u) << "released after the call";
  dc_sem_up(sem);
  EXPECT_EQ(f.reg.call_locked(0, &toy_obj::work, 1u), C(3));
  EXPECT_EQ(f.reg.remove(1), 0u);
}

TEST_F(RegistryTest, SemaphoreMadeBeforeOrAfterInitAndReleasedWithTheSlot) {
  {
    Fixture<LockAfter> f;
    dc_dev_desc d = {toy_install, nullptr};
    g_recipe.init_result = 0x123;
    EXPECT_EQ(f.reg.create(0, &d), 0x123u);
    EXPECT_EQ(f.sems[0], nullptr);
    g_recipe.init_result = 0;
    ASSERT_EQ(f.reg.create(0, &d), 0u);
    void *sem = f.sems[0];
    ASSERT_NE(sem, nullptr);
    bsp::dev::Registry<LockAfter>::Ref ref;
    ASSERT_EQ(f.reg.acquire(0, ref), 0u);
    EXPECT_EQ(ref.sem(), sem);
    {
      bsp::dev::SemHold h(ref.sem());
      EXPECT_TRUE(h.ok());
    }
    // Dropped before remove, because a reference held by the removing thread would defer the
    // destroy past the checks below.
    ref.reset();
    EXPECT_EQ(f.reg.remove(0), 0u);
    EXPECT_EQ(f.sems[0], nullptr);
    EXPECT_NE(dc_sem_down(sem), 0u) << "the slot's semaphore is deleted with it";
  }
  {
    // Made before init: a failing init deletes it again (no leak).
    Fixture<LockBefore> f;
    dc_dev_desc d = {toy_install, nullptr};
    g_recipe.init_result = 0x456;
    EXPECT_EQ(f.reg.create(0, &d), 0x456u);
    EXPECT_EQ(f.sems[0], nullptr);
    g_recipe.init_result = 0;
    ASSERT_EQ(f.reg.create(0, &d), 0u);
    EXPECT_NE(f.sems[0], nullptr);
    EXPECT_EQ(f.reg.remove(0), 0u);
  }
}

TEST_F(RegistryTest, DeleteWaitsForCallInProgress) {
  Fixture<Plain> f;
  dc_dev_desc d = {toy_install, nullptr};
  ASSERT_EQ(f.reg.create(1, &d), 0u);
  // Must be cleared before the caller thread starts, or toy_work would return at once and there
  // would be no call in progress to delete under.
  g_release_work = false;
  std::atomic<u32> result{0};
  std::thread caller([&] {
    bsp::dev::Registry<Plain>::Ref ref;
    if (f.reg.acquire(1, ref) != 0) return;
    result = ref->work(ref.get(), 41);
  });
  while (!g_in_work.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> deleted{false};
  // Runs on its own thread because remove waits for the parked call, and that call is released
  // further down by the main thread.
  std::thread deleter([&] {
    EXPECT_EQ(f.reg.remove(1), 0u);
    deleted = true;
  });
  // The slot is emptied at once for new callers (the exported table is
  // read as a host thread would, while the delete runs)...
  auto entry = [&] { return std::atomic_ref<toy_obj *>(f.table[1]).load(std::memory_order_acquire); };
  for (int i = 0; i < 2000 && entry() != nullptr; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(entry(), nullptr);
  bsp::dev::Registry<Plain>::Ref late;
  EXPECT_EQ(f.reg.acquire(1, late), C(3));
  // ...but the object is not destroyed under the running call.
  EXPECT_EQ(g_destroyed.load(), 0);
  // Lets toy_work return 41 + 1 = 42; the caller's reference then goes, and the pending remove can
  // finish. Both threads are joined before the final counts are read.
  g_release_work = true;
  caller.join();
  deleter.join();
  EXPECT_EQ(result.load(), 42u);
  EXPECT_TRUE(deleted.load());
  EXPECT_EQ(g_destroyed.load(), 1);
}

TEST_F(RegistryTest, DeleteFromInsideACallDefersTheDestroy) {
  Fixture<Plain> f;
  dc_dev_desc d = {toy_install, nullptr};
  ASSERT_EQ(f.reg.create(0, &d), 0u);
  {
    bsp::dev::Registry<Plain>::Ref ref;
    ASSERT_EQ(f.reg.acquire(0, ref), 0u);
    EXPECT_EQ(f.reg.remove(0), 0u);  // does not wait for itself
    EXPECT_EQ(g_destroyed.load(), 0);
    EXPECT_EQ(ref->work(ref.get(), 1), 2u);
    // For callers the slot already looks empty, yet it cannot be refilled until the last reference
    // is gone.
    EXPECT_EQ(f.reg.create(0, &d), C(2)) << "still draining";
  }
  // The destroy ran when ref left the scope above, not in remove.
  EXPECT_EQ(g_destroyed.load(), 1);
  EXPECT_EQ(f.reg.create(0, &d), 0u);
  EXPECT_EQ(f.reg.remove(0), 0u);
}

TEST_F(RegistryTest, ConcurrentNewOnOneSlotInstallsOnce) {
  Fixture<Plain> f;
  dc_dev_desc d = {toy_install, nullptr};
  // Keeps the winning install busy for 20 ms so that the other threads' create calls arrive while
  // it is still running.
  g_slow_install_ms = 20;
  constexpr int kThreads = 8;
  std::vector<u32> results(kThreads);
  std::vector<std::thread> ts;
  std::atomic<bool> go{false};
  for (int i = 0; i < kThreads; i++)
    ts.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Each thread writes only its own element, so the vector needs no lock.
      results[i] = f.reg.create(3, &d);
    });
  go = true;
  for (auto &t : ts) t.join();
  int ok = 0, filled = 0;
  for (u32 r : results) {
    if (r == 0) ok++;
    if (r == C(2)) filled++;
  }
  EXPECT_EQ(ok, 1);
  // With 8 threads, 1 succeeds and 7 get C(2), including those that arrive before the winner's
  // object is in the table.
  EXPECT_EQ(filled, kThreads - 1);
  EXPECT_EQ(g_installs.load(), 1);
  EXPECT_EQ(f.reg.remove(3), 0u);
  EXPECT_EQ(g_destroyed.load(), 1) << "no object leaked";
}

TEST_F(RegistryTest, ManyCallersAndADeleteNeverTouchAFreedObject) {
  Fixture<Plain> f;
  dc_dev_desc d = {toy_install, nullptr};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] {
      while (!stop.load()) {
        bsp::dev::Registry<Plain>::Ref ref;
        // Failing to acquire is normal between rounds and is not counted; only a wrong result from
        // a referenced object is, where 1 + 1 = 2 is expected.
        if (f.reg.acquire(0, ref) == 0 && ref->work(ref.get(), 1) != 2) bad++;
      }
    });
  for (int round = 0; round < 200; round++) {
    // Also shows that remove returns only once the slot can be refilled: a slot still draining
    // would give C(2) here.
    ASSERT_EQ(f.reg.create(0, &d), 0u);
    ASSERT_EQ(f.reg.remove(0), 0u);
  }
  stop = true;
  for (auto &t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(g_destroyed.load(), 200);
}

}  // namespace
