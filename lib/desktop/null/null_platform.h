// The null platform: windows with no window system behind them
// (null_window.h), whose frames go into memory (null_present.h). Never in
// the table the program chooses from (platforms.cpp); the headless driver
// (null_headless.h) and the tests open it, through the same function as
// every platform has. One content scale, 1. Main thread only.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "desktop/platform.h"

namespace desktop::null {

// The platform; it always opens. Its windows are NullWindows, opened at the
// request's size in coordinates, and their presenters NullPresenters.
[[nodiscard]] std::expected<std::unique_ptr<Platform>, std::string> openPlatform();

}  // namespace desktop::null
