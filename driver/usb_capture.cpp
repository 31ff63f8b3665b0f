/*
 * Turns the transfers made on a wrapped bus into usbmon records in a pcap file. RecordingBus
 * listens to the inner bus, remembers the devices it reports and wraps an opened interface in a
 * RecordingInterface. That one draws an id, records the submission, passes the transfer on and
 * records its completion or refusal under the same id. The three kinds of record all go through
 * UsbCapture::Write, which builds them without a lock and appends them under mutex_. Bus number,
 * address and endpoints come from the arrival reports, so a device has to be reported before it is
 * opened.
 */
#include "driver/usb_capture.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "driver/driver_trace.h"

namespace tamby::driver {
namespace {

// The record header of usbmon's binary interface (struct usbmon_packet), in
// the byte order of this host, as the kernel writes it.
constexpr std::size_t kHeaderSize = 64;
// 64 + 262144 = 262208 bytes, the longest record Write can build, so no record exceeds the limit
// given in the file header.
constexpr int kSnapLength = static_cast<int>(kHeaderSize + UsbCapture::kDataLimit);

// Callers name T explicitly, because its size decides how many header bytes are overwritten.
template <typename T>
void Put(std::uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// Reads errno, so it has to run right after the failed call, before close or another call can
// change it.
std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The file, opened for writing from its start; never through a symbolic
// link, never waiting on a FIFO in its place, and only a regular file of
// this user.
int OpenFile(const std::string& path, std::string& error) {
    // O_TRUNC is left out on purpose of the checks below: a file that fails them keeps its
    // contents. With O_NONBLOCK a FIFO without a reader makes open fail at once; one with a reader
    // is turned away by the S_ISREG check.
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        error = Reason("cannot open it");
        return -1;
    }
    struct stat st {};
    // Asks about the descriptor and not the path, so the file examined is the one that was opened,
    // even if the path changes meanwhile.
    if (fstat(fd, &st) != 0) {
        error = Reason("cannot read it");
    } else if (!S_ISREG(st.st_mode)) {
        error = "it is not a regular file";
    } else if (st.st_uid != geteuid()) {
        error = "it belongs to user " + std::to_string(st.st_uid);
    } else if (ftruncate(fd, 0) != 0) {
        error = Reason("cannot empty it");
    } else if (fchmod(fd, 0600) != 0) {
        // The mode passed to open counts only for a file it creates; an existing file keeps its
        // old mode until fchmod sets 0600.
        error = Reason("cannot make it private");
    } else {
        return fd;
    }
    // The failed checks meet here with their message already built, so close may change errno.
    close(fd);
    return -1;
}

}  // namespace

// Owns both libpcap handles. Either may still be null when Create gives up halfway, hence the
// tests in the destructor.
struct UsbCapture::Files {
    pcap_t* pcap = nullptr;
    pcap_dumper_t* dumper = nullptr;

    ~Files() {
        if (dumper) pcap_dump_close(dumper);  // closes the file too
        if (pcap) pcap_close(pcap);
    }
};

std::unique_ptr<UsbCapture> UsbCapture::Create(const std::string& path, std::string& error) {
    const int fd = OpenFile(path, error);
    if (fd < 0) return nullptr;
    // fdopen takes over the descriptor only if it succeeds: a failure here closes fd, a later one
    // closes the stream.
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        error = Reason("cannot open it");
        close(fd);
        return nullptr;
    }
    auto files = std::make_unique<Files>();
    // A handle with no device behind it; it supplies the link type and snap length for the file
    // header.
    files->pcap = pcap_open_dead(DLT_USB_LINUX_MMAPPED, kSnapLength);
    if (files->pcap == nullptr) {
        error = "the capture library cannot write this link type";
        std::fclose(file);
        return nullptr;
    }
    // Writes the pcap header. Until this succeeds the stream is closed by hand; from then on it
    // belongs to the dumper, which ~Files closes.
    files->dumper = pcap_dump_fopen(files->pcap, file);
    if (files->dumper == nullptr) {
        error = std::string("cannot write it: ") + pcap_geterr(files->pcap);
        std::fclose(file);
        return nullptr;
    }
    // Pushes the buffered header out, so that a full disk, for example, fails Create and not the
    // first record.
    if (pcap_dump_flush(files->dumper) != 0) {
        error = Reason("cannot write it");
        return nullptr;
    }
    // The constructor is private, which puts it out of reach of make_unique.
    return std::unique_ptr<UsbCapture>(new UsbCapture(std::move(files)));
}

