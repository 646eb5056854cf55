// The command line: arguments are the input cut at NUL bytes (at most 32 of them).
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "fuzz_input.hpp"

using namespace veilcast;

namespace {
Lang english() { return Lang::English; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    std::string current;
    for (std::size_t i = 0; i < size && args.size() < 32; ++i) {
        if (data[i] == 0) {
            args.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (args.size() < 32) args.push_back(std::move(current));
    LangCell lang(english);
    const auto parsed = parse_command_line(args, lang);
    if (!parsed) (void)parsed.error().message.size();
    return 0;
}
