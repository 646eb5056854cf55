#include "core/texts.hpp"

namespace veilcast {

namespace {

struct Entry {
    std::string_view english;
    std::string_view french;
};

constexpr std::string_view kUsageEnglish =
    "veilcast [options]             icon near the clock (normal mode)\n"
    "veilcast --console [--pair]    service in the terminal (--pair: opens pairing)\n"
    "veilcast --quit                closes the running instance\n"
    "options: --monitor N  --fps 60  --bitrate KBPS  --preset 1-7  --encoder nvenc|mf\n"
    "         --codec av1|h264|hevc  --port 47800  --bind IP  --allow-public  --no-priority\n"
    "         --width N (fixed encoded width; by default the one the headset asks for)\n"
    "         --lang en|fr (language of the texts; by default the one of Windows)\n"
    "tests  : --list | --bench N [--out f] | --snapshot f.bmp | --audio-probe\n"
    "         --gamepad-check (downloads and checks the gamepad driver, without installing it)\n"
    "         --gamepad-test (plugs a virtual Xbox controller for 5 s; driver required)\n"
    "         --test-client IP:PORT --store f [--pair] [--frames N] [--out f]";

constexpr std::string_view kUsageFrench =
    "veilcast [options]             icône près de l'horloge (mode normal)\n"
    "veilcast --console [--pair]    service dans le terminal (--pair : ouvre l'appairage)\n"
    "veilcast --quit                ferme l'instance lancée\n"
    "options : --monitor N  --fps 60  --bitrate KBPS  --preset 1-7  --encoder nvenc|mf\n"
    "          --codec av1|h264|hevc  --port 47800  --bind IP  --allow-public  --no-priority\n"
    "          --width N (largeur encodée fixe ; par défaut celle que le casque demande)\n"
    "          --lang en|fr (langue des textes ; par défaut celle de Windows)\n"
    "tests   : --list | --bench N [--out f] | --snapshot f.bmp | --audio-probe\n"
    "          --gamepad-check (télécharge et vérifie le pilote manette, sans l'installer)\n"
    "          --gamepad-test (branche une manette Xbox virtuelle 5 s ; pilote requis)\n"
    "          --test-client IP:PORT --store f [--pair] [--frames N] [--out f]";

// Indexed by Text; keep in the enumeration's order.
constexpr Entry kCatalog[] = {
    {kUsageEnglish, kUsageFrench},
    {"veilcast: close requested", "veilcast: fermeture demandée"},
    {"veilcast is not running", "veilcast n'est pas lancé"},
    {"Starting…", "Démarrage…"},
    {"Paused", "En pause"},
    {"Pairing: open the PC screen in the headset", "Appairage : ouvrir l'écran PC dans le casque"},
    {"Waiting for the headset", "En attente du casque"},
    {"No paired headset", "Aucun casque appairé"},
    {"Connected: {} ({})", "Connecté : {} ({})"},
    {"Error: {}", "Erreur : {}"},
    {"\"{}\" wants to connect to this PC.\n\nCode shown in the headset:\n\n        {:03} {:03}\n\n"
     "Are the two codes identical?\n(If you did not ask for anything, answer No.)",
     "« {} » veut se connecter à ce PC.\n\nCode affiché dans le casque :\n\n        {:03} {:03}\n\n"
     "Les deux codes sont-ils identiques ?\n(Si vous n'avez rien demandé, répondez Non.)"},
    {"\n\"{}\" wants to pair. Code in the headset: {:03} {:03}\nAre the codes identical? [y/N] ",
     "\n« {} » veut s'appairer. Code dans le casque : {:03} {:03}\nLes codes sont-ils identiques ? [o/N] "},
};

static_assert(sizeof kCatalog / sizeof kCatalog[0] == kTextCount,
              "every Text needs an entry");

}  // namespace

std::string_view text(Text id, Lang lang) {
    const Entry& entry = kCatalog[static_cast<std::size_t>(id)];
    return lang == Lang::French ? entry.french : entry.english;
}

Lang LangCell::get() {
    std::uint8_t value = value_.load();
    if (value != kUnset) return static_cast<Lang>(value);
    fix(default_source_());
    return static_cast<Lang>(value_.load());
}

bool LangCell::fix(Lang lang) {
    std::uint8_t expected = kUnset;
    return value_.compare_exchange_strong(expected, static_cast<std::uint8_t>(lang));
}

LangCell& process_lang_cell() {
    static LangCell cell(&platform_default_lang);
    return cell;
}

}  // namespace veilcast
