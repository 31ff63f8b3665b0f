/*
 * Checks how a result, made of a result code and a system error, is turned into text and which
 * value stands for one that was not set. Fixed texts are compared from a table, texts that end in
 * the system's message against what the system gives at run time. The last test follows results
 * through default construction and through an exception.
 */
#include "usb/usb_result.h"

#include <gtest/gtest.h>

#include "compat/windows.h"
#include "usb/usb_exception.h"

namespace Torvin::USB {
namespace {

TEST(USBResultTest, TextsOfTheCodes) {
    struct Case {
        USBResult result;
        const char* text;
    };
    const Case cases[] = {
        {{0, 0}, "Success"},
        {{2, 0}, "Device already opened by another application"},
        {{5, 0}, "Unable to start an async bulk read: A read already sent out"},
        {{11, 0}, "No matching overlapped structure"},
        {{12, 0}, "Undefined product type"},
        {{21, 0}, "Unknown result"},
        {{32, 0}, "Unknown result"},
        {{33, 0}, "Unknown error"},
        {{34, 0}, "Unknown result"},
        {{-1, 0}, "Unknown result"},
    };
    // The code goes into the failure message because several rows expect the same text, "Unknown
    // result", and the text alone would not tell them apart.
    for (const auto& c : cases) EXPECT_EQ(USBResultText(c.result), c.text) << c.result.code;
}

TEST(USBResultTest, SystemErrorIsAppendedToCodesThatCarryOne) {
    const wxString genFailure = SystemErrorText(ERROR_GEN_FAILURE);
    // Without this check an empty system text would let the comparisons below pass on the prefix
    // alone.
    ASSERT_FALSE(genFailure.empty());
    EXPECT_FALSE(genFailure.EndsWith("\n")) << "the system's line break is trimmed";
    EXPECT_EQ(USBResultText({8, ERROR_GEN_FAILURE}), "Bulk pipe write failed: " + genFailure);
    EXPECT_EQ(USBResultText({1, ERROR_GEN_FAILURE}), "Unable to open device: " + genFailure);
    EXPECT_EQ(USBResultText({19, ERROR_GEN_FAILURE}),
              "Unable to create IOCompletionPort: " + genFailure);
    EXPECT_EQ(USBResultText({20, ERROR_GEN_FAILURE}),
              "Device does not answer its identification: " + genFailure);
    // No system text: the prefix alone.
    EXPECT_EQ(USBResultText({7, 0xDEAD}), "Bulk pipe read failed: ");
}

TEST(USBResultTest, UnsetResultsAndExceptions) {
    EXPECT_EQ(USBResult{}, (USBResult{34, 0}));
    EXPECT_EQ(XUSBException().GetResult(), (USBResult{34, 0}));
    // Catching by the standard base class also proves the inheritance. The cast to a reference
    // throws if the type is wrong, which fails the test.
    try {
        throw XUSBException(USBResult{8, 31});
    } catch (const std::exception& e) {
        EXPECT_EQ(dynamic_cast<const XUSBException&>(e).GetResult(), (USBResult{8, 31}));
    }
}

}  // namespace
}  // namespace Torvin::USB
