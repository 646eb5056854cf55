// Names the calling thread for debuggers and profilers ("service", "rx", "audio", "rumble").
#pragma once

namespace veilcast {

void set_current_thread_name(const char* name);

}  // namespace veilcast
