// Deferred cancellation and the library's own locks.
//
// A task may be deleted (cancelled) at any cancellation point it reaches:
// a write, a sleep, a wait. The library is built without exceptions, so a
// cancelled thread runs no destructors: a lock, a descriptor or a half-written
// window held at that moment would stay held for ever. Every library path
// that holds a lock, a descriptor or a window across a call that may be a
// cancellation point therefore runs with cancellation disabled (NoCancel).
// A cancellation requested meanwhile stays pending and acts when the
// outermost guard ends (everything declared after it has been given back by
// then), or inside the library where a wait holds nothing and is made
// cancellable on purpose (Allow). So a task whose body only calls the
// library in a loop can still be deleted.
//
// Declare the guard first in an entry function, before any lock or
// descriptor, so that it is the last to go.
#pragma once

#include <pthread.h>

namespace bsp {

class NoCancel {
 public:
  NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  NoCancel(const NoCancel &) = delete;
  NoCancel &operator=(const NoCancel &) = delete;
  ~NoCancel() {
    int ignored;
    pthread_setcancelstate(old_, &ignored);
    if (act_on_exit_ && old_ == PTHREAD_CANCEL_ENABLE) pthread_testcancel();
  }

  // Leaves a pending cancellation for the caller's next cancellation point
  // instead of acting on it when the guard ends: for a call that has just
  // handed the caller something it must give back (a semaphore taken), or
  // whose result the caller must see (a task deleting itself).
  void keep_pending() { act_on_exit_ = false; }

  // Whether the caller had cancellation enabled on entry.
  bool caller_cancellable() const { return old_ == PTHREAD_CANCEL_ENABLE; }

  // Gives the caller's cancellation state back for the life of the scope:
  // used around a wait that holds nothing of the library's (or whose
  // holdings a cleanup handler gives back).
  class Allow {
   public:
    explicit Allow(const NoCancel &nc) {
      pthread_setcancelstate(nc.old_, &saved_);
      if (nc.old_ == PTHREAD_CANCEL_ENABLE) pthread_testcancel();
    }
    Allow(const Allow &) = delete;
    Allow &operator=(const Allow &) = delete;
    ~Allow() {
      int ignored;
      pthread_setcancelstate(saved_, &ignored);
    }

   private:
    int saved_ = PTHREAD_CANCEL_DISABLE;
  };

 private:
  int old_ = PTHREAD_CANCEL_ENABLE;
  bool act_on_exit_ = true;
};

}  // namespace bsp
