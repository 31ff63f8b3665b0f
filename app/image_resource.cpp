/*
 * Looks up, loads and locks the image resource in turn; a step that fails skips the rest and gives
 * an empty span.
 */
#include "app/image_resource.h"

#include "compat/windows.h"

std::span<const std::uint8_t> ImageResource() {
    HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCEA(101), "BIN");
    HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (data == nullptr) return {};
    return {static_cast<const std::uint8_t*>(data), SizeofResource(nullptr, found)};
}
