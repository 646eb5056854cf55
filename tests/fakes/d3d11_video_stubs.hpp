// Stub bases for fakes of the Direct3D 11 video processor interfaces (which Wine does not
// offer): every method fails with E_NOTIMPL (or does nothing), so a fake overrides only the
// calls the code under test makes and any other call shows up as a failure. Generated from the
// interface declarations of the MinGW-w64 headers; IUnknown is left to the fake.
#pragma once

#include <d3d11_1.h>

namespace veilcast::test {

class StubVideoProcessorEnumerator : public ID3D11VideoProcessorEnumerator {
public:
    // ID3D11DeviceChild
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** /*ppDevice*/) override {}
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID /*guid*/, UINT* /*pDataSize*/, void* /*pData*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID /*guid*/, UINT /*DataSize*/, const void* /*pData*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID /*guid*/, const IUnknown* /*pData*/) override {
        return E_NOTIMPL;
    }
    // ID3D11VideoProcessorEnumerator
    HRESULT STDMETHODCALLTYPE
    GetVideoProcessorContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* /*pContentDesc*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CheckVideoProcessorFormat(DXGI_FORMAT /*Format*/, UINT* /*pFlags*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetVideoProcessorCaps(D3D11_VIDEO_PROCESSOR_CAPS* /*pCaps*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetVideoProcessorRateConversionCaps(
        UINT /*TypeIndex*/, D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS* /*pCaps*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetVideoProcessorCustomRate(UINT /*TypeIndex*/, UINT /*CustomRateIndex*/,
                                                          D3D11_VIDEO_PROCESSOR_CUSTOM_RATE* /*pRate*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetVideoProcessorFilterRange(D3D11_VIDEO_PROCESSOR_FILTER /*Filter*/,
                                                           D3D11_VIDEO_PROCESSOR_FILTER_RANGE* /*pRange*/) override {
        return E_NOTIMPL;
    }
};

class StubVideoProcessor : public ID3D11VideoProcessor {
public:
    // ID3D11DeviceChild
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** /*ppDevice*/) override {}
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID /*guid*/, UINT* /*pDataSize*/, void* /*pData*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID /*guid*/, UINT /*DataSize*/, const void* /*pData*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID /*guid*/, const IUnknown* /*pData*/) override {
        return E_NOTIMPL;
    }
    // ID3D11VideoProcessor
    void STDMETHODCALLTYPE GetContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* /*pDesc*/) override {}
    void STDMETHODCALLTYPE GetRateConversionCaps(D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS* /*pCaps*/) override {}
};

class StubVideoProcessorInputView : public ID3D11VideoProcessorInputView {
public:
    // ID3D11DeviceChild
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** /*ppDevice*/) override {}
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID /*guid*/, UINT* /*pDataSize*/, void* /*pData*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID /*guid*/, UINT /*DataSize*/, const void* /*pData*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID /*guid*/, const IUnknown* /*pData*/) override {
        return E_NOTIMPL;
    }
    // ID3D11View
    void STDMETHODCALLTYPE GetResource(ID3D11Resource** /*ppResource*/) override {}
    // ID3D11VideoProcessorInputView
    void STDMETHODCALLTYPE GetDesc(D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* /*pDesc*/) override {}
};

class StubVideoProcessorOutputView : public ID3D11VideoProcessorOutputView {
public:
    // ID3D11DeviceChild
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** /*ppDevice*/) override {}
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID /*guid*/, UINT* /*pDataSize*/, void* /*pData*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID /*guid*/, UINT /*DataSize*/, const void* /*pData*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID /*guid*/, const IUnknown* /*pData*/) override {
        return E_NOTIMPL;
    }
    // ID3D11View
    void STDMETHODCALLTYPE GetResource(ID3D11Resource** /*ppResource*/) override {}
    // ID3D11VideoProcessorOutputView
    void STDMETHODCALLTYPE GetDesc(D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* /*pDesc*/) override {}
};

