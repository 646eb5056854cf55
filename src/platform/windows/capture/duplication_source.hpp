// Where the capture gets its desktop duplication: DuplicateOutput on the captured output. The
// duplication itself is DXGI's IDXGIOutputDuplication; tests hand in a source whose
// duplications play a desktop on a real Direct3D 11 device (Wine cannot duplicate an output).
#pragma once

#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <memory>

namespace veilcast {

class DuplicationSource {
public:
    virtual ~DuplicationSource() = default;
    // A new duplication of the output for `device`; the HRESULT of DuplicateOutput.
    virtual HRESULT duplicate(ID3D11Device* device, Microsoft::WRL::ComPtr<IDXGIOutputDuplication>& duplication) = 0;
};

// IDXGIOutput1::DuplicateOutput on `output`.
std::unique_ptr<DuplicationSource> output_duplication_source(Microsoft::WRL::ComPtr<IDXGIOutput1> output);

}  // namespace veilcast
