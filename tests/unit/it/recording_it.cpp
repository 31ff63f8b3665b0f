/*
 * Supplies the test values for the IT messages and the views used to compare them. A test calls
 * Fill() on a message, writes it, and compares FieldsOf() of the original with FieldsOf() of what
 * was read, which is also what the recording client stores for a delivery. Messages with a data
 * view share one static sample, so those views own nothing and outlive the message.
 */
#include "tests/unit/it/recording_it.h"

#include <array>

namespace tamby::test::it {

namespace {

// Built on first use and kept until the program ends, so a pointer into it stays valid after
// Fill() returns.
const std::array<uint8_t, 37>& Sample() {
    static const std::array<uint8_t, 37> bytes = [] {
        std::array<uint8_t, 37> b{};
        // The step of 7 is odd, so no two of the 37 bytes are equal: i = 34 gives 2, and i = 35
        // wraps below zero to 0xFB.
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xF0 - 7 * i);
        return b;
    }();
    return bytes;
}

// The length goes in ahead of the bytes, so a null view with a nonzero length still shows up, as a
// length with nothing after it.
void AppendData(Fields& fields, uint32_t length, const uint8_t* data) {
    fields.push_back(length);
    for (uint32_t i = 0; data && i < length; ++i) fields.push_back(data[i]);
}

}  // namespace

std::vector<uint8_t> Payload(const std::vector<uint8_t>& frame) {
    // 18 is the 16 header bytes plus the 2 of the CRC. A shorter frame would make the range below
    // run backwards; a frame of exactly 18 also yields an empty result.
    if (frame.size() < 18) return {};
    return {frame.begin() + 16, frame.end() - 2};
}

Fields FieldsOf(const CQryInfo&) { return {}; }
Fields FieldsOf(const CReqReset&) { return {}; }

Fields FieldsOf(const CRpyInfo& m) {
    Fields fields;
    for (const RegionList& list : m.lists) {
        fields.push_back(list.count);
        // The raw count is recorded above, but entries are read only up to UsableCount().
        for (uint32_t i = 0; i < list.UsableCount(); ++i) {
            for (uint32_t value : list.entries[i].values) fields.push_back(value);
        }
    }
    return fields;
}

Fields FieldsOf(const CReqXfrBegin& m) { return {m.memory, m.word2, m.address, m.length}; }

Fields FieldsOf(const CReqXfrData& m) {
    Fields fields;
    AppendData(fields, m.length, m.data);
    return fields;
}

Fields FieldsOf(const CReqXfrEnd& m) { return {m.checksum}; }
Fields FieldsOf(const CReqErase& m) { return {m.word0, m.word2, m.block}; }
// Also serves the acknowledgements without an overload of their own; the id keeps two of them with
// equal results apart.
Fields FieldsOf(const CAckBase& m) { return {m.GetMessageId(), m.result}; }
Fields FieldsOf(const CReqChecksum& m) { return {m.byte0, m.byte1, m.dword2, m.dword6}; }
Fields FieldsOf(const CRpyChecksum& m) { return {m.byte0, m.dword1}; }
Fields FieldsOf(const CReqMemDump& m) { return {m.word0, m.word2, m.dword4, m.dword8}; }

Fields FieldsOf(const CAckMemDump& m) {
    Fields fields{m.word0};
    AppendData(fields, m.length, m.data);
    return fields;
}

Fields FieldsOf(const CReqMemWrite& m) {
    Fields fields{m.word0, m.word2, m.dword4, m.dword8};
    AppendData(fields, m.length, m.data);
    return fields;
}

Fields FieldsOf(const CAckMemWrite& m) { return {m.word0, m.dword2}; }

void Fill(CQryInfo&) {}
void Fill(CReqReset&) {}

void Fill(CRpyInfo& m) {
    // A full first list, one entry in the second, an empty third.
    m.lists[0].count = RegionList::kMaxEntries;
    for (uint32_t i = 0; i < RegionList::kMaxEntries; ++i) {
        // Entry 1, for example, becomes {0x08010000, 0xA1, 0x10000}.
        m.lists[0].entries[i].values = {0x08000000 + i * 0x10000, 0xA0 + i, 0x10000};
    }
    m.lists[1].count = 1;
    m.lists[1].entries[0].values = {0x20000000, 0x12345678, 0xFFFFFFFF};
    m.lists[2].count = 0;
}

void Fill(CReqXfrBegin& m) {
    m.memory = 1;
    m.word2 = 0xBEEF;
    m.address = 0x08004000;
    m.length = 0x00600123;
}

void Fill(CReqXfrData& m) {
    m.length = static_cast<uint32_t>(Sample().size());
    m.data = Sample().data();
}

void Fill(CReqXfrEnd& m) { m.checksum = 0xFE01; }

void Fill(CReqErase& m) {
    m.word0 = 0x1234;
    m.word2 = 0x5678;
    m.block = 0x9ABCDEF0;
}

// The id is left alone, although FieldsOf() reports it.
void Fill(CAckBase& m) { m.result = 0xFFFF; }

void Fill(CReqChecksum& m) {
    m.byte0 = 0x7E;
    m.byte1 = 0x81;
    m.dword2 = 0xDEADBEEF;
    m.dword6 = 0x00000200;
}

void Fill(CRpyChecksum& m) {
    m.byte0 = 0xC3;
    m.dword1 = 0xCAFEF00D;
}

void Fill(CReqMemDump& m) {
    m.word0 = 0xFFFF;
    m.word2 = 0x0102;
    m.dword4 = 0x03040506;
    m.dword8 = 0x0708090A;
}

void Fill(CAckMemDump& m) {
    m.word0 = 0x4321;
    m.length = static_cast<uint32_t>(Sample().size());
    m.data = Sample().data();
}

void Fill(CReqMemWrite& m) {
    m.word0 = 0x00AA;
    m.word2 = 0xBB00;
    m.dword4 = 0x11223344;
    m.dword8 = 0x55667788;
    m.length = static_cast<uint32_t>(Sample().size());
    m.data = Sample().data();
}

void Fill(CAckMemWrite& m) {
    m.word0 = 0x8001;
    m.dword2 = 0x7FFFFFFF;
}

}  // namespace tamby::test::it
