// The tray's way of asking the user to compare a pairing code: a Yes/No message box on a thread
// of its own (No is the default), and the text it shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/texts.hpp"
#include "core/format.hpp"
#include "net/pairing_prompt.hpp"

namespace veilcast {

// The dialog's text, with the code as two groups of three digits.
inline std::string pairing_dialog_text(Lang lang, std::string_view name, std::uint32_t code) {
    return format(text(Text::PairingDialog, lang), name, code / 1000, code % 1000);
}

// The Windows shell's prompt that shows the dialog in process_lang(); decision 1 on Yes, else 2.
PairingPrompt dialog_pairing_prompt();

}  // namespace veilcast
