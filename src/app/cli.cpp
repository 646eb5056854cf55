/*
 * Turns the argument list into a run mode and a streaming configuration. A Parser walks the
 * arguments once from left to right; each option sets a mode or a field, taking the argument after
 * it when it needs a value, and the first error ends the walk. Options that depend on one another
 * are kept apart and joined only in finish(), once all are known, so their order does not matter
 * there. The language cell is the one thing changed outside the result, and it changes as soon as
 * --lang is read.
 */
#include "app/cli.hpp"

#include <limits>
#include <string_view>

#include "core/strings.hpp"

namespace veilcast {

namespace {

// An optional '+' then one or more ASCII digits, within `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    // At most one sign is dropped: "+" alone leaves nothing and "++5" fails on the second plus.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never overflows. With max 255 and 25 read so far, a 6
        // gives (255 - 6) / 10 = 24, less than 25, and is refused; a 5 gives 25 and passes as 255.
        // max must be at least 9 or the subtraction could wrap.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<Lang> parse_lang(std::string_view text) {
    const std::string name = ascii_lower(text);
    if (name == "en") return Lang::English;
    if (name == "fr") return Lang::French;
    return std::nullopt;
}

class Parser {
public:
    Parser(const std::vector<std::string>& args, LangCell& lang) : args_(args), lang_(lang) {}

    Result<CommandLine> run() {
        while (next_ < args_.size()) {
            // next_ moves past the option before option() runs, so value() finds the option's
            // argument there.
            if (auto step = option(args_[next_++]); !step) return std::move(step).take_error();
        }
        return finish();
    }

private:
    Status option(const std::string& arg) {
        // Help takes the error path to end the parsing at once. Its language is the one known so
        // far: --lang fr counts only when it stands before --help.
        if (arg == "-h" || arg == "--help") return Error{std::string(text(Text::Usage, lang_.get()))};
        if (arg == "--console") return set_mode(mode::Console{});
        if (arg == "--pair") return flag(pair_);
        if (arg == "--quit") return set_mode(mode::Quit{});
        if (arg == "--list") return set_mode(mode::List{});
        if (arg == "--audio-probe") return set_mode(mode::AudioProbe{});
        if (arg == "--gamepad-check") return set_mode(mode::GamepadCheck{});
        if (arg == "--gamepad-test") return set_mode(mode::GamepadTest{});
        if (arg == "--firewall-add") return set_mode(mode::FirewallAdd{});
        if (arg == "--firewall-remove") return set_mode(mode::FirewallRemove{});
        if (arg == "--erase-data") return set_mode(mode::EraseData{});
        if (arg == "--allow-public") return flag(config_.allow_public);
        if (arg == "--no-priority") {
            config_.raise_priority = false;
            return {};
        }
        if (arg == "--bench") {
            std::uint32_t frames = 0;
            if (auto read = number(arg, frames, "bad --bench"); !read) return read;
            // No output path yet: --out may still follow, and finish() fills it in.
            return set_mode(mode::Bench{frames, std::nullopt});
        }
        if (arg == "--snapshot") {
            std::string path;
            if (auto read = value(arg, path); !read) return read;
            return set_mode(mode::Snapshot{std::move(path)});
        }
        if (arg == "--test-client") {
            std::string address;
            if (auto read = value(arg, address); !read) return read;
            // Only kept here, since the mode also needs --store, which may come later.
            test_client_address_ = std::move(address);
            return {};
        }
        if (arg == "--store") return optional_value(arg, store_path_);
        if (arg == "--out") return optional_value(arg, out_path_);
        if (arg == "--frames") return number(arg, frames_, "bad --frames");
        if (arg == "--monitor") return number(arg, config_.monitor_index, "bad --monitor");
        if (arg == "--fps") {
            // Marks a rate given on the command line, even when it equals the default.
            config_.fps_fixed = true;
            return number(arg, config_.fps, "bad --fps");
        }
        if (arg == "--bitrate") return number(arg, config_.bitrate_kbps, "bad --bitrate");
        if (arg == "--preset") return number(arg, config_.preset, "bad --preset");
        if (arg == "--width") return number(arg, config_.fixed_width, "bad --width");
        if (arg == "--port") return number(arg, config_.port, "bad --port");
        if (arg == "--bind") {
            std::string text_value;
            if (auto read = value(arg, text_value); !read) return read;
            const auto address = parse_ip_address(text_value);
            if (!address) return Error{"bad --bind"};
            config_.bind_addr = *address;
            return {};
        }
        if (arg == "--encoder") return optional_value(arg, config_.encoder_override);
        if (arg == "--codec") {
            std::string text_value;
            if (auto read = value(arg, text_value); !read) return read;
            const auto codec = parse_codec_name(text_value);
            if (!codec) return Error{"bad --codec (av1|h264|hevc)"};
            config_.codec_override = *codec;
            return {};
        }
        if (arg == "--lang") {
            std::string text_value;
            if (auto read = value(arg, text_value); !read) return read;
            const auto lang = parse_lang(text_value);
            if (!lang) return Error{"bad --lang (en|fr)"};
            lang_.fix(*lang);
            return {};
        }
        return Error{"unknown argument " + arg + "\n\n" + std::string(text(Text::Usage, lang_.get()))};
    }

