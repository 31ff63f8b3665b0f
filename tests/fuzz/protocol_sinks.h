/*
 * Gives the protocol dispatch an endpoint that uses what it decodes. Each sink derives from its
 * protocol's base class, and the base's dispatch calls the OnRequest or OnReply overload for the
 * decoded message. The overloads pass fields to Take, which folds them into the sink's Digest and
 * counts the call. A sink keeps results but no message or data pointer, because the frame fuzzer
 * frees the transfer once ProcessFrame returns. Its sinks also live across inputs, so digests and
 * counts accumulate.
 */
#pragma once

// Receivers for the three protocols that take every message their dispatch
// delivers and read every field of it, data views included, so that a
// message handed over with a view or text that is not what it claims shows
// up under the sanitizers.

#include <cstdint>
#include <cstring>

#include "comm/ctrl/ctrl_base.h"
#include "comm/ctrl/ctrl_messages.h"
#include "comm/it/it_messages.h"
#include "comm/ui/ui_base.h"
#include "comm/ui/ui_messages.h"

namespace tamby::fuzz {

// Folds bytes into a value the optimiser cannot drop.
class Digest {
public:
    // Order matters: from zero, adding 2 then 3 gives 2 * 31 + 3 = 65, while 3 then 2 gives 95.
    // Overflow wraps, as the arithmetic is unsigned.
    void Add(uint64_t value) { m_value = m_value * 31 + value; }
    // A length of zero reads nothing, so a null pointer is fine then.
    void AddBytes(const uint8_t* data, uint32_t length) {
        for (uint32_t i = 0; i < length; ++i) Add(data[i]);
    }
    uint64_t Value() const { return m_value; }
    // Kept apart from the value because adding 0 to a digest of 0 leaves it at 0, so the value
    // alone can't show that a message arrived. The sinks raise it in Take, not in Add.
    uint64_t delivered = 0;

private:
    uint64_t m_value = 0;
};

class CtrlSink final : public Torvin::Comm::Ctrl::CCtrlBase {
public:
    // Construction only hands the port to the base; the frame fuzzer registers the sink with the
    // port as a separate step.
    explicit CtrlSink(Torvin::Comm::CPortBase* port) : CCtrlBase(port) {}
    Digest digest;

    void OnRequest(const Torvin::Comm::Ctrl::CReqSetSerial& m) override { Take(m.serial); }
    void OnRequest(const Torvin::Comm::Ctrl::CQryVersionSpec&) override { Take(0); }
    void OnRequest(const Torvin::Comm::Ctrl::CReqBoot& m) override { Take(m.address); }
    void OnRequest(const Torvin::Comm::Ctrl::CReqReboot&) override { Take(0); }
    void OnRequest(const Torvin::Comm::Ctrl::CQryProtocol&) override { Take(0); }
    void OnRequest(const Torvin::Comm::Ctrl::CQryVersion&) override { Take(0); }
    void OnReply(const Torvin::Comm::Ctrl::CAckSetSerial&) override { Take(0); }
    // Two Take calls, so this reply raises the delivered count by two.
    void OnReply(const Torvin::Comm::Ctrl::CRpyVersionSpec& m) override {
        Take(m.version);
        Take(m.build);
    }
    void OnReply(const Torvin::Comm::Ctrl::CRpyProtocol&) override { Take(0); }
    void OnReply(const Torvin::Comm::Ctrl::CRpyVersion& m) override {
        Take(m.byte0);
        Take(m.word2);
        Take(m.dword10);
    }

private:
    void Take(uint64_t value) {
        digest.Add(value);
        ++digest.delivered;
    }
};

class ItSink final : public Torvin::Comm::IT::CITBase {
public:
    explicit ItSink(Torvin::Comm::CPortBase* port) : CITBase(port, 1) {}
    Digest digest;
    // Off: data views are taken by length only (for measuring the dispatch).
    bool readData = true;

