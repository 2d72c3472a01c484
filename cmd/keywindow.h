// The key window: the main window's content, the create action with its key
// dialog, and the copy actions with their confirmation.
//
// Everything here runs on the main thread, inside the widget layer's
// actions. Key texts are copied into the widgets and actions that show or
// copy them and are wiped with them when their dialog goes away.
#pragma once

#include "keys.h"
#include "window.h"

namespace keywindow {

inline constexpr const char* windowTitle = "Generate QZR Account Key";

// Fills `myWindow`: the logo centred above the "Create PrivateKey" button,
// a requested size of 450 x 300 units, centred on screen. Each press of the
// button calls generateKey with `source` and `selfTest` and opens the key
// dialog; a failed generation opens nothing (generateKey has written its
// line). `myWindow` and `selfTest` must outlive the content.
void buildMainWindow(ui::Window& myWindow, keys::RandomSource source = keys::osRandom,
                     keys::SelfTest& selfTest = keys::processSelfTest());

// The confirmation's fixed grey, not taken from the theme.
inline constexpr ImU32 confirmationGrey = IM_COL32(128, 128, 128, 255);

}  // namespace keywindow
