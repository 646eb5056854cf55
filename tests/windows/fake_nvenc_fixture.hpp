// A test fixture with the signed fake nvEncodeAPI64.dll installed in the system directory, its
// control block, and a Direct3D 11 device with a 64x32 BGRA texture as the frame target.
#pragma once

#include <windows.h>
#include <d3d11.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <memory>

#include "encoder/encoder.hpp"
#include "fakes/fake_nvenc_control.hpp"
#include "platform/windows/com_apartment.hpp"
#include "platform/windows/encode/nvenc.hpp"
#include "support/temp_dir.hpp"
#include "windows/system_library.hpp"
#include "windows/video_device.hpp"

namespace veilcast::test {

using Microsoft::WRL::ComPtr;

class FakeNvencTest : public ::testing::Test {
protected:
    // The service thread's apartment: Media Foundation is among the candidates tried.
    const ComApartment apartment_{ApartmentKind::MultiThreaded};

    void SetUp() override {
        test::trust_test_authority();
        installed_ = std::make_unique<test::InstalledFile>(test::system_directory() + L"\\nvEncodeAPI64.dll",
                                                           test::fake_file(L"nvEncodeAPI64.signed.dll"));
        ASSERT_TRUE(installed_->ok());
        // The test's own reference keeps the fake's records while the encoder loads and unloads it.
        fake_ = LoadLibraryExW(L"nvEncodeAPI64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        ASSERT_NE(fake_, nullptr);
        const auto control = reinterpret_cast<test::FakeNvencControlFunction>(
            reinterpret_cast<void*>(GetProcAddress(fake_, "fake_nvenc_control")));
        const auto reset = reinterpret_cast<test::FakeNvencResetFunction>(
            reinterpret_cast<void*>(GetProcAddress(fake_, "fake_nvenc_reset")));
        ASSERT_TRUE(control && reset);
        reset();
        fake = control();

        if (const HRESULT hr = test::create_video_device(device_); FAILED(hr)) {
            if (test::running_under_wine()) GTEST_SKIP() << "no Direct3D 11 device (Wine without a display)";
            FAIL() << "D3D11CreateDevice failed: " << std::hex << hr;
        }
        ASSERT_TRUE(SUCCEEDED(test::create_bgra_texture(device_.Get(), 64, 32, texture_)));
        target_ = FrameTarget(TextureTarget{device_.Get(), texture_.Get(), PixelFormat::Bgra, 64, 32}, nullptr);
    }
    void TearDown() override {
        if (fake_) FreeLibrary(fake_);
        fake_ = nullptr;
        // The encoder unloaded its own reference: nothing keeps the library now.
        EXPECT_EQ(GetModuleHandleW(L"nvEncodeAPI64.dll"), nullptr);
        installed_.reset();
    }

    Result<std::unique_ptr<Encoder>> open(Codec codec, EncoderConfig config = {64, 32, 60, 20000, 1}) {
        return open_nvenc_encoder(codec, config, target_);
    }

    FakeNvencControl* fake = nullptr;

private:
    std::unique_ptr<test::InstalledFile> installed_;
    HMODULE fake_ = nullptr;
    ComPtr<ID3D11Device> device_;
    ComPtr<ID3D11Texture2D> texture_;

protected:
    FrameTarget target_;
};

}  // namespace veilcast::test
