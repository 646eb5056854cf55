/* Test-only library loaded into xdg-desktop-portal-wlr (LD_PRELOAD) in the Wayland test
 * session; never part of the product.
 *
 * xdg-desktop-portal-wlr 0.7 starts a screencast only when screencopy offers a dmabuf format,
 * which a compositor without a GPU (pixman) never does; it then still hands PipeWire shared-
 * memory buffers, having no GBM device. This library wraps the listener that xdpw installs on
 * each zwlr_screencopy_frame_v1: after every `buffer` event (wl_shm format, width, height,
 * stride) it also delivers a `linux_dmabuf` event (DRM format, width, height) describing the
 * same picture. Every other proxy and event passes through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct wl_proxy;
const char* wl_proxy_get_class(struct wl_proxy* proxy);

/* zwlr_screencopy_frame_v1 events in their protocol order (version 3). */
enum { kBuffer, kFlags, kReady, kFailed, kDamage, kLinuxDmabuf, kBufferDone, kEventCount };

typedef void (*Handler)(void);
typedef void (*BufferHandler)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height,
                              uint32_t stride);
typedef void (*DmabufHandler)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height);

/* The listener xdpw gave (one static table for all its frames), kept for the wrapper. */
static Handler original[kEventCount];

/* wl_shm formats are DRM fourcc codes except the first two. */
static uint32_t drm_format(uint32_t shm_format) {
    if (shm_format == 0) return 0x34325241u; /* ARGB8888, 'AR24' */
    if (shm_format == 1) return 0x34325258u; /* XRGB8888, 'XR24' */
    return shm_format;
}

static void buffer_then_dmabuf(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height,
                               uint32_t stride) {
    ((BufferHandler)original[kBuffer])(data, frame, format, width, height, stride);
    if (original[kLinuxDmabuf]) ((DmabufHandler)original[kLinuxDmabuf])(data, frame, drm_format(format), width, height);
}

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
    typedef int (*Real)(struct wl_proxy*, void (**)(void), void*);
    static Real real;
    static Handler wrapped[kEventCount];
    if (!real) real = (Real)dlsym(RTLD_NEXT, "wl_proxy_add_listener");
    const char* name = wl_proxy_get_class(proxy);
    if (!name || strcmp(name, "zwlr_screencopy_frame_v1") != 0 || !implementation[kBuffer])
        return real(proxy, implementation, data);
    memcpy(original, implementation, sizeof original);
    memcpy(wrapped, implementation, sizeof wrapped);
    wrapped[kBuffer] = (Handler)buffer_then_dmabuf;
    return real(proxy, wrapped, data);
}
