// The gamepad driver installer with WinHTTP against a local server on 127.0.0.1: the right
// bytes pass both checks and are run; every bad download, a file changed between the two
// checks and an unsigned file end with their text and nothing run.
#include "app/gamepad_installer.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "platform/windows/com_apartment.hpp"
#include "platform/windows/wide.hpp"
#include "support/temp_dir.hpp"
#include "windows/local_http_server.hpp"

namespace veilcast {
namespace {

using test::HttpAnswer;
using test::LocalHttpServer;

// Each test serves a chosen answer from a local server and passes `install_gamepad_driver` a
// source with the expected size and hash, plus a set of replaceable steps. The data goes from the
// download through the check in memory to a file in the work directory, then through the check on
// the disk to the elevated run. The steps let a test act at one point of that path: change the
// file, judge the signature, record the run or report the driver. A test shows a refusal by its
// text, an empty `runs` and a work directory that is gone.
const std::string kPath = "/nefarius/ViGEmBus/releases/download/v1.22.0/ViGEmBus_1.22.0_x64_x86_arm64.exe";

std::wstring current_user_sid_text() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    std::vector<std::uint8_t> buffer(256);
    DWORD size = 0;
    std::wstring text;
    if (GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
        wchar_t* sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            text = sid;
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return text;
}

// Whether a folder created with a one-entry protected access list reads it back as given.
bool keeps_folder_access_lists(const std::string& path) {
    const std::wstring sddl = L"D:P(A;;FA;;;" + current_user_sid_text() + L")";
    PSECURITY_DESCRIPTOR given = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &given, nullptr)) {
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), given, FALSE};
    const bool created = CreateDirectoryW(widen(path).c_str(), &attributes);
    LocalFree(given);
    if (!created) return false;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR read = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool kept = GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, &dacl, nullptr, &read) == ERROR_SUCCESS &&
                      dacl != nullptr && dacl->AceCount == 1 &&
                      GetSecurityDescriptorControl(read, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
    if (read != nullptr) LocalFree(read);
    RemoveDirectoryW(widen(path).c_str());
    return kept;
}

Bytes sample_installer() {
    Bytes bytes(200000);  // a few 64 KiB pieces
    // The shifted term changes the pattern every 512 bytes: offset 0 holds 0 but offset 512 holds
    // 1. Pieces lost or put together in the wrong order therefore change the content.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    return bytes;
}

// Size and hash come from `pinned`, not from what the server sends, so a test makes a bad download
// simply by serving other bytes.
InstallerSource local_source(const LocalHttpServer& server, const Bytes& pinned) {
    InstallerSource source;
    source.host = "127.0.0.1";
    source.port = server.port();
    source.path = kPath;
    source.secure = false;
    source.size = pinned.size();
    source.sha256 = *sha256({pinned});
    return source;
}

class InstallerTest : public ::testing::Test {
protected:
    // The installer thread's apartment, for ShellExecuteExW.
    const ComApartment apartment_{ApartmentKind::SingleThreaded};
    test::TempDir dir;
    // Initialized after `dir`, whose path it needs; the order of these two members matters.
    test::ScopedEnv data_dir_env{"VEILCAST_DATA_DIR", dir.path()};
    const Bytes pinned = sample_installer();
    std::vector<std::string> runs;

    // Steps that accept the (unsigned) test file's signature and record the run.
    InstallerSteps recording_steps() {
        InstallerSteps steps;
        // A default `Status` means success, so the unsigned sample gets past this step.
        steps.check_signature = [](const std::string&) { return Status{}; };
        steps.run_elevated_and_wait = [this](const std::string& path) {
            runs.push_back(path);
            return Status{};
        };
        // With the driver reported absent, a finished run gives the "finished or cancelled" text
        // and still counts as a success.
        steps.driver_present = [] { return false; };
        return steps;
    }
    std::string work_dir() const { return path_join(dir.path(), "driver"); }
    std::string log() { return test::read_text(dir.file("veilcast.log")); }
};

