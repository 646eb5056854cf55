// The resources in the executables as Windows reads them: the manifest, the version with the
// project's version and the programs' names, and the program icon at its four sizes with the
// idle picture.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/state_icon.hpp"
#include "platform/windows/wide.hpp"
#include "veilcast_version.h"

namespace veilcast {

namespace {

// Reads one named string from the table for US English (0409) in Unicode (04B0, code page 1200). A
// missing or empty value gives an empty string.
std::string version_string(const std::vector<BYTE>& block, const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT length = 0;
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) || length == 0) {
        return {};
    }
    // The length counts characters with the closing null, hence the minus one. The value points
    // into the block, so it is copied out here by narrow.
    return narrow(std::wstring_view(value, length - 1)).value_or("");
}

// Gives an empty block both when the file has no version resource (size 0) and when reading it
// fails, so callers have one case to test.
std::vector<BYTE> version_block(const std::string& path) {
    const std::wstring wide = widen(path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
    std::vector<BYTE> block(size);
    if (size == 0 || !GetFileVersionInfoW(wide.c_str(), 0, size, block.data())) block.clear();
    return block;
}

class Resources : public ::testing::Test {
protected:
    void SetUp() override {
        // Loaded as data, the program is only mapped for its resources: its code does not run and
        // its imports are not resolved.
        module = LoadLibraryExW(widen(VEILCAST_EXE).c_str(), nullptr,
                                LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr) << GetLastError();
    }
    void TearDown() override {
        // TearDown runs even after the assertion in SetUp has failed, and then module is null.
        if (module != nullptr) FreeLibrary(module);
    }
    // Copies the resource by its recorded size, since the bytes need not end in a null and the
    // locked pointer is good only while the module stays loaded. A resource that is not found
    // gives an empty string.
    std::string resource_text(LPCWSTR name, LPCWSTR type) {
        HRSRC found = FindResourceW(module, name, type);
        if (found == nullptr) return {};
        HGLOBAL loaded = LoadResource(module, found);
        const auto* bytes = static_cast<const char*>(LockResource(loaded));
        return bytes != nullptr ? std::string(bytes, SizeofResource(module, found)) : std::string();
    }
    HMODULE module = nullptr;
};

}  // namespace

TEST_F(Resources, ManifestAsksForWhatTheProgramNeeds) {
    const std::string manifest = resource_text(MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_FALSE(manifest.empty());
    for (const char* needed :
         {"<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // 10 and 11
          ">PerMonitorV2, PerMonitor</dpiAwareness>", ">true/pm</dpiAware>",
          "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"", "level=\"asInvoker\""}) {
        EXPECT_NE(manifest.find(needed), std::string::npos) << needed << "\n" << manifest;
    }
    // The literals join at compile time, and the added .0 makes the fourth part a manifest version
    // needs: 1.2.3 is looked for as 1.2.3.0.
    EXPECT_NE(manifest.find("version=\"" VEILCAST_VERSION_TEXT ".0\""), std::string::npos) << manifest;
}

TEST_F(Resources, VersionIsTheProjectsWithBothProgramsNames) {
    struct Case {
        const char* path;
        const char* file_name;
    };
    for (const Case& c : {Case{VEILCAST_EXE, "veilcast.exe"}, Case{VEILCAST_COM, "veilcast.com"}}) {
        const std::vector<BYTE> block = version_block(c.path);
        ASSERT_FALSE(block.empty()) << c.path;
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        // Each half holds two 16-bit parts, the first one high: version 1.2 gives 0x00010002. The
        // patch number sits high in the other half, with 0 as the fourth part.
        EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(VEILCAST_VERSION_MAJOR << 16 | VEILCAST_VERSION_MINOR));
        EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(VEILCAST_VERSION_PATCH << 16));
        EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
        EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
        EXPECT_EQ(version_string(block, L"ProductName"), "veilcast");
        EXPECT_EQ(version_string(block, L"ProductVersion"), VEILCAST_VERSION_TEXT);
        EXPECT_EQ(version_string(block, L"FileVersion"), VEILCAST_VERSION_TEXT);
        EXPECT_EQ(version_string(block, L"OriginalFilename"), c.file_name);
        // rfind with position 0 can match only at the start, so this checks that the description
        // begins with the name.
        EXPECT_EQ(version_string(block, L"FileDescription").rfind("veilcast", 0), 0u);
    }
}

TEST_F(Resources, ProgramIconIsTheIdlePictureAtFourSizes) {
    // The icon group's directory: one entry per size (0 stands for 256).
    HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    ASSERT_NE(group, nullptr);
    const auto* directory = static_cast<const BYTE*>(LockResource(LoadResource(module, group)));
    ASSERT_NE(directory, nullptr);
    // The header is 6 bytes, with the count in bytes 4 and 5, low byte first. The entries take 14
    // bytes each and begin with the width, so the fourth one (i = 3) is read at 6 + 42 = 48.
    const int count = directory[4] | directory[5] << 8;
    std::vector<int> sizes;
    for (int i = 0; i < count; ++i) sizes.push_back(directory[6 + 14 * i] == 0 ? 256 : directory[6 + 14 * i]);
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 256}));

    // The 32-pixel image as the system draws it: the tray's idle picture, pixel for pixel.
    HICON icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0));
    ASSERT_NE(icon, nullptr) << GetLastError();
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAPINFO request{};
    request.bmiHeader.biSize = sizeof request.bmiHeader;
    request.bmiHeader.biWidth = 32;
    // A negative height asks for the rows from the top down; a positive one would give the picture
    // upside down.
    request.bmiHeader.biHeight = -32;
    request.bmiHeader.biPlanes = 1;
    request.bmiHeader.biBitCount = 32;
    request.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint32_t> pixels(32 * 32);
    HDC dc = GetDC(nullptr);
    const int rows = GetDIBits(dc, info.hbmColor, 0, 32, pixels.data(), &request, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    // GetIconInfo made both bitmaps for the caller, who has to delete them apart from the icon.
    // The check of rows waits until after this, so a failure there leaks nothing.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
    ASSERT_EQ(rows, 32);
    const StateIconPixels idle = draw_state_icon(kStateIconColours[0]);
    EXPECT_EQ(pixels, std::vector<std::uint32_t>(idle.begin(), idle.end()));
}

}  // namespace veilcast