class StubVideoDevice : public ID3D11VideoDevice {
public:
    // ID3D11VideoDevice
    HRESULT STDMETHODCALLTYPE CreateVideoDecoder(const D3D11_VIDEO_DECODER_DESC* /*pVideoDesc*/,
                                                 const D3D11_VIDEO_DECODER_CONFIG* /*pConfig*/,
                                                 ID3D11VideoDecoder** /*ppDecoder*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateVideoProcessor(ID3D11VideoProcessorEnumerator* /*pEnum*/,
                                                   UINT /*RateConversionIndex*/,
                                                   ID3D11VideoProcessor** /*ppVideoProcessor*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE
    CreateAuthenticatedChannel(D3D11_AUTHENTICATED_CHANNEL_TYPE /*ChannelType*/,
                               ID3D11AuthenticatedChannel** /*ppAuthenticatedChannel*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateCryptoSession(const GUID* /*pCryptoType*/, const GUID* /*pDecoderProfile*/,
                                                  const GUID* /*pKeyExchangeType*/,
                                                  ID3D11CryptoSession** /*ppCryptoSession*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateVideoDecoderOutputView(ID3D11Resource* /*pResource*/,
                                                           const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* /*pDesc*/,
                                                           ID3D11VideoDecoderOutputView** /*ppVDOVView*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateVideoProcessorInputView(ID3D11Resource* /*pResource*/,
                                                            ID3D11VideoProcessorEnumerator* /*pEnum*/,
                                                            const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* /*pDesc*/,
                                                            ID3D11VideoProcessorInputView** /*ppVPIView*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateVideoProcessorOutputView(ID3D11Resource* /*pResource*/,
                                                             ID3D11VideoProcessorEnumerator* /*pEnum*/,
                                                             const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* /*pDesc*/,
                                                             ID3D11VideoProcessorOutputView** /*ppVPOView*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* /*pDesc*/,
                                                             ID3D11VideoProcessorEnumerator** /*ppEnum*/) override {
        return E_NOTIMPL;
    }
    UINT STDMETHODCALLTYPE GetVideoDecoderProfileCount() override { return 0; }
    HRESULT STDMETHODCALLTYPE GetVideoDecoderProfile(UINT /*Index*/, GUID* /*pDecoderProfile*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CheckVideoDecoderFormat(const GUID* /*pDecoderProfile*/, DXGI_FORMAT /*Format*/,
                                                      WINBOOL* /*pSupported*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetVideoDecoderConfigCount(const D3D11_VIDEO_DECODER_DESC* /*pDesc*/,
                                                         UINT* /*pCount*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetVideoDecoderConfig(const D3D11_VIDEO_DECODER_DESC* /*pDesc*/, UINT /*Index*/,
                                                    D3D11_VIDEO_DECODER_CONFIG* /*pConfig*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetContentProtectionCaps(const GUID* /*pCryptoType*/, const GUID* /*pDecoderProfile*/,
                                                       D3D11_VIDEO_CONTENT_PROTECTION_CAPS* /*pCaps*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CheckCryptoKeyExchange(const GUID* /*pCryptoType*/, const GUID* /*pDecoderProfile*/,
                                                     UINT /*Index*/, GUID* /*pKeyExchangeType*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID /*guid*/, UINT /*DataSize*/, const void* /*pData*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID /*guid*/, const IUnknown* /*pData*/) override {
        return E_NOTIMPL;
    }
};

