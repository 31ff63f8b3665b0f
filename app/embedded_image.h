#pragma once

#include <string>

// Registers the OS image container linked into the program as its module
// resource of type "BIN" with id 101. Call once before the window is created.
// Returns false when the program was built without an image or the
// registration failed.
bool RegisterEmbeddedImage();

// Registers the container in `path` in its place instead (the demo's
// --image); false, with `error` set, when it cannot be read.
bool RegisterImageFile(const std::string& path, std::string& error);
