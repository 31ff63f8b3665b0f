/*
 * Registers the OS image under type "BIN" and id 101, either from the data linked into the program
 * or from a file that takes its place.
 */
#include "app/embedded_image.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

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

bool RegisterImageFile(const std::string& path, std::string& error) {
    // Larger than any store the instrument has.
    constexpr std::size_t kLargest = 64u << 20;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    // Static, so that the registered bytes outlive this call.
    static std::vector<unsigned char> image;
    image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // Exactly 67108864 bytes still passes.
    if (image.size() > kLargest) {
        error = "larger than " + std::to_string(kLargest) + " bytes";
        return false;
    }
    if (image.empty()) {
        error = "empty";
        return false;
    }
    // The old entry has the same type and id, so it goes first. By now the file has passed its
    // checks; one that fails them leaves the earlier registration in place.
    tamby::compat::UnregisterModuleResource("BIN", MAKEINTRESOURCEA(101));
    return tamby::compat::RegisterModuleResource("BIN", MAKEINTRESOURCEA(101), image.data(),
                                                 static_cast<DWORD>(image.size())) == TRUE;
}
