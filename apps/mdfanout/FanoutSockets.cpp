// mdfanout's sockets, bound.
#include "FanoutSockets.h"

#include <zmq.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace mdfanout {

namespace {

bool Bind(void* socket, const std::string& endpoint, const char* what) {
    // Asked before binding so that the message names the missing PGM support instead of a general
    // bind error.
    if (IsMulticast(endpoint) && !zmq_has("pgm")) {
        fprintf(stderr, "mdfanout: %s endpoint %s: this libzmq has no PGM multicast support\n", what, endpoint.c_str());
        return false;
    }
    if (zmq_bind(socket, endpoint.c_str()) != 0) {
        fprintf(stderr, "mdfanout: cannot bind the %s endpoint %s: %s\n", what, endpoint.c_str(),
                zmq_strerror(zmq_errno()));
        return false;
    }
    char bound[256];
    size_t len = sizeof bound;
    // Asks libzmq for the address it really bound, which for a wildcard port shows the port
    // chosen. If the query fails, the configured text is printed instead.
    if (zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, bound, &len) != 0)
        snprintf(bound, sizeof bound, "%s", endpoint.c_str());
    printf("mdfanout: %s on %s\n", what, bound);
    return true;
}

}  // namespace

FanoutSockets::FanoutSockets(void* context) : m_context(context) {
    m_pub = zmq_socket(context, ZMQ_PUB);
    m_router = zmq_socket(context, ZMQ_ROUTER);
}

FanoutSockets::~FanoutSockets() {
    zmq_close(m_pub);
    zmq_close(m_router);
    m_auth.reset();
}

// Options and CURVE come before the binds, because libzmq applies most socket options only to
// later binds. Once one step fails, `ok` keeps the remaining binds from running.
bool FanoutSockets::Open(const FanoutOptions& o) {
    // Milliseconds that unsent messages may hold up the end of the context after the sockets
    // close.
    const int linger = 100;
    zmq_setsockopt(m_pub, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(m_router, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(m_pub, ZMQ_SNDHWM, &o.sendHighWaterMark, sizeof(int));
    // A reply to a peer whose queue is full is refused (EAGAIN) instead of dropped, so that a
    // replay waits for a slow reader and goes on where it stopped.
    const int mandatory = 1;
    zmq_setsockopt(m_router, ZMQ_ROUTER_MANDATORY, &mandatory, sizeof mandatory);
    if (o.sendBuffer > 0) zmq_setsockopt(m_pub, ZMQ_SNDBUF, &o.sendBuffer, sizeof(int));
    // When CURVE is asked for and its setup fails, `ok` is false and no endpoint is bound, so the
    // feed is not served unencrypted instead.
    bool ok = o.curveSecretKey.empty() || SetUpCurve(o);
    for (const std::string& e : o.updates) {
        if (IsMulticast(e)) {
            // Rate is in kilobits per second, recovery in milliseconds. Both belong to the socket,
            // not to an endpoint, so all multicast endpoints share them.
            zmq_setsockopt(m_pub, ZMQ_RATE, &o.pgmRateKbps, sizeof(int));
            zmq_setsockopt(m_pub, ZMQ_RECOVERY_IVL, &o.pgmRecoveryMs, sizeof(int));
        }
    }
    for (const std::string& e : o.updates) ok = ok && Bind(m_pub, e, "updates");
    ok = ok && Bind(m_router, o.snapshots, "snapshots");
    // Output to a pipe or file is block-buffered, so the endpoint lines could otherwise stay
    // unseen while the program runs.
    fflush(stdout);
    return ok;
}

bool FanoutSockets::SetUpCurve(const FanoutOptions& o) {
    std::string secret, error;
    std::set<std::string> allowed;
    if (!zmq_has("curve")) {
        fprintf(stderr, "mdfanout: this libzmq has no CURVE support\n");
        return false;
    }
    if (!ReadKey(o.curveSecretKey, true, &secret, &error) || !ReadAllowed(o.curveAllowed, &allowed, &error)) {
        fprintf(stderr, "mdfanout: %s\n", error.c_str());
        return false;
    }
    // Taken now because the set is moved into CurveAuth on the next line.
    const size_t clients = allowed.size();
    m_auth = std::make_unique<CurveAuth>(m_context, std::move(allowed));
    for (void* s : {m_pub, m_router}) CurveAuth::MakeServer(s, secret);
    std::fill(secret.begin(), secret.end(), '\0');
    printf("mdfanout: CURVE on, %zu allowed client keys\n", clients);
    return m_auth->Ok();
}

}  // namespace mdfanout
