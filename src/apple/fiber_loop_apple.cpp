// placeholder until the fiber loop lands
#include "gy_loop.h"

namespace gyre {
stdext::ref_count_ptr<gy_fiber_loop> gy_fiber_loop::create_loop(int) { return nullptr; }
}  // namespace gyre
