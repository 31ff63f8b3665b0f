#pragma once

#include <string>

#include "driver/usb_types.h"

// A USB gadget made through configfs: one configuration holding one
// FunctionFS function, whose file system is mounted for the caller, and the
// device controller (UDC) it is bound to. Binding is plugging the cable in,
// unbinding pulling it out. Needs root, configfs and the libcomposite and
// usb_f_fs modules. Linux only.

namespace tamby::sim {

struct GadgetIdentity {
    driver::UsbDeviceDescriptor device;
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
};

// What an instance on controller `udc` is called and where it keeps its
// things, all named after one safe form of the controller's name (what is
// not a letter, digit, '.', '-' or '_' replaced, shortened with a hash
// where too long): the configfs gadget and its FunctionFS instance (`name`;
// FunctionFS takes at most 39 characters), the FunctionFS mount point and
// the lock file, in `runDir`. Names alike in that form share all three.
struct GadgetPlaces {
    std::string name;
    std::string functionFsDir;
    std::string lockFile;
};
GadgetPlaces PlacesFor(const std::string& udc, const std::string& runDir = "/run/tamby-gadget");

class ConfigfsGadget {
public:
    // Makes gadget `name` (replacing a leftover of that name: the caller
    // makes sure it is its own) and mounts its FunctionFS at
    // `functionFsDir`. Throws std::runtime_error with what is missing.
    ConfigfsGadget(std::string name, const GadgetIdentity& identity, std::string functionFsDir);
    // Unbinds, unmounts and removes the gadget. The FunctionFS files must be
    // closed by then.
    ~ConfigfsGadget();

    ConfigfsGadget(const ConfigfsGadget&) = delete;
    ConfigfsGadget& operator=(const ConfigfsGadget&) = delete;

    const std::string& FunctionFsDir() const { return functionFsDir_; }

    // The controller's current link speed ("high-speed", ...), empty when
    // unknown or not connected.
    std::string CurrentSpeed() const;

    // The serial number string takes effect at the next Bind.
    void SetSerialNumber(const std::string& serial);
    // Binds to `udc`; the function's descriptors must have been written.
    void Bind(const std::string& udc);
    void Unbind();
    bool IsBound() const { return !udc_.empty(); }

    // The first device controller in /sys/class/udc; throws when there is none.
    static std::string FirstUdc();
    // Whether `udc` names an entry of /sys/class/udc (a name, not a path).
    static bool UdcExists(const std::string& udc);

private:
    void Remove();

    std::string name_;
    std::string dir_;
    std::string functionFsDir_;
    std::string udc_;
    bool mounted_ = false;
};

}  // namespace tamby::sim
