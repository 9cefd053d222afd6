// Helpers of the messaging client's unit tests: a globals fixture with its
// own comm log directory, answer packets built with the base library's
// writer, and a raw loopback peer that writes chosen bytes to a connection.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fixapi/fixapi.h"
#include "fixapi/gdata.h"
#include "qzcom/packet/packet_head.h"
#include "qzcom/packet/packet_out.h"

namespace fixtest {

inline std::string MakeTempDir() {
    char tmpl[] = "/tmp/fixapi_test_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    return dir != nullptr ? std::string(dir) : std::string("/tmp");
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The files of a directory (names only).
inline std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        out.push_back(e.path().filename().string());
    }
    return out;
}

// Globals started for each test, comm log in a fresh directory.
class GlobalsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Fix_Initialize());
        m_log_dir = MakeTempDir();
        ASSERT_TRUE(Fix_SetLogPath(m_log_dir.c_str()));
    }
    void TearDown() override {
        Fix_Uninitialize();
        std::error_code ec;
        std::filesystem::remove_all(m_log_dir, ec);
    }
    std::string CommLogText() {
        fixapi::GData* g = fixapi::GData::Get();
        if (g != nullptr) g->comm_log.Flush();
        const std::string path = g != nullptr ? g->comm_log.GetPath() : std::string();
        return path.empty() ? std::string() : ReadFile(path);
    }
    std::string m_log_dir;
};

struct AnswerDef {
    uint64_t pkid = 1;
    bool end = false;
    int code = -1;  // >= 0 writes tag 55 and sets def bit 0x08
    std::vector<std::pair<int, std::string>> items;
    std::string raw;
    uint8_t extra_def = 0;
    std::string func = "QE0053";
};

// The wire bytes of one answer packet.
inline std::string MakeAnswerBytes(const AnswerDef& def) {
    qzbaselib::PacketOut out;
    out.SetHead("5|||||0|0|");
    EXPECT_TRUE(out.CreateHead(def.func.c_str(), def.code));
    for (const auto& [tag, value] : def.items) out.SetItem(tag, value.c_str());
    if (!def.raw.empty()) out.SetItemBuf(def.raw.data(), static_cast<int64_t>(def.raw.size()));
    out.SetAns(true);
    out.SetEnd(def.end);
    out.SetPacketId(static_cast<uint32_t>(def.pkid));
    out.SetLevel(1);
    qzbaselib::CIOBuffer* b = out.GetBuffer();
    EXPECT_NE(b, nullptr);
    if (b == nullptr) return std::string();
    std::string bytes(b->GetData(), b->GetUsed());
    if (def.extra_def != 0) {
        qzbaselib::HeadSetDef(
            bytes.data(),
            static_cast<uint8_t>(qzbaselib::HeadGetDef(bytes.data()) | def.extra_def));
    }
    return bytes;
}

// zlib data of the bytes.
inline std::string Compress(const std::string& data) {
    uLongf n = compressBound(data.size());
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
             data.size());
    out.resize(n);
    return out;
}

// An outer answer packet whose body is zlib data of complete inner packets
// (or, with compress false, the given bytes as they are).
inline std::string MakeCompressedAnswer(uint64_t pkid, bool end, const std::string& inner,
                                        bool compress = true) {
    AnswerDef a;
    a.pkid = pkid;
    a.end = end;
    std::string head = MakeAnswerBytes(a).substr(0, qzbaselib::kPacketHeadSize);
    const std::string body = compress ? Compress(inner) : inner;
    qzbaselib::HeadSetLen(head.data(),
                          static_cast<uint32_t>(qzbaselib::kPacketHeadSize + body.size()));
    qzbaselib::HeadSetEnc(head.data(), static_cast<uint8_t>(qzbaselib::HeadGetEnc(head.data()) |
                                                            qzbaselib::kEncCompressed));
    return head + body;
}

// An IO buffer holding the bytes (one reference for the caller).
inline qzbaselib::CIOBuffer* ToBuffer(const std::string& bytes) {
    qzbaselib::CIOBuffer* b = fixapi::GData::Get()->GetPacketBuffer(bytes.size() + 1);
    std::memcpy(b->GetData(), bytes.data(), bytes.size());
    b->SetUsed(bytes.size());
    return b;
}

// A listening loopback socket; Accept returns the server side of the next
// connection.
class RawPeer {
public:
    RawPeer() {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_listen, 4);
        socklen_t len = sizeof a;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~RawPeer() {
        if (m_fd >= 0) close(m_fd);
        close(m_listen);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int Port() const { return m_port; }
    int Accept() {
        m_fd = accept(m_listen, nullptr, nullptr);
        return m_fd;
    }
    void CloseClient() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    // Reads one whole packet (header, then the body its len announces);
    // empty when the connection ends first.
    std::string ReadPacket() {
        std::string head = ReadExactly(qzbaselib::kPacketHeadSize);
        if (head.size() != qzbaselib::kPacketHeadSize) return std::string();
        const uint32_t len = qzbaselib::HeadGetLen(head.data());
        if (len < qzbaselib::kPacketHeadSize) return std::string();
        return head + ReadExactly(len - qzbaselib::kPacketHeadSize);
    }
    bool Write(const std::string& bytes) {
        return send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

private:
    std::string ReadExactly(size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            const ssize_t r = recv(m_fd, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }

    int m_listen = -1;
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace fixtest
