// Per-thread bookkeeping of the device registry: which slots the calling
// thread is inside a call on.
#include "devices/registry/registry.h"

#include <utility>
#include <vector>

namespace bsp::dev::detail {

namespace {
// Few slots are ever held at once by one thread (a call on one device that
// reaches a bus device, say), so a short list is enough.
thread_local std::vector<std::pair<const void *, unsigned>> t_held;
}  // namespace

unsigned held(const void *slot) {
  for (const auto &e : t_held)
    if (e.first == slot) return e.second;
  return 0;
}

void hold(const void *slot, int delta) {
  for (auto it = t_held.begin(); it != t_held.end(); ++it) {
    if (it->first != slot) continue;
    it->second = static_cast<unsigned>(static_cast<int>(it->second) + delta);
    if (it->second == 0) t_held.erase(it);
    return;
  }
  if (delta > 0) t_held.emplace_back(slot, static_cast<unsigned>(delta));
}

}  // namespace bsp::dev::detail
