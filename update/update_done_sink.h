#pragma once

// Whom the update engine tells that an update has been verified: the
// application object, reached without the GUI library. The application
// installs itself at start-up and removes itself when it goes away.
class IUpdateDoneSink {
public:
    virtual void UpdateDone() = 0;

protected:
    ~IUpdateDoneSink() = default;
};

// The installed sink, or nullptr when there is none (e.g. in headless tests).
IUpdateDoneSink* GetUpdateDoneSink();
void SetUpdateDoneSink(IUpdateDoneSink* sink);
