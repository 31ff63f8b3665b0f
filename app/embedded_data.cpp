/*
 * Gives access to files the assembler placed in the program, each between a begin and an end
 * symbol whose distance is its size. The data is part of the program, so the pointers stay valid
 * while it runs and nobody frees them.
 */
#include "app/embedded_data.h"

// Symbols defined by the generated assembler files.
#define TAMBY_DECLARE_EMBEDDED(name)                       \
    extern "C" const unsigned char tamby_##name##_begin[]; \
    extern "C" const unsigned char tamby_##name##_end[];

TAMBY_DECLARE_EMBEDDED(layout)
TAMBY_DECLARE_EMBEDDED(logo)
TAMBY_DECLARE_EMBEDDED(logo_2x)
TAMBY_DECLARE_EMBEDDED(icon_128)
TAMBY_DECLARE_EMBEDDED(icon_64)
TAMBY_DECLARE_EMBEDDED(icon_48)
TAMBY_DECLARE_EMBEDDED(icon_32)
TAMBY_DECLARE_EMBEDDED(icon_16)

#define TAMBY_EMBEDDED(name) \
    EmbeddedData { tamby_##name##_begin, std::size_t(tamby_##name##_end - tamby_##name##_begin) }

EmbeddedData EmbeddedLayout() { return TAMBY_EMBEDDED(layout); }

EmbeddedData EmbeddedLogo() { return TAMBY_EMBEDDED(logo); }

EmbeddedData EmbeddedLogo2x() { return TAMBY_EMBEDDED(logo_2x); }

EmbeddedData EmbeddedIcon(int size) {
    // Keep in step with kAppIconSizes: a size listed there without a case here yields the empty
    // result.
    switch (size) {
        case 128:
            return TAMBY_EMBEDDED(icon_128);
        case 64:
            return TAMBY_EMBEDDED(icon_64);
        case 48:
            return TAMBY_EMBEDDED(icon_48);
        case 32:
            return TAMBY_EMBEDDED(icon_32);
        case 16:
            return TAMBY_EMBEDDED(icon_16);
        default:
            return {nullptr, 0};
    }
}
