// placeholder until the dispatch facility lands
#include "linux/dispatch.h"

namespace gyre::platform {
blocking_scope::blocking_scope() noexcept = default;
blocking_scope::~blocking_scope() = default;
}  // namespace gyre::platform
