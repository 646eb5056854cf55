// A private data directory for the targets that read or write the program's files, created
// once per fuzzing process under the system's temporary folder and named by VEILCAST_DATA_DIR.
#pragma once

#include <stdlib.h>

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
        return std::string(name);
    }();
    return dir;
}

}  // namespace veilcast::fuzz
