#pragma once

#include <cstdarg>

#include "compat/win_types.h"

// System message texts for the error codes the subset and the driver produce.
// The texts are short single sentences without a trailing line break.

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD LANG_ENGLISH = 0x09;
constexpr WORD SUBLANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr LANGID MAKELANGID(WORD primary, WORD sub) {
    return static_cast<LANGID>((sub << 10) | primary);
}

// Only FORMAT_MESSAGE_FROM_SYSTEM is served (other sources fail with
// ERROR_INVALID_PARAMETER); every language gets the same English text. With
// FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is really an LPSTR* that receives a
// LocalAlloc'ed copy (free it with LocalFree); otherwise the text is copied
// into `buffer` of `size` bytes (ERROR_INSUFFICIENT_BUFFER when it does not
// fit). Returns the text's length without the terminator, or 0 with
// ERROR_MR_MID_NOT_FOUND for a code without a text.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                     DWORD size, va_list* arguments);
