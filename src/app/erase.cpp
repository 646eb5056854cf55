#include "app/erase.hpp"

#include <filesystem>
#include <system_error>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "net/devices.hpp"

namespace veilcast {

namespace {

std::filesystem::path fs_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

const std::vector<std::string_view>& program_data_names() {
    static const std::vector<std::string_view> names = {
        kDevicesFileName,
        "devices.tmp",
        kSettingsFileName,
        "settings.tmp",
        kLogFileName,
        kOldLogFileName,
        "veilcast.lock",
        "driver",
        // The desktop portal's kept screen-sharing permission (Wayland) and its temporary.
        "portal-screencast.token",
        "portal-screencast.tmp",
    };
    return names;
}

void erase_program_data(ControlState& state, const std::string& dir) {
    state.with_store([](HeadsetStore& store) {
        store.headsets.clear();
        if (!store.path.empty()) (void)remove_file(store.path);
    });
    // Without a directory there is nothing more to remove (and no relative names to guess at).
    if (dir.empty()) return;
    std::error_code ignored;
    for (std::string_view name : program_data_names()) {
        std::filesystem::remove_all(fs_path(path_join(dir, name)), ignored);
    }
    // Only an empty directory goes: a folder chosen with VEILCAST_DATA_DIR may hold other files.
    std::filesystem::remove(fs_path(dir), ignored);
}

}  // namespace veilcast
