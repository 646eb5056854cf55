// Build tool: writes the program's icon files. It runs on the build machine, also when the
// program is cross-compiled for Windows.
//   make_icon OUTPUT.ico             the Windows icon (16, 32, 48 and 256 pixels)
//   make_icon --png SIZE OUTPUT.png  the idle picture at SIZE x SIZE pixels (1 to 1024)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/icon_file.hpp"

namespace {

int write(const char* path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        std::perror(path);
        return 1;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written) {
        std::perror(path);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace veilcast;
    if (argc == 2) return write(argv[1], program_icon_file());
    if (argc == 4 && std::strcmp(argv[1], "--png") == 0) {
        const long size = std::strtol(argv[2], nullptr, 10);
        if (size >= 1 && size <= 1024) {
            const IconPicture picture =
                resample_icon(draw_state_icon(kStateIconColours[0]), static_cast<std::uint32_t>(size));
            return write(argv[3], png_file(picture));
        }
    }
    std::fprintf(stderr, "usage: make_icon OUTPUT.ico | make_icon --png SIZE OUTPUT.png\n");
    return 2;
}
