// The LED list's blink step, for the blink task and for tests that step
// the ticks themselves.
#pragma once

namespace bsp::led {

// One 100 ms tick for every blinking LED.
void blink_pass();

}  // namespace bsp::led
