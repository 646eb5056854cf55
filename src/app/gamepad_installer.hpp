// The gamepad driver's installer: the audited file pinned by size and SHA-256, its download
// (WinHTTP on Windows), the two checks (the downloaded bytes, then the file on the disk held
// open against changes, with its signature), the elevated run, and the outcome in the user's
// language. `--gamepad-check` runs the download and the first check only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/texts.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"
#include "net/crypto.hpp"

namespace veilcast {

// Where the installer comes from and what it must be. The program only ever uses
// pinned_installer(); tests hand their own local source to the functions below.
struct InstallerSource {
    std::string host;
    std::uint16_t port = 443;
    std::string path;
    bool secure = true;  // HTTPS
    std::uint64_t size = 0;
    Digest sha256{};
};

// The bus driver's official installer, version 1.22.0, as audited.
const InstallerSource& pinned_installer();
inline constexpr std::string_view kInstallerFileName = "ViGEmBus_1.22.0_x64_x86_arm64.exe";
inline constexpr std::string_view kInstallerDirName = "driver";

enum class InstallerText {
    TitleSuccess,
    TitleFailure,
    CannotConnect,
    RequestNotCreated,
    SendFailed,  // "{}" the system's message
    NoResponse,  // "{}"
    NoStatus,    // "{}"
    ReadFailed,  // "{}"
    TooLarge,
    Mismatch,
    DiskCheckFailed,
    Cancelled,
    DoneDriverPresent,
    DoneDriverAbsent,
};
std::string_view installer_text(InstallerText id, Lang lang);

// Whether `bytes` are exactly the pinned file of `source` (or the digest could not be made).
enum class InstallerCheck { Match, Mismatch, NoDigest };
InstallerCheck check_installer(ByteView bytes, const InstallerSource& source);

// The verdict of --gamepad-check on downloaded bytes: "installer OK (...), driver (not) installed",
// or the mismatch error.
Result<std::string> gamepad_check_verdict(ByteView bytes, const InstallerSource& source, bool driver_present);

struct InstallOutcome {
    bool succeeded = false;  // the installer ran
    std::string title;
    std::string text;
};

// The steps an installation may have replaced (tests only); empty members take the real ones.
struct InstallerSteps {
    // Runs after the file is written and before it is opened for the second check.
    std::function<void(const std::string& path)> after_write;
    // The signature check of the held file.
    std::function<Status(const std::string& path)> check_signature;
    // The elevated start and the wait for the installer's end; the error is the outcome text.
    std::function<Status(const std::string& path)> run_elevated_and_wait;
    // Whether the driver is present after the run.
    std::function<bool()> driver_present;
};

// ---- Implemented by the shell library (Windows; elsewhere the download is refused) ----

// The installer's bytes, or the failure text in `lang`.
Result<Bytes> download_installer(const InstallerSource& source, Lang lang);

// The whole installation; logs "gamepad driver install: {}" with the text and returns the
// title and text for the tray's balloon, in `lang` (the process's language when absent). The
// tray runs it on a thread of its own, then posts the balloon and clears its installer_running
// flag.
InstallOutcome install_gamepad_driver(const InstallerSource& source = pinned_installer(), InstallerSteps steps = {},
                                      std::optional<Lang> lang = std::nullopt);

// --gamepad-check: "installer OK ..." from the download, or its failure.
Result<std::string> run_gamepad_check();

}  // namespace veilcast