TEST_F(InstallerTest, RightBytesPassBothChecksAndRunHeldOpen) {
    LocalHttpServer server(HttpAnswer{200, pinned, std::nullopt});
    const InstallerSource source = local_source(server, pinned);
    auto downloaded = download_installer(source, Lang::English);
    ASSERT_TRUE(downloaded.ok()) << downloaded.error().message;
    EXPECT_EQ(*downloaded, pinned);
    EXPECT_EQ(server.requests().front(), "GET " + kPath + " HTTP/1.1");

    InstallerSteps steps = recording_steps();
    bool held_against_writers = false;
    Bytes run_bytes;
    steps.run_elevated_and_wait = [&](const std::string& path) {
        runs.push_back(path);
        auto read = read_file(path);
        if (read) run_bytes = *read;
        // Another program cannot open the file for writing while it runs.
        const HANDLE writer =
            CreateFileW(std::wstring(path.begin(), path.end()).c_str(), GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        held_against_writers = writer == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
        return Status{};
    };
    const InstallOutcome outcome = install_gamepad_driver(source, steps);
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(outcome.title, "Gamepad driver");
    EXPECT_EQ(outcome.text, "Installation finished or cancelled. If the driver is not detected, restart the PC.");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], path_join(work_dir(), "ViGEmBus_1.22.0_x64_x86_arm64.exe"));
    EXPECT_EQ(run_bytes, pinned);
    EXPECT_TRUE(held_against_writers);
    EXPECT_FALSE(file_exists(work_dir()));  // removed after the run
    EXPECT_NE(log().find("gamepad driver install: Installation finished or cancelled."), std::string::npos);

    steps.driver_present = [] { return true; };
    EXPECT_EQ(install_gamepad_driver(source, steps).text,
              "Gamepad driver installed: the headset's controllers show up as Xbox controllers.");
}

struct BadDownload {
    // Becomes the last part of the test's name, so it must be unique and free of spaces and
    // punctuation.
    const char* name;
    HttpAnswer (*answer)(const Bytes& pinned);
    std::vector<std::string> texts;  // any of these (a cut transfer reads short or fails)
};

const std::string kMismatch = "the downloaded file does not match the verified version: installation refused";

class InstallerRefuses : public InstallerTest, public ::testing::WithParamInterface<BadDownload> {};

TEST_P(InstallerRefuses, WithItsTextAndRunsNothing) {
    LocalHttpServer server(GetParam().answer(pinned));
    const InstallOutcome outcome = install_gamepad_driver(local_source(server, pinned), recording_steps());
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.title, "Gamepad driver not installed");
    bool known = false;
    // `rfind` at position 0 is a test of the beginning, so "read: " matches whatever the system's
    // error text adds after it.
    for (const std::string& text : GetParam().texts) known = known || outcome.text.rfind(text, 0) == 0;
    EXPECT_TRUE(known) << outcome.text;
    EXPECT_TRUE(runs.empty());
    EXPECT_FALSE(file_exists(work_dir()));
    // The log must carry the same text as the outcome shown to the user.
    EXPECT_NE(log().find("gamepad driver install: " + outcome.text), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, InstallerRefuses,
    ::testing::Values(BadDownload{"OneByteLonger",
                                  [](const Bytes& pinned) {
                                      Bytes body = pinned;
                                      body.push_back(0);
                                      return HttpAnswer{200, body, std::nullopt};
                                  },
                                  {kMismatch}},
                      BadDownload{"TwoBytesLonger",
                                  [](const Bytes& pinned) {
                                      Bytes body = pinned;
                                      body.push_back(0);
                                      body.push_back(0);
                                      return HttpAnswer{200, body, std::nullopt};
                                  },
                                  {"file too large"}},
                      BadDownload{"Shorter",
                                  [](const Bytes& pinned) {
                                      return HttpAnswer{200, Bytes(pinned.begin(), pinned.end() - 1), std::nullopt};
                                  },
                                  {kMismatch}},
                      BadDownload{"WrongHash",
                                  [](const Bytes& pinned) {
                                      Bytes body = pinned;
                                      body[123456] ^= 0x01;
                                      return HttpAnswer{200, body, std::nullopt};
                                  },
                                  {kMismatch}},
                      BadDownload{
                          "Truncated",
                          [](const Bytes& pinned) {
                              return HttpAnswer{200, Bytes(pinned.begin(), pinned.begin() + 70000), pinned.size()};
                          },
                          {kMismatch, "read: "}},
                      BadDownload{"NotFound",
                                  [](const Bytes&) {
                                      return HttpAnswer{404, Bytes{'n', 'o'}, std::nullopt};
                                  },
                                  {"HTTP 404"}},
                      BadDownload{"ServerError",
                                  [](const Bytes&) {
                                      return HttpAnswer{500, Bytes{}, std::nullopt};
                                  },
                                  {"HTTP 500"}}),
    [](const ::testing::TestParamInfo<BadDownload>& param) { return std::string(param.param.name); });

