// A private X server for end-to-end tests (Linux): Xvfb on a free display number, DISPLAY
// pointing at it while the object lives, and the X tools (xrandr, xsetroot…) run against it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace veilcast::test {

class Xvfb {
public:
    // Starts `Xvfb :N -noreset -nolisten tcp -screen 0 <screen>` and waits until it accepts
    // connections. On failure ok() is false and error() says why.
    explicit Xvfb(const std::string& screen = "3840x1080x24", const std::vector<std::string>& extra_args = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    const std::string& display() const { return display_; }  // ":N"

    // Runs an X tool found in PATH against this server.
    ProcessResult run(const std::string& tool, const std::vector<std::string>& args) const;

private:
    bool start_on(int number, const std::string& screen, const std::vector<std::string>& extra_args);

    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
    std::unique_ptr<ScopedEnv> env_;
};

}  // namespace veilcast::test
