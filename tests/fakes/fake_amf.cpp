// A fake amfrt64.dll for the tests: AMFQueryVersion and AMFInit, a factory, a context, an
// encoder component, surfaces and output buffers laid out with the vendor layer's own tables.
// It records every property it is given with its type and value, hands back one small bitstream
// per picture (a key frame when one was forced on the surface), and fails where it is told to.
#include <windows.h>

#include <cstring>
#include <cwchar>

#include "fakes/fake_amf_control.hpp"

using namespace veilcast::amf;
using namespace veilcast::test;

namespace {

// The one state block shared by the whole DLL. A test reads and writes it through the pointer from
// fake_amf_control, and a reset clears it in place, so that pointer stays good.
FakeAmfControl control;
// Every output buffer hands out this same array, so a new output overwrites the first two bytes
// seen through an earlier buffer.
std::uint8_t picture[8 * 1024 * 1024 + 1];
bool forced_key;  // the submitted picture asked for a key frame
int pending;      // pictures submitted and not yet output
int repeats_left;

// Zeroing sets fail_step to None and empties the recorded lists. Objects still held by the caller
// are not freed, yet live restarts at 0, so releasing them afterwards takes it below zero.
void reset() {
    std::memset(&control, 0, sizeof(control));
    control.runtime_version = AMF_FULL_VERSION;
    control.fail_status = AMF_FAIL;
    forced_key = false;
    pending = 0;
    repeats_left = 0;
}

// Calls collect in order in a single string, such as "AMFQueryVersion;AMFInit;", which lets a test
// compare a whole sequence at once.
void record(const char* name) {
    std::strncat(control.calls, name, sizeof(control.calls) - std::strlen(control.calls) - 2);
    std::strncat(control.calls, ";", sizeof(control.calls) - std::strlen(control.calls) - 1);
}

// One step can fail at a time, and it goes on failing until the test changes fail_step or resets.
bool fails(AmfStep step) { return control.fail_step == step; }

// The target must hold 48 characters. A longer name is cut to 47, and wcsncpy adds no terminator
// in that case, hence the explicit one. A null name is stored as empty.
void copy_name(wchar_t* to, const wchar_t* from) {
    std::wcsncpy(to, from ? from : L"", 47);
    to[47] = 0;
}

// A variant of any other type keeps its type number with zero values. A rate of 60/1 gives first
// 60 and second 1, while value stays 0.
AmfProperty to_record(const wchar_t* name, const AMFVariantStruct& value) {
    AmfProperty p{};
    copy_name(p.name, name);
    p.type = value.type;
    if (value.type == AMF_VARIANT_BOOL) p.value = value.boolValue;
    if (value.type == AMF_VARIANT_INT64) p.value = value.int64Value;
    if (value.type == AMF_VARIANT_SIZE) {
        p.first = value.sizeValue.width;
        p.second = value.sizeValue.height;
    }
    if (value.type == AMF_VARIANT_RATE) {
        p.first = static_cast<std::int32_t>(value.rateValue.num);
        p.second = static_cast<std::int32_t>(value.rateValue.den);
    }
    return p;
}

// Output buffers.
struct Buffer {
    // Must stay the first member: the callbacks receive a pointer to the face and cast it back to
    // the whole Buffer.
    AMFBuffer face;
    long refs;
    bool key;
    std::size_t size;
};
amf_long WINAPI buffer_acquire(AMFBuffer* b) { return ++reinterpret_cast<Buffer*>(b)->refs; }
// A buffer starts with one reference, owned by its Data. It is deleted, and leaves the live count,
// when the last holder lets go.
amf_long WINAPI buffer_release(AMFBuffer* b) {
    auto* buffer = reinterpret_cast<Buffer*>(b);
    const long refs = --buffer->refs;
    if (refs == 0) {
        --control.live;
        delete buffer;
    }
    return refs;
}
// The name is recorded but does not affect the answer: any property reads as int64 0 for a key
// frame and 1 otherwise.
AMF_RESULT WINAPI buffer_get_property(AMFBuffer* b, const wchar_t* name, AMFVariantStruct* value) {
    copy_name(control.output_type_name, name);
    if (!value) return AMF_FAIL;
    value->type = AMF_VARIANT_INT64;
    value->int64Value = reinterpret_cast<Buffer*>(b)->key ? 0 : 1;
    return AMF_OK;
}
amf_size WINAPI buffer_size(AMFBuffer* b) { return reinterpret_cast<Buffer*>(b)->size; }
void* WINAPI buffer_native(AMFBuffer*) { return picture; }
// Slots not assigned here stay null, so the code under test can call only the entries filled in.
// The other tables work the same way.
const AMFBufferVtbl buffer_table = [] {
    AMFBufferVtbl t{};
    t.Acquire = buffer_acquire;
    t.Release = buffer_release;
    t.GetProperty = buffer_get_property;
    t.GetSize = buffer_size;
    t.GetNative = buffer_native;
    return t;
}();

// Output data, whose AMFBuffer interface is the buffer above.
struct Data {
    AMFData face;
    long refs;
    // Holds one reference, given back when the Data is deleted.
    Buffer* buffer;
};
// Dropping the data does not invalidate a buffer obtained from it: QueryInterface raised the
// buffer to 2 references, this release leaves 1, and the caller's own release frees it.
amf_long WINAPI data_release(AMFData* d) {
    auto* data = reinterpret_cast<Data*>(d);
    const long refs = --data->refs;
    if (refs == 0) {
        buffer_release(&data->buffer->face);
        --control.live;
        delete data;
    }
    return refs;
}
// On success the caller owns a new reference to the buffer and must release it apart from the
// data. On failure the out pointer is left untouched.
AMF_RESULT WINAPI data_query_interface(AMFData* d, const AMFGuid* iid, void** out) {
    if (!iid || !out || std::memcmp(iid, &IID_AMFBuffer, sizeof(AMFGuid)) != 0) return AMF_FAIL;  // AMF_NO_INTERFACE
    if (fails(AmfStep::QueryBuffer)) return control.fail_status;
    Buffer* buffer = reinterpret_cast<Data*>(d)->buffer;
    buffer_acquire(&buffer->face);
    *out = &buffer->face;
    return AMF_OK;
}
const AMFDataVtbl data_table = [] {
    AMFDataVtbl t{};
    t.Release = data_release;
    t.QueryInterface = data_query_interface;
    return t;
}();

// Input surfaces.
struct Surface {
    AMFSurface face;
    long refs;
};
amf_long WINAPI surface_release(AMFSurface* s) {
    auto* surface = reinterpret_cast<Surface*>(s);
    const long refs = --surface->refs;
    if (refs == 0) {
        --control.live;
        delete surface;
    }
    return refs;
}
AMF_RESULT WINAPI surface_set_property(AMFSurface*, const wchar_t* name, AMFVariantStruct value) {
    if (control.surface_property_count < 16)
        control.surface_properties[control.surface_property_count++] = to_record(name, value);
    return AMF_OK;
}
const AMFSurfaceVtbl surface_table = [] {
    AMFSurfaceVtbl t{};
    t.Release = surface_release;
    t.SetProperty = surface_set_property;
    return t;
}();

// The component.
AMFComponent component;
AMF_RESULT WINAPI component_set_property(AMFComponent*, const wchar_t* name, AMFVariantStruct value) {
    if (control.component_property_count < 48) {
        control.component_properties[control.component_property_count++] = to_record(name, value);
    }
    return name && std::wcscmp(name, control.refuse_property) == 0 ? AMF_FAIL : AMF_OK;
}
AMF_RESULT WINAPI component_init(AMFComponent*, std::uint32_t format, std::int32_t width, std::int32_t height) {
    record("Component::Init");
    control.init_format = format;
    control.init_width = width;
    control.init_height = height;
    return fails(AmfStep::ComponentInit) ? control.fail_status : AMF_OK;
}
AMF_RESULT WINAPI component_terminate(AMFComponent*) {
    record("Component::Terminate");
    return AMF_OK;
}
amf_long WINAPI component_release(AMFComponent*) {
    record("Component::Release");
    return 0;
}
AMF_RESULT WINAPI component_submit(AMFComponent*, AMFData* input) {
    record("SubmitInput");
    ++control.submits;
    if (!input) return AMF_FAIL;
    if (fails(AmfStep::Submit)) return control.fail_status;
    forced_key = false;
    for (int i = 0; i < control.surface_property_count; ++i) {
        const AmfProperty& p = control.surface_properties[i];
        if ((std::wcscmp(p.name, L"ForcePictureType") == 0 || std::wcscmp(p.name, L"HevcForcePictureType") == 0) &&
            p.value == 2)
            forced_key = true;
        if (std::wcscmp(p.name, L"Av1ForceFrameType") == 0 && p.value == 1) forced_key = true;
    }
    ++pending;
    repeats_left = control.repeats_per_picture;
    return AMF_OK;
}
AMF_RESULT WINAPI component_query(AMFComponent*, AMFData** out) {
    ++control.queries;
    if (!out) return AMF_FAIL;
    *out = nullptr;
    if (fails(AmfStep::Query)) return control.fail_status;
    if (control.never_output || pending == 0 || repeats_left-- > 0) return AMF_REPEAT;
    --pending;
    auto* buffer = new Buffer{{&buffer_table}, 1, forced_key, control.output_size ? control.output_size : 20};
    if (buffer->size > sizeof(picture)) buffer->size = 20;
    picture[0] = static_cast<std::uint8_t>(control.submits);
    picture[1] = forced_key ? 0xAA : 0x55;
    auto* data = new Data{{&data_table}, 1, buffer};
    control.live += 2;
    *out = &data->face;
    return AMF_OK;
}
const AMFComponentVtbl component_table = [] {
    AMFComponentVtbl t{};
    t.Release = component_release;
    t.SetProperty = component_set_property;
    t.Init = component_init;
    t.Terminate = component_terminate;
    t.SubmitInput = component_submit;
    t.QueryOutput = component_query;
    return t;
}();

// The context.
AMFContext context;
amf_long WINAPI context_release(AMFContext*) {
    record("Context::Release");
    return 0;
}
AMF_RESULT WINAPI context_terminate(AMFContext*) {
    record("Context::Terminate");
    return AMF_OK;
}
AMF_RESULT WINAPI context_init_dx11(AMFContext*, void* device, std::uint32_t version) {
    record("InitDX11");
    control.dx11_device = device;
    control.dx_version = version;
    return fails(AmfStep::InitDX11) ? control.fail_status : AMF_OK;
}
AMF_RESULT WINAPI context_surface(AMFContext*, void* texture, AMFSurface** out, void* observer) {
    control.surface_texture = texture;
    control.surface_observer = observer != nullptr;
    // A new surface starts a new property list, even when the creation then fails.
    control.surface_property_count = 0;
    if (!out || !texture) return AMF_FAIL;
    if (fails(AmfStep::CreateSurface)) return control.fail_status;
    auto* surface = new Surface{{&surface_table}, 1};
    ++control.live;
    *out = &surface->face;
    return AMF_OK;
}
const AMFContextVtbl context_table = [] {
    AMFContextVtbl t{};
    t.Release = context_release;
    t.Terminate = context_terminate;
    t.InitDX11 = context_init_dx11;
    t.CreateSurfaceFromDX11Native = context_surface;
    return t;
}();

// The factory.
AMFFactory factory;
AMF_RESULT WINAPI factory_create_context(AMFFactory*, AMFContext** out) {
    record("CreateContext");
    if (fails(AmfStep::CreateContext)) return control.fail_status;
    context.pVtbl = &context_table;
    *out = &context;
    return AMF_OK;
}
// Accepts only the context this factory handed out. The id is recorded first, so it can be checked
// after a failure too.
AMF_RESULT WINAPI factory_create_component(AMFFactory*, AMFContext* in, const wchar_t* id, AMFComponent** out) {
    record("CreateComponent");
    copy_name(control.component_id, id);
    if (in != &context || !out) return AMF_FAIL;
    if (fails(AmfStep::CreateComponent)) return control.fail_status;
    component.pVtbl = &component_table;
    *out = &component;
    return AMF_OK;
}
const AMFFactoryVtbl factory_table = [] {
    AMFFactoryVtbl t{};
    t.CreateContext = factory_create_context;
    t.CreateComponent = factory_create_component;
    return t;
}();

}  // namespace

extern "C" {

// The version is written even when query_version_status reports an error.
__declspec(dllexport) AMF_RESULT AMFQueryVersion(std::uint64_t* version) {
    record("AMFQueryVersion");
    if (!version) return AMF_FAIL;
    *version = control.runtime_version;
    return control.query_version_status;
}

// The requested version is recorded but not compared with runtime_version.
__declspec(dllexport) AMF_RESULT AMFInit(std::uint64_t version, AMFFactory** out) {
    record("AMFInit");
    control.init_version = version;
    if (!out) return AMF_FAIL;
    if (fails(AmfStep::Init)) return control.fail_status;
    factory.pVtbl = &factory_table;
    *out = &factory;
    return AMF_OK;
}

__declspec(dllexport) FakeAmfControl* fake_amf_control() { return &control; }
__declspec(dllexport) void fake_amf_reset() { reset(); }

// Sets the defaults as the DLL loads, before a test can call an export.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) reset();
    return TRUE;
}

}  // extern "C"
