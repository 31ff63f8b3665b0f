#pragma once

#include <cstdint>
#include <vector>

#include "comm/it/it_messages.h"

namespace tamby::test::it {

using namespace Torvin::Comm::IT;

// The message id that routes a frame to each class.
template <typename T>
constexpr uint32_t kIdOf = 0;
template <>
inline constexpr uint32_t kIdOf<CQryInfo> = kQryInfo;
template <>
inline constexpr uint32_t kIdOf<CRpyInfo> = kRpyInfo;
template <>
inline constexpr uint32_t kIdOf<CReqXfrBegin> = kReqXfrBegin;
template <>
inline constexpr uint32_t kIdOf<CAckXfrBegin> = kAckXfrBegin;
template <>
inline constexpr uint32_t kIdOf<CReqXfrData> = kReqXfrData;
template <>
inline constexpr uint32_t kIdOf<CAckXfrData> = kAckXfrData;
template <>
inline constexpr uint32_t kIdOf<CReqXfrEnd> = kReqXfrEnd;
template <>
inline constexpr uint32_t kIdOf<CAckXfrEnd> = kAckXfrEnd;
template <>
inline constexpr uint32_t kIdOf<CReqErase> = kReqErase;
template <>
inline constexpr uint32_t kIdOf<CAckErase> = kAckErase;
template <>
inline constexpr uint32_t kIdOf<CReqReset> = kReqReset;
template <>
inline constexpr uint32_t kIdOf<CAckReset> = kAckReset;
template <>
inline constexpr uint32_t kIdOf<CReqChecksum> = kReqChecksum;
template <>
inline constexpr uint32_t kIdOf<CRpyChecksum> = kRpyChecksum;
template <>
inline constexpr uint32_t kIdOf<CReqMemDump> = kReqMemDump;
template <>
inline constexpr uint32_t kIdOf<CAckMemDump> = kAckMemDump;
template <>
inline constexpr uint32_t kIdOf<CReqMemWrite> = kReqMemWrite;
template <>
inline constexpr uint32_t kIdOf<CAckMemWrite> = kAckMemWrite;

// The bytes between header and CRC of a frame.
std::vector<uint8_t> Payload(const std::vector<uint8_t>& frame);

// Every field of a message as numbers, data bytes included, to compare what
// was written with what was read.
using Fields = std::vector<uint64_t>;
Fields FieldsOf(const CQryInfo&);
Fields FieldsOf(const CRpyInfo&);
Fields FieldsOf(const CReqXfrBegin&);
Fields FieldsOf(const CReqXfrData&);
Fields FieldsOf(const CReqXfrEnd&);
Fields FieldsOf(const CReqErase&);
Fields FieldsOf(const CReqReset&);
Fields FieldsOf(const CAckBase&);
Fields FieldsOf(const CReqChecksum&);
Fields FieldsOf(const CRpyChecksum&);
Fields FieldsOf(const CReqMemDump&);
Fields FieldsOf(const CAckMemDump&);
Fields FieldsOf(const CReqMemWrite&);
Fields FieldsOf(const CAckMemWrite&);

// Gives every field a distinct value that fits its wire width; data views
// point at a static sample.
void Fill(CQryInfo&);
void Fill(CRpyInfo&);
void Fill(CReqXfrBegin&);
void Fill(CReqXfrData&);
void Fill(CReqXfrEnd&);
void Fill(CReqErase&);
void Fill(CReqReset&);
void Fill(CAckBase&);
void Fill(CReqChecksum&);
void Fill(CRpyChecksum&);
void Fill(CReqMemDump&);
void Fill(CAckMemDump&);
void Fill(CReqMemWrite&);
void Fill(CAckMemWrite&);

// An IT client that records each message its handlers receive.
class CRecordingIT final : public CITBase {
public:
    struct Delivery {
        uint32_t id;          // of the class whose handler ran
        Fields fields;        // copied during the call
        const uint8_t* view;  // the data view, for classes that have one
    };

    using CITBase::CITBase;

    void OnRequest(const CReqChecksum& m) override { Record(m); }
    void OnRequest(const CReqMemWrite& m) override { Record(m, m.data); }
    void OnRequest(const CReqMemDump& m) override { Record(m); }
    void OnRequest(const CReqReset& m) override { Record(m); }
    void OnRequest(const CReqErase& m) override { Record(m); }
    void OnRequest(const CReqXfrEnd& m) override { Record(m); }
    void OnRequest(const CReqXfrData& m) override { Record(m, m.data); }
    void OnRequest(const CReqXfrBegin& m) override { Record(m); }
    void OnRequest(const CQryInfo& m) override { Record(m); }
    void OnReply(const CRpyChecksum& m) override { Record(m); }
    void OnReply(const CAckMemWrite& m) override { Record(m); }
    void OnReply(const CAckMemDump& m) override { Record(m, m.data); }
    void OnReply(const CAckReset& m) override { Record(m); }
    void OnReply(const CAckErase& m) override { Record(m); }
    void OnReply(const CAckXfrEnd& m) override { Record(m); }
    void OnReply(const CAckXfrData& m) override { Record(m); }
    void OnReply(const CAckXfrBegin& m) override { Record(m); }
    void OnReply(const CRpyInfo& m) override { Record(m); }

    std::vector<Delivery> deliveries;

private:
    template <typename T>
    void Record(const T& message, const uint8_t* view = nullptr) {
        deliveries.push_back({kIdOf<T>, FieldsOf(message), view});
    }
};

}  // namespace tamby::test::it
