// The pairing question as a message box: no owner window, so it needs no thread of the tray's,
// topmost and brought forward, No as the default button (Yes grants access).
#include <windows.h>

#include <system_error>
#include <thread>

#include "app/pairing_dialog.hpp"
#include "platform/windows/wide.hpp"

namespace veilcast {

PairingPrompt dialog_pairing_prompt() {
    return [](const std::string& name, std::shared_ptr<PairingDecision> decision, std::uint32_t code) {
        std::wstring message = widen(pairing_dialog_text(process_lang(), name, code));
        try {
            std::thread([message = std::move(message), decision] {
                const int answer =
                    MessageBoxW(nullptr, message.c_str(), L"veilcast",
                                MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND | MB_TOPMOST);
                decision->set(answer == IDYES ? PairingAnswer::Accepted : PairingAnswer::Refused);
            }).detach();
        } catch (const std::system_error&) {
            // No thread, no dialog: nobody can say yes.
            decision->set(PairingAnswer::Refused);
        }
    };
}

}  // namespace veilcast