TEST_F(InstallerTest, FileChangedBetweenTheChecksIsRefused) {
    LocalHttpServer server(HttpAnswer{200, pinned, std::nullopt});
    InstallerSteps steps = recording_steps();
    // Called once the file is written and before it is checked on the disk. The download was
    // right, so the first check has passed and only the second can refuse.
    steps.after_write = [&](const std::string& path) {
        Bytes swapped = pinned;
        swapped[10] ^= 0xFF;
        // ASSERT_TRUE returns from the function it stands in without a value, which works here
        // because the lambda returns nothing.
        ASSERT_TRUE(write_file(path, swapped, Privacy::Default).ok());
    };
    const InstallOutcome outcome = install_gamepad_driver(local_source(server, pinned), steps);
    EXPECT_EQ(outcome.text, "the check of the file on the disk failed: installation refused");
    EXPECT_TRUE(runs.empty());
    EXPECT_FALSE(file_exists(work_dir()));
}

TEST_F(InstallerTest, UnsignedFileFailsTheRealSignatureCheck) {
    LocalHttpServer server(HttpAnswer{200, pinned, std::nullopt});
    InstallerSteps steps = recording_steps();
    // An empty step selects the real check.
    steps.check_signature = nullptr;  // WinTrust's own verdict
    const InstallOutcome outcome = install_gamepad_driver(local_source(server, pinned), steps);
    EXPECT_EQ(outcome.text, "the check of the file on the disk failed: installation refused");
    EXPECT_TRUE(runs.empty());
    // The outcome has the same text as for a changed file; the log is what tells that the
    // signature was the reason.
    EXPECT_NE(log().find("gamepad driver install: WinVerifyTrust: "), std::string::npos) << log();
}

TEST_F(InstallerTest, ElevatedRunStartsTheFileAndWaitsForIt) {
    auto stub = read_file(INSTALLER_STUB_EXE);
    ASSERT_TRUE(stub.ok()) << stub.error().message;
    LocalHttpServer server(HttpAnswer{200, *stub, std::nullopt});
    InstallerSteps steps = recording_steps();
    steps.run_elevated_and_wait = nullptr;  // ShellExecuteExW "runas" and the wait
    const InstallOutcome outcome = install_gamepad_driver(local_source(server, *stub), steps);
    EXPECT_TRUE(outcome.succeeded) << outcome.text;
    // The stub ran to its end before the outcome: its mark is there. It ran in its own folder,
    // which held nothing but itself.
    auto mark = read_file(dir.file("stub-ran.txt"));
    ASSERT_TRUE(mark.ok()) << mark.error().message;
    std::wstring text(mark->size() / 2, L'\0');
    std::memcpy(text.data(), mark->data(), text.size() * 2);
    const std::wstring expected = widen(work_dir()) + L"\n" + widen(kInstallerFileName) + L"\n";
    EXPECT_EQ(CompareStringOrdinal(text.data(), static_cast<int>(text.size()), expected.data(),
                                   static_cast<int>(expected.size()), TRUE),
              CSTR_EQUAL)
        << narrow(text).value_or("");
    EXPECT_FALSE(file_exists(work_dir()));
}

// What the run saw of its folder: the names in it and its access list.
struct RunFolder {
    bool ran = false;
    std::vector<std::string> names;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    std::vector<std::string> trustees;
    std::vector<ACCESS_MASK> masks;
};

class InstallerFolderTest : public InstallerTest {
protected:
    RunFolder run_and_look() {
        LocalHttpServer server(HttpAnswer{200, pinned, std::nullopt});
        InstallerSteps steps = recording_steps();
        RunFolder seen;
        steps.run_elevated_and_wait = [&](const std::string&) {
            seen.ran = true;
            WIN32_FIND_DATAW entry{};
            const HANDLE search = FindFirstFileW((widen(work_dir()) + L"\\*").c_str(), &entry);
            if (search != INVALID_HANDLE_VALUE) {
                do {
                    const std::wstring name = entry.cFileName;
                    if (name != L"." && name != L"..") seen.names.push_back(narrow(name).value_or(""));
                } while (FindNextFileW(search, &entry));
                FindClose(search);
            }
            PACL dacl = nullptr;
            PSECURITY_DESCRIPTOR descriptor = nullptr;
            if (GetNamedSecurityInfoW(widen(work_dir()).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &dacl, nullptr, &descriptor) == ERROR_SUCCESS) {
                DWORD revision = 0;
                GetSecurityDescriptorControl(descriptor, &seen.control, &revision);
                for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
                    ACCESS_ALLOWED_ACE* ace = nullptr;
                    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
                    wchar_t* sid = nullptr;
                    if (ConvertSidToStringSidW(&ace->SidStart, &sid)) {
                        seen.trustees.push_back(narrow(std::wstring(sid)).value_or(""));
                        LocalFree(sid);
                    }
                    seen.masks.push_back(ace->Mask);
                }
                LocalFree(descriptor);
            }
            return Status{};
        };
        const InstallOutcome outcome = install_gamepad_driver(local_source(server, pinned), steps);
        EXPECT_TRUE(outcome.succeeded) << outcome.text;
        EXPECT_FALSE(file_exists(work_dir()));
        return seen;
    }
};