UsbCapture::UsbCapture(std::unique_ptr<Files> files) : files_(std::move(files)) {}

// Defined here because unique_ptr needs the complete Files to delete it, and the header only
// declares that type.
UsbCapture::~UsbCapture() = default;

// Ids count up from 1 under the lock, so two threads that start transfers at once get different
// ones.
std::uint64_t UsbCapture::NextId() {
    std::lock_guard lock(mutex_);
    return nextId_++;
}

// Returns a copy, since another thread may set error_ as soon as the lock is released.
std::string UsbCapture::Error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// Gives 0 or a negated errno value. The switch has no default, so a compiler can warn about an
// unhandled status; Error itself ends in -EPROTO.
std::int32_t UsbCapture::KernelStatus(UsbStatus status) {
    switch (status) {
        case UsbStatus::Ok:
            return 0;
        case UsbStatus::Stall:
            return -EPIPE;
        case UsbStatus::NoDevice:
            return -ENODEV;
        case UsbStatus::Cancelled:
            return -ENOENT;
        case UsbStatus::Busy:
            return -EBUSY;
        case UsbStatus::AccessDenied:
            return -EACCES;
        case UsbStatus::Timeout:
            return -ETIMEDOUT;
        case UsbStatus::Overflow:
            return -EOVERFLOW;
        case UsbStatus::Error:
            break;
    }
    return -EPROTO;
}

void UsbCapture::Submitted(std::uint64_t id, const CaptureEndpoint& endpoint,
                           const SetupPacket* setup, std::uint32_t length,
                           std::span<const std::uint8_t> dataOut, std::uint32_t flags) {
    const bool in = (endpoint.address & 0x80) != 0;
    // An IN transfer has no data yet and is marked '<' instead. -EINPROGRESS is the status of a
    // transfer still under way.
    Write(id, 'S', endpoint, setup, -EINPROGRESS, length,
          in ? std::span<const std::uint8_t>() : dataOut, in ? '<' : 0, flags);
}

void UsbCapture::Completed(std::uint64_t id, const CaptureEndpoint& endpoint, UsbStatus status,
                           std::uint32_t transferred, std::span<const std::uint8_t> dataIn,
                           std::uint32_t flags) {
    const bool in = (endpoint.address & 0x80) != 0;
    // The buffer is cut to what arrived: 13 bytes received into 512 record 13. The min also keeps
    // first() within the span if `transferred` is larger. An OUT completion does not repeat its
    // data and is marked '>'.
    Write(id, 'C', endpoint, nullptr, KernelStatus(status), transferred,
          in ? dataIn.first(std::min<std::size_t>(dataIn.size(), transferred))
             : std::span<const std::uint8_t>(),
          in ? 0 : '>', flags);
}

// Follows a Submitted with the same id and takes the place of Completed; `length` is the size
// asked for, as nothing was moved.
void UsbCapture::Refused(std::uint64_t id, const CaptureEndpoint& endpoint, UsbStatus status,
                         std::uint32_t length, std::uint32_t flags) {
    Write(id, 'E', endpoint, nullptr, KernelStatus(status), length, {}, 0, flags);
}

