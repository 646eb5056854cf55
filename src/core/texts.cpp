/*
 * Gives a text in English or French by its identifier, and settles once which of the two the
 * process uses. The two-argument text() only looks into a constant table, so the views it returns
 * stay valid as long as the program runs. The one-argument form in the header takes its language
 * from process_lang_cell(), which asks the platform only when nothing has fixed the language
 * before the first read. A language chosen on the command line must therefore be fixed before the
 * first text is asked for in that form.
 */
#include "core/texts.hpp"

namespace veilcast {

namespace {

// Both wordings of one text. Placeholders must match in number, order and format across the two,
// because the caller passes the same arguments whichever wording it gets: the pairing texts take a
// name first, then the two groups of the code.
struct Entry {
    // This wording also holds characters outside ASCII, as in "Starting…" or "{}×{}", so its size
    // in bytes is not its width in characters.
    std::string_view english;
    std::string_view french;
};

// Adjacent literals are joined into one string, so each line carries its own line break except the
// last, which leaves the final one to whoever prints it. An option changed here must be changed in
// kUsageFrench as well: the check below kCatalog counts entries and does not compare wordings.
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

// Option names and their values are spelled as in kUsageEnglish, because what the user types does
// not depend on the language; only the explanations are translated. French puts a space before the
// colon, so the option column starts one character further right than in English.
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
    {"veilcast is already running: its icon is near the clock.",
     "veilcast est déjà lancé : son icône est près de l'horloge."},
    {"Firewall: allowed (local network)", "Pare-feu : autorisé (réseau local)"},
    {"Allow in Windows Firewall…", "Autoriser dans le pare-feu Windows…"},
    {"Pair a headset…", "Appairer un casque…"},
    {"Cancel pairing", "Annuler l'appairage"},
    {"Paired headsets ({})", "Casques appairés ({})"},
    {"Remove \"{}\"…", "Retirer « {} »…"},
    {"(none)", "(aucun)"},
    {"Video format: {}", "Format vidéo : {}"},
    {"Auto (AV1, else HEVC, else H.264)", "Auto (AV1, sinon HEVC, sinon H.264)"},
    {"Displayed screen", "Écran affiché"},
    {"Displayed screen: {}", "Écran affiché : {}"},
    {"Screen {}", "Écran {}"},
    {"{}: {}×{}", "{} : {}×{}"},
    {"{}: {}×{} (primary)", "{} : {}×{} (principal)"},
    {"Sound in the headset", "Son dans le casque"},
    {"Gamepads: installing the driver…", "Manettes : installation du pilote…"},
    {"Gamepads: driver installed", "Manettes : pilote installé"},
    {"Install the gamepad driver…", "Installer le pilote manette…"},
    {"Pause", "Pause"},
    {"Start with Windows", "Démarrer avec Windows"},
    {"Open the log", "Ouvrir le journal"},
    {"Erase my data and quit…", "Effacer mes données et quitter…"},
    {"Quit", "Quitter"},
    {"Pairing open (2 min)", "Appairage ouvert (2 min)"},
    {"In the headset, bring up the PC screen from the Objects menu.",
     "Dans le casque, faire apparaître l'écran PC depuis le menu Objets."},
    {"Firewall allowed", "Pare-feu autorisé"},
    {"The headset can now reach this PC.", "Le casque peut maintenant joindre ce PC."},
    {"veilcast is blocked by the firewall", "veilcast est bloqué par le pare-feu"},
    {"veilcast is running", "veilcast est lancé"},
    {"Gamepad detected in the headset", "Manette détectée dans le casque"},
    {"veilcast cannot stream", "veilcast ne peut pas diffuser"},
    {"Firewall rule not added", "Règle du pare-feu non ajoutée"},
    {"The headset still cannot reach this PC; the reason is in the log.",
     "Le casque ne peut toujours pas joindre ce PC ; la raison est dans le journal."},
    {"Right-click this icon > \"{}\".", "Clic droit sur cette icône > « {} »."},
    {"Right-click this icon > \"{}\" to connect your Quest.",
     "Clic droit sur cette icône > « {} » pour connecter votre Quest."},
    {"Remove \"{}\"?\nThis headset will no longer be able to connect without being paired again.",
     "Retirer « {} » ?\nCe casque ne pourra plus se connecter sans être ré-appairé."},
    {"To play with a gamepad (Bluetooth on the headset, or the Quest controllers), Windows\n"
     "needs the free ViGEmBus driver (Nefarius, signed by Microsoft).\n\n"
     "veilcast will download it from its official page (GitHub), check that it is exactly\n"
     "the audited version, then start its installation. Windows will ask for a confirmation.\n\n"
     "Continue?",
     "Pour jouer avec une manette (Bluetooth sur le casque, ou les manettes du Quest), Windows a\n"
     "besoin du pilote gratuit ViGEmBus (Nefarius, signé par Microsoft).\n\n"
     "veilcast va le télécharger depuis sa page officielle (GitHub), vérifier que c'est exactement\n"
     "la version contrôlée, puis lancer son installation. Windows va demander une confirmation.\n\n"
     "Continuer ?"},
    {"Windows Firewall is blocking veilcast: the headset cannot reach this PC.\n\n"
     "Allow veilcast on the local network? Windows will ask for a confirmation (administrator).",
     "Le pare-feu Windows bloque veilcast : le casque ne peut pas joindre ce PC.\n\n"
     "Autoriser veilcast sur le réseau local ? Windows va demander une confirmation (administrateur)."},
    {"Authorization cancelled: the headset will not be able to connect.",
     "Autorisation annulée : le casque ne pourra pas se connecter."},
    {"veilcast: video and commands of the paired headset (local network only)",
     "veilcast : vidéo et commandes du casque appairé (réseau local uniquement)"},
    {"Erase the paired headsets, the automatic start and the log, then quit?\n"
     "The headsets will have to be paired again. The veilcast.exe file can then be deleted.",
     "Effacer les casques appairés, le démarrage automatique et le journal, puis quitter ?\n"
     "Il faudra ré-appairer les casques. Le fichier veilcast.exe peut ensuite être supprimé."},
    {"veilcast is already running (veilcast --quit ends it).", "veilcast est déjà lancé (veilcast --quit l'arrête)."},
    {"Start at login", "Démarrer à l'ouverture de session"},
    {"Gamepads: /dev/uinput is not usable (load the uinput module and give your user write "
     "access to it)",
     "Manettes : /dev/uinput n'est pas utilisable (charger le module uinput et donner à votre "
     "utilisateur le droit d'y écrire)"},
    {"Erase the paired headsets, the automatic start and the log, then quit?\n"
     "The headsets will have to be paired again. The veilcast program can then be deleted.",
     "Effacer les casques appairés, le démarrage automatique et le journal, puis quitter ?\n"
     "Il faudra ré-appairer les casques. Le programme veilcast peut ensuite être supprimé."},
    {"Yes", "Oui"},
    {"No", "Non"},
};

// Only the count is compared, so a text added on one side alone stops the build, but two swapped
// entries still compile and show the wrong text. kTextCount is derived from AnswerNo, which must
// stay the last enumerator: one added after it would not be counted.
static_assert(sizeof kCatalog / sizeof kCatalog[0] == kTextCount, "every Text needs an entry");

}  // namespace