    void OnRequest(const Torvin::Comm::IT::CReqChecksum& m) override { Take(m.dword2); }
    void OnRequest(const Torvin::Comm::IT::CReqMemWrite& m) override { Data(m.data, m.length); }
    void OnRequest(const Torvin::Comm::IT::CReqMemDump& m) override { Take(m.dword8); }
    void OnRequest(const Torvin::Comm::IT::CReqReset&) override { Take(0); }
    void OnRequest(const Torvin::Comm::IT::CReqErase& m) override { Take(m.block); }
    void OnRequest(const Torvin::Comm::IT::CReqXfrEnd& m) override { Take(m.checksum); }
    void OnRequest(const Torvin::Comm::IT::CReqXfrData& m) override { Data(m.data, m.length); }
    void OnRequest(const Torvin::Comm::IT::CReqXfrBegin& m) override { Take(m.address); }
    void OnRequest(const Torvin::Comm::IT::CQryInfo&) override { Take(0); }
    void OnReply(const Torvin::Comm::IT::CRpyChecksum& m) override { Take(m.dword1); }
    void OnReply(const Torvin::Comm::IT::CAckMemWrite& m) override { Take(m.dword2); }
    void OnReply(const Torvin::Comm::IT::CAckMemDump& m) override { Data(m.data, m.length); }
    void OnReply(const Torvin::Comm::IT::CAckReset&) override { Take(0); }
    void OnReply(const Torvin::Comm::IT::CAckErase&) override { Take(0); }
    void OnReply(const Torvin::Comm::IT::CAckXfrEnd&) override { Take(0); }
    void OnReply(const Torvin::Comm::IT::CAckXfrData&) override { Take(0); }
    void OnReply(const Torvin::Comm::IT::CAckXfrBegin&) override { Take(0); }
    void OnReply(const Torvin::Comm::IT::CRpyInfo& m) override {
        // Values go straight into the digest so that the whole reply counts as one delivery,
        // through the Take after the loops. An index bound larger than the entries really held
        // would make this read outside them.
        for (const auto& list : m.lists) {
            for (uint32_t i = 0; i < list.UsableCount(); ++i) {
                for (uint32_t value : list.entries[i].values) digest.Add(value);
            }
        }
        Take(0);
    }

private:
    void Take(uint64_t value) {
        digest.Add(value);
        ++digest.delivered;
    }
    // Shared by the messages that carry a data view; ends in a single Take, so each counts once.
    void Data(const uint8_t* data, uint32_t length) {
        // Checked even with readData off, so a null view with a nonzero length stops the run in
        // either mode.
        if (length > 0 && data == nullptr) __builtin_trap();
        if (readData) digest.AddBytes(data, length);
        // The length is folded in too: from a zero digest, one zero byte and two zero bytes would
        // otherwise give the same value.
        Take(length);
    }
};

class UiSink final : public Torvin::Comm::UI::CUIBase {
public:
    explicit UiSink(Torvin::Comm::CPortBase* port) : CUIBase(port) {}
    Digest digest;

    void OnRequest(const Torvin::Comm::UI::CReqProgress&) override { Take(0); }
    void OnRequest(const Torvin::Comm::UI::CReqText& m) override {
        Take(std::strlen(m.text));  // the text must be terminated inside the message
    }
    void OnRequest(const Torvin::Comm::UI::CQryInfo&) override { Take(0); }
    void OnRequest(const Torvin::Comm::UI::CReqEnd&) override { Take(0); }
    void OnRequest(const Torvin::Comm::UI::CReqBegin&) override { Take(0); }
    void OnReply(const Torvin::Comm::UI::CRpyInfo& m) override {
        // Must come before the loop, which indexes fields by the message's own count. A count
        // equal to the array's size passes, and one more traps.
        if (m.count > m.fields.size()) __builtin_trap();
        for (uint32_t i = 0; i < m.count; ++i) digest.Add(m.fields[i].extra);
        Take(m.count);
    }
    void OnReply(const Torvin::Comm::UI::CAckEnd&) override { Take(0); }
    void OnReply(const Torvin::Comm::UI::CAckBegin&) override { Take(0); }

private:
    void Take(uint64_t value) {
        digest.Add(value);
        ++digest.delivered;
    }
};

}  // namespace tamby::fuzz
