// The session bus: the one place the program looks for it, connects to it
// and serves a connection to it (sd-bus from libsystemd).
//
// A connection made here belongs to the thread that made it; nothing here
// blocks longer than the bound it is given, and a StopSignal always ends a
// wait at once.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <expected>
#include <string>

#include "process/threads.h"

namespace desktop::bus {

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, or else the socket
// of a systemd user session at $XDG_RUNTIME_DIR/bus when one is there;
// empty when neither is. Reads the environment; any thread.
[[nodiscard]] std::string sessionAddress();

// A new client connection to the bus at `address`, started without waiting
// for it: connecting and the bus's Hello go on as the caller serves it. The
// caller owns it and ends it with sd_bus_close_unref. When `address` is
// empty or sd-bus refuses it, no connection and the reason ("no session
// bus", or what sd-bus refused and its words).
[[nodiscard]] std::expected<sd_bus*, std::string> connect(const std::string& address);

// Sleeps on `connection` and on `stop` until something comes, sd-bus's
// next deadline (a call's timeout) or `longest` passes, then handles
// everything that has arrived (its callbacks run here) and returns, so the
// caller can look at what they did. False when `stop` is raised, the
// connection is gone or the wait failed: the caller ends.
[[nodiscard]] bool serveOnce(sd_bus* connection, const process::StopSignal& stop,
                             std::chrono::milliseconds longest);

// The unique name that sent `message`, as the bus daemon stamped it (no
// peer can forge it); empty when there is none.
[[nodiscard]] std::string senderOf(sd_bus_message* message);

}  // namespace desktop::bus
