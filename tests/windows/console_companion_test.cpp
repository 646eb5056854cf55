// veilcast.com, the console companion: a console-subsystem program beside the GUI-subsystem
// veilcast.exe that runs it with the same arguments, its console and its exit code; Ctrl-C in
// that console reaches the program's console mode.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "platform/windows/wide.hpp"
#include "support/child_process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_quote.hpp"

namespace veilcast {

namespace {

using namespace std::chrono_literals;

// The Subsystem field of a PE file's optional header (2 GUI, 3 console); 0 when unreadable.
int pe_subsystem(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char dos[64] = {};
    if (!file.read(dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return 0;
    std::uint32_t pe_offset = 0;
    std::memcpy(&pe_offset, dos + 0x3C, 4);
    // Signature (4), file header (20), then the optional header, whose Subsystem is at 68.
    file.seekg(pe_offset + 4 + 20 + 68);
    std::uint16_t subsystem = 0;
    if (!file.read(reinterpret_cast<char*>(&subsystem), 2)) return 0;
    return subsystem;
}

}  // namespace

TEST(ConsoleCompanion, IsAConsoleProgramBesideTheWindowsProgram) {
    EXPECT_EQ(pe_subsystem(VEILCAST_COM), IMAGE_SUBSYSTEM_WINDOWS_CUI);
    // Started from Explorer, the program itself opens no console.
    EXPECT_EQ(pe_subsystem(VEILCAST_EXE), IMAGE_SUBSYSTEM_WINDOWS_GUI);
    const std::string com = VEILCAST_COM;
    const std::string exe = VEILCAST_EXE;
    EXPECT_EQ(com.substr(0, com.size() - 4), exe.substr(0, exe.size() - 4)) << "same folder and name";
}

TEST(ConsoleCompanion, GivesTheProgramsArgumentsOutputAndExitCode) {
    test::TempDir dir;
    test::ScopedEnv data("VEILCAST_DATA_DIR", dir.path());
    // Unknown arguments come back verbatim in the error text: spaces, quotation marks and
    // backslashes before a quotation mark show whether each argument arrived unchanged.
    const std::vector<std::vector<std::string>> cases = {
        {"--quit", "--lang", "en"},                            // 0, standard output
        {"--lang", "en", "--port", "70000"},                   // 2, standard error
        {"--lang", "en", "say \"hi\" there"},                  // 2
        {"--lang", "en", "C:\\dir with space\\"},              // 2: trailing backslash inside quotes
        {"--lang", "en", "a\\\\\"b", "", "tab\there"},         // 2: backslashes, an empty argument, a tab
        {"--lang", "en", "--snapshot", dir.file("shot.bmp")},  // 1 under Wine: no duplication
    };
    for (const auto& args : cases) {
        const auto direct = test::run_process(VEILCAST_EXE, args);
        const auto companion = test::run_process(VEILCAST_COM, args);
        const std::string shown = args.back();
        EXPECT_EQ(companion.exit_code, direct.exit_code) << shown;
        EXPECT_EQ(companion.err, direct.err) << shown;
        // The log lines carry the time of day: compare what follows it.
        const auto after_time = [](const std::string& out) {
            return out.size() > 20 && out[4] == '-' ? out.substr(20) : out;
        };
        EXPECT_EQ(after_time(companion.out), after_time(direct.out)) << shown;
    }
    const auto quit = test::run_process(VEILCAST_COM, cases[0]);
    EXPECT_EQ(quit.exit_code, 0);
    EXPECT_NE(quit.out.find("veilcast is not running\n"), std::string::npos) << quit.out;
    const auto port = test::run_process(VEILCAST_COM, cases[1]);
    EXPECT_EQ(port.exit_code, 2);
    EXPECT_EQ(port.err, "bad --port\n");
    const auto quoted = test::run_process(VEILCAST_COM, cases[2]);
    EXPECT_EQ(quoted.err.rfind("unknown argument say \"hi\" there\n\n", 0), 0u) << quoted.err;
    const auto backslash = test::run_process(VEILCAST_COM, cases[3]);
    EXPECT_EQ(backslash.err.rfind("unknown argument C:\\dir with space\\\n\n", 0), 0u) << backslash.err;
    const auto mixed = test::run_process(VEILCAST_COM, cases[4]);
    EXPECT_EQ(mixed.err.rfind("unknown argument a\\\\\"b\n\n", 0), 0u) << mixed.err;
    const auto fatal = test::run_process(VEILCAST_COM, cases[5]);
    if (fatal.exit_code == 0) GTEST_SKIP() << "this system captured the desktop";
    EXPECT_EQ(fatal.exit_code, 1) << fatal.out;
    EXPECT_NE(fatal.out.find(" error: "), std::string::npos) << fatal.out;
}

TEST(ConsoleCompanion, CtrlCInItsConsoleEndsTheConsoleMode) {
    test::TempDir dir;
    test::ScopedEnv data("VEILCAST_DATA_DIR", dir.path());
    // A console of this test's own, shared with the companion and the program; this process
    // survives its Ctrl-C by a handler that takes it.
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    SetConsoleCtrlHandler([](DWORD event) -> BOOL { return event == CTRL_C_EVENT; }, TRUE);

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const std::wstring out_path = widen(dir.file("out.txt"));
    HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    std::wstring command = test::quote_windows_argument(widen(VEILCAST_COM));
    for (const wchar_t* arg : {L"--console", L"--port", L"0", L"--lang", L"en"}) command += L" " + std::wstring(arg);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
    CloseHandle(out);
    CloseHandle(process.hThread);
    const bool listening = test::wait_for_text(dir.file("out.txt"), "listening on UDP ", 60s);
    if (listening) GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    const DWORD waited = WaitForSingleObject(process.hProcess, 30000);
    DWORD exit_code = 99;
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
    GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hProcess);
    FreeConsole();
    ASSERT_TRUE(listening) << test::read_text(dir.file("out.txt"));
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "Ctrl-C did not end the console mode";
    // The program's own normal end, handed back by the companion (which itself ignored Ctrl-C).
    EXPECT_EQ(exit_code, 0u) << test::read_text(dir.file("out.txt"));
}

}  // namespace veilcast
