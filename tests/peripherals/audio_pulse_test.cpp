// The PulseAudio capture end to end: a private sound server with a null sink, a tone played
// into it, and the AUDIO datagrams that a headset on loopback receives from the audio thread.
#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "net/send_path.hpp"
#include "peripherals/audio.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

namespace {

using namespace std::chrono_literals;

constexpr double kPi = 3.14159265358979323846;
// Half of full scale: 0.5 × 32767 = 16383.5, which appears as a peak of 16384 in 16-bit samples.
constexpr float kToneAmplitude = 0.5f;
// At 48000 Hz one period is exactly 48 samples, so sample 12 falls on the crest and the peak is
// reached without sampling error.
constexpr double kToneHz = 1000.0;

// A PulseAudio daemon of this test alone: its runtime directory and socket in a temporary
// directory, one null sink, PULSE_SERVER pointing at it while the object lives.
//
// An idle null sink renders in blocks of two seconds and only shortens them after its next
// block, so a new capture would wait up to two seconds for its first data, which a hardware
// sink never does. A small record stream kept open on the monitor keeps the sink ticking at
// 2.5 ms, like a sound card's clock.
class PulseServer {
public:
    // Starts the daemon, waits until its socket accepts connections, then sets PULSE_SERVER and
    // starts the keeper. A failure at any stage leaves env_ null and a text in error_, so callers
    // must check ok() first. The rate has to match the one in the sink arguments, as it sizes the
    // keeper's fragments.
    PulseServer(std::uint32_t rate, const std::string& sink_arguments) {
        ::chmod(dir_.path().c_str(), 0700);
        socket_ = dir_.file("pulse.sock");
        // Anonymous access spares the clients the authentication cookie, which they would
        // otherwise look for in a home directory that differs from the daemon's.
        const std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
        // The fixed sink name matters: the keeper records from the monitor source derived from it.
        const std::string sink = "module-null-sink sink_name=vsink " + sink_arguments;
        const std::string log = dir_.file("pulseaudio.log");
        // The daemon's environment and arguments are made before the fork: the child of a
        // process with other threads must not allocate.
        std::vector<std::string> environment{"XDG_RUNTIME_DIR=" + dir_.path(), "HOME=" + dir_.path()};
        // Copies the parent's environment except for the two variables set above, which would
        // otherwise occur twice.
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view variable(*entry);
            if (!variable.starts_with("XDG_RUNTIME_DIR=") && !variable.starts_with("HOME=")) {
                environment.emplace_back(variable);
            }
        }
        // These pointers refer into the strings of the environment vector, so that vector must not
        // change any more before the exec. The array ends with a null pointer, as exec requires.
        std::vector<char*> envp;
        for (std::string& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        // With -n the default startup script is not loaded, so the two modules given here are the
        // whole configuration. Staying in the foreground keeps the daemon under the forked process
        // ID, which waitpid() and kill() rely on, and the negative idle time stops it from exiting
        // while no client is connected.
        const char* argv[] = {"pulseaudio",        "-n",   "--daemonize=no", "--exit-idle-time=-1",
                              "--use-pid-file=no", "-L",   protocol.c_str(), "-L",
                              sink.c_str(),        nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            // Output and errors both go to the log, from which the parent takes its error text if
            // the daemon ends early. If the exec fails, _exit(127) leaves without running the
            // parent's exit handlers or flushing its copied buffers.
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execvpe("pulseaudio", const_cast<char* const*>(argv), envp.data());
            ::_exit(127);
        }
        if (pid_ < 0) {
            error_ = "fork failed";
            return;
        }
        // The socket appears only some time after the fork, so it is polled every 20 ms for up to
        // 10 seconds.
        const Instant until = now() + 10s;
        while (!answers()) {
            int status = 0;
            // With WNOHANG the call returns 0 while the daemon runs. Once it returns the ID, the
            // process is reaped and the number may be reused, so pid_ is cleared to keep the
            // destructor from signalling a stranger.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "pulseaudio ended: " + (file_exists(log) ? test::read_text(log) : std::string());
                return;
            }
            // pid_ stays set here: the daemon is still running and the destructor has to end it.
            if (now() > until) {
                error_ = "pulseaudio did not open its socket";
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        env_ = std::make_unique<test::ScopedEnv>("PULSE_SERVER", "unix:" + socket_);
        // The keeper connects through PULSE_SERVER, so the variable has to be set first. Dropping
        // it again on failure is what makes ok() return false.
        if (!keep_ticking(rate)) env_.reset();
    }

    // The keeper is joined while the daemon still lives, since its blocking read returns with the
    // next fragment. Only then is the environment restored and the daemon ended.
    ~PulseServer() {
        keeper_stop_ = true;
        if (keeper_.joinable()) keeper_.join();
        env_.reset();
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Allows five seconds for an orderly exit, then kills. The process is waited for on both
        // paths, so no zombie stays behind for the rest of the test run.
        const Instant until = now() + 5s;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    bool ok() const { return env_ != nullptr; }
    const std::string& error() const { return error_; }

private:
    // Starts the keeper and waits for its first fragment: from then on the sink ticks.
    bool keep_ticking(std::uint32_t rate) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 1};
        pa_buffer_attr attributes{};
        // The value -1 leaves the maximum buffer length to the server.
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        // One fragment is 1/400 second of mono 16-bit samples: 48000 / 400 × 2 = 240 bytes. At
        // 44100 Hz the integer division gives 110 frames, 220 bytes, just under 2.5 ms.
        attributes.fragsize = static_cast<std::uint32_t>(rate / 400 * 2);
        int code = 0;
        pa_simple* keeper = pa_simple_new(nullptr, "veilcast-test", PA_STREAM_RECORD, "vsink.monitor", "keeper", &spec,
                                          nullptr, &attributes, &code);
        if (keeper == nullptr) {
            error_ = std::string("keeper: ") + pa_strerror(code);
            return false;
        }
        std::array<std::uint8_t, 64> fragment{};
        // Blocks until 64 bytes, or 32 frames, have arrived, which proves that the monitor
        // delivers data.
        if (pa_simple_read(keeper, fragment.data(), fragment.size(), &code) < 0) {
            error_ = std::string("keeper: ") + pa_strerror(code);
            pa_simple_free(keeper);
            return false;
        }
        // From here the thread owns the stream and frees it; the failure path above frees it
        // itself. The lambda is mutable because it reads into its own copy of the buffer.
        keeper_ = std::thread([this, keeper, fragment]() mutable {
            int ignored = 0;
            // The stop flag is looked at between reads, so stopping takes up to one read. A read
            // error ends the loop as well.
            while (!keeper_stop_ && pa_simple_read(keeper, fragment.data(), fragment.size(), &ignored) == 0) {}
            pa_simple_free(keeper);
        });
        return true;
    }

