/*
 * Plays the kernel's usbfs towards libusb: a model device is announced through umockdev, and the
 * ioctls on its node are answered from the model. Submit either has the model answer a URB at once
 * or parks it in waiting_, where MatchLocked pairs it with data the model queued; FinishLocked
 * then moves it to reapable_, from which Reap hands it back. plugMutex_ covers plugging and
 * unplugging, mutex_ the queues, claims and settings; where both are held, plugMutex_ is taken
 * first. The model is called without mutex_, because it may call back into the Queue methods,
 * which lock it.
 */
#include "tests/usb/usbfs_testbed.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#if defined(__SANITIZE_THREAD__)
extern "C" {
// Defined by the ThreadSanitizer runtime, so they are declared and called only in a build that
// uses it. In other builds KernelSide does nothing.
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
#endif

namespace tamby::test {
namespace {

// What the testbed reads and writes of the client's memory (the URBs and
// their buffers) is, in the real program, the kernel's part: no thread of
// the program makes those accesses, and ThreadSanitizer does not see them.
// Nor does it here: the hand-over through umockdev's socket is out of its
// sight, and what the kernel copies is not the program's race. Only those
// accesses are hidden; the testbed's own state and the model's are not.
class KernelSide {
public:
    KernelSide() {
#if defined(__SANITIZE_THREAD__)
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    }
    // Ends in the reverse order of the constructor. Objects may nest, as when HandleIoctl holds
    // one while Claim makes another, so each begin needs exactly one end; this is also why copying
    // is deleted.
    ~KernelSide() {
#if defined(__SANITIZE_THREAD__)
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
    }
    KernelSide(const KernelSide&) = delete;
    KernelSide& operator=(const KernelSide&) = delete;
};

using driver::SetupPacket;
using driver::UsbStatus;

// Asks the model for a descriptor the way a host would, with the type in the high byte of wValue
// and index 0 in the low one: type 2 gives 0x0200. A refused request yields an empty vector rather
// than an error, so callers have to look at the size.
std::vector<std::uint8_t> Descriptor(driver::VirtualDevice& model, std::uint8_t type,
                                     std::uint16_t length) {
    SetupPacket setup;
    setup.bmRequestType = 0x80;
    setup.bRequest = usb::kRequestGetDescriptor;
    setup.wValue = static_cast<std::uint16_t>(type << 8);
    setup.wLength = length;
    std::vector<std::uint8_t> answer;
    if (driver::AnswerControlRequest(model, setup, {}, answer) != UsbStatus::Ok) answer.clear();
    return answer;
}

// What sysfs shows in "descriptors": the device descriptor followed by the
// whole configuration descriptor.
std::string DescriptorsHex(driver::VirtualDevice& model) {
    std::vector<std::uint8_t> bytes = Descriptor(model, usb::kDescriptorDevice, 18);
    // The first 9 bytes are read only for the total length, which stands little-endian in bytes 2
    // and 3; the second request then fetches everything. With 0x20 and 0x01 there, the length
    // asked for is 0x0120, or 288 bytes.
    const auto head = Descriptor(model, usb::kDescriptorConfiguration, 9);
    if (head.size() < 4) throw std::runtime_error("the model has no configuration descriptor");
    const auto config = Descriptor(model, usb::kDescriptorConfiguration,
                                   static_cast<std::uint16_t>(head[2] | (head[3] << 8)));
    bytes.insert(bytes.end(), config.begin(), config.end());
    std::string hex;
    // Two hex digits and the terminating null.
    char digits[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        hex += digits;
    }
    return hex;
}

}  // namespace

UsbfsTestbed::UsbfsTestbed() {
    testbed_ = umockdev_testbed_new();
    handler_ = umockdev_ioctl_base_new();
    // Connected "after", so OnIoctl runs behind the signal's default class handler. Both
    // connections pass this as user data, which the static callbacks cast back to the testbed.
    g_signal_connect_after(handler_, "handle-ioctl", G_CALLBACK(&UsbfsTestbed::OnIoctl), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(&UsbfsTestbed::OnClientGone), this);
}

// The order matters. Raising the epoch wakes any rejoin thread that is waiting, and the threads
// are then joined with neither mutex held, since they need plugMutex_ to wake up and mutex_ to
// unplug. Only when none is left is the device unplugged and the umockdev objects released.
UsbfsTestbed::~UsbfsTestbed() {
    {
        std::lock_guard plug(plugMutex_);
        CallOffRejoinsLocked();
    }
    std::vector<std::thread> rejoins;
    {
        std::lock_guard lock(mutex_);
        rejoins.swap(rejoins_);
    }
    for (std::thread& rejoin : rejoins) rejoin.join();
    Unplug();
    g_clear_object(&handler_);
    g_clear_object(&testbed_);
}

void UsbfsTestbed::Plug(std::shared_ptr<driver::VirtualDevice> model) {
    std::lock_guard plug(plugMutex_);
    CallOffRejoinsLocked();
    PlugLocked(std::move(model));
}

void UsbfsTestbed::Unplug() {
    std::lock_guard plug(plugMutex_);
    CallOffRejoinsLocked();
    UnplugLocked();
}

// Needs plugMutex_. A rejoin thread remembers the epoch of its Disconnect and gives up once the
// number differs: a thread started at epoch 5 returns without plugging anything if a Plug has made
// it 6.
void UsbfsTestbed::CallOffRejoinsLocked() {
    ++epoch_;
    rejoinCalledOff_.notify_all();
}

// Needs plugMutex_. Any device still plugged leaves first, and the descriptors are read before the
// new state is set, so a model without a configuration descriptor throws with nothing plugged.
// What SetClaimedElsewhere, SetBulkOutRefused and SetDiscardHeld have set is not reset here and
// carries over to the next device, unlike the halts and the selected setting.
void UsbfsTestbed::PlugLocked(std::shared_ptr<driver::VirtualDevice> model) {
    UnplugLocked();
    const std::string hex = DescriptorsHex(*model);
    // Each arrival takes a new number, so a returning device gets a new node and a new sysfs path.
    // Number 7 gives /dev/bus/usb/001/007 and /sys/devices/usb1/1-7.
    const int devNum = ++devNum_;
    char node[32];
    std::snprintf(node, sizeof node, "bus/usb/001/%03d", devNum);
    devNode_ = std::string("/dev/") + node;
    sysPath_ = "/sys/devices/usb1/1-" + std::to_string(devNum);
    {
        std::lock_guard lock(mutex_);
        interfaceOf_.clear();
        bulkInOf_.clear();
        interruptOf_.clear();
        halted_.clear();
        haltsCleared_ = 0;
        selectedSetting_ = -1;
        for (const driver::UsbInterface& i : model->Interfaces()) {
            // An endpoint address of 0 means that the interface lacks that endpoint. Bulk-out
            // endpoints are entered as well, because Submit refuses a non-control URB whose
            // endpoint is not in this map.
            for (std::uint8_t ep : {i.bulkIn, i.bulkOut, i.interruptIn}) {
                if (ep != 0) interfaceOf_[ep] = i.number;
            }
            if (i.bulkIn != 0) bulkInOf_[i.number] = i.bulkIn;
            if (i.interruptIn != 0) interruptOf_[i.number] = i.interruptIn;
        }
        deviceData_.clear();
        model_ = model;
        connected_ = true;
    }
    // Called after connected_ is set and the old data cleared, so that whatever the model queues
    // from here is accepted and kept. It has to be outside mutex_, which the Queue methods take.
    model->OnConnected(*this);

    // The handler first, so that libusb can open the node as soon as udev
    // announces it.
    umockdev_testbed_attach_ioctl(testbed_, devNode_.c_str(), handler_, nullptr);
    // umockdev's own text format: P is the sysfs path, N the device node, E a udev property, A a
    // text attribute and H a binary attribute in hex. The doubled backslash leaves an escaped
    // newline in the text, which becomes the line end that a sysfs value carries.
    const std::string description = "P: /devices/usb1/1-" + std::to_string(devNum) +
                                    "\n"
                                    "N: " +
                                    node +
                                    "\n"
                                    "E: SUBSYSTEM=usb\n"
                                    "E: DRIVER=usb\n"
                                    "E: DEVTYPE=usb_device\n"
                                    "E: BUSNUM=001\n"
                                    "E: DEVNUM=" +
                                    std::to_string(devNum) +
                                    "\n"
                                    "E: DEVNAME=" +
                                    devNode_ +
                                    "\n"
                                    "A: busnum=1\\n\n"
                                    "A: devnum=" +
                                    std::to_string(devNum) +
                                    "\\n\n"
                                    "A: bConfigurationValue=1\\n\n"
                                    "A: speed=480\\n\n"
                                    "H: descriptors=" +
                                    hex + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &error)) {
        const std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("umockdev could not add the device: " + text);
    }
}

