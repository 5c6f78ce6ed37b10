// mdfanout's CURVE keys and its ZAP handler.
#include "CurveAuth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace mdfanout {

namespace {

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

int Keygen(const std::string& prefix) {
    char pub[41], secret[41];
    if (zmq_curve_keypair(pub, secret) != 0) {
        fprintf(stderr, "mdfanout: no CURVE key pair: %s\n", zmq_strerror(zmq_errno()));
        return 1;
    }
    const std::string secretPath = prefix + ".key", publicPath = prefix + ".pub";
    const int fd = open(secretPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        fprintf(stderr, "mdfanout: %s: %s (an existing key is never overwritten)\n", secretPath.c_str(),
                strerror(errno));
        return 1;
    }
    std::string line = std::string(secret) + "\n";
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    memset(secret, 0, sizeof secret);
    FILE* f = fopen(publicPath.c_str(), "w");
    if (!ok || f == nullptr || fprintf(f, "%s\n", pub) < 0 || fclose(f) != 0) {
        fprintf(stderr, "mdfanout: cannot write the key pair %s / %s\n", secretPath.c_str(), publicPath.c_str());
        return 1;
    }
    printf("mdfanout: secret key in %s (mode 600), public key %s in %s\n", secretPath.c_str(), pub, publicPath.c_str());
    return 0;
}

// A Z85 key (40 characters) from the first line of a file. A secret key file readable by
// others is refused, by its group only warned about.
bool ReadKey(const std::string& path, bool secret, std::string* key, std::string* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    if (secret && (st.st_mode & 0004)) {
        *error = "secret key file " + path + " is readable by others; chmod 600 it";
        return false;
    }
    if (secret && (st.st_mode & 0040))
        printf("mdfanout: warning: secret key file %s is readable by its group\n", path.c_str());
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    line = Trim(line);
    if (line.size() != 40) {
        *error = path + " does not hold a 40-character Z85 key";
        return false;
    }
    *key = line;
    return true;
}

// Allowed client keys, one Z85 key a line ('#' comments), held as their 32 raw bytes.
bool ReadAllowed(const std::string& path, std::set<std::string>* allowed, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the allowed keys file " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        uint8_t raw[32];
        if (line.size() != 40 || zmq_z85_decode(raw, line.c_str()) == nullptr) {
            *error = path + ":" + std::to_string(number) + ": not a 40-character Z85 public key";
            return false;
        }
        allowed->insert(std::string(reinterpret_cast<char*>(raw), sizeof raw));
    }
    return true;
}

CurveAuth::CurveAuth(void* context, std::set<std::string> allowed) : m_allowed(std::move(allowed)) {
    m_socket = zmq_socket(context, ZMQ_REP);
    m_ok = m_socket != nullptr && zmq_bind(m_socket, "inproc://zeromq.zap.01") == 0;
    if (m_ok) m_thread = std::thread([this] { Run(); });
}

CurveAuth::~CurveAuth() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    if (m_socket != nullptr) zmq_close(m_socket);
}

void CurveAuth::MakeServer(void* socket, const std::string& secretKey) {
    const int server = 1;
    zmq_setsockopt(socket, ZMQ_ZAP_DOMAIN, "mdfanout", 8);
    zmq_setsockopt(socket, ZMQ_CURVE_SERVER, &server, sizeof server);
    zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, secretKey.c_str(), 40);
}

void CurveAuth::Run() {
    while (!m_stop.load()) {
        zmq_pollitem_t item = {m_socket, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, 100) <= 0) continue;
        std::vector<std::string> frames;
        int more = 1;
        while (more) {
            zmq_msg_t msg;
            zmq_msg_init(&msg);
            if (zmq_msg_recv(&msg, m_socket, 0) < 0) {
                zmq_msg_close(&msg);
                break;
            }
            frames.emplace_back(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
            more = zmq_msg_more(&msg);
            zmq_msg_close(&msg);
        }
        // version, request id, domain, address, identity, mechanism, credentials...
        const bool allowed =
            frames.size() >= 7 && frames[0] == "1.0" && frames[5] == "CURVE" && m_allowed.count(frames[6]) != 0;
        if (!allowed) {
            m_refused.fetch_add(1);
            printf("mdfanout: refused a client from %s (key not allowed)\n",
                   frames.size() >= 4 ? frames[3].c_str() : "?");
            fflush(stdout);
        }
        const std::string requestId = frames.size() >= 2 ? frames[1] : "";
        const std::string reply[] = {"1.0", requestId, allowed ? "200" : "400", allowed ? "OK" : "key not allowed",
                                     "",    ""};
        for (size_t i = 0; i < 6; ++i) zmq_send(m_socket, reply[i].data(), reply[i].size(), i < 5 ? ZMQ_SNDMORE : 0);
    }
}

}  // namespace mdfanout
