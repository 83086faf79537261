/*
 * Polls a replaceable callback, held in an atomic pointer, for abort requests.
 */
#include "hwtest/test_abort.h"

#include <atomic>

namespace bsp::hwtest {

namespace {
std::atomic<AbortQueryFn> g_query{nullptr};
}  // namespace

void set_abort_query(AbortQueryFn fn) { g_query.store(fn, std::memory_order_release); }

bool abort_requested() {
  // Loaded once so the null check and the call use the same pointer.
  AbortQueryFn fn = g_query.load(std::memory_order_acquire);
  return fn != nullptr && fn() != 0;
}

}  // namespace bsp::hwtest
