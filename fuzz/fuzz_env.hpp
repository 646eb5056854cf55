// A private data directory for the targets that read or write the program's files, created
// once per fuzzing process in memory (or the temporary folder), named by VEILCAST_DATA_DIR and
// removed when the process exits.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/files.hpp"

namespace veilcast::fuzz {

inline const std::string& data_dir_for_fuzzing() {
    static const std::string dir = [] {
        // In memory where there is /dev/shm: every save flushes to the disk, which would
        // otherwise set the pace.
        char in_memory[] = "/dev/shm/veilcast-fuzz-XXXXXX";
        char on_disk[] = "/tmp/veilcast-fuzz-XXXXXX";
        char* name = ::mkdtemp(in_memory);
        if (name == nullptr) name = ::mkdtemp(on_disk);
        if (name == nullptr) std::abort();
        ::setenv("VEILCAST_DATA_DIR", name, 1);
        // Kept in a plain array: the exit handler may run after this string is destroyed.
        static char made[sizeof on_disk + 8];
        std::strcpy(made, name);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return std::string(name);
    }();
    return dir;
}

}  // namespace veilcast::fuzz
