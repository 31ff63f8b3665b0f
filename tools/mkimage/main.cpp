// mkimage: writes an OS image container.
//
//   mkimage -o FILE            the container the program ships with
//   mkimage -o FILE [options]  another container, for tests and the virtual instrument

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tools/mkimage/image_writer.h"

namespace {

using tamby::tools::ContainerSpec;
using tamby::tools::RegionSpec;

constexpr const char* kUsage =
    "usage: mkimage -o FILE [options]\n"
    "\n"
    "Without options, writes the shipped 6,291,456-byte container (OS image\n"
    "version 214, build 648).\n"
    "\n"
    "  -o, --output FILE          where to write the container\n"
    "      --size BYTES           container size; any size but the shipped one\n"
    "                             (at least 8192) gets a layout scaled to it\n"
    "      --version N            version of the OS image in region 0, in hundredths\n"
    "      --build N              build number of the OS image in region 0\n"
    "      --format N             format byte of the OS image in region 0\n"
    "      --unpacked             store region 0's CODE section unpacked\n"
    "      --broken-header-checksum\n"
    "                             store a wrong header checksum in region 0's image\n"
    "      --region I:OFFSET:SIZE set region table entry I (0 to 3) as given; the\n"
    "                             region's content moves with it (SIZE 0: absent)\n"
    "  -h, --help                 this text\n"
    "\n"
    "Numbers may be decimal or 0x-prefixed hexadecimal.\n";

// Takes the whole text as one number from 0 to `max`, or throws; that limit makes the callers'
// narrowing casts lossless. Base 0 lets the prefix choose the base: 0x20 is 32, and a leading 0
// means octal, so 010 is 8.
std::uint64_t ParseNumber(std::string_view text, std::uint64_t max, const char* what) {
    const std::string s(text);
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(s, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    // A failed conversion leaves `used` at 0, which no nonempty text has as its size; empty text
    // needs its own test. For `12k`, `used` is 2 of 3. A leading minus is refused here because
    // stoull accepts it and wraps the value.
    if (s.empty() || used != s.size() || s[0] == '-' || value > max)
        throw std::invalid_argument(std::string("bad ") + what + ": '" + s + "'");
    return value;
}

// An empty optional means the option was not given, which BuildSpec must tell from a given 0, such
// as the size of an absent region.
struct Options {
    std::string output;
    std::optional<std::uint32_t> size;
    std::optional<std::uint16_t> version;
    std::optional<std::uint16_t> build;
    std::optional<std::uint8_t> format;
    bool unpacked = false;
    bool broken_header_checksum = false;
    std::optional<std::uint32_t> region_offset[4];
    std::optional<std::uint32_t> region_size[4];
};

void ParseRegion(std::string_view arg, Options& o) {
    const auto first = arg.find(':');
    const auto second = first == arg.npos ? arg.npos : arg.find(':', first + 1);
    if (second == arg.npos) throw std::invalid_argument("--region wants I:OFFSET:SIZE");
    // The limit of 3 keeps `i` inside the four-entry arrays. `1:0x2000:0` sets entry 1 to offset
    // 8192 and size 0; a third colon lands in the size text, where ParseNumber refuses it.
    const auto i = ParseNumber(arg.substr(0, first), 3, "region index");
    o.region_offset[i] = static_cast<std::uint32_t>(
        ParseNumber(arg.substr(first + 1, second - first - 1), UINT32_MAX, "region offset"));
    o.region_size[i] =
        static_cast<std::uint32_t>(ParseNumber(arg.substr(second + 1), UINT32_MAX, "region size"));
}

// Returns false when only help was asked for.
bool ParseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Steps `i` onto the option's value so that the loop does not read it as an option; a
        // value that begins with a dash is taken as it is.
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) throw std::invalid_argument(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            // Ends parsing at once, so later arguments are not checked and no output file is
            // needed.
            return false;
        } else if (arg == "-o" || arg == "--output") {
            o.output = value();
        } else if (arg == "--size") {
            o.size = static_cast<std::uint32_t>(ParseNumber(value(), UINT32_MAX, "size"));
        } else if (arg == "--version") {
            o.version = static_cast<std::uint16_t>(ParseNumber(value(), 0xFFFF, "version"));
        } else if (arg == "--build") {
            o.build = static_cast<std::uint16_t>(ParseNumber(value(), 0xFFFF, "build"));
        } else if (arg == "--format") {
            o.format = static_cast<std::uint8_t>(ParseNumber(value(), 0xFF, "format"));
        } else if (arg == "--unpacked") {
            o.unpacked = true;
        } else if (arg == "--broken-header-checksum") {
            o.broken_header_checksum = true;
        } else if (arg == "--region") {
            ParseRegion(value(), o);
        } else {
            throw std::invalid_argument("unknown option '" + std::string(arg) + "'");
        }
    }
    if (o.output.empty()) throw std::invalid_argument("no output file (-o FILE)");
    return true;
}

