// Loopback capture with Core Audio: the default render endpoint (console role) opened in shared
// mode with the loopback flag, a 20 ms buffer and no event: the capture client is polled. Used
// on a thread in the multithreaded COM apartment (the "audio" thread, the console's main thread).
#include <windows.h>
#include <objbase.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <wrl/client.h>

#include "core/bytes.hpp"
#include "platform/windows/win32_error.hpp"
#include "peripherals/audio.hpp"

namespace veilcast {

namespace {

using Microsoft::WRL::ComPtr;

constexpr REFERENCE_TIME kBufferDuration = 200'000;  // 100 ns units: 20 ms
// cbSize is the last two of these bytes, at offset 16.
constexpr std::size_t kWaveFormatHeader = 18;        // WAVEFORMATEX before its cbSize extra bytes

Error failure(const char* what, HRESULT hr) { return make_error(hresult_text(what, hr)); }

// Calls go open, start, read_packets repeatedly, then close. Open obtains the device, the client
// and the mix format; start uses up that format and obtains the capture client that read_packets
// needs. Close undoes any stage reached, so it also serves the destructor and a repeated open.
class WasapiLoopback final : public LoopbackCapture {
public:
    WasapiLoopback() = default;
    ~WasapiLoopback() override { close(); }
    WasapiLoopback(const WasapiLoopback&) = delete;
    WasapiLoopback& operator=(const WasapiLoopback&) = delete;

    // A failure part-way leaves the interfaces obtained so far in the members; the next open or
    // close, or the destructor, releases them.
    Result<WaveFormat> open() override {
        close();
        HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&enumerator_));
        if (FAILED(hr)) return failure("CoCreateInstance(MMDeviceEnumerator)", hr);
        hr = enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &device_);
        if (FAILED(hr)) return failure("IMMDeviceEnumerator::GetDefaultAudioEndpoint", hr);
        hr = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                               reinterpret_cast<void**>(client_.ReleaseAndGetAddressOf()));
        if (FAILED(hr)) return failure("IMMDevice::Activate(IAudioClient)", hr);
        hr = client_->GetMixFormat(&mix_);
        if (FAILED(hr)) return failure("IAudioClient::GetMixFormat", hr);

        const auto* bytes = reinterpret_cast<const std::uint8_t*>(mix_);
        // The format's length varies with its extension: an extensible format with a cbSize of 22
        // gives 18 + 22 = 40 bytes.
        const std::size_t size = kWaveFormatHeader + load_u16le(bytes + 16);
        const auto format = parse_wave_format(ByteView(bytes, size));
        // This counts as success with a default WaveFormat, not as an error, so the caller has to
        // tell it by the returned values. block_align_ is not set on this path.
        if (!format) return WaveFormat{};  // an extensible tag without its extension: unsupported
        block_align_ = format->block_align;
        return *format;
    }

    // Works once for each open: mix_ is gone afterwards, whether or not Initialize succeeded, so
    // another start needs a new open.
    Status start() override {
        if (client_.Get() == nullptr || mix_ == nullptr) return make_error("no output device open");
        HRESULT hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, kBufferDuration, 0,
                                         mix_, nullptr);
        // Freed before the result is checked, so that both outcomes release it; the null keeps
        // close from freeing it again.
        CoTaskMemFree(mix_);
        mix_ = nullptr;
        if (FAILED(hr)) return failure("IAudioClient::Initialize", hr);
        hr = client_->GetService(IID_PPV_ARGS(&capture_));
        if (FAILED(hr)) return failure("IAudioClient::GetService(IAudioCaptureClient)", hr);
        hr = client_->Start();
        if (FAILED(hr)) return failure("IAudioClient::Start", hr);
        started_ = true;
        return {};
    }

    // Drains what is waiting and returns the number of packets, 0 when there are none. On an error
    // the count is lost, though the handler has already had the earlier packets.
    Result<std::size_t> read_packets(const PacketHandler& handler) override {
        if (capture_.Get() == nullptr) return make_error("no capture started");
        UINT32 waiting = 0;
        HRESULT hr = capture_->GetNextPacketSize(&waiting);
        if (FAILED(hr)) return failure("IAudioCaptureClient::GetNextPacketSize", hr);
        std::size_t packets = 0;
        while (waiting > 0) {
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
            if (FAILED(hr)) return failure("IAudioCaptureClient::GetBuffer", hr);
            if (hr == AUDCLNT_S_BUFFER_EMPTY) break;  // nothing obtained: nothing to release
            // A frame holds one sample for each channel, so 480 frames at a block align of 8 make
            // 3840 bytes. With no data pointer the view is empty, but the frame count still
            // reaches the handler.
            const ByteView view = data != nullptr ? ByteView(data, std::size_t{frames} * block_align_) : ByteView();
            // The view points into the audio engine's buffer and ends with ReleaseBuffer below, so
            // the handler must copy what it wants to keep.
            handler(CapturePacket{view, frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0});
            hr = capture_->ReleaseBuffer(frames);
            if (FAILED(hr)) return failure("IAudioCaptureClient::ReleaseBuffer", hr);
            ++packets;
            // Asked again after each release, so packets that arrive while the handler runs are
            // taken in the same call.
            hr = capture_->GetNextPacketSize(&waiting);
            if (FAILED(hr)) return failure("IAudioCaptureClient::GetNextPacketSize", hr);
        }
        return packets;
    }

    void close() override {
        // started_ is set only after a successful Start, so client_ is not null here. Stopping
        // comes before the interfaces are let go.
        if (started_) client_->Stop();  // a device already gone refuses; nothing to do about it
        started_ = false;
        capture_.Reset();
        if (mix_ != nullptr) CoTaskMemFree(mix_);
        mix_ = nullptr;
        client_.Reset();
        device_.Reset();
        enumerator_.Reset();
    }

private:
    bool started_ = false;
    ComPtr<IMMDeviceEnumerator> enumerator_;
    ComPtr<IMMDevice> device_;
    ComPtr<IAudioClient> client_;
    ComPtr<IAudioCaptureClient> capture_;
    // Allocated by GetMixFormat with the COM task allocator; held from open until start or close
    // frees it.
    WAVEFORMATEX* mix_ = nullptr;
    std::size_t block_align_ = 0;
};

}  // namespace

std::unique_ptr<LoopbackCapture> create_loopback_capture() { return std::make_unique<WasapiLoopback>(); }

}  // namespace veilcast
