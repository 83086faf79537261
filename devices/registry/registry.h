// The device registry: one generic piece that every device class's slot
// table instantiates (flash, NAND, RTC, sensors, EEPROM, PHY, buses, clock).
//
// A class is a fixed table of slots. dc_new_X(index, desc) fills a slot with
// the driver object built by desc->install and prepared by its init;
// dc_delete_X(index) empties it and lets the driver's destroy release the
// object; every other call of the class looks the object up by index and
// dispatches through its operation slots. The registry checks the index,
// the slot state and the required operations, owns the slot semaphores of
// the classes that have them, and makes two things safe that a bare table
// is not:
//   - a dc_delete_X while other threads are inside calls on the slot: the
//     slot is emptied at once (new calls see "not created"), and destroy
//     runs only after the calls in progress have returned. A delete issued
//     from inside a call on the same slot (by the thread holding it) returns
//     at once and the destroy runs when that thread's call returns.
//   - two dc_new_X racing on one slot: exactly one of them installs; the
//     other is told the slot is filled (0xMM00002), even while the first is
//     still inside install or init.
//
// Usage: how a device class instantiates the registry. The example is an
// RTC class with its exported table g_rtc_interf[8] (module 0x015, init
// optional, no lock, destroy the only required operation).
//
//   // include/bsp/rtc.h (public, C): the driver object, operations first.
//   typedef struct dc_rtc_interf dc_rtc_interf;
//   struct dc_rtc_interf {
//     u32 (*init)(dc_rtc_interf *obj, void *param);   // slot 0
//     u32 (*destroy)(dc_rtc_interf *obj);             // slot 1
//     u32 (*self_test)(dc_rtc_interf *obj);           // slot 2
//     u32 (*show)(dc_rtc_interf *obj);                // slot 3
//     u32 (*get_time)(dc_rtc_interf *obj, dc_rtc_time *t);  // slot 4 on
//     ...
//   };
//   BSP_API extern dc_rtc_interf *g_rtc_interf[8];
//
//   // devices/rtc/rtc.cpp
//   #include "devices/registry/registry.h"
//   BSP_API dc_rtc_interf *g_rtc_interf[8];
//   namespace {
//   struct RtcClass {
//     using Obj = dc_rtc_interf;
//     static constexpr bsp::dev::ClassInfo kInfo = {DC_MID_RTC, 8, /*init_required=*/false,
//                                                   bsp::dev::SlotLock::None, 0};
//   };
//   bsp::dev::Registry<RtcClass> &rtc() {
//     static bsp::dev::Registry<RtcClass> r(g_rtc_interf, nullptr);
//     return r;
//   }
//   }  // namespace
//   BSP_API u32 dc_new_rtc(u32 i, const dc_dev_desc *d) { return rtc().create(i, d); }
//   BSP_API u32 dc_delete_rtc(u32 i) { return rtc().remove(i); }
//   BSP_API u32 dc_rtc_self_test(u32 i) { return rtc().self_test(i); }
//   BSP_API u32 dc_rtc_show(u32 i) { return rtc().show(i); }
//   BSP_API u32 dc_rtc_get_time(u32 i, dc_rtc_time *t) {
//     if (t == nullptr || i >= 8) return rtc().code(DC_ERR_INVALID_PARAM);
//     // 0xMM00001 / 0xMM00003 from the lookup, 0xMM00004 when get_time is
//     // empty, else get_time(obj, t) with the slot held for the call.
//     return rtc().call(i, &dc_rtc_interf::get_time, t);
//   }
//
// call(index, &Obj::op, args...) dispatches to one operation;
// call(index, fn) runs fn(Obj *) with the slot held, for a class function
// that uses several operations. call_locked does the same with the slot's
// semaphore taken around it (its take failure is returned). A function
// that takes the semaphore more than once per call (flash writes, block by
// block) holds the slot with acquire() and a Ref and takes Ref::sem() with
// SemHold itself. A driver's install function is install_driver<T>()
// (below): the zero-filled object with its operations filled in.
//
// Variations a class may need:
//   - A class with a single object (the clock: g_clock_interf is one pointer)
//     passes &g_clock_interf and kInfo.slots = 1.
//   - A class with slot semaphores passes its exported handle table
//     (g_flash_sem, g_nand_sem) and sets kInfo.lock to SlotLock::BeforeInit
//     (created before init, as NAND) or SlotLock::AfterInit (created after a
//     successful init, as flash) with kInfo.share_id; the registry creates
//     them with dc_sem_create(DC_SEM_SHARED, 1, share_id) and deletes them
//     with the slot. call_locked takes it around a call.
//   - A class whose init has another form (the sensors pass the object
//     twice) defines in its traits
//       static u32 init(Obj *o, void *param) { return o->init(o, param, o); }
//     and the registry calls that instead of o->init(o, param).
//   - A class with required operations besides destroy (and init when
//     kInfo.init_required) defines
//       static bool complete(const Obj &o) { return o.read != nullptr && ...; }
//   - A class that prints something when init fails (the clock) defines
//       static void init_failed(u32 code) { dc_mml_scmd_printf("clock init fail 0x%x\n", code); }
//   - A class whose table is internal (I2C, MDIO) passes a static array.
//
// The traits' Obj must be a C structure whose first four members are the
// function pointers init, destroy, self_test and show (any parameter types).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdio.h>
#include <type_traits>
#include <utility>

