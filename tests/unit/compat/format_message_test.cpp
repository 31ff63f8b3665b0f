/*
 * Checks FormatMessageA for system error codes, both with a buffer the call allocates and with one
 * the caller supplies, and the error code each kind of failure leaves.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "compat/windows.h"

namespace {

constexpr DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

TEST(FormatMessage, AllocatesTheTextOfEveryCodeTheSubsetProduces) {
    for (DWORD code : {ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE, ERROR_OPERATION_ABORTED,
                       ERROR_DEVICE_NOT_CONNECTED, ERROR_INSUFFICIENT_BUFFER, ERROR_NO_MORE_ITEMS,
                       ERROR_IO_PENDING, ERROR_INVALID_HANDLE, ERROR_SEM_TIMEOUT}) {
        LPSTR text = nullptr;
        // In allocating mode the buffer argument is really the address of the pointer, hence the
        // cast, and the size of 0 is a minimum, not a capacity. The caller owns the text and must
        // release it with LocalFree, which returns null on success.
        const DWORD length = FormatMessageA(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
                                            MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                            reinterpret_cast<LPSTR>(&text), 0, nullptr);
        ASSERT_GT(length, 0u) << code;
        EXPECT_EQ(std::strlen(text), length);
        EXPECT_EQ(LocalFree(text), nullptr);
    }
}

TEST(FormatMessage, UnknownCodesAndSmallBuffersFail) {
    LPSTR text = nullptr;
    EXPECT_EQ(FormatMessageA(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 123456, 0x0400,
                             reinterpret_cast<LPSTR>(&text), 0, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    EXPECT_EQ(text, nullptr);

    char small[4];
    // Four bytes cannot hold the message, and the result is 0 rather than a shortened text.
    EXPECT_EQ(FormatMessageA(kSystem, nullptr, ERROR_GEN_FAILURE, 0, small, sizeof small, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    char big[200];
    EXPECT_GT(FormatMessageA(kSystem, nullptr, ERROR_GEN_FAILURE, 0, big, sizeof big, nullptr), 0u);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "x", 0, 0, big, sizeof big, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