// Needs plugMutex_; does nothing when no device is connected, so it can be called repeatedly.
// connected_ falls first, under the lock, so later submits get ENODEV while the waiting URBs
// become reapable. The model is told after mutex_ is released, and the "remove" event goes out
// while the device is still in the testbed.
void UsbfsTestbed::UnplugLocked() {
    std::shared_ptr<driver::VirtualDevice> model;
    {
        std::lock_guard lock(mutex_);
        if (!connected_) return;
        connected_ = false;
        claims_.clear();
        model = std::move(model_);
        // The kernel ends a departing device's URBs with ENODEV.
        for (auto& [endpoint, urbs] : waiting_) {
            for (Urb& urb : urbs) FinishLocked(urb, -ENODEV, 0);
        }
        waiting_.clear();
    }
    model->OnDisconnected();
    umockdev_testbed_uevent(testbed_, sysPath_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, sysPath_.c_str());
}

std::size_t UsbfsTestbed::Claims() {
    std::lock_guard lock(mutex_);
    return claims_.size();
}

void UsbfsTestbed::SetClaimedElsewhere(bool held) {
    std::lock_guard lock(mutex_);
    claimedElsewhere_ = held;
}

// Counts the URBs parked in waiting_; one that is finished but not yet reaped is no longer
// included.
std::size_t UsbfsTestbed::UrbsInFlight() {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [endpoint, urbs] : waiting_) count += urbs.size();
    return count;
}

