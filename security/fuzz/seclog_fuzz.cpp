// libFuzzer entry of the seclog target (see targets.h).
#include "security/fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return bsp::fuzz::seclog(data, size); }
