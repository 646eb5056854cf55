// Stub bases for a fake hardware encoder transform (Wine lists no video encoder MFT): every
// method fails with E_NOTIMPL, so the fake overrides only the calls the encoder makes and any
// other call shows up as a failure. Generated from the interface declarations of the MinGW-w64
// headers; IUnknown is left to the fake.
#pragma once

#include <mftransform.h>
#include <mfobjects.h>
#include <strmif.h>  // ICodecAPI (icodecapi.h clashes with it)

namespace veilcast::test {

class StubMFTransform : public IMFTransform {
public:
    HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD* /*pdwInputMinimum*/, DWORD* /*pdwInputMaximum*/,
                                              DWORD* /*pdwOutputMinimum*/, DWORD* /*pdwOutputMaximum*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* /*pcInputStreams*/, DWORD* /*pcOutputStreams*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD /*dwInputIDArraySize*/, DWORD* /*pdwInputIDs*/,
                                           DWORD /*dwOutputIDArraySize*/, DWORD* /*pdwOutputIDs*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD /*dwInputStreamID*/,
                                                 MFT_INPUT_STREAM_INFO* /*pStreamInfo*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD /*dwOutputStreamID*/,
                                                  MFT_OUTPUT_STREAM_INFO* /*pStreamInfo*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** /*pAttributes*/) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD /*dwInputStreamID*/,
                                                       IMFAttributes** /*pAttributes*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD /*dwOutputStreamID*/,
                                                        IMFAttributes** /*pAttributes*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD /*dwStreamID*/) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD /*cStreams*/, DWORD* /*adwStreamIDs*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD /*dwInputStreamID*/, DWORD /*dwTypeIndex*/,
                                                    IMFMediaType** /*ppType*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD /*dwOutputStreamID*/, DWORD /*dwTypeIndex*/,
                                                     IMFMediaType** /*ppType*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD /*dwInputStreamID*/, IMFMediaType* /*pType*/,
                                           DWORD /*dwFlags*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD /*dwOutputStreamID*/, IMFMediaType* /*pType*/,
                                            DWORD /*dwFlags*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD /*dwInputStreamID*/, IMFMediaType** /*ppType*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD /*dwOutputStreamID*/, IMFMediaType** /*ppType*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD /*dwInputStreamID*/, DWORD* /*pdwFlags*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD* /*pdwFlags*/) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG /*hnsLowerBound*/, LONGLONG /*hnsUpperBound*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD /*dwInputStreamID*/, IMFMediaEvent* /*pEvent*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE /*eMessage*/, ULONG_PTR /*ulParam*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD /*dwInputStreamID*/, IMFSample* /*pSample*/,
                                           DWORD /*dwFlags*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD /*dwFlags*/, DWORD /*cOutputBufferCount*/,
                                            MFT_OUTPUT_DATA_BUFFER* /*pOutputSamples*/, DWORD* /*pdwStatus*/) override {
        return E_NOTIMPL;
    }
};

class StubMFMediaEventGenerator : public IMFMediaEventGenerator {
public:
    HRESULT STDMETHODCALLTYPE GetEvent(DWORD /*dwFlags*/, IMFMediaEvent** /*ppEvent*/) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* /*pCallback*/, IUnknown* /*punkState*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* /*pResult*/, IMFMediaEvent** /*ppEvent*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType /*met*/, REFGUID /*guidExtendedType*/, HRESULT /*hrStatus*/,
                                         const PROPVARIANT* /*pvValue*/) override {
        return E_NOTIMPL;
    }
};

class StubCodecAPI : public ICodecAPI {
public:
    HRESULT STDMETHODCALLTYPE IsSupported(const GUID* /*Api*/) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsModifiable(const GUID* /*Api*/) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetParameterRange(const GUID* /*Api*/, VARIANT* /*ValueMin*/, VARIANT* /*ValueMax*/,
                                                VARIANT* /*SteppingDelta*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetParameterValues(const GUID* /*Api*/, VARIANT** /*Values*/,
                                                 ULONG* /*ValuesCount*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultValue(const GUID* /*Api*/, VARIANT* /*Value*/) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetValue(const GUID* /*Api*/, VARIANT* /*Value*/) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetValue(const GUID* /*Api*/, VARIANT* /*Value*/) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterForEvent(const GUID* /*Api*/, LONG_PTR /*userData*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterForEvent(const GUID* /*Api*/) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllDefaults() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetValueWithNotify(const GUID* /*Api*/, VARIANT* /*Value*/, GUID** /*ChangedParam*/,
                                                 ULONG* /*ChangedParamCount*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetAllDefaultsWithNotify(GUID** /*ChangedParam*/, ULONG* /*ChangedParamCount*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetAllSettings(IStream* /*a*/) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllSettings(IStream* /*a*/) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllSettingsWithNotify(IStream* /*a*/, GUID** /*ChangedParam*/,
                                                       ULONG* /*ChangedParamCount*/) override {
        return E_NOTIMPL;
    }
};

}  // namespace veilcast::test
