/*
 * Holds the one installer description the program pins, the bilingual texts of an installation,
 * and the comparison of downloaded bytes with a description. The bytes and an InstallerSource go
 * through check_installer, and gamepad_check_verdict turns its three-way answer into a printable
 * line or an error. Nothing here downloads or runs anything, and the only state is constant.
 */
#include "app/gamepad_installer.hpp"

#include <array>

#include "core/format.hpp"

namespace veilcast {

namespace {

// Size, digest and the download path in pinned_installer() describe one file and have to change
// together; otherwise check_installer answers Mismatch for every download.
constexpr std::uint64_t kPinnedSize = 6278576;
constexpr Digest kPinnedDigest = {0x89, 0x22, 0x0a, 0x78, 0x65, 0x07, 0x6b, 0x34, 0x28, 0x92, 0xf9,
                                  0x88, 0x65, 0xf3, 0x49, 0x9f, 0xb7, 0xc4, 0xcf, 0xd6, 0x73, 0x15,
                                  0x9e, 0x89, 0xd3, 0x52, 0xc3, 0x60, 0xfd, 0x01, 0x4c, 0x6a};

struct Pair {
    std::string_view english;
    std::string_view french;
};

// In the order of InstallerText.
constexpr std::array<Pair, 14> kTexts = {{
    {"Gamepad driver", "Pilote manette"},
    {"Gamepad driver not installed", "Pilote manette non installé"},
    {"cannot connect", "connexion impossible"},
    {"cannot send the request", "requête impossible"},
    {"send: {}", "envoi : {}"},
    {"response: {}", "réponse : {}"},
    {"status: {}", "statut : {}"},
    {"read: {}", "lecture : {}"},
    {"file too large", "fichier trop gros"},
    {"the downloaded file does not match the verified version: installation refused",
     "le fichier téléchargé ne correspond pas à la version vérifiée : installation refusée"},
    {"the check of the file on the disk failed: installation refused",
     "vérification du fichier sur le disque échouée : installation refusée"},
    {"installation cancelled", "installation annulée"},
    {"Gamepad driver installed: the headset's controllers show up as Xbox controllers.",
     "Pilote manette installé : les manettes du casque apparaissent comme des manettes Xbox."},
    {"Installation finished or cancelled. If the driver is not detected, restart the PC.",
     "Installation terminée ou annulée. Si le pilote n'est pas détecté, redémarrer le PC."},
}};
// Ties the table's length to the last enumerator, 13 + 1 = 14. Only the count is checked, not the
// order, so a new text goes at the same position in both lists.
static_assert(kTexts.size() == static_cast<std::size_t>(InstallerText::DoneDriverAbsent) + 1);

}  // namespace

const InstallerSource& pinned_installer() {
    static const InstallerSource source{
        "github.com", 443,         "/nefarius/ViGEmBus/releases/download/v1.22.0/ViGEmBus_1.22.0_x64_x86_arm64.exe",
        true,         kPinnedSize, kPinnedDigest};
    return source;
}

// Returns the text with its "{}" still in place, for the caller to fill. Any language other than
// French gets English.
std::string_view installer_text(InstallerText id, Lang lang) {
    const Pair& pair = kTexts[static_cast<std::size_t>(id)];
    return lang == Lang::French ? pair.french : pair.english;
}

InstallerCheck check_installer(ByteView bytes, const InstallerSource& source) {
    // The digest comes before the size comparison, so a failed hash gives NoDigest even for bytes
    // of the wrong length.
    const auto digest = sha256({bytes});
    if (!digest) return InstallerCheck::NoDigest;
    return bytes.size() == source.size && *digest == source.sha256 ? InstallerCheck::Match : InstallerCheck::Mismatch;
}

// driver_present only words the success line; it cannot turn a mismatch into a success or the
// reverse.
Result<std::string> gamepad_check_verdict(ByteView bytes, const InstallerSource& source, bool driver_present) {
    const InstallerCheck check = check_installer(bytes, source);
    if (check == InstallerCheck::NoDigest) return make_error("SHA-256");
    if (check == InstallerCheck::Mismatch) {
        return make_error(format("MISMATCH: {} bytes, SHA-256 differs from the audited installer", bytes.size()));
    }
    return format("installer OK ({} bytes, SHA-256 pinned), driver {}", source.size,
                  driver_present ? "installed" : "not installed");
}

}  // namespace veilcast
