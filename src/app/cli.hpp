// The command line: what this run does (RunMode) and the streaming options (ServiceConfig).
// parse_command_line is pure apart from fixing the language cell it is given (--lang).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/texts.hpp"
#include "net/testclient_options.hpp"
#include "video/service_config.hpp"

namespace veilcast {

namespace mode {
struct Tray {
    bool operator==(const Tray&) const = default;
};
struct Quit {
    bool operator==(const Quit&) const = default;
};
struct FirewallAdd {
    bool operator==(const FirewallAdd&) const = default;
};
struct FirewallRemove {
    bool operator==(const FirewallRemove&) const = default;
};
// The uninstaller's: the program's own files in the data directory erased, as the tray's item does.
struct EraseData {
    bool operator==(const EraseData&) const = default;
};
struct Console {
    bool pair = false;
    bool operator==(const Console&) const = default;
};
struct List {
    bool operator==(const List&) const = default;
};
struct Bench {
    std::uint32_t frames = 0;
    std::optional<std::string> out_path;
    bool operator==(const Bench&) const = default;
};
struct Snapshot {
    std::string path;
    bool operator==(const Snapshot&) const = default;
};
struct AudioProbe {
    bool operator==(const AudioProbe&) const = default;
};
struct GamepadCheck {
    bool operator==(const GamepadCheck&) const = default;
};
struct GamepadTest {
    bool operator==(const GamepadTest&) const = default;
};
struct TestClient {
    TestClientOptions options;
    bool operator==(const TestClient&) const = default;
};
}  // namespace mode

using RunMode = std::variant<mode::Tray, mode::Quit, mode::FirewallAdd, mode::FirewallRemove, mode::Console, mode::List,
                             mode::Bench, mode::Snapshot, mode::AudioProbe, mode::GamepadCheck, mode::GamepadTest,
                             mode::TestClient, mode::EraseData>;

struct CommandLine {
    RunMode mode;
    ServiceConfig config;
};

// `args` excludes the program path. An error's message is the text to print verbatim on
// standard error (this includes the usage text for -h and --help).
Result<CommandLine> parse_command_line(const std::vector<std::string>& args, LangCell& lang);

}  // namespace veilcast