    // Connects instead of checking that the socket file exists, because a connection succeeds only
    // once the daemon listens.
    bool answers() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the zeroed structure supplies the
        // terminator.
        std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    test::TempDir dir_;
    std::string socket_;
    // Positive only while there is a child to end; -1 after a failed fork or once the child has
    // been reaped.
    pid_t pid_ = -1;
    std::string error_;
    std::unique_ptr<test::ScopedEnv> env_;
    std::atomic<bool> keeper_stop_{false};
    std::thread keeper_;
};

// Plays a sine on the default sink with the sink's rate and channel layout, on the channels
// that `loud` selects (the others silent), then waits until it has been played.
std::string play_tone(std::uint32_t rate, const std::string& channel_map, const std::vector<bool>& loud,
                      std::chrono::milliseconds length) {
    // The channel count comes from the size of loud, so the channel map must name exactly that
    // many speakers.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, static_cast<std::uint8_t>(loud.size())};
    pa_channel_map map{};
    if (pa_channel_map_parse(&map, channel_map.c_str()) == nullptr) return "bad channel map";
    int error = 0;
    pa_simple* playback =
        pa_simple_new(nullptr, "veilcast-test", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, &map, nullptr, &error);
    if (playback == nullptr) return std::string("pa_simple_new: ") + pa_strerror(error);
    // Frames, not samples: 600 ms at 48000 Hz make 28800 frames, and each holds one sample per
    // channel.
    const std::size_t frames = rate * static_cast<std::size_t>(length.count()) / 1000;
    std::vector<float> samples(frames * loud.size(), 0.0f);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto value =
            static_cast<float>(kToneAmplitude * std::sin(2 * kPi * kToneHz * static_cast<double>(i) / rate));
        // Samples are interleaved by frame. Silent channels keep the 0 that the vector was filled
        // with.
        for (std::size_t c = 0; c < loud.size(); ++c) {
            if (loud[c]) samples[i * loud.size() + c] = value;
        }
    }
    std::string outcome;
    // Draining waits until the server has played everything; freeing the stream without it could
    // cut off the end of the tone. It is skipped when the write has already failed.
    if (pa_simple_write(playback, samples.data(), samples.size() * sizeof(float), &error) < 0 ||
        pa_simple_drain(playback, &error) < 0) {
        outcome = std::string("playback: ") + pa_strerror(error);
    }
    pa_simple_free(playback);
    return outcome;
}

