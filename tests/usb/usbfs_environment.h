#pragma once

#include "tests/usb/usbfs_testbed.h"

namespace tamby::test {

// The test program's emulated usbfs: one for the whole process, made by a
// global test environment before any test (so before libusb is first
// initialised) and deleted after the last.
UsbfsTestbed& Testbed();

}  // namespace tamby::test
