// The key window: the main window's content, the create action with its key
// dialog, and the copy actions with their confirmation (or the word that
// the copy failed), and the warning when another program read the private
// key.
//
// Everything here runs on the main thread, inside the widget layer's
// actions and the clipboard's answers, which the window runs there too. A
// copy's confirmation waits for the answer. Key texts are copied into the widgets and actions that show or
// copy them and are wiped with them when their dialog goes away.
#pragma once

#include "keys/keys.h"
#include "ui/window.h"

namespace keywindow {

inline constexpr const char* windowTitle = "Generate QZR Account Key";

// Fills `myWindow`: the logo centred above the "Create PrivateKey" button,
// a requested size of 450 x 300 units, centred on screen. Each press of the
// button calls generateKey with `source` and `selfTest` and opens the key
// dialog; a failed generation opens nothing (generateKey has written its
// line). `myWindow` and `selfTest` must outlive the content.
void buildMainWindow(ui::Window& myWindow, keys::RandomSource source = keys::osRandom,
                     keys::SelfTest& selfTest = keys::processSelfTest());

// What the dialog after a copy says: the text is on the clipboard, or it is
// not. When the clipboard reports that another program has read the private
// key (ui::Clipboard::Kept), keptMessage goes under the confirmation while
// it is open, and under the private key in the key dialog, once however
// many reports come.
inline constexpr const char* copiedMessage = "Copy Successfully.";
inline constexpr const char* copyFailedMessage = "Copy failed. Try again.";
inline constexpr const char* keptMessage = "Another program has kept a copy of the private key.";

// The confirmation's fixed grey, not taken from the theme.
inline constexpr ImU32 confirmationGrey = IM_COL32(128, 128, 128, 255);

}  // namespace keywindow
