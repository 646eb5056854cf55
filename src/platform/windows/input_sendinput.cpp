// Input injection with SendInput: every record of a batch in one call, so that Windows sees
// them as one uninterrupted sequence.
#include <windows.h>

#include <array>
#include <vector>

#include "peripherals/input.hpp"

namespace veilcast {

namespace {

INPUT to_input(const InputRecord& record) {
    INPUT input{};
    if (record.type == InputType::Mouse) {
        input.type = INPUT_MOUSE;
        input.mi.dx = record.mouse.dx;
        input.mi.dy = record.mouse.dy;
        // mouseData is unsigned in the structure; Windows reads wheel amounts as signed.
        input.mi.mouseData = static_cast<DWORD>(record.mouse.mouse_data);
        input.mi.dwFlags = record.mouse.flags;
    } else {
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = record.keyboard.vk;
        input.ki.wScan = record.keyboard.scan;
        input.ki.dwFlags = record.keyboard.flags;
    }
    return input;
}

class SendInputInjector final : public InputInjector {
public:
    std::string name() const override { return "SendInput"; }

    void inject(std::span<const InputRecord> records) override {
        if (records.empty()) return;
        if (records.size() <= kMaxInputBatch) {
            std::array<INPUT, kMaxInputBatch> inputs{};
            for (std::size_t i = 0; i < records.size(); ++i) inputs[i] = to_input(records[i]);
            SendInput(static_cast<UINT>(records.size()), inputs.data(), sizeof(INPUT));
            return;
        }
        // Only a session-end release with many held keys is larger than a message's batch.
        std::vector<INPUT> inputs;
        inputs.reserve(records.size());
        for (const InputRecord& record : records) inputs.push_back(to_input(record));
        SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    }

    VirtualScreen virtual_screen() override {
        return VirtualScreen{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                             GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    }

    std::uint16_t scan_code(std::uint16_t vk) override {
        return static_cast<std::uint16_t>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    }
};

}  // namespace

Result<std::unique_ptr<InputInjector>> create_input_injector() {
    return std::unique_ptr<InputInjector>(std::make_unique<SendInputInjector>());
}

}  // namespace veilcast
