// The paired-headset store loader on any contents of devices.dat: a store it accepts is saved
// and loaded back unchanged.
#include "fuzz_env.hpp"
#include "fuzz_input.hpp"
#include "net/devices.hpp"

using namespace veilcast;
using fuzz::require;

// Asks for the data folder once before the first input, for the effect alone; the result is not
// kept.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::data_dir_for_fuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = path_join(fuzz::data_dir_for_fuzzing(), std::string(kDevicesFileName));
    if (!write_new_file(path, ByteView(data, size), Privacy::OwnerOnly)) return 0;
    auto store = load();
    // Refusing the bytes is a valid outcome; only a store that load() accepts has to meet the
    // rules below.
    if (!store) return 0;
    require(store->headsets.size() <= kMaxPairedHeadsets);
    require(save(*store).ok());
    const auto again = load();
    require(again.ok() && again->host_id == store->host_id && again->headsets.size() == store->headsets.size());
    // Compared by index, so the order has to survive the save too; the equal sizes checked above
    // keep again->headsets[i] in range.
    for (std::size_t i = 0; i < store->headsets.size(); ++i) {
        const PairedHeadset& a = store->headsets[i];
        const PairedHeadset& b = again->headsets[i];
        require(a.id == b.id && a.key == b.key && a.paired_at == b.paired_at && a.name == b.name);
    }
    return 0;
}
