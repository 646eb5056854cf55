// The Direct3D 11 pieces of the bench and the snapshot on a real device: the GPU timer's
// queries, the read-back of the composed texture, and the priorities with the device.
#include <windows.h>
#include <d3d11.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/windows/capture/texture_readback.hpp"
#include "support/temp_dir.hpp"
#include "video/gputimer.hpp"
#include "video/priority.hpp"
#include "video/snapshot.hpp"

namespace veilcast {
namespace {

class D3D11Video : public ::testing::Test {
protected:
    void SetUp() override {
        const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
        const HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 2,
                                             D3D11_SDK_VERSION, &device_, nullptr, &context_);
        if (FAILED(hr)) {
            if (test::running_under_wine()) GTEST_SKIP() << "no Direct3D 11 device (Wine without a display)";
            FAIL() << "D3D11CreateDevice failed: " << std::hex << hr;
        }
    }
    void TearDown() override {
        if (context_) context_->Release();
        if (device_) device_->Release();
    }

    // A B G R A render target holding `pixels` (width × height × 4 bytes).
    ID3D11Texture2D* texture(UINT width, UINT height, const std::vector<std::uint8_t>& pixels) {
        D3D11_TEXTURE2D_DESC desc{};
        desc.Width = width;
        desc.Height = height;
        desc.MipLevels = 1;
        desc.ArraySize = 1;
        desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        desc.SampleDesc.Count = 1;
        desc.Usage = D3D11_USAGE_DEFAULT;
        desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
        D3D11_SUBRESOURCE_DATA data{pixels.data(), width * 4, 0};
        ID3D11Texture2D* out = nullptr;
        EXPECT_TRUE(SUCCEEDED(device_->CreateTexture2D(&desc, &data, &out)));
        return out;
    }

    ID3D11Device* device_ = nullptr;
    ID3D11DeviceContext* context_ = nullptr;
};

TEST_F(D3D11Video, TheComposedTextureIsReadBackRowByRow) {
    std::vector<std::uint8_t> pixels(5 * 3 * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 3 + 1);
    ID3D11Texture2D* target = texture(5, 3, pixels);
    ASSERT_NE(target, nullptr);
    auto image = read_texture_bgra(device_, target);
    target->Release();
    ASSERT_TRUE(image.ok()) << image.error().message;
    EXPECT_EQ(image->width, 5u);
    EXPECT_EQ(image->height, 3u);
    EXPECT_EQ(image->stride, 20u);
    EXPECT_EQ(image->pixels, pixels);
}

TEST_F(D3D11Video, TheGpuTimerMeasuresAClear) {
    auto timer = create_gpu_timer(device_);
    ASSERT_TRUE(timer.ok()) << timer.error().message;
    std::vector<std::uint8_t> pixels(256 * 256 * 4, 0);
    ID3D11Texture2D* target = texture(256, 256, pixels);
    ASSERT_NE(target, nullptr);
    ID3D11RenderTargetView* view = nullptr;
    ASSERT_TRUE(SUCCEEDED(device_->CreateRenderTargetView(target, nullptr, &view)));
    const float colour[4] = {0.5f, 0.25f, 1.0f, 1.0f};
    // A reading is NaN when the GPU was disjoint or slow to answer (a loaded machine): the bench
    // drops such frames; here a few tries must give one reading.
    double ms = std::numeric_limits<double>::quiet_NaN();
    for (int attempt = 0; attempt < 20 && std::isnan(ms); ++attempt) {
        (*timer)->begin();
        context_->ClearRenderTargetView(view, colour);
        (*timer)->end();
        ms = (*timer)->read_ms();
    }
    view->Release();
    target->Release();
    ASSERT_FALSE(std::isnan(ms));
    EXPECT_GE(ms, 0.0);
    EXPECT_LT(ms, 1000.0);
}

TEST(D3D11VideoNoDevice, TheTimerNeedsADeviceAndPrioritiesNameTheFailedSteps) {
    EXPECT_FALSE(create_gpu_timer(nullptr).ok());
    // Without a device the GPU thread priority cannot be set; whatever else fails comes first.
    const std::vector<std::string> failed = raise_priorities(nullptr);
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back(), "GPU thread priority");
    const std::vector<std::string> order{"process priority", "thread priority", "GPU scheduling class",
                                         "GPU thread priority"};
    std::size_t at = 0;
    for (const std::string& name : failed) {
        while (at < order.size() && order[at] != name) ++at;
        EXPECT_LT(at, order.size()) << name << " out of order or unknown";
    }
}

}  // namespace
}  // namespace veilcast
