// How the NV12 converter reports Wine's missing video processor: Wine 8 has no ID3D11VideoDevice
// (E_NOINTERFACE), Wine 10 has one whose processor enumerator is not implemented (E_NOTIMPL).
#pragma once

#include <string_view>

namespace veilcast::test {

inline bool names_wines_missing_video_processor(std::string_view message) {
    const auto is = [&](std::string_view call, std::string_view hresult) {
        return message.substr(0, call.size()) == call && message.find(hresult) != std::string_view::npos;
    };
    return is("QueryInterface(ID3D11VideoDevice): ", "(HRESULT 0x80004002)") ||
           is("CreateVideoProcessorEnumerator: ", "(HRESULT 0x80004001)");
}

}  // namespace veilcast::test
