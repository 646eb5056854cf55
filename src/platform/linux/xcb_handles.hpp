// Owning handles for xcb: replies are malloc'd by xcb and freed with free(); connections end
// with xcb_disconnect.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace veilcast::xcb {

struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

}  // namespace veilcast::xcb
