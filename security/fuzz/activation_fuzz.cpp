// libFuzzer entry of the activation target (see targets.h).
#include "security/fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return bsp::fuzz::activation(data, size); }