constexpr std::array<std::uint8_t, 32> kKey = {0x31, 0x42, 0x53, 0x64, 0x75, 0x86, 0x97, 0xA8, 0xB9, 0xCA, 0xDB,
                                               0xEC, 0xFD, 0x0E, 0x1F, 0x20, 0x13, 0x24, 0x35, 0x46, 0x57, 0x68,
                                               0x79, 0x8A, 0x9B, 0xAC, 0xBD, 0xCE, 0xDF, 0xE0, 0xF1, 0x02};

// The decoded form of one AUDIO plaintext: a 12-byte little-endian header, then the current chunk,
// then a repeat of the chunk sent two datagrams earlier.
struct AudioDatagram {
    std::size_t plaintext_size = 0;
    std::uint32_t sequence = 0;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    std::uint8_t bits = 0;
    // Length of one chunk in bytes, not of both: 480 stands for 120 stereo frames of 16-bit
    // samples, 2.5 ms at 48000 Hz.
    std::uint16_t chunk_bytes = 0;
    std::vector<std::int16_t> current;
    std::vector<std::int16_t> redundant;
};

// The headset's side on loopback and the host's Endpoint, connected, with the real audio thread.
class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override {
        SocketAddress loopback;
        loopback.ip = IpAddress::v4(127, 0, 0, 1);
        auto receiver = UdpSocket::bind(loopback);
        ASSERT_TRUE(receiver.ok());
        receiver_ = std::make_unique<UdpSocket>(std::move(receiver).value());
        auto sender = UdpSocket::bind(loopback);
        ASSERT_TRUE(sender.ok());
        endpoint_ = std::make_shared<Endpoint>(std::move(sender).value());
        auto cipher = SessionCipher::create(kKey, kHostToHeadsetNoncePrefix);
        // Made from the same key and nonce prefix as the cipher handed to the endpoint, so that
        // this side can open what the audio thread seals.
        auto opener = SessionCipher::create(kKey, kHostToHeadsetNoncePrefix);
        ASSERT_TRUE(cipher.ok() && opener.ok());
        opener_ = std::make_unique<SessionCipher>(std::move(opener).value());
        // The peer's fields are written under its lock, which is held to the end of the function.
        MutexLock lock(endpoint_->peer_lock());
        endpoint_->peer().address = receiver_->local_address().value();
        endpoint_->peer().cipher = std::move(cipher).value();
    }

    void TearDown() override {
        // The flag must be set before the join, as it is what tells the audio thread to end.
        endpoint_->stop = true;
        if (thread_.joinable()) thread_.join();
    }

    // The server outlives the audio thread: TearDown joins the thread before members go.
    bool serve(std::uint32_t rate, const std::string& sink_arguments) {
        // Call this before start() when a server is wanted: constructing it sets PULSE_SERVER,
        // which directs the capture to the private daemon.
        server_ = std::make_unique<PulseServer>(rate, sink_arguments);
        EXPECT_TRUE(server_->ok()) << server_->error();
        return server_->ok();
    }

    void start() {
        auto thread = start_audio_thread(endpoint_, enabled_);
        ASSERT_TRUE(thread.ok()) << thread.error().message;
        thread_ = std::move(thread).value();
    }

    // Returns nothing on a time-out, on a datagram that does not open, on another message type,
    // and on a plaintext shorter than the 12-byte header. Only the failed opening is also reported
    // as a test failure.
    std::optional<AudioDatagram> receive_one() {
        std::array<std::uint8_t, 1500> datagram{};
        std::array<std::uint8_t, 1500> plaintext{};
        const auto received = receiver_->receive(datagram);
        if (!received) return std::nullopt;
        const auto opened = opener_->open(ByteView(datagram.data(), received->length), plaintext);
        EXPECT_TRUE(opened.ok()) << "a datagram does not open with the session's key";
        if (!opened || opened->type != kTypeAudio || opened->length < 12) return std::nullopt;
        const std::uint8_t* p = plaintext.data();
        AudioDatagram d;
        d.plaintext_size = opened->length;
        d.sequence = load_u32le(p);
        d.rate = load_u32le(p + 4);
        d.channels = p[8];
        d.bits = p[9];
        d.chunk_bytes = load_u16le(p + 10);
        const std::size_t samples = (opened->length - 12) / 2;
        // Splits the samples at the chunk length. A plaintext of 12 + 960 bytes with 480-byte
        // chunks gives 480 samples, 240 current and 240 redundant; one of 12 + 480 leaves the
        // redundant part empty. The minimum covers a header that announces more than the datagram
        // holds.
        const std::size_t current = std::min<std::size_t>(d.chunk_bytes / 2, samples);
        for (std::size_t i = 0; i < samples; ++i) {
            (i < current ? d.current : d.redundant).push_back(static_cast<std::int16_t>(load_u16le(p + 12 + 2 * i)));
        }
        return d;
    }

    // Plays the tone while receiving; returns every datagram from the first one to the tone's end.
    std::vector<AudioDatagram> capture_tone(std::uint32_t rate, const std::string& channel_map,
                                            const std::vector<bool>& loud) {
        std::vector<AudioDatagram> out;
        // The capture is running once the first (silent) datagram is here.
        const Instant until = now() + 10s;
        while (out.empty() && now() < until) {
            if (auto d = receive_one()) out.push_back(std::move(*d));
        }
        if (out.empty()) return out;
        // Atomic because the receiving loop reads it while the player runs. The error string needs
        // no such care, since it is read only after the join.
        std::atomic<bool> played{false};
        std::string playback_error;
        std::thread player([&] {
            playback_error = play_tone(rate, channel_map, loud, 600ms);
            played = true;
        });
        // Upper limit in case playback never finishes.
        Instant quiet_after = now() + 20s;
        while (now() < quiet_after) {
            if (auto d = receive_one()) out.push_back(std::move(*d));
            // Once the tone has been played, the deadline moves to 300 ms from now, so datagrams
            // still on their way are collected too. It moves only once, because afterwards less
            // than 300 ms remain.
            if (played && quiet_after - now() > 300ms) quiet_after = now() + 300ms;
        }
        player.join();
        EXPECT_EQ(playback_error, "");
        return out;
    }

    std::string log() {
        const std::string path = data_dir_.file("veilcast.log");
        // The file may not exist yet when a test polls for a message, so a missing log reads as an
        // empty one.
        return file_exists(path) ? test::read_text(path) : std::string();
    }

    // Declared before data_, whose initialiser needs its path; the variable is also restored
    // before the directory goes.
    test::TempDir data_dir_;
    test::ScopedEnv data_{"VEILCAST_DATA_DIR", data_dir_.path()};
    std::unique_ptr<UdpSocket> receiver_;
    std::shared_ptr<Endpoint> endpoint_;
    std::unique_ptr<SessionCipher> opener_;
    std::shared_ptr<std::atomic<bool>> enabled_ = std::make_shared<std::atomic<bool>>(true);
    std::unique_ptr<PulseServer> server_;
    // Has to be joined before the fixture is destroyed, since destroying a joinable std::thread
    // terminates the program.
    std::thread thread_;
};

