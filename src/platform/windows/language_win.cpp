#include <windows.h>

#include "core/texts.hpp"

namespace veilcast {

// French when the primary language of the user's UI language is LANG_FRENCH.
Lang platform_default_lang() {
    return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_FRENCH ? Lang::French : Lang::English;
}

}  // namespace veilcast