class StubVideoContext1 : public ID3D11VideoContext1 {
public:
    // ID3D11DeviceChild
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** /*ppDevice*/) override {}
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID /*guid*/, UINT* /*pDataSize*/, void* /*pData*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID /*guid*/, UINT /*DataSize*/, const void* /*pData*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID /*guid*/, const IUnknown* /*pData*/) override {
        return E_NOTIMPL;
    }
    // ID3D11VideoContext
    HRESULT STDMETHODCALLTYPE GetDecoderBuffer(ID3D11VideoDecoder* /*decoder*/,
                                               D3D11_VIDEO_DECODER_BUFFER_TYPE /*type*/, UINT* /*buffer_size*/,
                                               void** /*buffer*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ReleaseDecoderBuffer(ID3D11VideoDecoder* /*decoder*/,
                                                   D3D11_VIDEO_DECODER_BUFFER_TYPE /*type*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DecoderBeginFrame(ID3D11VideoDecoder* /*decoder*/, ID3D11VideoDecoderOutputView* /*view*/,
                                                UINT /*key_size*/, const void* /*key*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DecoderEndFrame(ID3D11VideoDecoder* /*decoder*/) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SubmitDecoderBuffers(ID3D11VideoDecoder* /*decoder*/, UINT /*buffers_count*/,
                                                   const D3D11_VIDEO_DECODER_BUFFER_DESC* /*buffer_desc*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DecoderExtension(ID3D11VideoDecoder* /*decoder*/,
                                               const D3D11_VIDEO_DECODER_EXTENSION* /*extension*/) override {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor* /*processor*/, WINBOOL /*enable*/,
                                                             const RECT* /*rect*/) override {}
    void STDMETHODCALLTYPE VideoProcessorSetOutputBackgroundColor(ID3D11VideoProcessor* /*processor*/,
                                                                  WINBOOL /*y_cb_cr*/,
                                                                  const D3D11_VIDEO_COLOR* /*color*/) override {}
    void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace(
        ID3D11VideoProcessor* /*processor*/, const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* /*color_space*/) override {}
    void STDMETHODCALLTYPE VideoProcessorSetOutputAlphaFillMode(
        ID3D11VideoProcessor* /*processor*/, D3D11_VIDEO_PROCESSOR_ALPHA_FILL_MODE /*alpha_fill_mode*/,
        UINT /*stream_idx*/) override {}
    void STDMETHODCALLTYPE VideoProcessorSetOutputConstriction(ID3D11VideoProcessor* /*processor*/, WINBOOL /*enable*/,
                                                               SIZE /*size*/) override {}
    void STDMETHODCALLTYPE VideoProcessorSetOutputStereoMode(ID3D11VideoProcessor* /*processor*/,
                                                             WINBOOL /*enable*/) override {}
    HRESULT STDMETHODCALLTYPE VideoProcessorSetOutputExtension(ID3D11VideoProcessor* /*processor*/,
                                                               const GUID* /*guid*/, UINT /*data_size*/,
                                                               void* /*data*/) override {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE VideoProcessorGetOutputTargetRect(ID3D11VideoProcessor* /*processor*/, WINBOOL* /*enabled*/,
                                                             RECT* /*rect*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetOutputBackgroundColor(ID3D11VideoProcessor* /*processor*/,
                                                                  WINBOOL* /*y_cb_cr*/,
                                                                  D3D11_VIDEO_COLOR* /*color*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetOutputColorSpace(
        ID3D11VideoProcessor* /*processor*/, D3D11_VIDEO_PROCESSOR_COLOR_SPACE* /*color_space*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetOutputAlphaFillMode(
        ID3D11VideoProcessor* /*processor*/, D3D11_VIDEO_PROCESSOR_ALPHA_FILL_MODE* /*alpha_fill_mode*/,
        UINT* /*stream_idx*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetOutputConstriction(ID3D11VideoProcessor* /*processor*/,
                                                               WINBOOL* /*enabled*/, SIZE* /*size*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetOutputStereoMode(ID3D11VideoProcessor* /*processor*/,
                                                             WINBOOL* /*enabled*/) override {}
    HRESULT STDMETHODCALLTYPE VideoProcessorGetOutputExtension(ID3D11VideoProcessor* /*processor*/,
                                                               const GUID* /*guid*/, UINT /*data_size*/,
                                                               void* /*data*/) override {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                              D3D11_VIDEO_FRAME_FORMAT /*format*/) override {}
    void STDMETHODCALLTYPE
    VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                      const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* /*color_space*/) override {}
    void STDMETHODCALLTYPE VideoProcessorSetStreamOutputRate(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                             D3D11_VIDEO_PROCESSOR_OUTPUT_RATE /*rate*/,
                                                             WINBOOL /*repeat*/,
                                                             const DXGI_RATIONAL* /*custom_rate*/) override {}
    void STDMETHODCALLTYPE VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                             WINBOOL /*enable*/, const RECT* /*rect*/) override {}
    void STDMETHODCALLTYPE VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                           WINBOOL /*enable*/, const RECT* /*rect*/) override {}
    void STDMETHODCALLTYPE VideoProcessorSetStreamAlpha(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                        WINBOOL /*enable*/, float /*alpha*/) override {}
    void STDMETHODCALLTYPE VideoProcessorSetStreamPalette(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                          UINT /*entry_count*/, const UINT* /*entries*/) override {}
    void STDMETHODCALLTYPE VideoProcessorSetStreamPixelAspectRatio(ID3D11VideoProcessor* /*processor*/,
                                                                   UINT /*stream_idx*/, WINBOOL /*enable*/,
                                                                   const DXGI_RATIONAL* /*src_aspect_ratio*/,
                                                                   const DXGI_RATIONAL* /*dst_aspect_ratio*/) override {
    }
    void STDMETHODCALLTYPE VideoProcessorSetStreamLumaKey(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                          WINBOOL /*enable*/, float /*lower*/,
                                                          float /*upper*/) override {}
    void STDMETHODCALLTYPE VideoProcessorSetStreamStereoFormat(
        ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/, WINBOOL /*enable*/,
        D3D11_VIDEO_PROCESSOR_STEREO_FORMAT /*format*/, WINBOOL /*left_view_frame0*/, WINBOOL /*base_view_frame0*/,
        D3D11_VIDEO_PROCESSOR_STEREO_FLIP_MODE /*flip_mode*/, int /*mono_offset*/) override {}
    void STDMETHODCALLTYPE VideoProcessorSetStreamAutoProcessingMode(ID3D11VideoProcessor* /*processor*/,
                                                                     UINT /*stream_idx*/, WINBOOL /*enable*/) override {
    }
    void STDMETHODCALLTYPE VideoProcessorSetStreamFilter(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                         D3D11_VIDEO_PROCESSOR_FILTER /*filter*/, WINBOOL /*enable*/,
                                                         int /*level*/) override {}
    HRESULT STDMETHODCALLTYPE VideoProcessorSetStreamExtension(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                               const GUID* /*guid*/, UINT /*data_size*/,
                                                               void* /*data*/) override {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE VideoProcessorGetStreamFrameFormat(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                              D3D11_VIDEO_FRAME_FORMAT* /*format*/) override {}
    void STDMETHODCALLTYPE
    VideoProcessorGetStreamColorSpace(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                      D3D11_VIDEO_PROCESSOR_COLOR_SPACE* /*color_space*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamOutputRate(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                             D3D11_VIDEO_PROCESSOR_OUTPUT_RATE* /*rate*/,
                                                             WINBOOL* /*repeat*/,
                                                             DXGI_RATIONAL* /*custom_rate*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamSourceRect(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                             WINBOOL* /*enabled*/, RECT* /*rect*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamDestRect(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                           WINBOOL* /*enabled*/, RECT* /*rect*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamAlpha(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                        WINBOOL* /*enabled*/, float* /*alpha*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamPalette(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                          UINT /*entry_count*/, UINT* /*entries*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamPixelAspectRatio(ID3D11VideoProcessor* /*processor*/,
                                                                   UINT /*stream_idx*/, WINBOOL* /*enabled*/,
                                                                   DXGI_RATIONAL* /*src_aspect_ratio*/,
                                                                   DXGI_RATIONAL* /*dst_aspect_ratio*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamLumaKey(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                          WINBOOL* /*enabled*/, float* /*lower*/,
                                                          float* /*upper*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamStereoFormat(
        ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/, WINBOOL* /*enabled*/,
        D3D11_VIDEO_PROCESSOR_STEREO_FORMAT* /*format*/, WINBOOL* /*left_view_frame0*/, WINBOOL* /*base_view_frame0*/,
        D3D11_VIDEO_PROCESSOR_STEREO_FLIP_MODE* /*flip_mode*/, int* /*mono_offset*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamAutoProcessingMode(ID3D11VideoProcessor* /*processor*/,
                                                                     UINT /*stream_idx*/,
                                                                     WINBOOL* /*enabled*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamFilter(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                         D3D11_VIDEO_PROCESSOR_FILTER /*filter*/, WINBOOL* /*enabled*/,
                                                         int* /*level*/) override {}
    HRESULT STDMETHODCALLTYPE VideoProcessorGetStreamExtension(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                               const GUID* /*guid*/, UINT /*data_size*/,
                                                               void* /*data*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE VideoProcessorBlt(ID3D11VideoProcessor* /*processor*/,
                                                ID3D11VideoProcessorOutputView* /*view*/, UINT /*frame_idx*/,
                                                UINT /*stream_count*/,
                                                const D3D11_VIDEO_PROCESSOR_STREAM* /*streams*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE NegotiateCryptoSessionKeyExchange(ID3D11CryptoSession* /*session*/, UINT /*data_size*/,
                                                                void* /*data*/) override {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE EncryptionBlt(ID3D11CryptoSession* /*session*/, ID3D11Texture2D* /*src_surface*/,
                                         ID3D11Texture2D* /*dst_surface*/, UINT /*iv_size*/, void* /*iv*/) override {}
    void STDMETHODCALLTYPE DecryptionBlt(ID3D11CryptoSession* /*session*/, ID3D11Texture2D* /*src_surface*/,
                                         ID3D11Texture2D* /*dst_surface*/, D3D11_ENCRYPTED_BLOCK_INFO* /*block_info*/,
                                         UINT /*key_size*/, const void* /*key*/, UINT /*iv_size*/,
                                         void* /*iv*/) override {}
    void STDMETHODCALLTYPE StartSessionKeyRefresh(ID3D11CryptoSession* /*session*/, UINT /*random_number_size*/,
                                                  void* /*random_number*/) override {}
    void STDMETHODCALLTYPE FinishSessionKeyRefresh(ID3D11CryptoSession* /*session*/) override {}
    HRESULT STDMETHODCALLTYPE GetEncryptionBltKey(ID3D11CryptoSession* /*session*/, UINT /*key_size*/,
                                                  void* /*key*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE NegotiateAuthenticatedChannelKeyExchange(ID3D11AuthenticatedChannel* /*channel*/,
                                                                       UINT /*data_size*/, void* /*data*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE QueryAuthenticatedChannel(ID3D11AuthenticatedChannel* /*channel*/, UINT /*input_size*/,
                                                        const void* /*input*/, UINT /*output_size*/,
                                                        void* /*output*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ConfigureAuthenticatedChannel(ID3D11AuthenticatedChannel* /*channel*/,
                                                            UINT /*input_size*/, const void* /*input*/,
                                                            D3D11_AUTHENTICATED_CONFIGURE_OUTPUT* /*output*/) override {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE VideoProcessorSetStreamRotation(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                           WINBOOL /*enable*/,
                                                           D3D11_VIDEO_PROCESSOR_ROTATION /*rotation*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamRotation(ID3D11VideoProcessor* /*processor*/, UINT /*stream_idx*/,
                                                           WINBOOL* /*enable*/,
                                                           D3D11_VIDEO_PROCESSOR_ROTATION* /*rotation*/) override {}
    // ID3D11VideoContext1
    HRESULT STDMETHODCALLTYPE SubmitDecoderBuffers1(ID3D11VideoDecoder* /*decoder*/, UINT /*buffer_count*/,
                                                    const D3D11_VIDEO_DECODER_BUFFER_DESC1* /*buffer_desc*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDataForNewHardwareKey(ID3D11CryptoSession* /*session*/, UINT /*input_size*/,
                                                       const void* /*input_data*/, UINT64* /*output_data*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CheckCryptoSessionStatus(ID3D11CryptoSession* /*session*/,
                                                       D3D11_CRYPTO_SESSION_STATUS* /*status*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DecoderEnableDownsampling(ID3D11VideoDecoder* /*decoder*/,
                                                        DXGI_COLOR_SPACE_TYPE /*colour_space*/,
                                                        const D3D11_VIDEO_SAMPLE_DESC* /*output_desc*/,
                                                        UINT /*reference_frame_count*/) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DecoderUpdateDownsampling(ID3D11VideoDecoder* /*decoder*/,
                                                        const D3D11_VIDEO_SAMPLE_DESC* /*output_desc*/) override {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor* /*processor*/,
                                                              DXGI_COLOR_SPACE_TYPE /*colour_space*/) override {}
    void STDMETHODCALLTYPE VideoProcessorSetOutputShaderUsage(ID3D11VideoProcessor* /*processor*/,
                                                              WINBOOL /*shader_usage*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetOutputColorSpace1(ID3D11VideoProcessor* /*processor*/,
                                                              DXGI_COLOR_SPACE_TYPE* /*colour_space*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetOutputShaderUsage(ID3D11VideoProcessor* /*processor*/,
                                                              WINBOOL* /*shader_usage*/) override {}
    void STDMETHODCALLTYPE VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor* /*processor*/,
                                                              UINT /*stream_index*/,
                                                              DXGI_COLOR_SPACE_TYPE /*colour_space*/) override {}
    void STDMETHODCALLTYPE VideoProcessorSetStreamMirror(ID3D11VideoProcessor* /*processor*/, UINT /*stream_index*/,
                                                         WINBOOL /*enable*/, WINBOOL /*flip_horizontal*/,
                                                         WINBOOL /*flip_vertical*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamColorSpace1(ID3D11VideoProcessor* /*processor*/,
                                                              UINT /*stream_index*/,
                                                              DXGI_COLOR_SPACE_TYPE* /*colour_space*/) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamMirror(ID3D11VideoProcessor* /*processor*/, UINT /*stream_index*/,
                                                         WINBOOL* /*enable*/, WINBOOL* /*flip_horizontal*/,
                                                         WINBOOL* /*flip_vertical*/) override {}
    HRESULT STDMETHODCALLTYPE VideoProcessorGetBehaviorHints(
        ID3D11VideoProcessor* /*processor*/, UINT /*output_width*/, UINT /*output_height*/,
        DXGI_FORMAT /*output_format*/, UINT /*stream_count*/,
        const D3D11_VIDEO_PROCESSOR_STREAM_BEHAVIOR_HINT* /*streams*/, UINT* /*behaviour_hints*/) override {
        return E_NOTIMPL;
    }
};

}  // namespace veilcast::test