#include "bsp/device.h"
#include "bsp/error.h"
#include "bsp/os.h"
#include "bsp/sem.h"
#include "runtime/task/cancel.h"

namespace bsp::dev {

// When a class's slot semaphore is created.
enum class SlotLock {
  None,        // the class has no slot semaphores
  BeforeInit,  // after the presence checks, before init (NAND)
  AfterInit,   // after a successful init (flash)
};

// What a class tells the registry.
struct ClassInfo {
  u32 module;          // module number of the generic layer (0x020 for flash)
  u32 slots;           // number of slots (indexes 0 .. slots - 1)
  bool init_required;  // dc_new_X refuses an object without init
  SlotLock lock;       // whether and when slot semaphores are made
  u32 share_id;        // share id of the slot semaphores (lock file name)
};

namespace detail {
// References the calling thread holds on a slot (keyed by the slot's
// address), so a delete from inside a call on the same slot does not wait
// for itself.
unsigned held(const void *slot);
void hold(const void *slot, int delta);

// Optional hooks of a class's traits.
template <class T, class = void>
struct HasInit : std::false_type {};
template <class T>
struct HasInit<T, std::void_t<decltype(T::init(nullptr, nullptr))>> : std::true_type {};
template <class T, class = void>
struct HasComplete : std::false_type {};
template <class T>
struct HasComplete<T, std::void_t<decltype(T::complete(std::declval<const typename T::Obj &>()))>>
    : std::true_type {};
template <class T, class = void>
struct HasInitFailed : std::false_type {};
template <class T>
struct HasInitFailed<T, std::void_t<decltype(T::init_failed(0u))>> : std::true_type {};
}  // namespace detail

// The class table of one device class. Traits gives Obj (the driver object
// type) and kInfo (a ClassInfo), optionally complete(const Obj &) (the
// class-specific required operations), init() and init_failed() (see
// above).
template <class Traits>
class Registry {
 public:
  using Obj = typename Traits::Obj;

  // objects: the class's object table (kInfo.slots entries, all NULL);
  // sems: the parallel semaphore table, or nullptr for a class without one.
  Registry(Obj **objects, void **sems) : objects_(objects), sems_(sems) {}
  Registry(const Registry &) = delete;
  Registry &operator=(const Registry &) = delete;

  // The generic layer's code with error number n: 0xMM000NN.
  static constexpr u32 code(u32 n) { return DC_ERR_CODE(Traits::kInfo.module, 0, n); }
  static constexpr bool in_range(u32 index) { return index < Traits::kInfo.slots; }