// Placeholders come back unfilled, for the caller to format. The enumerators count up from 0, so
// the cast is the table index: StatusPaused is 4 and picks the fifth entry, "Paused" or "En
// pause". The index is not checked, so id must be a real enumerator below kTextCount.
std::string_view text(Text id, Lang lang) {
    const Entry& entry = kCatalog[static_cast<std::size_t>(id)];
    return lang == Lang::French ? entry.french : entry.english;
}

// Once the language is fixed this is a single atomic load. Before that, two threads may both get
// past the test and both call default_source_, so the source must bear being called more than
// once, even at the same time; only one of their answers is kept.
Lang LangCell::get() {
    std::uint8_t value = value_.load();
    // kUnset is 0xFF while the languages are 0 and 1, so an unfixed cell cannot be mistaken for a
    // language.
    if (value != kUnset) return static_cast<Lang>(value);
    fix(default_source_());
    // Read again rather than returning this thread's own default: if another thread fixed French
    // in between while the default here was English, fix changed nothing and every reader must
    // still get French.
    return static_cast<Lang>(value_.load());
}

// The test for kUnset and the store are one atomic step, so exactly one call can win. On a fresh
// cell fix(French) stores 1 and answers true; a later fix(English) finds 1, leaves it and answers
// false, as would a second fix(French).
bool LangCell::fix(Lang lang) {
    std::uint8_t expected = kUnset;
    // The strong form matters: the weak one may fail without cause and leave the cell unset, and
    // get() would then turn 0xFF into a Lang.
    return value_.compare_exchange_strong(expected, static_cast<std::uint8_t>(lang));
}

// The local static is built on the first call, and the language guarantees that threads arriving
// together see one finished object. Building it only stores the function pointer; the platform is
// not asked until the first get(), which leaves time for a fix before it.
LangCell& process_lang_cell() {
    static LangCell cell(&platform_default_lang);
    return cell;
}

}  // namespace veilcast
