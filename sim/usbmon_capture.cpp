/*
 * Reads a usbmon capture through libpcap into records. Both ReadCapture overloads open a handle
 * and pass it to ReadAll, which checks the link type and has ParseUsbmonRecord decode each packet.
 * One unreadable record fails the whole capture, with the reason in `error`. StatusOf separately
 * maps a record's Linux status to the driver's own.
 */
#include "sim/usbmon_capture.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <cstring>

namespace tamby::sim {
namespace {

constexpr std::size_t kHeaderSize = 64;
// More records than any run makes; a capture beyond it is refused rather
// than read until memory runs out.
constexpr std::size_t kMaxRecords = 4'000'000;

// libpcap hands the header over in this machine's byte order, whatever the
// order of the machine that wrote it.
template <typename T>
T Field(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Copied with memcpy because the bytes need not be aligned for T. The range is not checked, so
    // callers test the header size first.
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// Takes over the handle and closes it on every return path.
std::optional<std::vector<UsbmonRecord>> ReadAll(pcap_t* capture, std::string& error) {
    if (pcap_datalink(capture) != DLT_USB_LINUX_MMAPPED) {
        error = "not a USB capture in usbmon's format (link type " +
                std::to_string(pcap_datalink(capture)) + ", not 220)";
        pcap_close(capture);
        return std::nullopt;
    }
    std::vector<UsbmonRecord> records;
    for (;;) {
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        const int result = pcap_next_ex(capture, &header, &data);
        // For a saved file this result means the end was reached; 1 is a record, and anything else
        // is a failure.
        if (result == PCAP_ERROR_BREAK) break;
        if (result != 1) {
            error = "record " + std::to_string(records.size() + 1) +
                    " cannot be read: " + pcap_geterr(capture);
            // Closing comes after the error text is built, because pcap_geterr points into the
            // handle.
            pcap_close(capture);
            return std::nullopt;
        }
        if (records.size() == kMaxRecords) {
            error = "more than " + std::to_string(kMaxRecords) + " records";
            pcap_close(capture);
            return std::nullopt;
        }
        std::string why;
        // libpcap may reuse the packet's memory on the next read, so the parser copies the data
        // out.
        auto record = ParseUsbmonRecord({data, header->caplen}, why);
        if (!record) {
            error = "record " + std::to_string(records.size() + 1) + ": " + why;
            pcap_close(capture);
            return std::nullopt;
        }
        record->frame = records.size() + 1;
        records.push_back(std::move(*record));
    }
    pcap_close(capture);
    return records;
}

}  // namespace

std::optional<UsbmonRecord> ParseUsbmonRecord(std::span<const std::uint8_t> bytes,
                                              std::string& error) {
    if (bytes.size() < kHeaderSize) {
        error = std::to_string(bytes.size()) + " bytes, shorter than usbmon's header";
        return std::nullopt;
    }
    UsbmonRecord r;
    r.id = Field<std::uint64_t>(bytes, 0);
    r.type = static_cast<char>(bytes[8]);
    // Only 0 to 3 are transfer types, so the value is checked before the cast to the enum.
    if (bytes[9] > 3) {
        error = "transfer type " + std::to_string(bytes[9]);
        return std::nullopt;
    }
    r.transfer = static_cast<UsbmonRecord::Transfer>(bytes[9]);
    r.endpoint = bytes[10];
    r.device = bytes[11];
    r.bus = Field<std::uint16_t>(bytes, 12);
    // A flag of 0 means the 8 setup bytes at offset 40 are filled in; otherwise they mean nothing
    // for this record.
    if (bytes[14] == 0) {
        r.setup = driver::SetupPacket::FromBytes(bytes.subspan(40, 8));
    }
    const auto seconds = Field<std::int64_t>(bytes, 16);
    const auto micros = Field<std::int32_t>(bytes, 24);
    // Kept within a range whose arithmetic cannot overflow.
    if (seconds > -(1ll << 40) && seconds < (1ll << 40) && micros >= 0 && micros < 1'000'000) {
        // 2^40 seconds is about 1.1e18 microseconds, below the 64-bit limit of about 9.2e18. A
        // time outside the range is not stored.
        r.microseconds = seconds * 1'000'000 + micros;
    }
    r.status = Field<std::int32_t>(bytes, 28);
    r.length = Field<std::uint32_t>(bytes, 32);
    const auto kept = Field<std::uint32_t>(bytes, 36);
    const std::size_t present = bytes.size() - kHeaderSize;
    // The header's count is not relied on alone: if it claims 100 bytes and 60 are present, 60 are
    // taken and the record is marked cut.
    const std::size_t taken = std::min<std::size_t>(kept, present);
    r.data.assign(bytes.begin() + kHeaderSize, bytes.begin() + kHeaderSize + taken);
    // Data the record says it moved but does not hold.
    const bool carriesData = (r.type == 'S') != ((r.endpoint & 0x80) != 0);
    // Data travels with an OUT submission or an IN completion. An OUT submission of 512 bytes with
    // 128 kept is cut; an IN submission asking for 512 holds none and is not. A failed completion
    // is not held to its length.
    r.cut = taken < kept || (carriesData && (r.type == 'S' || r.status >= 0) && taken < r.length);
    return r;
}

std::optional<std::vector<UsbmonRecord>> ReadCapture(const std::string& path, std::string& error) {
    char why[PCAP_ERRBUF_SIZE] = "";
    pcap_t* capture = pcap_open_offline(path.c_str(), why);
    if (capture == nullptr) {
        error = why;
        return std::nullopt;
    }
    return ReadAll(capture, error);
}

std::optional<std::vector<UsbmonRecord>> ReadCapture(std::FILE* stream, std::string& error) {
    char why[PCAP_ERRBUF_SIZE] = "";
    pcap_t* capture = pcap_fopen_offline(stream, why);
    if (capture == nullptr) {
        // On failure libpcap leaves the stream open, so it is closed here; on success it is closed
        // along with the handle.
        std::fclose(stream);
        error = why;
        return std::nullopt;
    }
    return ReadAll(capture, error);
}

driver::UsbStatus StatusOf(std::int32_t status) {
    switch (status) {
        case 0:
            return driver::UsbStatus::Ok;
        case -EPIPE:
            return driver::UsbStatus::Stall;
        // Both codes mean the device is gone, which BuildScript turns into a Leave step.
        case -ENODEV:
        case -ESHUTDOWN:
            return driver::UsbStatus::NoDevice;
        // These are how Linux ends a transfer that was unlinked, so they count as cancelled and
        // not as a device error.
        case -ENOENT:
        case -ECONNRESET:
            return driver::UsbStatus::Cancelled;
        case -ETIMEDOUT:
            return driver::UsbStatus::Timeout;
        case -EOVERFLOW:
            return driver::UsbStatus::Overflow;
        case -EBUSY:
            return driver::UsbStatus::Busy;
        case -EACCES:
            return driver::UsbStatus::AccessDenied;
        default:
            return driver::UsbStatus::Error;
    }
}

}  // namespace tamby::sim
