// libFuzzer entry of the proc_info target (see targets.h).
#include "security/fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return bsp::fuzz::proc_info(data, size); }
