// No QoS flows on Linux: there is no qWAVE, and the stream does not depend on it.
#include "net/endpoint.hpp"

namespace veilcast {

std::unique_ptr<QosFlows> create_qos_flows() { return nullptr; }

}  // namespace veilcast