  // A reference to a filled slot's object: while it is held the object is
  // not destroyed (a delete waits for it). Obtained from acquire().
  class Ref {
   public:
    Ref() = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { reset(); }
    Obj *get() const { return obj_; }
    Obj *operator->() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    // The slot's semaphore (NULL for a class without one).
    void *sem() const { return sem_; }
    void reset() {
      if (reg_ != nullptr) reg_->release(index_);
      reg_ = nullptr;
      obj_ = nullptr;
      sem_ = nullptr;
    }

   private:
    friend class Registry;
    // A task deleted while it holds the reference ends once the reference
    // is given back, so a delete of the slot never waits for it for ever.
    NoCancel nc_;
    Registry *reg_ = nullptr;
    Obj *obj_ = nullptr;
    void *sem_ = nullptr;
    u32 index_ = 0;  // the slot released on reset
  };

  // dc_new_X. Codes: 0xMM00001 desc NULL, index out of range or install
  // NULL; 0xMM00002 the slot is filled (or being filled); install's code
  // unchanged; 0xMM00003 no object or a required operation missing (the
  // incomplete object is handed to its destroy when it has one); 0xMM00005
  // the slot semaphore cannot be made; init's code unchanged (the object is
  // destroyed and the semaphore deleted). 0 once the slot is filled.
  u32 create(u32 index, const dc_dev_desc *desc) {
    if (desc == nullptr || !in_range(index) || desc->install == nullptr) return code(DC_ERR_INVALID_PARAM);
    Slot &s = slots_[index];
    {
      std::lock_guard<std::mutex> g(mu_);
      if (s.state != State::Empty) return code(DC_ERR_ALREADY_CREATED);
      s.state = State::Creating;
    }
    u32 r = build(index, desc);
    if (r != 0) {
      std::lock_guard<std::mutex> g(mu_);
      s.state = State::Empty;
    }
    return r;
  }

  // dc_delete_X. 0xMM00001 index out of range, 0xMM00003 empty slot. The
  // slot is emptied first, then (once no other thread is inside a call on
  // it) destroy runs and the slot semaphore is deleted. Returns 0.
  u32 remove(u32 index) {
    if (!in_range(index)) return code(DC_ERR_INVALID_PARAM);
    Slot &s = slots_[index];
    Obj *obj = nullptr;
    void *sem = nullptr;
    {
      std::unique_lock<std::mutex> g(mu_);
      if (s.state != State::Ready) return code(DC_ERR_NOT_CREATED);
      s.state = State::Deleting;
      publish(objects_[index], nullptr);
      unsigned mine = detail::held(&s);
      cv_.wait(g, [&] { return s.refs <= mine; });
      if (s.refs > 0) {
        // The calling thread is inside a call on this slot: the last
        // release destroys the object.
        s.destroy_on_release = true;
        return 0;
      }
      obj = s.obj;
      sem = s.sem;
      s.obj = nullptr;
      s.sem = nullptr;
    }
    finish_delete(index, obj, sem);
    return 0;
  }

  // Looks up a filled slot and holds it in ref. 0xMM00001 index out of
  // range, 0xMM00003 empty slot (or one being filled or emptied).
  u32 acquire(u32 index, Ref &ref) {
    ref.reset();
    if (!in_range(index)) return code(DC_ERR_INVALID_PARAM);
    Slot &s = slots_[index];
    std::lock_guard<std::mutex> g(mu_);
    if (s.state != State::Ready) return code(DC_ERR_NOT_CREATED);
    s.refs++;
    detail::hold(&s, 1);
    ref.reg_ = this;
    ref.obj_ = s.obj;
    ref.sem_ = s.sem;
    ref.index_ = index;
    return 0;
  }