// A stale folder and what was planted in it beside the installer's place are gone: the
// installer starts from a folder that holds nothing but itself.
TEST_F(InstallerFolderTest, TheInstallerRunsAloneInAFolderMadeForTheRun) {
    ASSERT_TRUE(create_directories(work_dir(), Privacy::Default).ok());
    test::write_text(path_join(work_dir(), "version.dll"), "planted");
    const RunFolder seen = run_and_look();
    ASSERT_TRUE(seen.ran);
    EXPECT_EQ(seen.names, std::vector<std::string>{std::string(kInstallerFileName)});
}

// The folder's access list is its own: protected from inheritance, full access for this user
// and the system, and nobody else.
TEST_F(InstallerFolderTest, TheFolderOfTheRunIsWritableByTheUserAndTheSystemOnly) {
    if (!keeps_folder_access_lists(dir.file("probe"))) {
        GTEST_SKIP() << "the file system does not keep the access list a folder is created with (Wine 8)";
    }
    const RunFolder seen = run_and_look();
    ASSERT_TRUE(seen.ran);
    EXPECT_TRUE(seen.control & SE_DACL_PROTECTED) << "the folder inherits its parent's access";
    ASSERT_EQ(seen.trustees.size(), 2u);
    EXPECT_EQ(seen.trustees[0], narrow(current_user_sid_text()).value_or(""));
    EXPECT_EQ(seen.trustees[1], "S-1-5-18");
    EXPECT_EQ(seen.masks, (std::vector<ACCESS_MASK>{FILE_ALL_ACCESS, FILE_ALL_ACCESS}));
}

TEST_F(InstallerTest, FrenchTextsAndTitles) {
    {
        LocalHttpServer server(HttpAnswer{404, Bytes{}, std::nullopt});
        const InstallOutcome outcome =
            install_gamepad_driver(local_source(server, pinned), recording_steps(), Lang::French);
        EXPECT_EQ(outcome.title, "Pilote manette non installé");
        EXPECT_EQ(outcome.text, "HTTP 404");
    }
    {
        Bytes body = pinned;
        body[0] ^= 1;
        LocalHttpServer server(HttpAnswer{200, body, std::nullopt});
        const InstallOutcome outcome =
            install_gamepad_driver(local_source(server, pinned), recording_steps(), Lang::French);
        EXPECT_EQ(outcome.text, "le fichier téléchargé ne correspond pas à la version vérifiée : installation refusée");
    }
    LocalHttpServer server(HttpAnswer{200, pinned, std::nullopt});
    const InstallOutcome outcome =
        install_gamepad_driver(local_source(server, pinned), recording_steps(), Lang::French);
    EXPECT_EQ(outcome.title, "Pilote manette");
    EXPECT_EQ(outcome.text, "Installation terminée ou annulée. Si le pilote n'est pas détecté, redémarrer le PC.");
    EXPECT_EQ(runs.size(), 1u);
}

TEST_F(InstallerTest, NoServerCannotBeReached) {
    InstallerSource source;
    {
        // The server lives just long enough to give a port number that was really in use, and
        // nothing listens there once the block ends.
        LocalHttpServer server(HttpAnswer{200, pinned, std::nullopt});
        source = local_source(server, pinned);
    }  // the port is closed again
    auto downloaded = download_installer(source, Lang::French);
    ASSERT_FALSE(downloaded.ok());
    // The connection is tried when the request is sent, so the error carries the French word for
    // that step.
    EXPECT_EQ(downloaded.error().message.rfind("envoi : ", 0), 0u) << downloaded.error().message;
    // Matches by the first digits, as WinHTTP's codes begin at 12000: 12029, cannot connect, is
    // one that fits.
    EXPECT_NE(downloaded.error().message.find("(Win32 error 120"), std::string::npos) << downloaded.error().message;
}

}  // namespace
}  // namespace veilcast
