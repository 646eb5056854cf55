// The clear message parsers (handshake and pairing): never read outside the datagram, and what
// a fixed-size parser accepts is built back to the same bytes.
#include <algorithm>

#include "fuzz_input.hpp"
#include "net/protocol.hpp"

using namespace veilcast;
using fuzz::require;

namespace {
bool same(const Bytes& built, ByteView datagram) {
    return std::equal(built.begin(), built.end(), datagram.begin(), datagram.end());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView datagram(data, size);
    if (const auto m = parse_hello(datagram)) require(same(build_hello(*m), datagram));
    if (const auto m = parse_welcome(datagram)) require(same(build_welcome(*m), datagram));
    if (const auto m = parse_pair_nonce(datagram)) require(same(build_pair_nonce(*m), datagram));
    if (const auto m = parse_pair_reveal(datagram)) require(same(build_pair_reveal(*m), datagram));
    if (const auto m = parse_pair_confirm(datagram)) require(same(build_pair_confirm(*m), datagram));
    if (const auto m = parse_pair_done(datagram)) require(same(build_pair_done(*m), datagram));
    // Names are read as up to 32 characters but written as up to 32 bytes: after one pass
    // through the builder a name no longer changes.
    if (const auto m = parse_pair_request(datagram)) {
        const auto once = parse_pair_request(build_pair_request(m->pc, m->name));
        require(once && once->pc == m->pc);
        const auto twice = parse_pair_request(build_pair_request(once->pc, once->name));
        require(twice && twice->name == once->name);
    }
    if (const auto m = parse_pair_commit(datagram)) {
        const auto once = parse_pair_commit(build_pair_commit(m->ph, m->commitment, m->host_id, m->name));
        require(once && once->ph == m->ph && once->commitment == m->commitment && once->host_id == m->host_id);
        const auto twice = parse_pair_commit(build_pair_commit(once->ph, once->commitment, once->host_id, once->name));
        require(twice && twice->name == once->name);
    }
    (void)parse_pair_refused(datagram);
    return 0;
}
