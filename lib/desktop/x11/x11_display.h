// What the X11 platform asks of Xlib itself, beside GLFW, which opens and
// owns the one Xlib connection of the process (the presenter and the
// clipboard have XCB connections of their own, which Xlib never sees).
//
// Main thread only, as GLFW is.
#pragma once

namespace desktop::x11 {

// From now on, a connection to the X server that breaks (the server killed
// or gone, the link cut) ends the process from within whichever Xlib call
// found it, with process::endWithLine("lost the X display: the connection
// to the server broke"). Without this Xlib writes its own lines and calls
// exit(), which runs the static destructors while other threads still use
// what they tear down. Call before GLFW opens the display.
void endOnLostDisplay();

// Whether events from GLFW's connection wait to be handed over: read by
// Xlib already, or in the connection's socket. Never blocks; it reads what
// the socket holds.
[[nodiscard]] bool eventsWaiting();

}  // namespace desktop::x11