  // Dispatch. op is either a pointer to one of Obj's operation members,
  // called as op(obj, args...) (0xMM00004 when the slot's object leaves it
  // empty), or a callable run as op(obj, args...) with the slot held.
  // 0xMM00001 index out of range, 0xMM00003 empty slot; else op's result.
  template <class Op, class... A>
  u32 call(u32 index, Op &&op, A &&...args) {
    Ref ref;
    if (u32 r = acquire(index, ref)) return r;
    return invoke(ref.get(), op, std::forward<A>(args)...);
  }
  // The same with the slot's semaphore held around op (no semaphore in a
  // class without them); a failing take returns its code.
  template <class Op, class... A>
  u32 call_locked(u32 index, Op &&op, A &&...args);

  // dc_X_self_test and dc_X_show: no semaphore.
  u32 self_test(u32 index) { return call(index, &Obj::self_test); }
  u32 show(u32 index) { return call(index, &Obj::show); }

 private:
  enum class State { Empty, Creating, Ready, Deleting };
  struct Slot {
    State state = State::Empty;
    unsigned refs = 0;
    bool destroy_on_release = false;
    Obj *obj = nullptr;
    void *sem = nullptr;
  };

  template <class Op, class... A>
  static u32 invoke(Obj *o, Op &op, A &&...args) {
    if constexpr (std::is_member_object_pointer_v<std::remove_cvref_t<Op>>) {
      auto fn = o->*op;
      if (fn == nullptr) return code(DC_ERR_NO_OPERATION);
      return fn(o, std::forward<A>(args)...);
    } else {
      return op(o, std::forward<A>(args)...);
    }
  }

  static bool has_class_ops(const Obj &o) {
    if constexpr (detail::HasComplete<Traits>::value) {
      return Traits::complete(o);
    } else {
      return true;
    }
  }

  static u32 call_init(Obj *o, void *param) {
    if constexpr (detail::HasInit<Traits>::value) {
      return Traits::init(o, param);
    } else {
      return o->init(o, param);
    }
  }

  // The object and semaphore tables are exported: the host and other
  // threads read their entries while a new or delete runs, so an entry is
  // stored whole, after what it points to is ready.
  template <class P>
  static void publish(P *&entry, std::type_identity_t<P> *value) {
    std::atomic_ref<P *>(entry).store(value, std::memory_order_release);
  }

  static void *make_sem() { return dc_sem_create(DC_SEM_SHARED, 1, Traits::kInfo.share_id); }

  // Steps 3 to 8 of dc_new_X, with the slot marked Creating.
  u32 build(u32 index, const dc_dev_desc *desc) {
    Obj *obj = nullptr;
    void *raw = nullptr;
    u32 r = desc->install(&raw);
    if (r != 0) return r;
    obj = static_cast<Obj *>(raw);
    if (obj == nullptr) return code(DC_ERR_NOT_CREATED);
    bool complete = obj->destroy != nullptr && has_class_ops(*obj) &&
                    (!Traits::kInfo.init_required || obj->init != nullptr);
    if (!complete) {
      if (obj->destroy != nullptr) obj->destroy(obj);
      return code(DC_ERR_NOT_CREATED);
    }
    void *sem = nullptr;
    if (sems_ != nullptr && Traits::kInfo.lock == SlotLock::BeforeInit) {
      sem = make_sem();
      if (sem == nullptr) {
        obj->destroy(obj);
        return code(DC_ERR_NO_MEMORY);
      }
    }
    if (obj->init != nullptr) {
      r = call_init(obj, desc->param);
      if (r != 0) {
        if constexpr (detail::HasInitFailed<Traits>::value) Traits::init_failed(r);
        obj->destroy(obj);
        if (sem != nullptr) dc_sem_delete(sem);
        return r;
      }
    }
    if (sems_ != nullptr && Traits::kInfo.lock == SlotLock::AfterInit) {
      sem = make_sem();
      if (sem == nullptr) {
        obj->destroy(obj);
        return code(DC_ERR_NO_MEMORY);
      }
    }
    std::lock_guard<std::mutex> g(mu_);
    Slot &s = slots_[index];
    s.obj = obj;
    s.sem = sem;
    s.refs = 0;
    s.destroy_on_release = false;
    if (sems_ != nullptr) publish(sems_[index], sem);
    publish(objects_[index], obj);
    s.state = State::Ready;
    return 0;
  }

