// The platform log: hands finished lines to the process-wide sink that the
// host sets with gy_set_log_sink (default: standard error, one write(2) per
// line). Any thread.
#pragma once

#include <string_view>

namespace gyre::platform {

void log_line(std::string_view line);

}  // namespace gyre::platform
