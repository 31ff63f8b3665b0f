#pragma once

#include <cstdint>
#include <span>

// The OS image container, as the program's module resource "BIN" 101; empty
// when the program has none.
std::span<const std::uint8_t> ImageResource();
