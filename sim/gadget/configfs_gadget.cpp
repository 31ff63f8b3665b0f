/*
 * Builds a USB gadget as a directory tree in configfs and takes it apart again. The constructor
 * clears a leftover tree, writes the identity, links one FunctionFS function into one
 * configuration and mounts its file system; Bind and Unbind then attach and detach the controller
 * by writing the gadget's UDC attribute. Remove is the shared teardown for a leftover, a failed
 * construction and the destructor, so it works from what exists on disk as well as from the
 * members. PlacesFor derives the names that keep instances on different controllers apart.
 */
#include "sim/gadget/configfs_gadget.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tamby::sim {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfigfs = "/sys/kernel/config";
constexpr const char* kGadgets = "/sys/kernel/config/usb_gadget";
constexpr const char* kUdcClass = "/sys/class/udc";

// Pads to four hex digits, so 0x12 becomes "0x0012"; the buffer holds five digits at most, and
// snprintf cuts anything longer.
std::string Hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

std::runtime_error Failure(const std::string& what, int error) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

// Configfs takes each attribute in one write.
void WriteAttribute(const std::string& path, const std::string& value) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) throw Failure("Cannot open " + path, errno);
    // The flush makes the kernel take or refuse the value here, where the result is checked. An
    // empty value causes no write at all.
    const bool written = std::fputs(value.c_str(), file) >= 0 && std::fflush(file) == 0;
    // Saved before fclose, which may change errno.
    const int error = errno;
    std::fclose(file);
    if (!written) throw Failure("Cannot write '" + value + "' to " + path, error);
}

// An existing directory counts as success; the parent must already exist.
void MakeDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        throw Failure("Cannot create " + path, errno);
    }
}

// A missing or unreadable file gives an empty string, the same as an empty first line.
std::string ReadLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

}  // namespace

GadgetPlaces PlacesFor(const std::string& udc, const std::string& runDir) {
    constexpr std::string_view kPrefix = "tamby-";
    constexpr std::size_t kMaxName = 39;
    // One name for everything: controllers whose names differ only in what
    // is replaced here share one lock, and so never one gadget.
    std::string safe = udc;
    // A name such as "usb:0" becomes "usb_0". The cast matters because isalnum is undefined for
    // negative char values.
    for (char& c : safe) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') {
            c = '_';
        }
    }
    // Not a folder of its own ("." or ".."), nor a hidden file.
    if (safe.empty() || safe.front() == '.') safe.insert(0, 1, '_');
    // The prefix takes 6 of the 39 characters, leaving 33. A 40-character name keeps its first 24
    // and gains a 9-character tail, a dash and eight hex digits, which makes exactly 39 with the
    // prefix.
    if (kPrefix.size() + safe.size() > kMaxName) {
        // Shortened, and told apart by a hash of the whole name.
        std::uint32_t hash = 2166136261u;
        for (const char c : udc) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
        char tail[10];
        std::snprintf(tail, sizeof tail, "-%08x", hash);
        safe = safe.substr(0, kMaxName - kPrefix.size() - 9) + tail;
    }
    return {std::string(kPrefix) + safe, runDir + "/" + safe, runDir + "/" + safe + ".lock"};
}

// dir_ reads the member name_, not the parameter, which has been moved from by then; this relies
// on name_ being declared before dir_.
ConfigfsGadget::ConfigfsGadget(std::string name, const GadgetIdentity& identity,
                               std::string functionFsDir)
    : name_(std::move(name)),
      dir_(std::string(kGadgets) + "/" + name_),
      functionFsDir_(std::move(functionFsDir)) {
    if (!fs::exists(kGadgets)) {
        // A system without an init that mounts it (a small guest) has it unmounted.
        ::mount("none", kConfigfs, "configfs", 0, nullptr);
    }
    // The mount result is not looked at: whether the gadget directory has appeared decides.
    if (!fs::exists(kGadgets)) {
        throw std::runtime_error(std::string("No USB gadget support: ") + kGadgets +
                                 " is missing (load the libcomposite module, and mount configfs "
                                 "on " +
                                 kConfigfs + ")");
    }
    // MakeDir accepts existing directories, so without this the old contents would be mixed into
    // the new gadget.
    if (fs::exists(dir_)) Remove();  // left over by a run that did not end cleanly
    try {
        const driver::UsbDeviceDescriptor& d = identity.device;
        MakeDir(dir_);
        WriteAttribute(dir_ + "/idVendor", Hex(d.idVendor));
        WriteAttribute(dir_ + "/idProduct", Hex(d.idProduct));
        WriteAttribute(dir_ + "/bcdDevice", Hex(d.bcdDevice));
        WriteAttribute(dir_ + "/bcdUSB", Hex(d.bcdUSB));
        WriteAttribute(dir_ + "/bDeviceClass", Hex(d.bDeviceClass));
        WriteAttribute(dir_ + "/bDeviceSubClass", Hex(d.bDeviceSubClass));
        WriteAttribute(dir_ + "/bDeviceProtocol", Hex(d.bDeviceProtocol));
        // The function describes full and high speed only: a SuperSpeed
        // controller connects at high speed, as the instrument does.
        if (fs::exists(dir_ + "/max_speed")) WriteAttribute(dir_ + "/max_speed", "high-speed");
        MakeDir(dir_ + "/strings/0x409");
        WriteAttribute(dir_ + "/strings/0x409/manufacturer", identity.manufacturer);
        WriteAttribute(dir_ + "/strings/0x409/product", identity.product);
        WriteAttribute(dir_ + "/strings/0x409/serialnumber", identity.serialNumber);
        MakeDir(dir_ + "/configs/c.1");
        WriteAttribute(dir_ + "/configs/c.1/MaxPower", "100");
        // The part after "ffs." names the FunctionFS instance, and the mount below must pass the
        // same name as its source. Creating this directory registers the instance, so it has to
        // come before the mount.
        const std::string function = dir_ + "/functions/ffs." + name_;
        MakeDir(function);
        const std::string link = dir_ + "/configs/c.1/ffs." + name_;
        // The link is what puts the function into the configuration.
        if (::symlink(function.c_str(), link.c_str()) != 0 && errno != EEXIST) {
            throw Failure("Cannot add the function to the configuration", errno);
        }
        MakeDir(functionFsDir_);
        if (::mount(name_.c_str(), functionFsDir_.c_str(), "functionfs", 0, nullptr) != 0) {
            throw Failure("Cannot mount FunctionFS on " + functionFsDir_ +
                              " (is the usb_f_fs module loaded?)",
                          errno);
        }
        mounted_ = true;
    } catch (...) {
        // The destructor does not run when a constructor throws, so the half-made tree is taken
        // down here.
        Remove();
        throw;
    }
}

