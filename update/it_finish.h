#pragma once

// How an image transfer driver reports the end of its transfer to whoever
// started it (the update engine).
class IITFinish {
public:
    // success: the instrument acknowledged the end of the transfer.
    virtual void OnTransferDone(bool success) = 0;

protected:
    ~IITFinish() = default;
};
