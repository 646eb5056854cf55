// veilcast_icon_writer: the build's tool that writes the program's icon files from the idle state
// picture. Built for the machine that builds (also when the program is cross-compiled), from
// the portable drawing and encoding alone.
//   veilcast_icon_writer png SIZE FILE       one PNG of SIZE x SIZE pixels
//   veilcast_icon_writer ico FILE SIZE...    one .ico with a picture per size
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/icon_image.hpp"
#include "app/state_icon.hpp"

namespace {

bool write(const char* path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

std::uint32_t size_of(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    return value >= 1 && value <= 1024 ? static_cast<std::uint32_t>(value) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace veilcast;
    const StateIconPixels idle = draw_state_icon(kStateIconColours[0]);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "png" && argc == 4 && size_of(argv[2]) != 0) {
        if (write(argv[3], encode_png(scale_icon(idle, size_of(argv[2]))))) return 0;
    } else if (mode == "ico" && argc >= 4) {
        std::vector<IconImage> images;
        for (int i = 3; i < argc; ++i) {
            if (size_of(argv[i]) == 0 || size_of(argv[i]) > 256) return 2;
            images.push_back(scale_icon(idle, size_of(argv[i])));
        }
        if (write(argv[2], encode_ico(images))) return 0;
    } else {
        std::fputs("usage: veilcast_icon_writer png SIZE FILE | ico FILE SIZE...\n", stderr);
        return 2;
    }
    std::perror(argv[argc - 1]);
    return 1;
}
