// Finding and answering message boxes the way a user would, from a helper thread: a box titled
// "veilcast" of a given process, its text, its buttons.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

namespace veilcast::test {

// The visible "#32770" window titled "veilcast" of `process`, or null after `timeout`.
HWND find_message_box(DWORD process, std::chrono::milliseconds timeout);
// The texts of the box's children, one per line.
std::string message_box_text(HWND box);
void press_button(HWND box, int button_id);
bool is_default_button(HWND box, int button_id);

}  // namespace veilcast::test
