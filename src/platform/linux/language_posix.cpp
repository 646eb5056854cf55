#include "core/texts.hpp"
#include "core/environment.hpp"

namespace veilcast {

// French when the first of LC_ALL, LC_MESSAGES and LANG that is set starts with "fr".
Lang platform_default_lang() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto value = env_var(name);
        if (!value || value->empty()) continue;
        return value->rfind("fr", 0) == 0 ? Lang::French : Lang::English;
    }
    return Lang::English;
}

}  // namespace veilcast
