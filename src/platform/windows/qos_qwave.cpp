// QoS flows through qWAVE: the stream's socket marked as audio/video traffic towards an IPv4
// peer. Optional: without a handle (Wine, a service that is off) the stream goes on unmarked.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "net/endpoint.hpp"

// qos2.h does not compile with the MinGW-w64 headers (QOS_FLOWID is used before its typedef,
// QOS_NON_ADAPTIVE_FLOW is missing): the few qWAVE names used here, from the public documentation.
namespace veilcast::qwave {

using FlowId = UINT32;  // QOS_FLOWID
struct Version {        // QOS_VERSION
    USHORT major_version;
    USHORT minor_version;
};
enum TrafficType : int {  // QOS_TRAFFIC_TYPE
    TrafficTypeBestEffort = 0,
    TrafficTypeBackground = 1,
    TrafficTypeExcellentEffort = 2,
    TrafficTypeAudioVideo = 3,  // QOSTrafficTypeAudioVideo
    TrafficTypeVoice = 4,
    TrafficTypeControl = 5,
};
constexpr DWORD kNonAdaptiveFlow = 0x00000002;  // QOS_NON_ADAPTIVE_FLOW

extern "C" {
BOOL WINAPI QOSCreateHandle(Version* version, HANDLE* qos_handle);
BOOL WINAPI QOSCloseHandle(HANDLE qos_handle);
BOOL WINAPI QOSAddSocketToFlow(HANDLE qos_handle, SOCKET socket, sockaddr* destination, TrafficType traffic_type,
                               DWORD flags, FlowId* flow_id);
BOOL WINAPI QOSRemoveSocketFromFlow(HANDLE qos_handle, SOCKET socket, FlowId flow_id, DWORD flags);
}

}  // namespace veilcast::qwave

namespace veilcast {

namespace {

// The Endpoint's QoS lock guards every call; this object keeps the one active flow.
class QwaveFlows final : public QosFlows {
public:
    explicit QwaveFlows(HANDLE handle) : handle_(handle) {}
    QwaveFlows(const QwaveFlows&) = delete;
    QwaveFlows& operator=(const QwaveFlows&) = delete;

    ~QwaveFlows() override {
        remove_flow();
        qwave::QOSCloseHandle(handle_);
    }

    bool add_flow(const UdpSocket& socket, const SocketAddress& peer) override {
        if (peer.ip.is_v6()) return false;  // qWAVE flows are requested for IPv4 peers only
        remove_flow();
        sockaddr_in destination{};
        destination.sin_family = AF_INET;
        destination.sin_port = htons(peer.port);
        std::memcpy(&destination.sin_addr, peer.ip.bytes.data(), 4);
        qwave::FlowId flow_id = 0;
        if (!qwave::QOSAddSocketToFlow(handle_, static_cast<SOCKET>(socket.native_handle()),
                                       reinterpret_cast<sockaddr*>(&destination), qwave::TrafficTypeAudioVideo,
                                       qwave::kNonAdaptiveFlow, &flow_id)) {
            return false;
        }
        flow_id_ = flow_id;
        active_ = true;
        return true;
    }

    void remove_flow() override {
        if (!active_) return;
        qwave::QOSRemoveSocketFromFlow(handle_, 0, flow_id_, 0);
        active_ = false;
    }

private:
    HANDLE handle_;
    qwave::FlowId flow_id_ = 0;
    bool active_ = false;
};

}  // namespace

std::unique_ptr<QosFlows> create_qos_flows() {
    qwave::Version version{1, 0};
    HANDLE handle = nullptr;
    if (!qwave::QOSCreateHandle(&version, &handle) || handle == nullptr) return nullptr;
    return std::make_unique<QwaveFlows>(handle);
}

}  // namespace veilcast