    Result<CommandLine> finish() {
        // Checked once at the end, so defaults and given values pass the same test.
        if (config_.fps < 1 || config_.fps > 240 || config_.bitrate_kbps < 500 || config_.bitrate_kbps > 500000 ||
            config_.preset < 1 || config_.preset > 7) {
            return Error{"fps 1-240, bitrate 500-500000 kbps, preset 1-7"};
        }
        // --test-client wins over a mode chosen by another option, wherever it stands. Without it
        // --store and --frames have no effect, and --out matters only to the bench.
        if (test_client_address_) {
            if (!store_path_) {
                return Error{"--test-client needs --store FILE (pairing data of the test client)"};
            }
            mode_ = mode::TestClient{TestClientOptions{*test_client_address_, *store_path_, out_path_, pair_, frames_}};
        } else if (auto* console = std::get_if<mode::Console>(&mode_)) {
            console->pair = pair_;
        } else if (auto* bench = std::get_if<mode::Bench>(&mode_)) {
            bench->out_path = out_path_;
        }
        return CommandLine{std::move(mode_), config_};
    }

    // Each call replaces the mode before it: with --list --quit the run quits.
    Status set_mode(RunMode chosen) {
        mode_ = std::move(chosen);
        return {};
    }

    static Status flag(bool& field) {
        field = true;
        return {};
    }

    // Takes the next argument whatever it looks like: --out --pair names a file "--pair" and does
    // not open pairing.
    Status value(const std::string& option_name, std::string& out) {
        if (next_ >= args_.size()) return Error{"missing value for " + option_name};
        out = args_[next_++];
        return {};
    }

    Status optional_value(const std::string& option_name, std::optional<std::string>& out) {
        std::string text_value;
        if (auto read = value(option_name, text_value); !read) return read;
        out = std::move(text_value);
        return {};
    }

    // The limit comes from the type of the field, so the cast after it cannot cut the number.
    template <class T>
    Status number(const std::string& option_name, T& out, const char* bad) {
        std::string text_value;
        if (auto read = value(option_name, text_value); !read) return read;
        const auto parsed = parse_unsigned(text_value, std::numeric_limits<T>::max());
        if (!parsed) return Error{bad};
        out = static_cast<T>(*parsed);
        return {};
    }

    // Held by reference, so both must outlive the parser; parse_command_line uses it within one
    // expression.
    const std::vector<std::string>& args_;
    LangCell& lang_;
    std::size_t next_ = 0;
    // Stays when no option picks a mode.
    RunMode mode_ = mode::Tray{};
    ServiceConfig config_;
    bool pair_ = false;
    std::optional<std::string> test_client_address_;
    std::optional<std::string> store_path_;
    std::optional<std::string> out_path_;
    std::uint32_t frames_ = 300;
};

}  // namespace

Result<CommandLine> parse_command_line(const std::vector<std::string>& args, LangCell& lang) {
    return Parser(args, lang).run();
}

}  // namespace veilcast