// Sequence numbers without a gap, the header, the sizes and the k − 2 redundancy throughout.
void expect_stream(const std::vector<AudioDatagram>& datagrams, std::uint32_t rate, std::uint16_t chunk_bytes) {
    // Holds pointers into the caller's vector, which stays unchanged throughout. It is filled
    // completely in the first loop, then used for lookups in the second.
    std::map<std::uint32_t, const AudioDatagram*> by_sequence;
    for (std::size_t k = 0; k < datagrams.size(); ++k) {
        const AudioDatagram& d = datagrams[k];
        if (k > 0) {
            ASSERT_EQ(d.sequence, datagrams[k - 1].sequence + 1) << "datagram " << k;
        }
        EXPECT_EQ(d.rate, rate);
        EXPECT_EQ(d.channels, 2);
        EXPECT_EQ(d.bits, 16);
        ASSERT_EQ(d.chunk_bytes, chunk_bytes);
        const std::size_t full = 12u + 2u * chunk_bytes;
        // Sequences 0 and 1 have no chunk two places back and carry the current one alone. With
        // 480-byte chunks that makes 492 bytes, against 972 from sequence 2 on.
        EXPECT_EQ(d.plaintext_size, d.sequence < 2 ? 12u + chunk_bytes : full) << "sequence " << d.sequence;
        by_sequence[d.sequence] = &d;
    }
    std::size_t checked = 0;
    for (const AudioDatagram& d : datagrams) {
        if (d.sequence < 2) continue;
        const auto older = by_sequence.find(d.sequence - 2);
        // Fails as well if the list does not begin with sequence 0, because the first repeated
        // chunk then has no original here.
        ASSERT_NE(older, by_sequence.end());
        EXPECT_EQ(d.redundant, older->second->current) << "sequence " << d.sequence << " carries k - 2";
        ++checked;
    }
    // Keeps a very short list from passing with hardly any comparison made.
    EXPECT_GT(checked, 100u);
}

