// The system's side of the pool (secret.h): pages from the operating
// system, what it is asked to do with them, and a wipe it cannot leave out.
// secret_posix.cpp and secret_win32.cpp are its two forms, and the build
// takes the one of its target. Every call is safe from any thread.
#pragma once

#include <cstddef>

namespace secret::pages {

// The size of one page: what a mapping is rounded up to.
[[nodiscard]] std::size_t size() noexcept;

// `length` bytes (a whole number of pages) of fresh, zero-filled,
// read-write pages that belong to the caller; nullptr when the system
// gives none.
[[nodiscard]] void* map(std::size_t length) noexcept;

// Hands back pages from map() with the same `length`.
void unmap(void* pages, std::size_t length) noexcept;

}  // namespace secret::pages
