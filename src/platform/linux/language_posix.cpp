#include <string_view>

#include "core/environment.hpp"
#include "core/texts.hpp"

namespace veilcast {

// French when the first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is set names French
// ("fr", "fr_CA.UTF-8"; LANGUAGE is a list of preferences: its first one counts).
Lang platform_default_lang() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto value = env_var(name);
        if (!value || value->empty()) continue;
        const std::string_view first = std::string_view(*value).substr(0, value->find(':'));
        const std::string_view language = first.substr(0, first.find_first_of("_.@"));
        return language == "fr" ? Lang::French : Lang::English;
    }
    return Lang::English;
}

}  // namespace veilcast