// May run on several threads at once. The record is built in a local buffer and the lock covers
// just the file write; the time is taken earlier, so records of two threads can stand slightly out
// of time order.
void UsbCapture::Write(std::uint64_t id, char type, const CaptureEndpoint& endpoint,
                       const SetupPacket* setup, std::int32_t status, std::uint32_t length,
                       std::span<const std::uint8_t> data, char dataFlag, std::uint32_t flags) {
    const auto kept = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), kDataLimit));
    std::vector<std::uint8_t> record(kHeaderSize + kept, 0);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
    // The part below one second: 12.345678 s is stored as 12 and 345678.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds);
    std::uint8_t* h = record.data();
    Put<std::uint64_t>(h + 0, id);
    h[8] = static_cast<std::uint8_t>(type);
    h[9] = static_cast<std::uint8_t>(endpoint.type);
    h[10] = endpoint.address;
    h[11] = endpoint.device;
    Put<std::uint16_t>(h + 12, endpoint.bus);
    // In both flag bytes 0 means that the part is present: '-' here says there is no setup packet,
    // and the next byte takes dataFlag only when there is no data.
    h[14] = setup ? 0 : '-';
    h[15] = static_cast<std::uint8_t>(data.empty() ? dataFlag : 0);
    Put<std::int64_t>(h + 16, seconds.count());
    Put<std::int32_t>(h + 24, static_cast<std::int32_t>(micros.count()));
    Put<std::int32_t>(h + 28, status);
    Put<std::uint32_t>(h + 32, length);
    // The length before this field is the transfer's own, this one counts the data bytes that
    // follow: a bulk OUT of 300000 bytes gives 300000 and 262144.
    Put<std::uint32_t>(h + 36, kept);
    if (setup) {
        const auto bytes = setup->ToBytes();
        std::copy(bytes.begin(), bytes.end(), h + 40);
    }
    // interval, start frame: 0; no isochronous descriptors
    Put<std::uint32_t>(h + 56, flags);
    std::copy_n(data.begin(), kept, h + kHeaderSize);

    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(seconds.count());
    header.ts.tv_usec = static_cast<suseconds_t>(micros.count());
    header.caplen = static_cast<bpf_u_int32>(record.size());
    // The size before cutting: for those 300000 bytes caplen is 262208 and len 300064, which tells
    // a reader that the record is incomplete.
    header.len = static_cast<bpf_u_int32>(kHeaderSize + (data.empty() ? 0 : data.size()));

    bool failedNow = false;
    {
        std::lock_guard lock(mutex_);
        if (!files_) return;
        pcap_dump(reinterpret_cast<u_char*>(files_->dumper), &header, record.data());
        // Only the first failure is kept, and later records are still attempted.
        if (pcap_dump_flush(files_->dumper) != 0 && error_.empty()) {
            error_ = Reason("writing the capture failed");
            failedNow = true;
        }
    }
    // Done after the lock is released, because Error() takes mutex_ again and a std::mutex must
    // not be locked twice by one thread.
    if (failedNow) Trace("capture: %s", Error().c_str());
}

namespace {

// One claimed interface whose transfers are recorded.
class RecordingInterface : public BusInterface {
public:
    RecordingInterface(std::unique_ptr<BusInterface> inner, std::shared_ptr<UsbCapture> capture,
                       const BusDeviceInfo& device, const UsbInterface& interface)
        : inner_(std::move(inner)),
          capture_(std::move(capture)),
          bus_(device.busNumber),
          address_(device.address),
          interface_(interface) {}

    UsbStatus Control(const SetupPacket& setup, std::span<std::uint8_t> data,
                      std::size_t& transferred) override {
        const bool in = setup.DeviceToHost();
        const CaptureEndpoint endpoint = Endpoint(CaptureEndpoint::Type::Control, in ? 0x80 : 0);
        const std::uint32_t flags = in ? UsbCapture::kFlagDirectionIn : 0;
        const std::uint64_t id = capture_->NextId();
        // The data stage is the smaller of the buffer and wLength. For an OUT request it already
        // holds the bytes to send; for an IN request the call below fills it.
        const auto stage = data.first(std::min<std::size_t>(data.size(), setup.wLength));
        capture_->Submitted(id, endpoint, &setup, setup.wLength, stage, flags);
        // Cleared first, so a call that fails without setting it is recorded with 0 bytes.
        transferred = 0;
        const UsbStatus status = inner_->Control(setup, data, transferred);
        // The result is known when the inner call returns, so a failure is also recorded as a
        // completion with its status, not through Refused.
        capture_->Completed(id, endpoint, status, static_cast<std::uint32_t>(transferred),
                            in ? stage : std::span<const std::uint8_t>(), flags);
        return status;
    }

    UsbStatus SubmitBulkIn(std::span<std::uint8_t> buffer, TransferCallback done) override {
        // The lambda uses `this` only while In is running; what has to outlast the call is
        // captured in In's own callback.
        return In(CaptureEndpoint::Type::Bulk, interface_.bulkIn, buffer, std::move(done),
                  [this](std::span<std::uint8_t> b, TransferCallback d) {
                      return inner_->SubmitBulkIn(b, std::move(d));
                  });
    }

