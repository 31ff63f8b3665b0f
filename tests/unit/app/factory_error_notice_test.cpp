/*
 * Sends USB results as factory error events to a bare event handler and checks which of them
 * ShowFactoryErrors turns into a notice for the user.
 */
#include "app/factory_error_notice.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <string>
#include <vector>

#include "usb/usb_events.h"
#include "usb/usb_result.h"

namespace {

struct Shown {
    UsbNotice kind;
    std::string text;
};

std::vector<Shown> ShownFor(const Torvin::USB::USBResult& result) {
    wxEvtHandler face;
    std::vector<Shown> shown;
    // The callback writes to a local by reference, which holds because `face` ends with this
    // function too.
    ShowFactoryErrors(face, [&](UsbNotice kind, const wxString& text) {
        shown.push_back({kind, text.ToStdString()});
    });
    Torvin::USB::CResultEvent event(Torvin::USB::EVT_FACTORY_ERROR, -1, wxID_ANY);
    event.SetResult(result);
    // ProcessEvent runs the handlers before it returns, so `shown` is complete without an event
    // loop.
    face.ProcessEvent(event);
    return shown;
}

TEST(FactoryErrorNotice, ASilentInstrumentIsToldOnceAndOtherErrorsAreNot) {
    wxInitializer wx;
    const auto silent = ShownFor({Torvin::USB::kUsbNoAnswer, 121});
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(silent[0].kind, UsbNotice::NoAnswer);
    EXPECT_EQ(silent[0].text,
              "ERROR: The Sorvel Tamby does not answer. Unplug it and plug it in again.");

    EXPECT_TRUE(ShownFor({Torvin::USB::kUsbOpenFailed, 2}).empty());
}

}  // namespace
