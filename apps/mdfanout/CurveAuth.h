// CURVE for mdfanout's sockets: the server's key files, the allowed clients' public keys,
// and the ZAP handler that lets in only those clients. Secret keys are never logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>

namespace mdfanout {

// --keygen PREFIX: writes PREFIX.key (mode 600, never over an existing file) and PREFIX.pub.
// Returns the program's exit status.
int Keygen(const std::string& prefix);

// A Z85 key (40 characters) from the first line of a file. A secret key file readable by
// others is refused, by its group only warned about.
bool ReadKey(const std::string& path, bool secret, std::string* key, std::string* error);

// Allowed client keys, one Z85 key a line ('#' comments), held as their 32 raw bytes.
bool ReadAllowed(const std::string& path, std::set<std::string>* allowed, std::string* error);

// The ZAP handler: lets a CURVE client in only with an allowed public key, on a thread of
// its own; a refusal is logged with the client's address.
class CurveAuth {
public:
    CurveAuth(void* context, std::set<std::string> allowed);
    ~CurveAuth();
    CurveAuth(const CurveAuth&) = delete;
    CurveAuth& operator=(const CurveAuth&) = delete;

    bool Ok() const { return m_ok; }
    uint64_t Refused() const { return m_refused.load(); }

    // Makes `socket` a CURVE server with `secretKey` (Z85) whose clients this handler checks.
    static void MakeServer(void* socket, const std::string& secretKey);

private:
    void Run();

    void* m_socket = nullptr;
    bool m_ok = false;
    std::set<std::string> m_allowed;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_refused{0};
    std::thread m_thread;
};

}  // namespace mdfanout
