// The Endpoint: the UDP socket and everything the session loop, the receive loop, the audio
// thread and the rumble callback share about the one connected headset. Each group of fields
// has its own lock (or is an atomic). Lock order: the peer lock before the stream-info lock;
// the ControlState's store lock is never taken with the peer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/mutex.hpp"
#include "encoder/codec.hpp"
#include "net/crypto.hpp"
#include "net/peripheral_sinks.hpp"
#include "net/udp.hpp"

namespace veilcast {

// Where and how protected datagrams go; no address means no headset connected.
struct PeerRecord {
    std::optional<SocketAddress> address;
    std::optional<SessionCipher> cipher;  // host-to-headset
    std::uint64_t serial = 0;             // a new value for every new peer
    bool connected() const { return address.has_value() && cipher.has_value(); }
};

struct LossReport {
    std::uint32_t frames_received = 0;
    std::uint32_t frames_lost = 0;
    std::uint32_t third = 0;
};

// The STATUS contents.
struct StreamInfo {
    std::uint32_t stream_width = 0;
    std::uint32_t stream_height = 0;
    std::uint32_t desktop_width = 0;
    std::uint32_t desktop_height = 0;
    std::uint32_t dpi_scale_percent = 100;
    std::uint32_t frame_rate = 0;
    Codec codec = Codec::H264;
    std::string host_error;  // why the host cannot stream now; empty while a session runs
};

// Quality-of-service flows for the stream (qWAVE on Windows; absent elsewhere).
class QosFlows {
public:
    virtual ~QosFlows() = default;
    // Adds the socket's flow to an IPv4 peer; false when the network refuses.
    virtual bool add_flow(const UdpSocket& socket, const SocketAddress& peer) = 0;
    virtual void remove_flow() = 0;
};

// The platform's QoS, or nothing when it has none or it cannot start.
std::unique_ptr<QosFlows> create_qos_flows();

inline constexpr std::uint64_t kInitialPacingRate = 500'000'000;

class Endpoint {
public:
    explicit Endpoint(UdpSocket socket, std::unique_ptr<QosFlows> qos = nullptr)
        : socket_(std::move(socket)), qos_(std::move(qos)) {}

    UdpSocket& socket() { return socket_; }

    // Peer lock: held while any protected datagram is sealed and sent (a video frame holds it one
    // batch of datagrams at a time, not across its pacing), and while the peer changes. The
    // peer record is reached only through `peer()`, with this lock held:
    //     MutexLock lock(endpoint.peer_lock());
    //     endpoint.peer().connected();
    Mutex& peer_lock() VEILCAST_RETURN_CAPABILITY(peer_mutex_) { return peer_mutex_; }
    PeerRecord& peer() VEILCAST_REQUIRES(peer_mutex_) { return peer_; }

    bool connected() VEILCAST_EXCLUDES(peer_mutex_) {
        MutexLock lock(peer_mutex_);
        return peer_.connected();
    }

    // Key-frame lock.
    std::optional<Instant> last_forced_key_frame() {
        MutexLock lock(key_frame_mutex_);
        return last_forced_key_frame_;
    }
    void set_last_forced_key_frame(Instant at) {
        MutexLock lock(key_frame_mutex_);
        last_forced_key_frame_ = at;
    }

    // Connected-name lock.
    std::optional<std::string> connected_name() {
        MutexLock lock(name_mutex_);
        return connected_name_;
    }
    void set_connected_name(std::optional<std::string> name) {
        MutexLock lock(name_mutex_);
        connected_name_ = std::move(name);
    }

    // Loss-report lock.
    LossReport loss_report() {
        MutexLock lock(loss_mutex_);
        return loss_report_;
    }
    void set_loss_report(const LossReport& report) {
        MutexLock lock(loss_mutex_);
        loss_report_ = report;
    }

    // Stream-info lock (after the peer lock when both are held).
    StreamInfo stream_info() {
        MutexLock lock(stream_info_mutex_);
        return stream_info_;
    }
    void set_stream_info(const StreamInfo& info) {
        MutexLock lock(stream_info_mutex_);
        stream_info_ = info;
    }
    // Set by the service while no session can start; a session's stream info clears it.
    void set_host_error(std::string error) {
        MutexLock lock(stream_info_mutex_);
        stream_info_.host_error = std::move(error);
    }

    // Sinks lock: a session hands its input and gamepad sinks to the receive loop, which takes
    // them on its next turn and releases the ones it had; a session that ends hands over none.
    void offer_sinks(PeripheralSinks sinks) {
        PeripheralSinks replaced;  // an offer not taken yet, destroyed outside the lock
        {
            MutexLock lock(sinks_mutex_);
            if (offered_sinks_) replaced = std::move(*offered_sinks_);
            offered_sinks_ = std::move(sinks);
            sinks_offered_.store(true);
        }
    }
    std::optional<PeripheralSinks> take_offered_sinks() {
        if (!sinks_offered_.load()) return std::nullopt;
        MutexLock lock(sinks_mutex_);
        std::optional<PeripheralSinks> taken = std::move(offered_sinks_);
        offered_sinks_.reset();
        sinks_offered_.store(false);
        return taken;
    }

    // QoS lock: the flow's state. The receive loop adds the flow for a new IPv4 peer (false when
    // the network refused it; nothing and true without QoS or for IPv6) and removes it.
    bool add_qos_flow(const SocketAddress& peer) {
        if (!qos_ || peer.ip.is_v6()) return true;
        MutexLock lock(qos_mutex_);
        qos_flow_active_ = qos_->add_flow(socket_, peer);
        return qos_flow_active_;
    }
    void remove_qos_flow() {
        if (!qos_) return;
        MutexLock lock(qos_mutex_);
        if (!qos_flow_active_) return;
        qos_->remove_flow();
        qos_flow_active_ = false;
    }

    std::atomic<std::uint64_t> pacing_rate{kInitialPacingRate};  // bits per second
    std::atomic<std::uint32_t> key_ack{0};                       // next expected key sequence
    std::atomic<std::uint32_t> requested_width{0};
    std::atomic<std::uint32_t> display_rate{0};
    std::atomic<std::uint32_t> headset_pointer_serial{0};
    std::atomic<bool> headset_draws_pointer{false};
    std::atomic<bool> key_frame_requested{false};
    std::atomic<bool> stop{false};

    ~Endpoint() { remove_qos_flow(); }

private:
    UdpSocket socket_;
    Mutex peer_mutex_;
    PeerRecord peer_ VEILCAST_GUARDED_BY(peer_mutex_);
    const std::unique_ptr<QosFlows> qos_;
    Mutex qos_mutex_;
    bool qos_flow_active_ VEILCAST_GUARDED_BY(qos_mutex_) = false;
    Mutex key_frame_mutex_;
    std::optional<Instant> last_forced_key_frame_ VEILCAST_GUARDED_BY(key_frame_mutex_);
    Mutex name_mutex_;
    std::optional<std::string> connected_name_ VEILCAST_GUARDED_BY(name_mutex_);
    Mutex loss_mutex_;
    LossReport loss_report_ VEILCAST_GUARDED_BY(loss_mutex_);
    Mutex stream_info_mutex_;
    StreamInfo stream_info_ VEILCAST_GUARDED_BY(stream_info_mutex_);
    Mutex sinks_mutex_;
    std::optional<PeripheralSinks> offered_sinks_ VEILCAST_GUARDED_BY(sinks_mutex_);
    std::atomic<bool> sinks_offered_{false};
};

}  // namespace veilcast
