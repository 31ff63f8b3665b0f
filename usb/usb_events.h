#pragma once

#include <wx/event.h>

#include <cstdint>
#include <memory>

#include "usb/usb_result.h"

namespace Torvin::USB {

// An event about one device slot of the USB manager.
class CEvent : public wxEvent {
public:
    CEvent(wxEventType type, std::int8_t slot, int id);
    wxEvent* Clone() const override;

    std::int8_t GetSlot() const { return slot_; }

private:
    std::int8_t slot_;
};

// A slot event that carries a USB result ({34, 0} until set).
class CResultEvent : public CEvent {
public:
    CResultEvent(wxEventType type, std::int8_t slot, int id);
    wxEvent* Clone() const override;

    const USBResult& GetResult() const { return result_; }
    void SetResult(const USBResult& result) { result_ = result; }

private:
    USBResult result_;
};

// A slot event that carries the result of one transfer and a copy of the
// bytes it brought. A write completion carries its byte count as the length
// and no bytes.
class CIOEvent : public CResultEvent {
public:
    CIOEvent(wxEventType type, std::int8_t slot, int id);
    CIOEvent(const CIOEvent& other);
    CIOEvent& operator=(const CIOEvent&) = delete;
    wxEvent* Clone() const override;

    // Stores the length and a copy of the bytes; with no bytes (or a length
    // of 0 or less) only the length is kept and the data is null.
    void SetData(const std::uint8_t* data, std::int32_t length);
    const std::uint8_t* GetData() const { return data_.get(); }
    std::int32_t GetLength() const { return length_; }

    std::int32_t GetTag() const { return tag_; }
    void SetTag(std::int32_t tag) { tag_ = tag; }
    std::int32_t GetTransferId() const { return transferId_; }
    void SetTransferId(std::int32_t id) { transferId_ = id; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::int32_t length_ = 0;
    std::int32_t tag_ = 0;
    std::int32_t transferId_ = -1;
};

// Event types of the factory and of its streams.
wxDECLARE_EVENT(EVT_DEVICE_ARRIVED, CEvent);
wxDECLARE_EVENT(EVT_DEVICE_REMOVED, CEvent);
wxDECLARE_EVENT(EVT_FACTORY_ERROR, CResultEvent);
wxDECLARE_EVENT(EVT_STREAM_OPENED, CEvent);
wxDECLARE_EVENT(EVT_STREAM_CLOSED, CEvent);
wxDECLARE_EVENT(EVT_STREAM_ERROR, CResultEvent);
wxDECLARE_EVENT(EVT_STREAM_READ, CIOEvent);
wxDECLARE_EVENT(EVT_STREAM_INTERRUPT, CIOEvent);
wxDECLARE_EVENT(EVT_STREAM_WRITTEN, CIOEvent);

}  // namespace Torvin::USB
