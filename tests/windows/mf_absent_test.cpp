// Windows N editions have no Media Foundation. With mfplat.dll missing (disabled for copies of
// the programs by Wine's per-program DLL overrides), the program still starts and lists its
// monitors, and the Media Foundation candidate fails with a text that says why instead of ending
// the process; a call into the missing library without that test ends with the fatal-error
// exit, not a crash.
#include <windows.h>
#include <mfapi.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/windows/library_loading.hpp"
#include "platform/windows/encode/mf.hpp"
#include "platform/windows/wide.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "windows/video_device.hpp"

namespace veilcast {

namespace {

constexpr const char* kChildVariable = "VEILCAST_TEST_WITHOUT_MFPLAT";

std::string own_path() {
    wchar_t path[1024] = {};
    GetModuleFileNameW(nullptr, path, 1024);
    return narrow(path).value_or("");
}

// In the child without mfplat.dll: the candidate opened on a real device and texture.
void open_without_media_foundation() {
    ASSERT_FALSE(system_library_present(L"mfplat.dll")) << "mfplat.dll was not disabled";
    Microsoft::WRL::ComPtr<ID3D11Device> device;
    ASSERT_TRUE(SUCCEEDED(test::create_video_device(device)));
    Microsoft::WRL::ComPtr<ID3D11Texture2D> texture;
    ASSERT_TRUE(SUCCEEDED(test::create_bgra_texture(device.Get(), 64, 64, texture)));
    const FrameTarget target(TextureTarget{device.Get(), texture.Get(), PixelFormat::Bgra, 64, 64}, nullptr);
    EncoderConfig config{64, 64, 60, 4000, 1};
    auto opened = open_mf_encoder(Codec::H264, config, target, system_mf_sources());
    ASSERT_FALSE(opened);
    std::printf("candidate: %s\n", opened.error().message.c_str());
    EXPECT_EQ(opened.error().message.rfind("H264: Media Foundation is not installed", 0), 0u) << opened.error().message;
    EXPECT_NE(opened.error().message.find("mfplat.dll: "), std::string::npos) << opened.error().message;
}

}  // namespace

// Wine's per-program DLL overrides: mfplat.dll disabled for the program file `name`, until the
// end of the scope.
class MfplatDisabledFor {
public:
    explicit MfplatDisabledFor(const std::wstring& name) : key_(L"Software\\Wine\\AppDefaults\\" + name) {
        HKEY key = nullptr;
        const std::wstring overrides = key_ + L"\\DllOverrides";
        if (RegCreateKeyExW(HKEY_CURRENT_USER, overrides.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
            return;
        }
        const wchar_t disabled[] = L"";
        ok_ = RegSetValueExW(key, L"mfplat", 0, REG_SZ, reinterpret_cast<const BYTE*>(disabled), sizeof disabled) ==
              ERROR_SUCCESS;
        RegCloseKey(key);
    }
    ~MfplatDisabledFor() { RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::wstring key_;
    bool ok_ = false;
};

TEST(MediaFoundationAbsent, TheProgramStartsAndTheCandidateSaysWhy) {
    if (const char* child = std::getenv(kChildVariable)) {
        if (std::string(child) == "call") {
            // A call into the missing library without the test first: the fatal-error exit.
            (void)MFStartup(MF_VERSION, MFSTARTUP_FULL);
            ADD_FAILURE() << "MFStartup returned without mfplat.dll";
            return;
        }
        open_without_media_foundation();
        return;
    }
    if (!test::running_under_wine()) GTEST_SKIP() << "needs Wine's per-program DLL overrides to take mfplat.dll away";
    test::TempDir data;
    test::ScopedEnv data_env("VEILCAST_DATA_DIR", data.path());
    test::TempDir folder;
    const std::string program = folder.file("veilcast-without-mf.exe");
    const std::string tests = folder.file("shell-tests-without-mf.exe");
    ASSERT_TRUE(CopyFileW(widen(VEILCAST_EXE).c_str(), widen(program).c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(widen(own_path()).c_str(), widen(tests).c_str(), FALSE));
    MfplatDisabledFor program_without(L"veilcast-without-mf.exe");
    MfplatDisabledFor tests_without(L"shell-tests-without-mf.exe");
    ASSERT_TRUE(program_without.ok() && tests_without.ok());

    const auto list = test::run_process(program, {"--list"});
    EXPECT_EQ(list.exit_code, 0) << list.out << list.err;
    EXPECT_NE(list.out.find("[0] "), std::string::npos) << list.out;
    const auto help = test::run_process(program, {"--help"});
    EXPECT_EQ(help.exit_code, 2);

    test::ScopedEnv child(kChildVariable, "1");
    const auto candidate =
        test::run_process(tests, {"--gtest_filter=MediaFoundationAbsent.TheProgramStartsAndTheCandidateSaysWhy"});
    EXPECT_EQ(candidate.exit_code, 0) << candidate.out << candidate.err;
    EXPECT_NE(candidate.out.find("candidate: H264: Media Foundation is not installed"), std::string::npos)
        << candidate.out;

    test::ScopedEnv direct_call(kChildVariable, "call");
    const auto called =
        test::run_process(tests, {"--gtest_filter=MediaFoundationAbsent.TheProgramStartsAndTheCandidateSaysWhy"});
    EXPECT_EQ(called.exit_code, 1) << called.out << called.err;
    EXPECT_NE(called.out.find(" error: loading mfplat.dll: "), std::string::npos) << called.out;
}

}  // namespace veilcast
