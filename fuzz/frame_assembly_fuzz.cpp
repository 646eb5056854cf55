// The test client's frame reassembly: the input is a run of VIDEO plaintexts, each preceded by
// its length (u16). A frame it hands out is never larger than the fragments it was given.
#include "fuzz_input.hpp"
#include "net/testclient.hpp"

using namespace veilcast;
using fuzz::FuzzInput;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    FrameAssembler assembler;
    std::size_t given = 0;
    while (!in.empty()) {
        const ByteView plaintext = in.bytes(in.u16() % (kDatagramBufferSize + 1));
        given += plaintext.size();
        const auto outcome = assembler.add(plaintext);
        if (outcome.frame) {
            require(outcome.frame->size() <= given);
            require(!assembler.waiting_for_key_frame());
        }
    }
    return 0;
}
