#include "app/embedded_image.h"

#include "compat/resource_registry.h"

#ifdef TAMBY_HAVE_OS_IMAGE
extern "C" const unsigned char tamby_os_image_begin[];
extern "C" const unsigned char tamby_os_image_end[];
#endif

bool RegisterEmbeddedImage() {
#ifdef TAMBY_HAVE_OS_IMAGE
    const auto size = static_cast<DWORD>(tamby_os_image_end - tamby_os_image_begin);
    return tamby::compat::RegisterModuleResource("BIN", MAKEINTRESOURCEA(101), tamby_os_image_begin,
                                                 size) == TRUE;
#else
    return false;
#endif
}
