// mdfanout's two sockets: PUB for the stream (one or more `updates` endpoints, TCP, IPC or
// PGM multicast) and ROUTER for snapshot requests, with CURVE on both when configured.
#pragma once

#include <memory>
#include <string>

#include "CurveAuth.h"
#include "FanoutOptions.h"

namespace mdfanout {

class FanoutSockets {
public:
    explicit FanoutSockets(void* context);
    // Closes the sockets, then stops the CURVE handler; the context is the caller's to end.
    ~FanoutSockets();
    FanoutSockets(const FanoutSockets&) = delete;
    FanoutSockets& operator=(const FanoutSockets&) = delete;

    // Sets the sockets up and binds every endpoint, saying on stdout where; false (with the
    // reason on stderr) when one cannot be bound or CURVE cannot be set up.
    bool Open(const FanoutOptions& o);

    void* Updates() const { return m_pub; }
    void* Snapshots() const { return m_router; }

private:
    bool SetUpCurve(const FanoutOptions& o);

    void* m_context;
    void* m_pub = nullptr;
    void* m_router = nullptr;
    std::unique_ptr<CurveAuth> m_auth;
};

}  // namespace mdfanout
