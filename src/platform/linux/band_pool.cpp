/*
 * Runs one job as numbered bands on the caller and the sleeping workers. run() publishes the job
 * under mutex_ and raises generation_ to wake them. Everyone draws numbers through take_bands(),
 * and the last band finished releases run().
 */
#include "platform/linux/band_pool.hpp"

#include "core/threads.hpp"

namespace veilcast {

BandPool::BandPool(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { work_loop(); });
}

BandPool::~BandPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void BandPool::take_bands(std::unique_lock<std::mutex>& lock) {
    while (job_ && next_band_ < bands_) {
        const unsigned band = next_band_++;
        const std::function<void(unsigned)>& job = *job_;
        // Unlocked so that bands run in parallel; `job` stays valid because run() waits for this
        // band to be counted.
        lock.unlock();
        job(band);
        lock.lock();
        if (++done_ == bands_) finished_.notify_all();
    }
}

void BandPool::work_loop() {
    set_current_thread_name("compose");
    std::unique_lock lock(mutex_);
    std::uint64_t seen = 0;
    for (;;) {
        // A worker that wakes after the job has ended finds job_ null and sleeps again.
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        take_bands(lock);
    }
}

void BandPool::run(unsigned bands, const std::function<void(unsigned band)>& work) {
    if (bands == 0) return;
    if (workers_.empty() || bands == 1) {
        for (unsigned band = 0; band < bands; ++band) work(band);
        return;
    }
    std::unique_lock lock(mutex_);
    job_ = &work;
    bands_ = bands;
    next_band_ = 0;
    done_ = 0;
    ++generation_;
    wake_.notify_all();
    take_bands(lock);
    finished_.wait(lock, [&] { return done_ == bands_; });
    job_ = nullptr;
}

}  // namespace veilcast
