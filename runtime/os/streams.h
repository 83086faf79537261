// Internal interface of the standard streams: the descriptors that standard
// output and error currently write to. Command execution hands these to a
// child as its descriptors 1 and 2, so a re-pointed stream also catches the
// child's output.
#pragma once

namespace bsp::os {

int stdout_fd();
int stderr_fd();

}  // namespace bsp::os
