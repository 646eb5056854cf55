#include "core/data_directory.hpp"

#include <vector>

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"

namespace veilcast {

Status prepare_data_directory(const std::string& dir, std::initializer_list<std::string_view> files) {
    if (Status created = create_directories(dir, Privacy::OwnerOnly); !created) return created;
    std::vector<std::string> owner_only{dir};
    for (std::string_view name : files) owner_only.push_back(path_join(dir, name));
    for (std::string_view name : {kLogFileName, kOldLogFileName, kSettingsFileName}) {
        if (const std::string path = path_join(dir, name); is_symbolic_link(path)) {
            return symbolic_link_refused(path);
        }
    }
    std::string changed;
    for (const std::string& path : owner_only) {
        auto tightened = restrict_to_owner(path);
        if (!tightened) return std::move(tightened).take_error();
        if (!*tightened) continue;
        if (!changed.empty()) changed += ", ";
        changed += format("{} (was {:04o})", (*tightened)->path, (*tightened)->old_mode);
    }
    if (!changed.empty()) log_line(format("made owner-only: {}", changed));
    return {};
}

}  // namespace veilcast
