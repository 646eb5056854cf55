// No library planted beside the program is ever loaded: a copy of the program in a folder (a
// Downloads folder) with a library under each name it refers to that is not one of the system's
// known DLLs, run in its modes that load libraries (--list opens Direct3D and DXGI; --help and
// --quit only start); the planted libraries must leave no mark. The program must also start at
// all: a planted library under a directly imported name would break the start.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

namespace {

namespace fs = std::filesystem;

// Windows always takes these from its own directory (the KnownDLLs list; ntdll and msvcrt too).
const std::set<std::string> kKnownDlls = {
    "advapi32.dll", "clbcatq.dll",  "combase.dll", "comdlg32.dll", "coml2.dll",  "difxapi.dll", "gdi32.dll",
    "gdiplus.dll",  "imagehlp.dll", "imm32.dll",   "kernel32.dll", "msctf.dll",  "msvcrt.dll",  "normaliz.dll",
    "nsi.dll",      "ntdll.dll",    "ole32.dll",   "oleaut32.dll", "psapi.dll",  "rpcrt4.dll",  "sechost.dll",
    "setupapi.dll", "shcore.dll",   "shell32.dll", "shlwapi.dll",  "user32.dll", "wldap32.dll", "ws2_32.dll",
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool name_char(unsigned c) { return std::isalnum(c) || c == '_' || c == '-'; }

// Every "name.dll" in the file, as 8-bit or as UTF-16 text: the direct imports, the
// delay-loaded libraries and the names given to LoadLibrary.
std::set<std::string> library_names(const std::string& bytes) {
    std::set<std::string> names;
    for (std::size_t width : {std::size_t{1}, std::size_t{2}}) {
        const std::size_t step = width;
        for (std::size_t at = 0; at + 4 * step <= bytes.size(); ++at) {
            bool dll = true;
            for (std::size_t k = 0; k < 4 && dll; ++k) {
                const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(bytes[at + k * step])));
                dll = c == ".dll"[k] && (width == 1 || bytes[at + k * step + 1] == '\0');
            }
            if (!dll) continue;
            std::size_t start = at;
            while (start >= step && name_char(static_cast<unsigned char>(bytes[start - step])) &&
                   (width == 1 || bytes[start - step + 1] == '\0')) {
                start -= step;
            }
            if (start == at) continue;
            std::string name;
            for (std::size_t i = start; i < at + 4 * step; i += step) name += bytes[i];
            names.insert(lower(name));
        }
    }
    return names;
}

}  // namespace

TEST(PlantedLibraries, BesideTheProgramAreNeverLoaded) {
    test::TempDir data;
    test::ScopedEnv data_env("VEILCAST_DATA_DIR", data.path());
    test::TempDir folder;
    const fs::path dir(folder.path());
    fs::copy_file(VEILCAST_EXE, dir / "veilcast.exe");
    fs::copy_file(VEILCAST_COM, dir / "veilcast.com");

    std::set<std::string> planted;
    for (const std::string& name : library_names(test::read_text(VEILCAST_EXE))) {
        if (!kKnownDlls.count(name)) planted.insert(name);
    }
    // The scan finds what the program is known to use beyond the known DLLs.
    for (const char* expected : {"bcrypt.dll", "crypt32.dll", "d3d11.dll", "dxgi.dll", "mfplat.dll", "qwave.dll",
                                 "winhttp.dll", "wintrust.dll", "winmm.dll", "d3dcompiler_47.dll"}) {
        EXPECT_TRUE(planted.count(expected)) << expected;
    }
    for (const std::string& name : planted) fs::copy_file(PLANTED_LIBRARY, dir / name);

    // The planted library does leave its mark when it is loaded.
    fs::copy_file(PLANTED_LIBRARY, dir / "probe.dll");
    HMODULE probe = LoadLibraryW((dir / "probe.dll").wstring().c_str());
    ASSERT_NE(probe, nullptr);
    FreeLibrary(probe);
    ASSERT_TRUE(fs::exists(dir / "probe.dll.loaded"));
    fs::remove(dir / "probe.dll.loaded");

    const std::string exe = (dir / "veilcast.exe").string();
    const auto list = test::run_process(exe, {"--list"});
    EXPECT_EQ(list.exit_code, 0) << list.out << list.err;
    EXPECT_NE(list.out.find("[0] "), std::string::npos) << list.out;
    const auto help = test::run_process(exe, {"--help"});
    EXPECT_EQ(help.exit_code, 2);
    EXPECT_NE(help.err.find("veilcast [options]"), std::string::npos) << help.err;
    const auto quit = test::run_process(exe, {"--quit"});
    EXPECT_EQ(quit.exit_code, 0);
    // The companion runs the program of its own folder.
    const auto companion = test::run_process((dir / "veilcast.com").string(), {"--list"});
    EXPECT_EQ(companion.exit_code, 0) << companion.out << companion.err;

    std::vector<std::string> loaded;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".loaded") loaded.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(loaded.empty()) << "loaded: " << ::testing::PrintToString(loaded);
    std::printf("planted beside the program: %s\n", ::testing::PrintToString(planted).c_str());
}

}  // namespace veilcast