std::string UsbfsTestbed::NodeFile() {
    // devNode_ is written by PlugLocked under plugMutex_, not mutex_, so this is the lock to take.
    std::lock_guard plug(plugMutex_);
    gchar* root = umockdev_testbed_get_root_dir(testbed_);  // the caller's to free
    std::string node = std::string(root) + devNode_;
    g_free(root);
    return node;
}

// While set, bulk-out URBs are parked instead of reaching the model. MatchLocked never serves
// them, as data is queued only for IN endpoints, and clearing the flag does not finish those
// already parked: they end by a discard, a halt, a release of the interface or an unplug.
void UsbfsTestbed::SetBulkOutRefused(bool refused) {
    std::lock_guard lock(mutex_);
    bulkOutRefused_ = refused;
}

// While set, Discard reports success but leaves the URB waiting, so the cancelled transfer does
// not come back until something else finishes it.
void UsbfsTestbed::SetDiscardHeld(bool held) {
    std::lock_guard lock(mutex_);
    discardHeld_ = held;
}

// Ends the waiting URBs with EPIPE, and Submit ends later ones the same way until
// USBDEVFS_CLEAR_HALT. Data queued for the endpoint meanwhile stays in deviceData_ and goes to the
// first reads after the halt is cleared.
void UsbfsTestbed::Halt(std::uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    halted_.insert(endpoint);
    for (const Urb& urb : waiting_[endpoint]) FinishLocked(urb, -EPIPE, 0);
    waiting_[endpoint].clear();
}

