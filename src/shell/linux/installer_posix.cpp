// Linux needs no gamepad driver: virtual controllers are uinput devices. The installer's
// download and run exist on Windows only.
#include "app/gamepad_installer.hpp"
#include "core/log.hpp"
#include "peripherals/gamepad.hpp"

namespace veilcast {

namespace {

constexpr const char* kWindowsOnly = "the gamepad driver installer is a Windows program";

}  // namespace

Result<Bytes> download_installer(const InstallerSource&, Lang) { return make_error(kWindowsOnly); }

InstallOutcome install_gamepad_driver(const InstallerSource&, InstallerSteps, std::optional<Lang> chosen_lang) {
    const Lang lang = chosen_lang.value_or(process_lang());
    log_line(std::string("gamepad driver install: ") + kWindowsOnly);
    return InstallOutcome{false, std::string(installer_text(InstallerText::TitleFailure, lang)), kWindowsOnly};
}

Result<std::string> run_gamepad_check() {
    return std::string("no driver to install here: virtual controllers are uinput devices (/dev/uinput ") +
           (driver_installed() ? "available)" : "not available)");
}

}  // namespace veilcast
