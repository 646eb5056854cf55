// The file operations composed from the platform's primitives.
#include "core/files.hpp"

namespace veilcast {

Error symbolic_link_refused(const std::string& path) { return Error{path + ": a symbolic link, refused"}; }

Status write_file_atomically(const std::string& path, const std::string& temporary, ByteView data, Privacy privacy) {
    if (Status written = write_new_file(temporary, data, privacy); !written) return written;
    if (Status replaced = replace_file(temporary, path); !replaced) {
        (void)remove_file(temporary);
        return replaced;
    }
    return {};
}

}  // namespace veilcast