int UsbfsTestbed::HaltsCleared() {
    std::lock_guard lock(mutex_);
    return haltsCleared_;
}

// The alternate setting last chosen since the plug, or -1 if none was.
int UsbfsTestbed::SelectedSetting() {
    std::lock_guard lock(mutex_);
    return selectedSetting_;
}

void UsbfsTestbed::QueueRawInterrupt(std::uint8_t interfaceNumber, std::vector<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    const auto endpoint = interruptOf_.find(interfaceNumber);
    if (!connected_ || endpoint == interruptOf_.end()) return;
    deviceData_[endpoint->second].push_back(std::move(data));
    MatchLocked();
}

// At once: no device behind this testbed is slow to answer.
void UsbfsTestbed::QueueBulkInAfter(std::chrono::milliseconds, std::uint8_t interfaceNumber,
                                    std::vector<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    const auto endpoint = bulkInOf_.find(interfaceNumber);
    if (!connected_ || endpoint == bulkInOf_.end()) return;
    deviceData_[endpoint->second].push_back(std::move(data));
    MatchLocked();
}

void UsbfsTestbed::QueueInterrupt(std::uint8_t interfaceNumber,
                                  const std::array<std::uint8_t, 16>& packet) {
    std::lock_guard lock(mutex_);
    const auto endpoint = interruptOf_.find(interfaceNumber);
    if (!connected_ || endpoint == interruptOf_.end()) return;
    deviceData_[endpoint->second].emplace_back(packet.begin(), packet.end());
    MatchLocked();
}

// The model calls this from inside a request, on the handler's thread and
// with its own lock held: the departure and the return happen on a thread of
// their own. A plug or unplug by the test meanwhile calls them off.
void UsbfsTestbed::Disconnect(std::optional<std::chrono::milliseconds> rejoinAfter) {
    // The epoch is noted now, not on the new thread, so that a plug or unplug that gets in before
    // the thread starts also calls it off.
    const std::uint64_t epoch = epoch_;
    std::lock_guard lock(mutex_);
    if (!connected_) return;
    // The thread holds its own reference to the model, because UnplugLocked empties model_ and the
    // same model is to be plugged again. Finished threads stay in rejoins_ until the destructor
    // joins them.
    rejoins_.emplace_back([this, model = model_, rejoinAfter, epoch] {
        std::unique_lock plug(plugMutex_);
        if (epoch_ != epoch) return;
        UnplugLocked();
        if (!rejoinAfter) return;
        // Waiting releases plugMutex_, which lets the test plug or unplug in the meantime. The
        // result is true if the epoch changed, and then the device does not come back; it is false
        // once the full delay has passed. Without a delay to wait for, the device has already left
        // for good above.
        if (rejoinCalledOff_.wait_for(plug, *rejoinAfter, [&] { return epoch_ != epoch; })) return;
        PlugLocked(model);
    });
}

int UsbfsTestbed::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    return static_cast<UsbfsTestbed*>(self)->HandleIoctl(client) ? TRUE : FALSE;
}

// The file was closed: the kernel gives up its claims.
void UsbfsTestbed::OnClientGone(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    auto& testbed = *static_cast<UsbfsTestbed*>(self);
    std::lock_guard lock(testbed.mutex_);
    testbed.ReleaseLocked(client, std::nullopt);
}

// A client may claim an interface it already holds; EBUSY is for one held by another client, or
// for any while SetClaimedElsewhere is in force. Returns true in each case because the request has
// been completed, even if with an error.
bool UsbfsTestbed::Claim(UMockdevIoctlClient* client, unsigned interfaceNumber) {
    std::lock_guard lock(mutex_);
    const KernelSide kernel;
    if (!connected_) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return true;
    }
    const auto held = claims_.find(static_cast<std::uint8_t>(interfaceNumber));
    if (claimedElsewhere_ || (held != claims_.end() && held->second != client)) {
        umockdev_ioctl_client_complete(client, -1, EBUSY);
        return true;
    }
    claims_[static_cast<std::uint8_t>(interfaceNumber)] = client;
    umockdev_ioctl_client_complete(client, 0, 0);
    return true;
}