struct Level {
    int left_peak = 0;
    int right_peak = 0;
    double left_crossings_per_ms = 0;
};

// Peaks of the loud chunks and the rate of sign changes of the left side across them.
Level measure(const std::vector<AudioDatagram>& datagrams, std::uint32_t rate) {
    Level level;
    std::vector<std::int16_t> left;
    for (const AudioDatagram& d : datagrams) {
        int chunk_peak = 0;
        for (const std::int16_t s : d.current) chunk_peak = std::max(chunk_peak, std::abs(int{s}));
        // Leaves out the silence before and after the tone, which would dilute the crossing rate.
        // The threshold lies well below the lowest peak expected here, about 4799.
        if (chunk_peak < 1000) continue;
        for (std::size_t i = 0; i + 1 < d.current.size(); i += 2) {
            level.left_peak = std::max(level.left_peak, std::abs(int{d.current[i]}));
            level.right_peak = std::max(level.right_peak, std::abs(int{d.current[i + 1]}));
            left.push_back(d.current[i]);
        }
    }
    int crossings = 0;
    int previous_sign = 0;
    for (const std::int16_t s : left) {
        // Gives -1, 0 or 1. Zeros are passed over, so 5, 0, -5 counts as one crossing and 5, 0, 5
        // as none.
        const int sign = (s > 0) - (s < 0);
        if (sign != 0 && previous_sign != 0 && sign != previous_sign) ++crossings;
        if (sign != 0) previous_sign = sign;
    }
    // One left sample stands for one frame, so 28800 of them at 48000 Hz are 600 ms; 1200
    // crossings then give 2.0 per millisecond. Without a loud chunk the rate stays 0.
    const double milliseconds = static_cast<double>(left.size()) * 1000.0 / rate;
    if (milliseconds > 0) level.left_crossings_per_ms = crossings / milliseconds;
    return level;
}

TEST_F(PulseCapture, ToneInTheDefaultSinkReachesTheHeadset) {
    ASSERT_TRUE(serve(48000, "rate=48000 channels=2 format=float32le"));
    start();
    const auto datagrams = capture_tone(48000, "front-left,front-right", {true, true});
    // The 600 ms tone alone fills 240 chunks of 2.5 ms.
    ASSERT_GT(datagrams.size(), 200u);
    expect_stream(datagrams, 48000, 480);
    const Level level = measure(datagrams, 48000);
    // 0.5 × 32767 rounded away from zero.
    EXPECT_NEAR(level.left_peak, 16384, 82);
    // The tolerance of 82 is about half a percent of 16384.
    EXPECT_NEAR(level.right_peak, 16384, 82);
    EXPECT_NEAR(level.left_crossings_per_ms, 2.0, 0.1) << "a 1 kHz tone changes sign twice per millisecond";
    EXPECT_NE(log().find("audio: 48000 Hz, 2 ch, F32 -> 16-bit stereo"), std::string::npos) << log();
}

