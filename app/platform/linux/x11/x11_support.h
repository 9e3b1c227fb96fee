#pragma once

// What the X11 backends all need: Qt's connection, atoms and xcb's malloc'd replies.

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velta::X11 {

// xcb hands every reply over to the caller, who frees it with free().
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Qt's own connection; null without an application or off X11.
inline xcb_connection_t *connection()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// XCB_ATOM_NONE when onlyIfExists and the server does not know the name yet.
inline xcb_atom_t atom(xcb_connection_t *c, const char *name, bool onlyIfExists)
{
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, onlyIfExists, uint16_t(std::strlen(name)), name), nullptr),
        &std::free);
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

} // namespace velta::X11
