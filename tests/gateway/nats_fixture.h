// Test helpers of the gateway tests: real nats-server processes on loopback ports with their
// store in a temporary directory, child processes with their standard error in a file, a
// JetStream reader that decodes the gateway's payloads, and polling with deadlines.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_payload.h"

extern char** environ;

namespace gwtest {

using Clock = std::chrono::steady_clock;

// Polls cond every few milliseconds until it holds or the deadline passes.
inline bool WaitFor(const std::function<bool()>& cond, double seconds) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    while (!cond()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A loopback port nobody listens on now.
inline int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

inline std::string TempDir(const char* what) {
    std::string tmpl = std::string("/tmp/velmor_") + what + "_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl + "/";
}

// A child process with its standard output and error in err_path.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Kill(SIGKILL); }

    bool Start(const std::vector<std::string>& args, const std::string& err_path) {
        std::vector<std::string> all = args;
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const int rc = posix_spawnp(&m_pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) m_pid = -1;
        m_err = err_path;
        return rc == 0;
    }
    bool Running() const { return m_pid > 0; }
    // Sends sig and waits for the end; the exit code, or 128 + signal.
    int Kill(int sig) {
        if (m_pid <= 0) return -1;
        kill(m_pid, sig);
        return Wait();
    }
    int Wait() {
        if (m_pid <= 0) return -1;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string Output() const { return ReadFile(m_err); }

private:
    pid_t m_pid = -1;
    std::string m_err;
};

// One nats-server with JetStream, configured by a file; for a cluster, routes to the others.
struct NatsNode {
    std::string name, dir;
    int port = 0, cluster_port = 0;
    Child proc;

    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port); }

    bool Start(const std::vector<int>& route_ports) {
        std::ofstream conf(dir + name + ".conf");
        conf << "server_name: " << name << "\nlisten: 127.0.0.1:" << port << "\n"
             << "jetstream { store_dir: \"" << dir << name << "\" }\n";
        if (cluster_port > 0) {
            conf << "cluster { name: velmor_test\n  listen: 127.0.0.1:" << cluster_port
                 << "\n  routes: [";
            for (size_t i = 0; i < route_ports.size(); ++i) {
                conf << (i ? ", " : "") << "nats://127.0.0.1:" << route_ports[i];
            }
            conf << "]\n}\n";
        }
        conf.close();
        return proc.Start({"nats-server", "-c", dir + name + ".conf"}, dir + name + ".log");
    }
};

// A libnats connection for the test's own checks (JetStream reads, status messages).
class Conn {
public:
    explicit Conn(const std::vector<std::string>& urls) {
        natsOptions* o = nullptr;
        natsOptions_Create(&o);
        std::vector<const char*> u;
        for (const std::string& s : urls) u.push_back(s.c_str());
        natsOptions_SetServers(o, u.data(), static_cast<int>(u.size()));
        natsOptions_SetMaxReconnect(o, -1);
        natsOptions_SetReconnectWait(o, 100);
        natsOptions_SetTimeout(o, 1000);
        m_status = natsConnection_Connect(&m_nc, o);
        natsOptions_Destroy(o);
        if (m_status == NATS_OK) m_status = natsConnection_JetStream(&m_js, m_nc, nullptr);
    }
    ~Conn() {
        if (m_status_sub) natsSubscription_Destroy(m_status_sub);
        if (m_js) jsCtx_Destroy(m_js);
        if (m_nc) natsConnection_Destroy(m_nc);
    }
    bool ok() const { return m_status == NATS_OK; }
    natsConnection* nc() { return m_nc; }
    jsCtx* js() { return m_js; }

    // The gateway's state messages as its status stream holds them (every one since the
    // stream was made, however the connections came and went).
    std::vector<std::string> Status() {
        if (m_status_sub == nullptr) {
            jsSubOptions so;
            jsSubOptions_Init(&so);
            so.Stream = "VELMOR_STATUS";
            so.Ordered = true;
        so.Config.Heartbeat = 1000000000;  // 1 s: a lost server is noticed soon
            so.Config.DeliverPolicy = js_DeliverAll;
            jsErrCode jerr = static_cast<jsErrCode>(0);
            if (js_SubscribeSync(&m_status_sub, m_js, "velmor.status", nullptr, &so, &jerr) !=
                NATS_OK) {
                m_status_sub = nullptr;
                return {};
            }
        }
        natsMsg* msg = nullptr;
        while (natsSubscription_NextMsg(&msg, m_status_sub, 20) == NATS_OK) {
            m_statuses.emplace_back(natsMsg_GetData(msg),
                                    static_cast<size_t>(natsMsg_GetDataLength(msg)));
            natsMsg_Destroy(msg);
        }
        return m_statuses;
    }
    bool HasStatus(const std::string& a, const std::string& b = "") {
        for (const std::string& s : Status()) {
            if (s.find(a) != std::string::npos && s.find(b) != std::string::npos) return true;
        }
        return false;
    }