TEST_F(PulseCapture, SurroundSinkIsDownMixedBySpeakerPosition) {
    // PulseAudio's own 5.1 order, which differs from the order of the mask bits: the centre
    // speaker is the fifth channel here and the third one of the down-mix.
    const std::string map = "front-left,front-right,rear-left,rear-right,front-center,lfe";
    ASSERT_TRUE(serve(44100, "rate=44100 channels=6 format=s16le channel_map=" + map));
    start();
    // Only the fifth channel is loud, the centre in this map. Mixing by channel number instead of
    // position would apply another speaker's weight.
    const auto datagrams = capture_tone(44100, map, {false, false, false, false, true, false});
    ASSERT_GT(datagrams.size(), 200u);
    // 44100 / 400 is 110.25, cut to 110 frames; at 4 bytes per stereo frame that makes 440.
    expect_stream(datagrams, 44100, 440);
    const Level level = measure(datagrams, 44100);
    // The centre reaches both sides at 0.7071 / 2.4142 of its level.
    const double expected = kToneAmplitude * 0.7071 / 2.4142 * 32767;
    // The expected peak is about 4799, with a margin of about 48.
    EXPECT_NEAR(level.left_peak, expected, expected * 0.01);
    EXPECT_NEAR(level.right_peak, expected, expected * 0.01);
    EXPECT_NE(log().find("audio: 44100 Hz, 6 ch, I16 -> 16-bit stereo"), std::string::npos) << log();
}

TEST_F(PulseCapture, ProbeReportsTheSinkFormatAndTheTonePeak) {
    ASSERT_TRUE(serve(48000, "rate=48000 channels=2 format=float32le"));
    std::string playback_error;
    // The probe blocks while it captures, so the tone plays from a second thread, and at 2.5
    // seconds it lasts longer than the two seconds of capture.
    std::thread player([&] { playback_error = play_tone(48000, "front-left,front-right", {true, true}, 2500ms); });
    const auto summary = run_audio_probe();
    // Joined before the first ASSERT, which may leave the function: a thread still joinable at
    // that point would terminate the program.
    player.join();
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    EXPECT_EQ(playback_error, "");
    const std::string prefix = "48000 Hz, 2 ch, F32: ";
    ASSERT_EQ(summary->rfind(prefix, 0), 0u) << *summary;
    EXPECT_NE(summary->find(" frames captured, peak 16384/32767"), std::string::npos) << *summary;
    // stol() stops at the space after the digits, which leaves the frame count.
    const long frames = std::stol(summary->substr(prefix.size()));
    EXPECT_GT(frames, 48000) << "two seconds of capture hold well over one second of frames";
}

TEST_F(PulseCapture, WithoutASoundServerTheThreadRetries) {
    test::TempDir nowhere;
    // Points at a socket path in an empty directory, so no server can answer, not even one that
    // runs on the machine.
    test::ScopedEnv server("PULSE_SERVER", "unix:" + nowhere.file("no-such.sock"));
    start();
    const Instant until = now() + 20s;
    while (log().find(", retrying") == std::string::npos && now() < until) std::this_thread::sleep_for(10ms);
    // The thread is ended before the check for datagrams, so nothing can be sent after it.
    // TearDown() then finds it no longer joinable and skips its own join.
    endpoint_->stop = true;
    thread_.join();
    EXPECT_NE(log().find("audio: PulseAudio: cannot reach the sound server: "), std::string::npos) << log();
    EXPECT_NE(log().find(", retrying"), std::string::npos) << log();
    EXPECT_TRUE(!receive_one().has_value()) << "nothing is sent without a capture";
}

}  // namespace

}  // namespace veilcast
