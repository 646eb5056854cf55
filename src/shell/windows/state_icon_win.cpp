#include "shell/windows/state_icon.hpp"

#include <cstring>

#include "app/state_icon.hpp"

namespace veilcast {

HICON make_state_icon(std::uint32_t screen_colour) {
    const StateIconPixels pixels = draw_state_icon(screen_colour);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = kIconSize;
    info.bmiHeader.biHeight = -static_cast<LONG>(kIconSize);  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP colour = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (colour == nullptr || bits == nullptr) {
        if (colour != nullptr) DeleteObject(colour);
        return LoadIconW(nullptr, IDI_APPLICATION);
    }
    std::memcpy(bits, pixels.data(), sizeof pixels);
    // An all-zero mask: the colour bitmap's alpha gives the shape.
    const BYTE mask_bits[kIconSize * kIconSize / 8] = {};
    HBITMAP mask = CreateBitmap(kIconSize, kIconSize, 1, 1, mask_bits);
    HICON icon = nullptr;
    if (mask != nullptr) {
        ICONINFO icon_info{};
        icon_info.fIcon = TRUE;
        icon_info.hbmMask = mask;
        icon_info.hbmColor = colour;
        icon = CreateIconIndirect(&icon_info);
        DeleteObject(mask);
    }
    DeleteObject(colour);
    return icon;
}

}  // namespace veilcast