    // A number of the latest counters message; -1 before the first.
    long long LastCounter(const std::string& name) {
        const std::vector<std::string> all = Status();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->find("\"event\":\"counters\"") == std::string::npos) continue;
            const size_t p = it->find("\"" + name + "\":");
            if (p == std::string::npos) return -1;
            return std::atoll(it->c_str() + p + name.size() + 3);
        }
        return -1;
    }

private:
    natsStatus m_status = NATS_ERR;
    natsConnection* m_nc = nullptr;
    jsCtx* m_js = nullptr;
    natsSubscription* m_status_sub = nullptr;
    std::vector<std::string> m_statuses;
};

// A message read from the stream, decoded.
struct Got {
    std::string subject;
    uint64_t stream_seq = 0;
    velmor_gateway::QuoteMessage m;
};

// An ordered JetStream consumer of a filter; Read takes what has arrived.
class Reader {
public:
    Reader(Conn& c, const std::string& filter, jsDeliverPolicy policy,
           const std::string& stream = "VELMOR_MD") {
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = stream.c_str();
        so.Ordered = true;
        so.Config.Heartbeat = 1000000000;  // 1 s: a lost server is noticed soon
        so.Config.DeliverPolicy = policy;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        m_status = js_SubscribeSync(&m_sub, c.js(), filter.c_str(), nullptr, &so, &jerr);
    }
    ~Reader() {
        if (m_sub) natsSubscription_Destroy(m_sub);
    }
    bool ok() const { return m_status == NATS_OK; }

    // Reads until want messages are in (all so far), or the deadline passes.
    const std::vector<Got>& ReadUntil(size_t want, double seconds) {
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(seconds));
        while (m_got.size() < want && Clock::now() < end) {
            natsMsg* msg = nullptr;
            if (natsSubscription_NextMsg(&msg, m_sub, 100) != NATS_OK) continue;
            Got g;
            g.subject = natsMsg_GetSubject(msg);
            jsMsgMetaData* meta = nullptr;
            if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
                g.stream_seq = meta->Sequence.Stream;
                jsMsgMetaData_Destroy(meta);
            }
            std::string error;
            if (!velmor_gateway::Decode(natsMsg_GetData(msg),
                                        static_cast<size_t>(natsMsg_GetDataLength(msg)), &g.m,
                                        &error)) {
                ADD_FAILURE() << g.subject << ": " << error;
            }
            natsMsg_Destroy(msg);
            m_got.push_back(std::move(g));
        }
        return m_got;
    }
    const std::vector<Got>& got() const { return m_got; }

private:
    natsStatus m_status = NATS_ERR;
    natsSubscription* m_sub = nullptr;
    std::vector<Got> m_got;
};

// A reader once the servers accept it (the stream may still be in the making, or a cluster
// electing); null after the deadline.
inline std::unique_ptr<Reader> OpenReader(Conn& c, const std::string& filter,
                                          jsDeliverPolicy policy, double seconds,
                                          const std::string& stream = "VELMOR_MD") {
    std::unique_ptr<Reader> r;
    if (!WaitFor(
            [&] {
                r = std::make_unique<Reader>(c, filter, policy, stream);
                return r->ok();
            },
            seconds))
        r.reset();
    return r;
}

// Waits until a server of urls answers JetStream requests.
inline bool JetStreamReady(const std::vector<std::string>& urls, double seconds) {
    return WaitFor(
        [&] {
            Conn c(urls);
            if (!c.ok()) return false;
            jsAccountInfo* ai = nullptr;
            jsErrCode jerr = static_cast<jsErrCode>(0);
            if (js_GetAccountInfo(&ai, c.js(), nullptr, &jerr) != NATS_OK) return false;
            jsAccountInfo_Destroy(ai);
            return true;
        },
        seconds);
}

// Messages the stream holds now; 0 when it cannot be asked.
inline uint64_t StreamMessages(Conn& c, const char* stream = "VELMOR_MD") {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (js_GetStreamInfo(&si, c.js(), stream, nullptr, &jerr) != NATS_OK) return 0;
    const uint64_t n = si->State.Msgs;
    jsStreamInfo_Destroy(si);
    return n;
}

// Per subject: the payload sequences in stream order are 1, 2, 3, ... (each record once, in
// the order the gateway received them). Returns the count per subject.
inline std::map<std::string, uint64_t> ExpectContiguous(const std::vector<Got>& got) {
    std::map<std::string, uint64_t> last;
    int faults = 0;
    for (const Got& g : got) {
        uint64_t& l = last[g.subject];
        if (g.m.seq != l + 1 && ++faults <= 5) {
            ADD_FAILURE() << g.subject << ": sequence " << g.m.seq << " after " << l
                          << " at stream sequence " << g.stream_seq;
        }
        l = g.m.seq;
    }
    EXPECT_EQ(faults, 0) << "records out of order, twice or missing";
    return last;
}

}  // namespace gwtest
