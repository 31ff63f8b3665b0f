// Image containers and OS images from anywhere: the container's region table
// and, when it holds, the OS image in region 0 as the program checks it; the
// input is also read as a bare OS image.

#include <cstdint>
#include <cstring>
#include <memory>

#include "image/bin_file.h"
#include "image/cab_file.h"
#include "image/sum16.h"

namespace {

volatile uint64_t g_sink;

void CheckImage(const uint8_t* bytes, uint32_t size) {
    const CBinFile image(bytes, size);
    uint64_t digest = image.Validate();
    digest += image.GetVersion() + image.GetBuild() + image.GetFormat();
    for (unsigned i = 0; i < CBinFile::kMaxSections; ++i) {
        const CBinSection& section = image.GetSection(i);
        digest += section.GetOffset() + section.GetStoredSize() + section.HasPrintableName();
    }
    g_sink = digest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A fresh copy of exactly the input's size.
    auto bytes = std::make_unique<uint8_t[]>(size);
    if (size) std::memcpy(bytes.get(), data, size);
    const auto n = static_cast<uint32_t>(size);

    const CCabFile container(bytes.get(), n);
    if (container.IsValid()) {
        for (unsigned i = 0; i < CCabFile::kRegionCount; ++i) {
            if (!container.IsRegionPresent(i)) continue;
            // A valid container keeps every present region inside itself.
            const uint64_t end =
                uint64_t{container.GetRegionOffset(i)} + container.GetRegionSize(i);
            if (end > size) __builtin_trap();
            g_sink = Sum16(bytes.get() + container.GetRegionOffset(i), container.GetRegionSize(i));
        }
        if (container.IsRegionPresent(0)) {
            CheckImage(bytes.get() + container.GetRegionOffset(0), container.GetRegionSize(0));
        }
    }
    CheckImage(bytes.get(), n);
    return 0;
}
