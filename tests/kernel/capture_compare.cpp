// Compares a capture the program wrote (--record) with the kernel's own
// capture of the same run (usbmon through libpcap): the same transfers of
// the instrument, the same setup packets and lengths, in the same order on
// each endpoint, and the control and bulk-out requests in the same order
// overall (the program starts them from one thread; what the event thread
// resubmits may interleave with them differently in the two views).
//
// Usage: capture_compare RECORDED KERNEL
// Prints one line: the counts when alike, the first difference otherwise;
// exit 0 alike, 1 different, 2 a file that cannot be read.
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr std::size_t kHeader = 64;

struct Transfer {
    int transferType = 0;  // usbmon's: 1 interrupt, 2 control, 3 bulk
    int endpoint = 0;
    int bus = 0;
    int device = 0;
    std::int64_t submittedAt = 0;  // microseconds
    std::string setup;             // the 8 bytes of a control request, as hex
    std::uint32_t requested = 0;
    std::optional<std::uint32_t> moved;  // none: no completion seen
    bool refused = false;                // ended by an error record
};

template <typename T>
T Get(const std::uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", bytes[i]);
        text += byte;
    }
    return text;
}

// The transfers of a usbmon capture in the order of their submissions.
bool Read(const char* path, std::vector<Transfer>& transfers) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_open_offline(path, error);
    if (!pcap) {
        std::printf("%s: %s\n", path, error);
        return false;
    }
    if (pcap_datalink(pcap) != DLT_USB_LINUX_MMAPPED) {
        std::printf("%s: not a usbmon capture (link type %d)\n", path, pcap_datalink(pcap));
        pcap_close(pcap);
        return false;
    }
    std::map<std::uint64_t, std::size_t> open;  // id -> transfer awaiting its completion
    pcap_pkthdr* header;
    const u_char* bytes;
    int result;
    while ((result = pcap_next_ex(pcap, &header, &bytes)) == 1) {
        if (header->caplen < kHeader) continue;
        const std::uint64_t id = Get<std::uint64_t>(bytes);
        const char type = static_cast<char>(bytes[8]);
        if (type == 'S') {
            Transfer t;
            t.transferType = bytes[9];
            t.endpoint = bytes[10];
            t.device = bytes[11];
            t.bus = Get<std::uint16_t>(bytes + 12);
            t.submittedAt = Get<std::int64_t>(bytes + 16) * 1000000 + Get<std::int32_t>(bytes + 24);
            if (bytes[14] == 0) t.setup = Hex(bytes + 40, 8);
            t.requested = Get<std::uint32_t>(bytes + 32);
            open[id] = transfers.size();
            transfers.push_back(t);
        } else if (type == 'C' || type == 'E') {
            const auto found = open.find(id);
            if (found == open.end()) continue;  // submitted before the capture began
            Transfer& t = transfers[found->second];
            t.moved = Get<std::uint32_t>(bytes + 32);
            t.refused = type == 'E';
            open.erase(found);
        }
    }
    if (result == -1) std::printf("%s: %s\n", path, pcap_geterr(pcap));
    pcap_close(pcap);
    return result != -1;
}

using Key = std::tuple<int, int, int, int>;  // bus, device, endpoint, type
Key KeyOf(const Transfer& t) { return {t.bus, t.device, t.endpoint, t.transferType}; }

std::string Describe(const Transfer& t) {
    static const char* const kTypes[] = {"isochronous", "interrupt", "control", "bulk"};
    char text[160];
    std::snprintf(text, sizeof text, "%s endpoint 0x%02x of %d.%d%s%s, %u bytes asked, ",
                  kTypes[t.transferType & 3], t.endpoint, t.bus, t.device,
                  t.setup.empty() ? "" : ", setup ", t.setup.c_str(), t.requested);
    std::string out = text;
    out += t.moved ? std::to_string(*t.moved) + " moved" : "not completed";
    return out;
}

bool Alike(const Transfer& a, const Transfer& b) {
    return KeyOf(a) == KeyOf(b) && a.setup == b.setup && a.requested == b.requested &&
           a.moved == b.moved;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s RECORDED KERNEL\n", argv[0]);
        return 2;
    }
    std::vector<Transfer> recorded, kernel;
    if (!Read(argv[1], recorded) || !Read(argv[2], kernel)) return 2;

    // The transfers that started (a submission refused is an error record
    // in either view, and one the system refused before the kernel saw it
    // is in the program's alone), the kernel's of the same devices from the
    // program's first transfer with each (before it, the kernel's own
    // enumeration).
    std::map<std::pair<int, int>, std::int64_t> firstSeen;
    std::vector<Transfer> ours;
    std::size_t refused = 0;
    for (const Transfer& t : recorded) {
        if (t.refused) {
            ++refused;
            continue;
        }
        firstSeen.try_emplace({t.bus, t.device}, t.submittedAt);
        ours.push_back(t);
    }
    std::vector<Transfer> theirs;
    std::size_t left = 0;
    for (const Transfer& t : kernel) {
        const auto first = firstSeen.find({t.bus, t.device});
        if (first == firstSeen.end() || t.submittedAt < first->second) {
            ++left;
        } else if (t.refused) {
            ++refused;
        } else {
            theirs.push_back(t);
        }
    }

    std::map<Key, std::vector<const Transfer*>> mine, seen;
    for (const Transfer& t : ours) mine[KeyOf(t)].push_back(&t);
    for (const Transfer& t : theirs) seen[KeyOf(t)].push_back(&t);
    for (const auto& [key, list] : seen) {
        if (!mine.count(key)) {
            std::printf(
                "DIFFER: the kernel saw %zu transfers the program did not record, the first: %s\n",
                list.size(), Describe(*list.front()).c_str());
            return 1;
        }
    }
    for (const auto& [key, list] : mine) {
        const auto& other = seen[key];
        for (std::size_t i = 0; i < list.size() || i < other.size(); ++i) {
            if (i < list.size() && i < other.size() && Alike(*list[i], *other[i])) continue;
            std::printf("DIFFER: transfer %zu on its endpoint: recorded %s; kernel %s\n", i + 1,
                        i < list.size() ? Describe(*list[i]).c_str() : "nothing",
                        i < other.size() ? Describe(*other[i]).c_str() : "nothing");
            return 1;
        }
    }
    // The requests of the program's own thread, in one order.
    auto requests = [](const std::vector<Transfer>& all) {
        std::vector<const Transfer*> out;
        for (const Transfer& t : all) {
            if (t.transferType == 2 || (t.transferType == 3 && !(t.endpoint & 0x80)))
                out.push_back(&t);
        }
        return out;
    };
    const auto a = requests(ours), b = requests(theirs);
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (!Alike(*a[i], *b[i])) {
            std::printf("DIFFER: request %zu in order: recorded %s; kernel %s\n", i + 1,
                        Describe(*a[i]).c_str(), Describe(*b[i]).c_str());
            return 1;
        }
    }
    std::size_t control = 0, bulkOut = 0, bulkIn = 0, interrupt = 0;
    for (const Transfer& t : ours) {
        if (t.transferType == 2)
            ++control;
        else if (t.transferType == 1)
            ++interrupt;
        else if (t.endpoint & 0x80)
            ++bulkIn;
        else
            ++bulkOut;
    }
    std::printf(
        "alike: %zu transfers (%zu control, %zu bulk out, %zu bulk in, %zu interrupt) "
        "on %zu connections; left out: %zu of the kernel's enumeration and other devices, "
        "%zu refused at submission in either view\n",
        ours.size(), control, bulkOut, bulkIn, interrupt, firstSeen.size(), left, refused);
    return 0;
}