ContainerSpec BuildSpec(const Options& o) {
    const ContainerSpec shipped = tamby::tools::DefaultContainer();
    // Giving the shipped size explicitly still yields the shipped layout with its fixed checksums.
    // Sizes below 8192 throw in ScaledContainer.
    ContainerSpec spec = !o.size || *o.size == shipped.size
                             ? shipped
                             : tamby::tools::ScaledContainer(*o.size, 214, 648);

    RegionSpec& os = spec.regions[0];
    if (o.version) os.image.version = *o.version;
    if (o.build) os.image.build = *o.build;
    if (o.format) os.image.format = *o.format;
    os.image.break_header_checksum = o.broken_header_checksum;
    for (int i = 0; i < 4; ++i) {
        RegionSpec& r = spec.regions[i];
        if (o.region_offset[i]) r.offset = *o.region_offset[i];
        if (o.region_size[i]) r.size = *o.region_size[i];
        // In both layouts only entry 3 starts without content; giving it a size makes it data with
        // seed 7.
        if (r.content == RegionSpec::Content::kNone && r.size != 0) {
            r.content = RegionSpec::Content::kData;
            r.seed = 4 + i;
        }
    }
    // Comes before the resizing below, which looks at packed_size to choose the field to set. The
    // stored size stays the same, so the section still fits, and with the checksums cleared the
    // writer computes the true one from the stored bytes.
    if (o.unpacked) {
        auto& code = os.image.sections.at(0);
        code.size = code.packed_size;
        code.packed_size = 0;
        code.checksum.reset();
        code.packed_checksum.reset();
    }
    // A resized region 0 keeps its image filling it.
    auto& code = os.image.sections.at(0);
    // Below 724 the subtraction would wrap. WriteContainer skips a region of size 0 and throws for
    // the other sizes this short.
    if (o.region_size[0] && os.size >= tamby::tools::kImageHeaderSize) {
        const std::uint32_t stored = os.size - tamby::tools::kImageHeaderSize;
        if (code.packed_size != 0) {
            code.packed_size = stored;
            // A fixed packed checksum may be out of reach at the new size: the shipped one needs
            // at least 613,964 bytes, even at 255 each. Cleared, it is computed from the stored
            // bytes.
            code.packed_checksum.reset();
        } else {
            code.size = stored;
        }
    }
    return spec;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options options;
        if (!ParseArgs(argc, argv, options)) return 0;
        // The container is complete before the file is opened, so a bad option or spec leaves an
        // existing file as it was.
        const auto bytes = tamby::tools::WriteContainer(BuildSpec(options));
        std::ofstream out(options.output, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // Closing flushes what is still buffered, so the one test after it covers opening, writing
        // and flushing.
        out.close();
        if (!out) {
            std::fprintf(stderr, "mkimage: cannot write '%s': %s\n", options.output.c_str(),
                         std::strerror(errno));
            std::remove(options.output.c_str());
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mkimage: %s (see --help)\n", e.what());
        // Status 2 stands for bad options or a spec that cannot be written, 1 for a failed write.
        return 2;
    }
}