// Needs mutex_. Without an interface number, all claims of the client go. The first loop drops the
// claims and notes their interfaces; the second ends the client's own URBs on the endpoints of
// those interfaces with ENOENT, leaving other clients' URBs alone. If interface 0 owns endpoint
// 0x81, releasing 0 ends the reads waiting on 0x81.
void UsbfsTestbed::ReleaseLocked(UMockdevIoctlClient* client,
                                 std::optional<std::uint8_t> interfaceNumber) {
    std::set<std::uint8_t> released;
    for (auto it = claims_.begin(); it != claims_.end();) {
        if (it->second == client && (!interfaceNumber || it->first == *interfaceNumber)) {
            released.insert(it->first);
            it = claims_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [endpoint, urbs] : waiting_) {
        const auto owner = interfaceOf_.find(endpoint);
        if (owner == interfaceOf_.end() || !released.contains(owner->second)) continue;
        for (auto it = urbs.begin(); it != urbs.end();) {
            if (it->file == client) {
                FinishLocked(*it, -ENOENT, 0);
                it = urbs.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Runs for each ioctl on the node. Every path completes the request and returns true, with
// failures passed to the client as an errno.
bool UsbfsTestbed::HandleIoctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    // These keep to the client's memory themselves: the model and the
    // testbed's queues are watched.
    switch (request) {
        case USBDEVFS_SUBMITURB:
            Submit(client);
            return true;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            Reap(client);
            return true;
        case USBDEVFS_DISCARDURB:
            Discard(client);
            return true;
    }
    // The others touch no more than the request and the answer (and
    // settings under the lock).
    const KernelSide kernel;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            // Without scatter-gather and the size limit lifted, libusb would
            // cut bulk transfers into 16 KiB URBs.
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
            const guint32 value = USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                  USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                  USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET |
                                  USBDEVFS_CAP_BULK_CONTINUATION;
            std::memcpy(caps->data, &value, sizeof value);
            umockdev_ioctl_client_complete(client, 0, 0);
            umockdev_ioctl_data_unref(caps);
            return true;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM: {
            // Both begin with the interface's number.
            UMockdevIoctlData* value =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
            unsigned int number = 0;
            std::memcpy(&number, value->data, sizeof number);
            umockdev_ioctl_data_unref(value);
            return Claim(client, number);
        }
        case USBDEVFS_RELEASEINTERFACE: {
            UMockdevIoctlData* value =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
            unsigned int number = 0;
            std::memcpy(&number, value->data, sizeof number);
            umockdev_ioctl_data_unref(value);
            std::lock_guard lock(mutex_);
            ReleaseLocked(client, static_cast<std::uint8_t>(number));
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_CLEAR_HALT: {
            UMockdevIoctlData* value =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
            unsigned int endpoint = 0;
            std::memcpy(&endpoint, value->data, sizeof endpoint);
            umockdev_ioctl_data_unref(value);
            std::lock_guard lock(mutex_);
            halted_.erase(static_cast<std::uint8_t>(endpoint));
            // Counts each request, whether or not the endpoint was halted.
            ++haltsCleared_;
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_SETINTERFACE: {
            UMockdevIoctlData* value =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), nullptr);
            usbdevfs_setinterface setting{};
            std::memcpy(&setting, value->data, sizeof setting);
            umockdev_ioctl_data_unref(value);
            std::lock_guard lock(mutex_);
            selectedSetting_ = static_cast<int>(setting.altsetting);
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_RESETEP:
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            umockdev_ioctl_client_complete(client, -1, ENODATA);  // no kernel driver bound
            return true;
        default:
            // ENOTTY is the usual errno for an ioctl that a device does not support.
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return true;
    }
}

// Works in three steps: copy the request out of the client's memory, decide under mutex_ whether
// to refuse, fail or park it, and otherwise let the model answer without the lock. The reference
// in data travels with the URB into reapable_ and is dropped by Reap; only a refused submit drops
// it here.
void UsbfsTestbed::Submit(UMockdevIoctlClient* client) {
    UMockdevIoctlData* data = nullptr;
    Urb entry{};
    std::uint8_t type = 0;
    std::uint8_t endpointAddress = 0;
    // The request and what goes out, copied from the client's memory.
    std::vector<std::uint8_t> outgoing;
    {
        const KernelSide kernel;
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(data->data);
        // The handler runs in the test process: the client's buffer is ours too.
        entry = Urb{data, static_cast<std::uint8_t*>(urb->buffer), urb->buffer_length, client};
        type = urb->type;
        endpointAddress = urb->endpoint;
        // A control URB is copied whatever its direction, since its first 8 bytes are the setup
        // packet.
        const bool fromHost = type == USBDEVFS_URB_TYPE_CONTROL || (endpointAddress & 0x80) == 0;
        if (fromHost && entry.buffer != nullptr && entry.length > 0) {
            outgoing.assign(entry.buffer, entry.buffer + entry.length);
        }
    }

    std::shared_ptr<driver::VirtualDevice> model;
    std::uint8_t interfaceNumber = 0;
    {
        std::lock_guard lock(mutex_);
        const auto found = interfaceOf_.find(endpointAddress);
        if (!connected_ || (type != USBDEVFS_URB_TYPE_CONTROL && found == interfaceOf_.end())) {
            const KernelSide kernel;
            umockdev_ioctl_data_unref(data);
            umockdev_ioctl_client_complete(client, -1, connected_ ? EINVAL : ENODEV);
            return;
        }
        if (found != interfaceOf_.end()) interfaceNumber = found->second;
        if (type != USBDEVFS_URB_TYPE_CONTROL && halted_.contains(endpointAddress)) {
            // The submit itself succeeds; the client learns of the halt when it reaps the URB.
            FinishLocked(entry, -EPIPE, 0);
            const KernelSide kernel;
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        if (type != USBDEVFS_URB_TYPE_CONTROL &&
            ((endpointAddress & 0x80) != 0 || bulkOutRefused_)) {
            waiting_[endpointAddress].push_back(entry);
            MatchLocked();
            const KernelSide kernel;
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        // This reference keeps the model alive if the device is unplugged during the call below.
        // The URB is not in waiting_ then, so the unplug does not end it and it finishes with the
        // model's result.
        model = model_;
    }

    // Control and bulk-out: the model answers at once, outside the lock (it
    // may queue data for the host from inside the call).
    int status = 0;
    int actual = 0;
    if (type == USBDEVFS_URB_TYPE_CONTROL) {
        const auto setup = SetupPacket::FromBytes(outgoing);
        std::vector<std::uint8_t> answer;
        // The data stage starts after the 8 setup bytes and is cut to the shorter of wLength and
        // what the buffer holds: 12 bytes with a wLength of 4 leave 4 bytes for the model. For a
        // request to the host it is empty.
        const std::span<const std::uint8_t> out =
            setup && !setup->DeviceToHost()
                ? std::span<const std::uint8_t>(outgoing).subspan(
                      8, std::min<std::size_t>(setup->wLength, outgoing.size() - 8))
                : std::span<const std::uint8_t>();
        if (!setup || driver::AnswerControlRequest(*model, *setup, out, answer) != UsbStatus::Ok) {
            // A request that the model turns down shows up as a stalled control pipe.
            status = -EPIPE;
        } else if (setup->DeviceToHost()) {
            // The length excludes the setup packet and is the smallest of the answer, wLength and
            // the room behind the setup bytes. An 18-byte answer to a wLength of 255 in a 263-byte
            // buffer gives min(18, 255, 255) = 18.
            actual = static_cast<int>(std::min<std::size_t>(
                {answer.size(), setup->wLength, static_cast<std::size_t>(entry.length - 8)}));
            const KernelSide kernel;
            std::memcpy(entry.buffer + 8, answer.data(), actual);
        } else {
            actual = static_cast<int>(out.size());
        }
    } else {
        model->OnBulkOut(interfaceNumber, outgoing);
        actual = entry.length;
    }
    std::lock_guard lock(mutex_);
    // Queued before the ioctl is completed, so a reap that follows the submit finds the URB there.
    FinishLocked(entry, status, actual);
    const KernelSide kernel;
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Never blocks: USBDEVFS_REAPURB is answered like its NDELAY form, with EAGAIN when nothing is
// finished. After an unplug the finished URBs are still handed out first and ENODEV comes once the
// queue is empty, which is what USBDEVFS_CAP_REAP_AFTER_DISCONNECT promises.
void UsbfsTestbed::Reap(UMockdevIoctlClient* client) {
    std::lock_guard lock(mutex_);
    if (reapable_.empty()) {
        const KernelSide kernel;
        umockdev_ioctl_client_complete(client, -1, connected_ ? EAGAIN : ENODEV);
        return;
    }
    UMockdevIoctlData* data = reapable_.front();
    reapable_.pop_front();
    const KernelSide kernel;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    // The client gets back the address of the URB it submitted, by which it recognises the
    // transfer.
    umockdev_ioctl_data_set_ptr(pointer, 0, data);
    umockdev_ioctl_client_complete(client, 0, 0);
    umockdev_ioctl_data_unref(pointer);
    umockdev_ioctl_data_unref(data);
}

// The argument is the URB's address in the client, so it is compared with the address each waiting
// URB was submitted from. A URB that is already finished is no longer in waiting_ and gets EINVAL;
// it is still there to be reaped.
void UsbfsTestbed::Discard(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    void* address = nullptr;
    {
        const KernelSide kernel;
        std::memcpy(&address, arg->data, sizeof address);
    }
    std::lock_guard lock(mutex_);
    for (auto& [endpoint, urbs] : waiting_) {
        const auto it = std::find_if(urbs.begin(), urbs.end(), [&](const Urb& u) {
            return u.data->client_addr == reinterpret_cast<gulong>(address);
        });
        if (it == urbs.end()) continue;
        const KernelSide kernel;
        if (!discardHeld_) {
            const Urb urb = *it;
            urbs.erase(it);
            FinishLocked(urb, -ENOENT, 0);
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    const KernelSide kernel;
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

// Needs mutex_; called whenever data or a URB has been added. Each pass uses up one URB, in order
// of submission. A 100-byte chunk against 64-byte reads finishes the first with 64 bytes and
// leaves 36 for the next. An empty chunk finishes one read with length 0.
void UsbfsTestbed::MatchLocked() {
    for (auto& [endpoint, chunks] : deviceData_) {
        auto& urbs = waiting_[endpoint];
        while (!chunks.empty() && !urbs.empty()) {
            const Urb urb = urbs.front();
            urbs.pop_front();
            std::vector<std::uint8_t>& chunk = chunks.front();
            // A negative length is raised to 0 first, as it would turn into a huge size when
            // converted.
            const std::size_t n = std::min<std::size_t>(chunk.size(), std::max(urb.length, 0));
            {
                const KernelSide kernel;
                std::memcpy(urb.buffer, chunk.data(), n);
            }
            // A read shorter than the transfer gets the first part.
            chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            if (chunk.empty()) chunks.pop_front();
            FinishLocked(urb, 0, static_cast<int>(n));
        }
    }
}

// Needs mutex_. The caller must also take the URB out of waiting_; left there, it could be
// finished again and its one reference dropped twice by Reap. The status is a negative errno, or 0
// for success.
void UsbfsTestbed::FinishLocked(Urb urb, int status, int actualLength) {
    const KernelSide kernel;
    auto* fields = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
    fields->status = status;
    fields->actual_length = actualLength;
    reapable_.push_back(urb.data);
}

}  // namespace tamby::test
