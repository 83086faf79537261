// The operator's abort request for long production tests. The flash test
// engine owns the request; until it installs its query here no test is
// ever aborted. Internal: nothing outside the library can stand in for it.
#ifndef BSP_HWTEST_TEST_ABORT_H
#define BSP_HWTEST_TEST_ABORT_H

#include "bsp/types.h"

namespace bsp::hwtest {

using AbortQueryFn = u32 (*)();
void set_abort_query(AbortQueryFn fn);
// True when an abort has been requested.
bool abort_requested();

}  // namespace bsp::hwtest

#endif
