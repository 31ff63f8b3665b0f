#pragma once

// Registers the OS image container linked into the program as its module
// resource of type "BIN" with id 101. Call once before the window is created.
// Returns false when the program was built without an image or the
// registration failed.
bool RegisterEmbeddedImage();
