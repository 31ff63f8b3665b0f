#pragma once

#include <cstddef>

// Files linked into the program with .incbin (see app/CMakeLists.txt).
struct EmbeddedData {
    const unsigned char* bytes;
    std::size_t size;
};

EmbeddedData EmbeddedLayout();        // app/tamby_gui.xrc
EmbeddedData EmbeddedLogo();          // app/tamby_logo.xpm
EmbeddedData EmbeddedLogo2x();        // app/tamby_logo_2x.png: the logo at twice its size
EmbeddedData EmbeddedIcon(int size);  // packaging/icons/tamby-update-<size>.png; empty if none

// The sizes of the icon group "APPICON", largest first.
inline constexpr int kAppIconSizes[] = {128, 64, 48, 32, 16};
