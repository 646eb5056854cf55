/*
 * Checks how a list of argument strings becomes either a mode with a ServiceConfig or an error
 * text. The local parse overloads feed parse_command_line: one makes a new English language cell
 * per call, the other takes the caller's cell so that a test can see what parsing left in it.
 * error_of flattens a result to one string, which lets tables of bad input be compared as plain
 * text. No display, socket or file is needed, since the tests look only at the returned values and
 * the language cell.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

namespace veilcast {

namespace {

// Handed to a LangCell by address as its source of a default language. It answers only when no
// valid --lang has fixed the cell before the first read.
Lang english() { return Lang::English; }
Lang french() { return Lang::French; }

Result<CommandLine> parse(std::vector<std::string> args, LangCell& lang) { return parse_command_line(args, lang); }

// The cell lives for this one call, so a --lang in one parse cannot leak into the next.
Result<CommandLine> parse(std::vector<std::string> args) {
    LangCell lang(&english);
    return parse_command_line(args, lang);
}

// A successful parse gives "<parsed>", so bad input that is wrongly accepted shows up as a text
// mismatch instead of a read of an error that does not exist.
std::string error_of(std::vector<std::string> args) {
    const auto parsed = parse(std::move(args));
    return parsed ? std::string("<parsed>") : parsed.error().message;
}

// One message serves all three limits. The cases below step just outside them: fps 0 and 241,
// bitrate 499 and 500001, preset 0 and 8.
constexpr const char* kRange = "fps 1-240, bitrate 500-500000 kbps, preset 1-7";

}  // namespace

TEST(CommandLine, NoArgumentIsTrayWithDefaults) {
    const auto parsed = parse({});
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(std::holds_alternative<mode::Tray>(parsed->mode));
    const ServiceConfig& config = parsed->config;
    // This alone would still hold if a default changed in ServiceConfig; the literal values after
    // it are what pin the defaults.
    EXPECT_EQ(config, ServiceConfig{});
    EXPECT_EQ(config.port, 47800);
    EXPECT_EQ(config.fps, 60u);
    EXPECT_FALSE(config.fps_fixed);
    EXPECT_EQ(config.bitrate_kbps, 40000u);
    EXPECT_EQ(config.preset, 1u);
    EXPECT_EQ(config.bind_addr, IpAddress::v4(0, 0, 0, 0));
    EXPECT_TRUE(config.raise_priority);
}

TEST(CommandLine, ErrorTexts) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Two kinds of failure are kept apart. Text that is no number, or does not fit its type (65536
    // for a 16-bit port, 4294967296 for 32 bits), names the option; a well-formed number outside
    // the limits, such as --fps 0, gives kRange. The limits apply even when the mode is --quit.
    const Case cases[] = {
        {{"--port"}, "missing value for --port"},
        {{"--console", "--bench"}, "missing value for --bench"},
        {{"--port", "65536"}, "bad --port"},
        {{"--port", "-1"}, "bad --port"},
        {{"--port", "+"}, "bad --port"},
        {{"--port", ""}, "bad --port"},
        {{"--port", " 80"}, "bad --port"},
        {{"--port", "0x50"}, "bad --port"},
        {{"--bench", "4294967296"}, "bad --bench"},
        {{"--frames", "1e3"}, "bad --frames"},
        {{"--monitor", "-0"}, "bad --monitor"},
        {{"--fps", "sixty"}, "bad --fps"},
        {{"--bitrate", "++1"}, "bad --bitrate"},
        {{"--preset", "1.5"}, "bad --preset"},
        {{"--width", "w"}, "bad --width"},
        {{"--bind", "localhost"}, "bad --bind"},
        {{"--bind", "[::1]"}, "bad --bind"},
        {{"--bind", "10.0.0.1:80"}, "bad --bind"},
        {{"--codec", "auto"}, "bad --codec (av1|h264|hevc)"},
        {{"--lang", "de"}, "bad --lang (en|fr)"},
        {{"--fps", "0"}, kRange},
        {{"--fps", "241"}, kRange},
        {{"--bitrate", "499"}, kRange},
        {{"--bitrate", "500001"}, kRange},
        {{"--preset", "8"}, kRange},
        {{"--preset", "0", "--quit"}, kRange},
        {{"--test-client", "10.0.0.2:47800"}, "--test-client needs --store FILE (pairing data of the test client)"},
        {{"--port", "1", "--port", "x"}, "bad --port"},
        // Parsing stops at the first error.
        {{"--port", "x", "--fps", "0"}, "bad --port"},
    };
    for (const auto& c : cases) {
        // Many cases share an error text, so the arguments are printed to tell which one failed.
        EXPECT_EQ(error_of(c.args), c.error) << testing::PrintToString(c.args);
    }
}

TEST(CommandLine, UnknownArgumentCarriesTheUsage) {
    const std::string usage(text(Text::Usage, Lang::English));
    // A value has to be its own argument: --port=47800 is looked up whole and matches no option.
    EXPECT_EQ(error_of({"--port=47800"}), "unknown argument --port=47800\n\n" + usage);
    EXPECT_EQ(error_of({"console"}), "unknown argument console\n\n" + usage);
    EXPECT_EQ(error_of({"-hv"}), "unknown argument -hv\n\n" + usage);
    EXPECT_EQ(error_of({"--HELP"}), "unknown argument --HELP\n\n" + usage);
    // Help travels the error path too, but as the bare usage text without the "unknown argument"
    // line.
    EXPECT_EQ(error_of({"-h"}), usage);
    EXPECT_EQ(error_of({"--console", "--help"}), usage);
}

TEST(CommandLine, NumbersAndValues) {
    // Numbers may carry one plus sign and leading zeros, so +8080 gives 8080 and 0002 gives 2.
    // Rates and preset sit on their upper limits, which are inclusive.
    const auto parsed = parse({"--port",  "+8080",     "--monitor", "0002",          "--fps",
                               "240",     "--bitrate", "500000",    "--preset",      "7",
                               "--width", "0",         "--bind",    "::1",           "--encoder",
                               "--mf",    "--codec",   "AVC",       "--no-priority", "--allow-public"});
    ASSERT_TRUE(parsed);
    const ServiceConfig& config = parsed->config;
    EXPECT_EQ(config.port, 8080);
    EXPECT_EQ(config.monitor_index, 2u);
    EXPECT_EQ(config.fps, 240u);
    EXPECT_TRUE(config.fps_fixed);
    EXPECT_EQ(config.bitrate_kbps, 500000u);
    EXPECT_EQ(config.preset, 7u);
    EXPECT_EQ(config.bind_addr, parse_ipv6("::1"));
    EXPECT_EQ(config.encoder_override, "--mf");  // a value may begin with --
    EXPECT_EQ(config.codec_override, Codec::H264);
    EXPECT_FALSE(config.raise_priority);
    EXPECT_TRUE(config.allow_public);

    // A leading zero does not switch to octal, where the digit 8 would be invalid.
    EXPECT_EQ(parse({"--port", "08080"})->config.port, 8080);
    EXPECT_EQ(parse({"--port", "0"})->config.port, 0);
    // A repeated option overwrites the earlier value, unlike --lang, where the first valid one
    // stays.
    EXPECT_EQ(parse({"--port", "1", "--port", "2"})->config.port, 2);
    EXPECT_EQ(parse({"--codec", "h265"})->config.codec_override, Codec::Hevc);
    EXPECT_EQ(parse({"--codec", "HEVC"})->config.codec_override, Codec::Hevc);
    EXPECT_EQ(parse({"--codec", "Av1"})->config.codec_override, Codec::Av1);
    EXPECT_EQ(parse({"--bind", "192.168.1.20"})->config.bind_addr, IpAddress::v4(192, 168, 1, 20));
}

TEST(CommandLine, ModePrecedence) {
    // Between --console and --list the later one wins, so swapping them swaps the mode.
    EXPECT_TRUE(std::holds_alternative<mode::Console>(parse({"--list", "--console"})->mode));
    EXPECT_TRUE(std::holds_alternative<mode::List>(parse({"--console", "--list"})->mode));
    EXPECT_TRUE(std::holds_alternative<mode::Quit>(parse({"--quit"})->mode));
    EXPECT_TRUE(std::holds_alternative<mode::FirewallAdd>(parse({"--firewall-add"})->mode));
    EXPECT_TRUE(std::holds_alternative<mode::FirewallRemove>(parse({"--firewall-remove"})->mode));
    EXPECT_TRUE(std::holds_alternative<mode::AudioProbe>(parse({"--audio-probe"})->mode));
    EXPECT_TRUE(std::holds_alternative<mode::GamepadCheck>(parse({"--gamepad-check"})->mode));
    EXPECT_TRUE(std::holds_alternative<mode::GamepadTest>(parse({"--gamepad-test"})->mode));
    EXPECT_EQ(std::get<mode::Snapshot>(parse({"--snapshot", "f.bmp"})->mode).path, "f.bmp");

    // --test-client holds against a mode argument on either side of it. Without --out, --pair and
    // --frames the options end as no file, no pairing and 300 frames.
    const auto client = parse({"--console", "--test-client", "10.0.0.2:47800", "--store", "s.bin", "--list"});
    ASSERT_TRUE(client);
    const auto& options = std::get<mode::TestClient>(client->mode).options;
    EXPECT_EQ(options, (TestClientOptions{"10.0.0.2:47800", "s.bin", std::nullopt, false, 300}));

    // Options given before --test-client still reach it, so they cannot be applied to the mode at
    // the moment they are read.
    const auto full =
        parse({"--pair", "--frames", "+12", "--out", "o.h264", "--test-client", "[::1]:9", "--store", "s"});
    EXPECT_EQ(std::get<mode::TestClient>(full->mode).options, (TestClientOptions{"[::1]:9", "s", "o.h264", true, 12}));
}

TEST(CommandLine, PairAndOutBelongToTheirModes) {
    EXPECT_TRUE(std::get<mode::Console>(parse({"--pair", "--console"})->mode).pair);
    EXPECT_TRUE(std::get<mode::Console>(parse({"--console", "--pair"})->mode).pair);
    EXPECT_FALSE(std::get<mode::Console>(parse({"--console"})->mode).pair);
    // --pair selects no mode by itself; without --console the result stays Tray.
    EXPECT_TRUE(std::holds_alternative<mode::Tray>(parse({"--pair"})->mode));
    EXPECT_EQ(std::get<mode::Bench>(parse({"--out", "b.txt", "--bench", "+0"})->mode), (mode::Bench{0, "b.txt"}));
    EXPECT_EQ(std::get<mode::Bench>(parse({"--bench", "600"})->mode), (mode::Bench{600, std::nullopt}));
}

TEST(CommandLine, FirstValidLangWins) {
    LangCell lang(&english);
    ASSERT_TRUE(parse({"--lang", "FR", "--lang", "en"}, lang));
    EXPECT_EQ(lang.get(), Lang::French);

    LangCell second(&french);
    ASSERT_FALSE(parse({"--lang", "xx"}, second));
    // The same cell is used again on purpose: had "xx" fixed it, this would not end in English.
    ASSERT_TRUE(parse({"--lang", "en"}, second));  // the bad value fixed nothing
    EXPECT_EQ(second.get(), Lang::English);

    LangCell usage(&english);
    // --lang stands before -h, so the cell is already French when the usage text is chosen.
    EXPECT_EQ(parse({"--lang", "fr", "-h"}, usage).error().message, text(Text::Usage, Lang::French));

    LangCell defaulted(&french);
    EXPECT_EQ(parse({"--help"}, defaulted).error().message, text(Text::Usage, Lang::French));
    // Printing the usage read the cell and fixed it to French, so a later fix is refused and
    // returns false.
    EXPECT_FALSE(defaulted.fix(Lang::English));  // the first reader fixed it
}

}  // namespace veilcast
