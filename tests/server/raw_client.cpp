/*
 * Drives the server over a loopback TCP socket the way a real client would. Send builds requests
 * with PacketOut and enciphers them once a cipher is set. ReadPacket reads length-framed packets,
 * deciphers them and parses their tag=value bodies with ParsePacket. Handshake has to run first:
 * function 9 returns a token, an RSA public key and a nonce, and function 16 returns the session
 * key that becomes m_cipher. The members m_token, m_cipher and m_pushes are shared state: every
 * request head carries the token, and ReadAnswer queues pushes for ReadPush to take later.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <cstring>

#include "qzcom/crypto/crypto_bf.h"
#include "qzcom/crypto/encode_text.h"
#include "qzcom/crypto/rsa_std.h"
#include "qzcom/packet/gdata_base.h"
#include "qzcom/packet/io_buffer.h"
#include "qzcom/packet/packet_head.h"
#include "qzcom/packet/packet_out.h"
#include "qzcom/runtime/codec.h"

namespace fronttest {

using qzbaselib::kPacketHeadSize;

namespace {

// Digests the nonce joined to itself, so nonce "ab" hashes "abab", and returns the 16-byte MD5 as
// hex text; Handshake uppercases it before sending it as tag 390.
std::string Md5HexTwice(const std::string& nonce) {
    const std::string twice = nonce + nonce;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(twice.data(), twice.size(), md, &n, EVP_md5(), nullptr);
    return qzbaselib::HexEncode(md, n);
}

std::string Upper(std::string s) {
    // Each byte goes through unsigned char first because passing a negative char (bytes 0x80 and
    // up) to std::toupper is undefined.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Runs a cipher over a packet held in a string.
bool Transform(qzbaselib::CVCrypto& cipher, std::string& packet, bool encrypt) {
    // The cipher works in place on a pooled CIOBuffer, so the packet is copied in with 32 bytes to
    // spare. The string is replaced only on success, and the buffer is released in both cases.
    qzbaselib::CIOBuffer* buf =
        qzbaselib::GDataBase::GetIOBuffer(static_cast<int64_t>(packet.size()) + 32);
    if (buf == nullptr) return false;
    std::memcpy(buf->GetData(), packet.data(), packet.size());
    buf->SetUsed(packet.size());
    const bool ok = encrypt ? cipher.Encrypt(buf) : cipher.Decrypt(buf);
    if (ok) packet.assign(buf->GetData(), buf->GetUsed());
    buf->Release();
    return ok;
}

int64_t NowMs() {
    // A steady clock keeps the deadlines built from this immune to wall-clock changes.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Clears out first so a failed parse leaves no stale items, then reads the header fields. The body
// is a run of digits=value\x01 entries; a later duplicate tag overwrites an earlier one. Tag 96 is
// binary: its length comes from an earlier tag 95 and its bytes are copied as they stand. For
// example, "95=3\x0196=a\x01b\x01" gives raw "a\x01b".
bool ParsePacket(const std::string& bytes, Packet& out) {
    out.bytes = bytes;
    out.items.clear();
    out.raw.clear();
    out.parsed = false;
    // A buffer shorter than a header still keeps its bytes in out but parses nothing.
    if (bytes.size() < kPacketHeadSize) return false;
    const char* h = bytes.data();
    out.pkid = qzbaselib::HeadGetPacketId(h);
    out.def = qzbaselib::HeadGetDef(h);
    out.enc = qzbaselib::HeadGetEnc(h);
    out.level = qzbaselib::HeadGetLevel(h);
    out.len = qzbaselib::HeadGetLen(h);
    out.type = qzbaselib::HeadGetType(h);
    size_t pos = kPacketHeadSize;
    int64_t raw_len = -1;
    while (pos < bytes.size()) {
        const size_t eq = bytes.find('=', pos);
        if (eq == std::string::npos || eq == pos) return false;
        const std::string tag_text = bytes.substr(pos, eq - pos);
        for (char c : tag_text) {
            if (c < '0' || c > '9') return false;
        }
        const int tag = std::stoi(tag_text);
        if (tag == 96) {
            // A 96 with no earlier 95 fails. The >= test leaves room for the \x01 that has to
            // follow the raw bytes.
            if (raw_len < 0 || eq + 1 + static_cast<size_t>(raw_len) >= bytes.size()) return false;
            out.raw = bytes.substr(eq + 1, static_cast<size_t>(raw_len));
            pos = eq + 1 + static_cast<size_t>(raw_len);
            if (bytes[pos] != '\x01') return false;
            ++pos;
            continue;
        }
        const size_t soh = bytes.find('\x01', eq + 1);
        if (soh == std::string::npos) return false;
        out.items[tag] = bytes.substr(eq + 1, soh - eq - 1);
        // The value of tag 95 is kept as the length that a later tag 96 will use.
        if (tag == 95) raw_len = std::stoll(out.items[tag]);
        pos = soh + 1;
    }
    out.parsed = true;
    return true;
}

RawClient::~RawClient() { Close(); }

bool RawClient::Connect(int port, bool v6) {
    // Closes any earlier connection first, so reconnecting also drops the old cipher and the
    // client starts in plaintext again.
    Close();
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, "::1", &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &a->sin_addr);
        len = sizeof *a;
    }
    // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
    m_fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        Close();
        return false;
    }
    // TCP_NODELAY sends small requests at once instead of holding them back for Nagle coalescing;
    // its result is not checked.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

void RawClient::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    // Resetting the cipher makes a new connection start unenciphered until Handshake sets a key
    // again.
    m_cipher.reset();
}

bool RawClient::SendBytes(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // send may write only part of the data, so this loops until everything is out.
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
        const ssize_t w = ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

bool RawClient::Send(const std::string& func, const Items& items, bool sys, uint64_t* pkid,
                     uint8_t type) {
    qzbaselib::PacketOut out("RawClient");
    // The counter is incremented first, so the first request gets id 1. The packet holds the id
    // cut to 32 bits, while *pkid gets the full value, and *pkid is set only after building and
    // enciphering succeed.
    const uint64_t id = ++m_next_pkid;
    // The token sits in the fourth |-separated field of the head; it is empty before Handshake.
    const std::string head = "5|op|chan|" + m_token + "|br|dbr|0|0|";
    out.SetHead(head.c_str());
    if (!out.CreateHead(func.c_str(), -1)) return false;
    for (const auto& [tag, value] : items) out.SetItem(tag, value.c_str());
    out.SetPacketId(static_cast<uint32_t>(id));
    out.SetSys(sys);
    out.SetDataType(type);
    qzbaselib::CIOBuffer* buf = out.GetBuffer();
    if (buf == nullptr) return false;
    std::string packet(buf->GetData(), buf->GetUsed());
    if (m_cipher && !Transform(*m_cipher, packet, true)) return false;
    if (pkid) *pkid = id;
    return SendBytes(packet);
}

bool RawClient::RecvExact(char* p, size_t n, int timeout_ms) {
    // One deadline covers the whole read, so the timeout bounds the total wait and not each chunk.
    const int64_t deadline = NowMs() + timeout_ms;
    while (n > 0) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) return false;
        pollfd pfd{m_fd, POLLIN, 0};
        // A poll timeout or interruption just loops back to check the deadline.
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t r = ::recv(m_fd, p, n, 0);
        // recv returning 0 means the peer closed; bytes already consumed are lost.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool RawClient::ReadPacket(Packet& out, int timeout_ms, uint32_t* bad_len) {
    char head[kPacketHeadSize];
    if (!RecvExact(head, sizeof head, timeout_ms)) return false;
    const uint32_t len = qzbaselib::HeadGetLen(head);
    // The header length includes the header itself. Lengths that leave no body, or that exceed 16
    // << 20 = 16777216 bytes, are reported through bad_len before any body is read.
    if (len <= kPacketHeadSize || len > (16u << 20)) {
        if (bad_len) *bad_len = len;
        return false;
    }
    std::string packet(len, '\0');
    std::memcpy(packet.data(), head, sizeof head);
    if (!RecvExact(packet.data() + kPacketHeadSize, len - kPacketHeadSize, timeout_ms)) {
        return false;
    }
    // The enc bit comes from the header as received. With no cipher set, an enciphered packet is
    // parsed as it stands.
    const bool enciphered = (qzbaselib::HeadGetEnc(head) & qzbaselib::kEncCipher) != 0;
    if (enciphered && m_cipher) {
        if (!Transform(*m_cipher, packet, false)) return false;
    }
    // The parse result is not checked here; callers read out.parsed.
    ParsePacket(packet, out);
    out.enciphered = enciphered;
    return true;
}

bool RawClient::ReadAnswer(std::vector<Packet>& out, int timeout_ms) {
    out.clear();
    for (;;) {
        Packet p;
        if (!ReadPacket(p, timeout_ms)) return false;
        // A type-3 packet is a push. It is queued for ReadPush and does not end the answer.
        if (p.type == 3) {
            m_pushes.push_back(std::move(p));
            continue;
        }
        if (p.enc & qzbaselib::kEncCompressed) {
            // The body after the header inflates into at most 1 MiB; a larger body makes
            // uncompress fail. The plain text is a run of whole packets, each framed by its own
            // header length. For example, inner lengths 40 and 60 walk pos 0, 40, 100, and 100 has
            // to equal the plain size.
            std::string plain(1 << 20, '\0');
            uLongf plain_len = plain.size();
            if (uncompress(reinterpret_cast<Bytef*>(plain.data()), &plain_len,
                           reinterpret_cast<const Bytef*>(p.bytes.data() + kPacketHeadSize),
                           p.bytes.size() - kPacketHeadSize) != Z_OK) {
                return false;
            }
            plain.resize(plain_len);
            size_t pos = 0;
            while (pos + kPacketHeadSize <= plain.size()) {
                const uint32_t len = qzbaselib::HeadGetLen(plain.data() + pos);
                if (len <= kPacketHeadSize || pos + len > plain.size()) return false;
                Packet inner;
                ParsePacket(plain.substr(pos, len), inner);
                out.push_back(std::move(inner));
                pos += len;
            }
            if (pos != plain.size()) return false;
            // Only the inner packets are returned. The outer packet has to carry kDefEnd; if it
            // does not, this returns false even though out is filled.
            return (p.def & qzbaselib::kDefEnd) != 0;
        }
        const bool end = (p.def & qzbaselib::kDefEnd) != 0;
        out.push_back(std::move(p));
        if (end) return true;
    }
}

bool InflatePush(const Packet& push, Packet& out) {
    // The body inflates into at most 64 KiB. The original header is put back in front of the plain
    // body, so len and enc in the result still describe the compressed packet.
    std::string plain(64 << 10, '\0');
    uLongf plain_len = plain.size();
    if (push.bytes.size() <= kPacketHeadSize ||
        uncompress(reinterpret_cast<Bytef*>(plain.data()), &plain_len,
                   reinterpret_cast<const Bytef*>(push.bytes.data() + kPacketHeadSize),
                   push.bytes.size() - kPacketHeadSize) != Z_OK) {
        return false;
    }
    plain.resize(plain_len);
    return ParsePacket(push.bytes.substr(0, kPacketHeadSize) + plain, out);
}

bool RawClient::ReadPush(Packet& out, int timeout_ms) {
    Packet p;
    // Pushes queued by ReadAnswer come first. Otherwise packets are read and any that are not type
    // 3 are dropped.
    if (!m_pushes.empty()) {
        p = std::move(m_pushes.front());
        m_pushes.pop_front();
    } else {
        do {
            if (!ReadPacket(p, timeout_ms)) return false;
        } while (p.type != 3);
    }
    if (p.enc & qzbaselib::kEncCompressed) {
        // The flag is saved because InflatePush parses into a fresh Packet and does not set
        // enciphered.
        const bool enciphered = p.enciphered;
        if (!InflatePush(p, out)) return false;
        out.enciphered = enciphered;
        return true;
    }
    out = std::move(p);
    return true;
}

bool RawClient::WaitClosed(int timeout_ms) {
    const int64_t deadline = NowMs() + timeout_ms;
    // Incoming data is drained into a 64 KiB thread-local scratch buffer and thrown away. Polling
    // in 50 ms steps keeps checks of the deadline frequent.
    static thread_local char buf[1 << 16];
    while (NowMs() < deadline) {
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const ssize_t r = ::recv(m_fd, buf, sizeof buf, 0);
        // Both a close (0) and a socket error count as closed.
        if (r <= 0) return true;
    }
    return false;
}

bool RawClient::Silent(int timeout_ms) {
    pollfd pfd{m_fd, POLLIN, 0};
    // A close also makes the socket readable, so this is true only when poll times out with
    // nothing to read.
    return ::poll(&pfd, 1, timeout_ms) == 0;
}

bool RawClient::Call(const std::string& func, const Items& items, std::vector<Packet>& out,
                     bool sys, uint8_t type) {
    // Short-circuits, so nothing is read when the send fails.
    return Send(func, items, sys, nullptr, type) && ReadAnswer(out);
}

// Runs function 9, then 16, using the last packet of each answer. Tag 240 has to be "1", and
// otherwise the error text includes tag 508. The token from 16 replaces the one from 9.
bool RawClient::Handshake(std::string* error, bool with_cipher, bool bad_digest) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    std::vector<Packet> answer;
    if (!Call("9", {{235, "RSA1024"}, {230, "1.0"}}, answer, true)) return fail("no answer to 9");
    const Packet& a9 = answer.back();
    if (a9.Item(240) != "1") return fail("9 refused: " + a9.Item(508));
    m_token = a9.Item(212);
    qzbaselib::CRsaStd rsa;
    rsa.ImportPub(a9.Item(242));
    if (!rsa.HasPub()) return fail("bad public key");
    const std::string nonce = a9.Item(389);

    qzbaselib::CCryptoBF own;
    own.GenerateKey();
    // Builds 25 comma-joined slots in which unset slots stay empty, so the text ends with a comma
    // and gaps show as ",,". Slot 2 carries a freshly generated Blowfish key, and slot 4 names the
    // cipher, or is left empty to ask for none.
    std::vector<std::string> list(25);
    list[0] = "tarvo5";
    list[1] = "tarvo5";
    list[2] = own.GetKey();
    list[4] = with_cipher ? "BF" : "";
    list[6] = "rawclient";
    list[7] = "5.0";
    list[22] = "5.1.68.0";
    std::string text;
    for (const std::string& item : list) text += item + ",";
    std::string cipher_text;
    if (!rsa.Encrypt(text, cipher_text)) return fail("rsa encrypt");
    Items items{{245, cipher_text}};
    // The digest is sent only when 9 supplied a nonce; bad_digest replaces it with "00".
    if (!nonce.empty()) items.emplace_back(390, bad_digest ? "00" : Upper(Md5HexTwice(nonce)));
    if (!Call("16", items, answer, true)) return fail("no answer to 16");
    const Packet& a16 = answer.back();
    if (a16.Item(240) != "1") return fail("16 refused: " + a16.Item(508));
    m_token = a16.Item(212);
    m_key = a16.Item(244);
    // An empty key leaves the connection unenciphered. Otherwise Send enciphers and ReadPacket
    // deciphers from the next request on.
    if (!m_key.empty()) {
        auto bf = std::make_unique<qzbaselib::CCryptoBF>();
        if (!bf->SetKey(m_key)) return fail("bad key " + m_key);
        m_cipher = std::move(bf);
    }
    return true;
}

Items LoginItems(const std::string& account, const std::string& password) {
    // Tag 3390 carries the account as plain text and tag 631 carries EncodeText of the account and
    // password.
    return {{3390, account}, {631, qzbaselib::EncodeText(account, password)}};
}

}  // namespace fronttest
