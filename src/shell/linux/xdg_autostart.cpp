/*
 * Keeps the login entry as a plain file whose Exec line is both what the desktop runs and the mark
 * of ownership. The writer and the check build that line with the same exec_line, so a change to
 * its quoting makes entries written earlier count as foreign. Nothing is cached: each question
 * reads the file again.
 */
#include "shell/linux/xdg_autostart.hpp"

#include <unistd.h>

#include <string>

#include "core/environment.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"

namespace veilcast {

namespace {

// Exec's quoting: the path inside double quotes, with ", `, $ and \ escaped by a backslash, which
// the file's own string escaping doubles; % doubled.
std::string exec_line(std::string_view exe) {
    // Each special character gets its prefix first and is then appended itself. The path /opt/a$b
    // 5% becomes Exec="/opt/a\\$b 5%%", and one backslash in the path becomes four.
    std::string quoted = "Exec=\"";
    for (const char c : exe) {
        if (c == '\\')
            quoted += "\\\\\\";
        else if (c == '"' || c == '`' || c == '$')
            quoted += "\\\\";
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace

std::optional<std::string> autostart_entry_path() {
    std::string config;
    // A relative XDG_CONFIG_HOME is ignored as if it were unset, and HOME decides.
    if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
        config = *xdg;
    } else if (auto home = env_var("HOME"); home && !home->empty()) {
        config = path_join(*home, ".config");
    } else {
        return std::nullopt;
    }
    return path_join(path_join(config, "autostart"), kAutostartFileName);
}

std::string autostart_entry_text(std::string_view exe) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=veilcast\n"
           "Comment=Shows this PC's screen in the paired headset\n" +
           exec_line(exe) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// Compares whole lines, so an Exec line with an extra argument or a longer path does not match. An
// unreadable file counts as not ours.
bool autostart_entry_ours(const std::string& path, std::string_view exe) {
    auto bytes = read_file(path);
    if (!bytes) return false;
    const std::string content(bytes->begin(), bytes->end());
    const std::string wanted = exec_line(exe);
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        // The last line may lack its newline.
        if (end == std::string::npos) end = content.size();
        if (content.compare(start, end - start, wanted) == 0) return true;
        start = end + 1;
    }
    return false;
}

Status toggle_autostart_entry(const std::string& path, std::string_view exe) {
    if (autostart_entry_ours(path, exe)) return remove_file(path);
    // The path needs a slash in it, as autostart_entry_path gives; what stands before the last one
    // is the directory to create.
    const std::string dir = path.substr(0, path.rfind('/'));
    if (auto made = create_directories(dir, Privacy::Default); !made) return made;
    const std::string text = autostart_entry_text(exe);
    return write_file_atomically(path, path + ".tmp",
                                 ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                 Privacy::Default);
}

void remove_autostart_entry(const std::string& path, std::string_view exe) {
    if (autostart_entry_ours(path, exe)) (void)remove_file(path);
}

std::string linux_exe_path() {
    std::string buffer(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a long path silently and adds no terminator, so a completely filled buffer is
    // taken as a cut path and gives the empty string.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return {};
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

}  // namespace veilcast
