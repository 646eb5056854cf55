// The settings reader on any contents of settings.txt: the state it gives survives a save and a
// second read.
#include "core/settings.hpp"
#include "net/control.hpp"
#include "fuzz_env.hpp"
#include "fuzz_input.hpp"

using namespace veilcast;
using fuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::data_dir_for_fuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = path_join(fuzz::data_dir_for_fuzzing(), std::string(kSettingsFileName));
    // The input becomes the whole settings file; when it cannot be written there is nothing to
    // test and the input is skipped.
    if (!write_new_file(path, ByteView(data, size), Privacy::OwnerOnly)) return 0;
    for (const char* key : {"codec", "audio", "monitor", ""}) (void)read_setting(key);
    // Parsed states are compared, not file bytes: the first state comes from the fuzzed file,
    // save_settings then rewrites it, and the second must read the same three values back.
    const auto first = ControlState::create(HeadsetStore{}, PairingPrompt{});
    save_settings(*first);
    const auto second = ControlState::create(HeadsetStore{}, PairingPrompt{});
    require(second->codec_choice.load() == first->codec_choice.load());
    require(second->audio_enabled->load() == first->audio_enabled->load());
    require(second->monitor_choice() == first->monitor_choice());
    return 0;
}