  void release(u32 index) {
    Slot &s = slots_[index];
    Obj *obj = nullptr;
    void *sem = nullptr;
    {
      std::lock_guard<std::mutex> g(mu_);
      detail::hold(&s, -1);
      if (--s.refs > 0 || s.state != State::Deleting) {
        cv_.notify_all();
        return;
      }
      cv_.notify_all();
      if (!s.destroy_on_release) return;  // the deleting thread finishes
      s.destroy_on_release = false;
      obj = s.obj;
      sem = s.sem;
      s.obj = nullptr;
      s.sem = nullptr;
    }
    finish_delete(index, obj, sem);
  }

  void finish_delete(u32 index, Obj *obj, void *sem) {
    if (obj != nullptr && obj->destroy != nullptr) obj->destroy(obj);
    if (sem != nullptr) dc_sem_delete(sem);
    std::lock_guard<std::mutex> g(mu_);
    if (sems_ != nullptr) publish(sems_[index], nullptr);
    slots_[index].state = State::Empty;
  }

  Obj **objects_;
  void **sems_;
  std::mutex mu_;
  std::condition_variable cv_;
  Slot slots_[Traits::kInfo.slots];
};

// Holds a slot semaphore for a scope (dc_sem_down / dc_sem_up); a NULL
// semaphore is not taken. ok() is false when the take failed (its code in
// result()). A task deleted while it holds the semaphore ends once the
// semaphore is given back (the guard's end); the wait for it stays
// cancellable as the caller's state allows.
class SemHold {
 public:
  explicit SemHold(void *sem) : sem_(sem) {
    if (sem_ != nullptr) {
      NoCancel::Allow allow(nc_);
      result_ = dc_sem_down(sem_);
      if (result_ != 0) sem_ = nullptr;
    }
  }
  SemHold(const SemHold &) = delete;
  SemHold &operator=(const SemHold &) = delete;
  ~SemHold() { release(); }
  bool ok() const { return result_ == 0; }
  u32 result() const { return result_; }
  void release() {
    if (sem_ != nullptr) dc_sem_up(sem_);
    sem_ = nullptr;
  }

 private:
  NoCancel nc_;  // first: made before the take, ends after the release
  void *sem_;
  u32 result_ = 0;
};

template <class Traits>
template <class Op, class... A>
u32 Registry<Traits>::call_locked(u32 index, Op &&op, A &&...args) {
  Ref ref;
  if (u32 r = acquire(index, ref)) return r;
  SemHold lock(ref.sem());
  if (!lock.ok()) return lock.result();
  return invoke(ref.get(), op, std::forward<A>(args)...);
}

// The argument check of the class functions that report a NULL pointer or
// an index out of range on standard output ("%s: param is NULL\n",
// "%s: invalid index: %u\n" with the function's name). True when both are
// fine.
inline bool args_ok(const char *fn, const void *p, u32 index, u32 slots) {
  if (p == nullptr) {
    printf("%s: param is NULL\n", fn);
  } else if (index >= slots) {
    printf("%s: invalid index: %u\n", fn, index);
  } else {
    return true;
  }
  fflush(stdout);
  return false;
}

// The body of a driver's install function: allocates the driver object T
// zero-filled (dc_malloc_zero under the driver's module, taken from its
// code bad), lets fill set its operations and state, and hands out the
// object's operation table, its first member. NULL out: bad; no memory:
// nomem.
template <class T, class Out, class Fill>
u32 install_driver(Out **out, u32 bad, u32 nomem, Fill &&fill) {
  if (out == nullptr) return bad;
  auto *o = static_cast<T *>(dc_malloc_zero(sizeof(T), bad & 0xFFFF0000u));
  if (o == nullptr) return nomem;
  fill(o);
  *out = static_cast<Out *>(static_cast<void *>(o));
  return 0;
}

}  // namespace bsp::dev
