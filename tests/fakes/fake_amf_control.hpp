// The control block of the fake amfrt64.dll: what the test asks of it and what it recorded.
// Plain data only: the DLL has its own C runtime.
#pragma once

#include <cstdint>

#include "platform/windows/encode/amf_api.hpp"

namespace veilcast::test {

enum class AmfStep : int {
    None,
    Init,
    CreateContext,
    InitDX11,
    CreateComponent,
    ComponentInit,
    CreateSurface,
    Submit,
    Query,
    QueryBuffer
};

struct AmfProperty {
    wchar_t name[48];
    std::uint32_t type;
    std::int64_t value;          // int64, or the bool
    std::int32_t first, second;  // size (width, height) or rate (num, den)
};

struct FakeAmfControl {
    // Set by the test.
    std::uint64_t runtime_version;
    amf::AMF_RESULT query_version_status;
    AmfStep fail_step;
    amf::AMF_RESULT fail_status;
    wchar_t refuse_property[48];  // the component refuses this property with AMF_FAIL
    int repeats_per_picture;      // AMF_REPEAT answers before each output
    bool never_output;
    std::uint64_t output_size;  // 0: a small picture

    // Recorded.
    char calls[2048];
    std::uint64_t init_version;
    wchar_t component_id[48];
    void* dx11_device;
    std::uint32_t dx_version;
    AmfProperty component_properties[48];
    int component_property_count;
    AmfProperty surface_properties[16];  // of the last picture
    int surface_property_count;
    void* surface_texture;
    bool surface_observer;
    std::uint32_t init_format;
    std::int32_t init_width, init_height;
    wchar_t output_type_name[48];  // the property read from the last output
    int submits, queries;
    int live;  // surfaces, data and buffers not yet released
};

using FakeAmfControlFunction = FakeAmfControl* (*)();
using FakeAmfResetFunction = void (*)();

}  // namespace veilcast::test
