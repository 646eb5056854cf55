// A few threads that share the bands of one picture: run() hands out band numbers until all are
// taken, works on bands itself too, and returns when every band is done. The workers are
// started once with the compositor and sleep between pictures. Only its owner calls run().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace veilcast {

class BandPool {
public:
    // `threads` counts the caller: 1 starts no worker.
    explicit BandPool(unsigned threads);
    ~BandPool();
    BandPool(const BandPool&) = delete;
    BandPool& operator=(const BandPool&) = delete;

    unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }
    void run(unsigned bands, const std::function<void(unsigned band)>& work);

private:
    void work_loop();
    // Takes bands of the current job until none is left to take.
    void take_bands(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    const std::function<void(unsigned)>* job_ = nullptr;
    std::uint64_t generation_ = 0;
    unsigned bands_ = 0;
    unsigned next_band_ = 0;
    unsigned done_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace veilcast
