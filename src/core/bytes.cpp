/*
 * Clears memory through a volatile pointer, making each zero write observable behaviour.
 */
#include "core/bytes.hpp"

namespace veilcast {

void secure_zero(void* data, std::size_t size) {
    volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(data);
    while (size-- > 0) *p++ = 0;
}

}  // namespace veilcast
