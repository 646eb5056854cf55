/*
 * Wraps DuplicateOutput of one output behind the DuplicationSource interface, so that the capture
 * can ask for a new duplication whenever it loses the current one.
 */
#include "platform/windows/capture/duplication_source.hpp"

namespace veilcast {

namespace {

class OutputDuplicationSource final : public DuplicationSource {
public:
    explicit OutputDuplicationSource(Microsoft::WRL::ComPtr<IDXGIOutput1> output) : output_(std::move(output)) {}

    HRESULT duplicate(ID3D11Device* device, Microsoft::WRL::ComPtr<IDXGIOutputDuplication>& duplication) override {
        // Emptied first, so that a failed call does not leave the caller with the earlier
        // duplication.
        duplication.Reset();
        return output_->DuplicateOutput(device, &duplication);
    }

private:
    Microsoft::WRL::ComPtr<IDXGIOutput1> output_;
};

}  // namespace

std::unique_ptr<DuplicationSource> output_duplication_source(Microsoft::WRL::ComPtr<IDXGIOutput1> output) {
    return std::make_unique<OutputDuplicationSource>(std::move(output));
}

}  // namespace veilcast
