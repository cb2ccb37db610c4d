// placeholder until the run-loop backend lands
#include "apple/loop_apple.h"

namespace gyre {
gy_loop* loop_apple::create_loop(int) { return nullptr; }
}  // namespace gyre