ConfigfsGadget::~ConfigfsGadget() { Remove(); }

std::string ConfigfsGadget::CurrentSpeed() const {
    if (udc_.empty()) return {};
    // A missing attribute reads as empty, which callers see as not connected, just like "UNKNOWN".
    const std::string speed = ReadLine(std::string(kUdcClass) + "/" + udc_ + "/current_speed");
    return speed == "UNKNOWN" ? std::string() : speed;
}

void ConfigfsGadget::SetSerialNumber(const std::string& serial) {
    WriteAttribute(dir_ + "/strings/0x409/serialnumber", serial);
}

// Does nothing while bound, even for another controller. The name is stored only after the write
// succeeds, so a failed bind leaves IsBound false and can be tried again.
void ConfigfsGadget::Bind(const std::string& udc) {
    if (!udc_.empty()) return;
    WriteAttribute(dir_ + "/UDC", udc);
    udc_ = udc;
}

void ConfigfsGadget::Unbind() {
    if (udc_.empty()) return;
    // Cleared first, so the gadget counts as unbound even if the write throws; Remove checks the
    // UDC attribute itself and tries once more.
    udc_.clear();
    WriteAttribute(dir_ + "/UDC", "\n");
}

std::string ConfigfsGadget::FirstUdc() {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, a missing directory gives no entries instead of an exception, and ends
    // in the message below.
    for (const auto& entry : fs::directory_iterator(kUdcClass, error)) {
        names.push_back(entry.path().filename().string());
    }
    if (names.empty()) {
        throw std::runtime_error(
            "No USB device controller found (/sys/class/udc is empty): load the driver of "
            "the board's device-mode port, or dummy_hcd to try it on this machine");
    }
    // Directory order is unspecified, so sorting makes the choice repeatable. The order is
    // textual: "udc.10" comes before "udc.2".
    std::sort(names.begin(), names.end());
    return names.front();
}

bool ConfigfsGadget::UdcExists(const std::string& udc) {
    // Without the dot and slash checks, ".." or "a/b" would be looked up as a path, and ".."
    // exists.
    return !udc.empty() && udc.front() != '.' && udc.find('/') == std::string::npos &&
           fs::exists(std::string(kUdcClass) + "/" + udc);
}

// Best effort, in the order configfs allows; used for a leftover too.
void ConfigfsGadget::Remove() {
    std::error_code ignored;
    // Asks the kernel rather than udc_, which is empty for a leftover bound by an earlier process.
    if (fs::exists(dir_ + "/UDC") && !ReadLine(dir_ + "/UDC").empty()) {
        try {
            WriteAttribute(dir_ + "/UDC", "\n");
        } catch (const std::exception&) {
        }
    }
    udc_.clear();
    // The directory check covers a mount left by an earlier run, when mounted_ is still false. A
    // plain unmount fails while files in it are open.
    if (mounted_ || fs::exists(functionFsDir_)) {
        ::umount2(functionFsDir_.c_str(), 0);
        mounted_ = false;
        ::rmdir(functionFsDir_.c_str());
    }
    if (!fs::exists(dir_)) return;
    // Links go first, because configfs keeps a function that a configuration still links to; then
    // each directory goes after those inside it. Attribute files vanish with their directory, so
    // rmdir is enough.
    for (const auto& entry : fs::directory_iterator(dir_ + "/configs", ignored)) {
        for (const auto& inner : fs::directory_iterator(entry.path(), ignored)) {
            if (inner.is_symlink()) ::unlink(inner.path().c_str());
        }
        for (const auto& language : fs::directory_iterator(entry.path() / "strings", ignored)) {
            ::rmdir(language.path().c_str());
        }
        ::rmdir(entry.path().c_str());
    }
    for (const auto& entry : fs::directory_iterator(dir_ + "/functions", ignored)) {
        ::rmdir(entry.path().c_str());
    }
    for (const auto& entry : fs::directory_iterator(dir_ + "/strings", ignored)) {
        ::rmdir(entry.path().c_str());
    }
    ::rmdir(dir_.c_str());
}

}  // namespace tamby::sim
