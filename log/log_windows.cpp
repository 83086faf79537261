// Placeholder until the memory log windows are built: no window is attached.
#include "log/log_windows.h"

namespace bsp::logwin {
void store(uint32_t, const char *, size_t) {}
int first_use_attach() { return 0; }
}  // namespace bsp::logwin