    UsbStatus SubmitInterruptIn(std::span<std::uint8_t> buffer, TransferCallback done) override {
        return In(CaptureEndpoint::Type::Interrupt, interface_.interruptIn, buffer, std::move(done),
                  [this](std::span<std::uint8_t> b, TransferCallback d) {
                      return inner_->SubmitInterruptIn(b, std::move(d));
                  });
    }

    UsbStatus SubmitBulkOut(std::span<const std::uint8_t> data, bool zeroLengthPacket,
                            TransferCallback done) override {
        const CaptureEndpoint endpoint = Endpoint(CaptureEndpoint::Type::Bulk, interface_.bulkOut);
        const std::uint32_t flags = zeroLengthPacket ? UsbCapture::kFlagZeroPacket : 0;
        const auto length = static_cast<std::uint32_t>(data.size());
        const std::uint64_t id = capture_->NextId();
        // Recorded before the transfer starts, because its completion may run on another thread
        // before the inner call returns.
        capture_->Submitted(id, endpoint, nullptr, length, data, flags);
        const UsbStatus status = inner_->SubmitBulkOut(
            data, zeroLengthPacket,
            [capture = capture_, id, endpoint, flags, done = std::move(done)](UsbStatus s,
                                                                              std::size_t bytes) {
                capture->Completed(id, endpoint, s, static_cast<std::uint32_t>(bytes), {}, flags);
                done(s, bytes);
            });
        // Relies on the inner interface not calling back for a transfer it refused; otherwise one
        // id would get both an error and a completion.
        if (status != UsbStatus::Ok) capture_->Refused(id, endpoint, status, length, flags);
        return status;
    }

    void CancelAll() override { inner_->CancelAll(); }

private:
    CaptureEndpoint Endpoint(CaptureEndpoint::Type type, std::uint8_t address) const {
        return {type, address, bus_, address_};
    }

    template <typename Start>
    UsbStatus In(CaptureEndpoint::Type type, std::uint8_t address, std::span<std::uint8_t> buffer,
                 TransferCallback done, Start start) {
        // Serves both IN pipes: `start` passes the buffer and the wrapped callback to the matching
        // method of inner_.
        const CaptureEndpoint endpoint = Endpoint(type, address);
        // Not const: clang would not capture a constant, gcc warns without it.
        std::uint32_t flags = UsbCapture::kFlagDirectionIn;
        const auto length = static_cast<std::uint32_t>(buffer.size());
        const std::uint64_t id = capture_->NextId();
        capture_->Submitted(id, endpoint, nullptr, length, {}, flags);
        const UsbStatus status = start(buffer, [capture = capture_, id, endpoint, flags, buffer,
                                                done = std::move(done)](UsbStatus s,
                                                                        std::size_t bytes) {
            // Must come before done, which may reuse or free the buffer. The span does not own the
            // bytes, so the caller keeps them alive until then.
            capture->Completed(id, endpoint, s, static_cast<std::uint32_t>(bytes), buffer, flags);
            done(s, bytes);
        });
        if (status != UsbStatus::Ok) capture_->Refused(id, endpoint, status, length, flags);
        return status;
    }

