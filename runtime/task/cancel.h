// Deferred cancellation and the library's own locks.
//
// A task may be deleted (cancelled) at any cancellation point it reaches:
// a write, a sleep, a wait. The library is built without exceptions, so a
// cancelled thread runs no destructors: a lock, a descriptor or a half-written
// window held at that moment would stay held for ever. Every library path
// that holds a lock, a descriptor or a window across a call that may be a
// cancellation point therefore runs with cancellation disabled (NoCancel).
// A cancellation requested meanwhile stays pending and acts at the task's
// next cancellation point outside the library - or inside the library where
// a wait holds nothing and is made cancellable on purpose (Allow).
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
  }

  // Whether the caller had cancellation enabled on entry.
  bool caller_cancellable() const { return old_ == PTHREAD_CANCEL_ENABLE; }

  // Gives the caller's cancellation state back for the life of the scope:
  // used around a wait that holds nothing of the library's (or whose
  // holdings a cleanup handler gives back).
  class Allow {
   public:
    explicit Allow(const NoCancel &nc) {
      pthread_setcancelstate(nc.old_, &saved_);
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
};

}  // namespace bsp