    const std::unique_ptr<BusInterface> inner_;
    // Destroyed before inner_, being declared after it. The callbacks therefore hold their own
    // reference, which still serves transfers that end while inner_ is being destroyed.
    const std::shared_ptr<UsbCapture> capture_;
    const std::uint16_t bus_;
    const std::uint8_t address_;
    const UsbInterface interface_;
};

// Reads the device and configuration descriptors through `interface`, as
// the system does when a device arrives; the transfers are recorded.
void ReadDescriptors(BusInterface& interface) {
    std::vector<std::uint8_t> data(usb::kDeviceDescriptorSize);
    std::size_t transferred = 0;
    SetupPacket setup;
    setup.bmRequestType = usb::kRequestDeviceToHost;
    setup.bRequest = usb::kRequestGetDescriptor;
    // The descriptor type goes in the high byte, the index 0 in the low one.
    setup.wValue = usb::kDescriptorDevice << 8;
    setup.wLength = static_cast<std::uint16_t>(data.size());
    // The outcome is not checked: the transfer is recorded either way, and its bytes are not used
    // here.
    interface.Control(setup, data, transferred);

    constexpr std::size_t kConfigurationHeader = 9;
    data.assign(kConfigurationHeader, 0);
    setup.wValue = usb::kDescriptorConfiguration << 8;
    setup.wLength = kConfigurationHeader;
    // The total length sits in bytes 2 and 3, so fewer than 4 bytes leave it unknown.
    if (interface.Control(setup, data, transferred) != UsbStatus::Ok || transferred < 4) return;
    // Little-endian: 0x27 and 0x01 give 0x0127, a second read of 295 bytes.
    const std::uint16_t total = static_cast<std::uint16_t>(data[2] | (data[3] << 8));
    if (total <= kConfigurationHeader) return;
    data.assign(total, 0);
    setup.wLength = total;
    interface.Control(setup, data, transferred);
}

// Stands between the inner bus and the real listener. mutex_ guards the two containers and is
// released before calls to the listener or an interface, since a listener may call Open from its
// callback.
class RecordingBus : public Bus, private BusListener {
public:
    RecordingBus(std::shared_ptr<Bus> inner, std::shared_ptr<UsbCapture> capture)
        : inner_(std::move(inner)), capture_(std::move(capture)) {}

    void Start(BusListener* listener) override {
        // Set before the inner Start, which may report devices before it returns. It must not be
        // null, as the callbacks use it unchecked.
        listener_ = listener;
        inner_->Start(this);
    }
    void Stop() override { inner_->Stop(); }

    UsbStatus Open(BusDeviceId device, std::uint8_t interfaceNumber,
                   std::unique_ptr<BusInterface>& claimed) override {
        std::unique_ptr<BusInterface> opened;
        const UsbStatus status = inner_->Open(device, interfaceNumber, opened);
        if (status != UsbStatus::Ok) return status;
        BusDeviceInfo info;
        UsbInterface interface;
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            const auto known = devices_.find(device);
            if (known != devices_.end()) {
                // Copied, so the values stay usable if the device leaves once the lock is
                // released. insert().second is true only for the first open since the device
                // arrived.
                info = known->second;
                first = described_.insert(device).second;
            }
        }
        // Without a match `interface` keeps its default endpoint addresses.
        for (const UsbInterface& candidate : info.interfaces) {
            if (candidate.number == interfaceNumber) interface = candidate;
        }
        auto recording =
            std::make_unique<RecordingInterface>(std::move(opened), capture_, info, interface);
        // Goes through the wrapper so that the reads are recorded, and before the caller gets the
        // interface, so they precede its own transfers there.
        if (first) ReadDescriptors(*recording);
        claimed = std::move(recording);
        return UsbStatus::Ok;
    }

private:
    void OnDeviceArrived(const BusDeviceInfo& device) override {
        {
            std::lock_guard lock(mutex_);
            // Stored before the listener hears of it, so that an Open made from its callback finds
            // the entry.
            devices_[device.id] = device;
        }
        listener_->OnDeviceArrived(device);
    }
    void OnDeviceLeft(BusDeviceId id) override {
        {
            std::lock_guard lock(mutex_);
            devices_.erase(id);
            // Forgotten with the connection, so a device that comes back is described again.
            described_.erase(id);
        }
        listener_->OnDeviceLeft(id);
    }
    void OnDeviceInaccessible(const BusDeviceInfo& device) override {
        listener_->OnDeviceInaccessible(device);
    }

    const std::shared_ptr<Bus> inner_;
    const std::shared_ptr<UsbCapture> capture_;
    BusListener* listener_ = nullptr;
    std::mutex mutex_;  // lock rank 70 (driver/lock_ranks.h)
    std::map<BusDeviceId, BusDeviceInfo> devices_;
    std::set<BusDeviceId> described_;  // whose descriptors the capture holds
};

}  // namespace

std::shared_ptr<Bus> MakeRecordingBus(std::shared_ptr<Bus> inner,
                                      std::shared_ptr<UsbCapture> capture) {
    return std::make_shared<RecordingBus>(std::move(inner), std::move(capture));
}

}  // namespace tamby::driver
