// A raw-socket client for the quote front tests: it speaks just enough of
// the wire protocol (packets, the RSA key exchange, Blowfish, compressed
// answers) to drive the server, and parses answers with its own small
// reader so that the tests check the bytes independently of the library's
// packet reader.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qzcom/crypto/v_crypto.h"

namespace fronttest {

// One answer packet as received (after deciphering), with its items.
struct Packet {
    std::string bytes;  // the whole packet
    uint64_t pkid = 0;
    uint8_t def = 0;
    uint8_t enc = 0;
    uint8_t level = 0;
    uint8_t type = 0;
    uint32_t len = 0;
    std::map<int, std::string> items;
    std::string raw;  // tag 96
    bool parsed = false;
    bool enciphered = false;  // arrived with enc bit 0x01 (then deciphered)

    std::string Item(int tag) const {
        auto it = items.find(tag);
        return it == items.end() ? std::string() : it->second;
    }
};

// Parses a packet's tag=value body; false when it is not one.
bool ParsePacket(const std::string& bytes, Packet& out);

using Items = std::vector<std::pair<int, std::string>>;

class RawClient {
public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connect(int port, bool v6 = false);
    void Close();
    int Fd() const { return m_fd; }

    // Builds and sends a request (enciphered once the key exchange set a
    // cipher). The packet id is the next of the client's counter.
    bool Send(const std::string& func, const Items& items, bool sys = false,
              uint64_t* pkid = nullptr, uint8_t type = 0);
    bool SendBytes(const std::string& bytes);

    // Reads one packet (deciphered while the cipher is on); false on close,
    // timeout or a header announcing a length outside 29..16 MB (then
    // *bad_len holds it).
    bool ReadPacket(Packet& out, int timeout_ms = 5000, uint32_t* bad_len = nullptr);
    // Reads packets until one carries def 0x04; a compressed answer is
    // inflated and its inner packets returned. Pushes (header type 3) that
    // arrive meanwhile are kept for ReadPush. False on close or timeout.
    bool ReadAnswer(std::vector<Packet>& out, int timeout_ms = 5000);
    // The next push (kept ones first); a compressed push is inflated (its
    // header keeps enc 0x02, `bytes` holds the header and the plain body).
    // Answers read meanwhile are dropped. False on close or timeout, or a
    // push that does not inflate.
    bool ReadPush(Packet& out, int timeout_ms = 5000);
    size_t KeptPushes() const { return m_pushes.size(); }
    // True when the server closes the connection within the time.
    bool WaitClosed(int timeout_ms = 5000);
    // Nothing arrives within the time (and the socket stays open).
    bool Silent(int timeout_ms);

    // Functions 9 and 16. with_cipher false asks for no encryption (empty
    // cipher name). bad_digest sends a wrong nonce digest.
    bool Handshake(std::string* error = nullptr, bool with_cipher = true, bool bad_digest = false);
    // Send a request and read its answer in one go.
    bool Call(const std::string& func, const Items& items, std::vector<Packet>& out,
              bool sys = false, uint8_t type = 0);

    bool CipherOn() const { return m_cipher != nullptr; }
    const std::string& Token() const { return m_token; }
    // The token the next requests carry in their head (field 4).
    void SetToken(const std::string& token) { m_token = token; }
    const std::string& Key() const { return m_key; }

private:
    bool RecvExact(char* p, size_t n, int timeout_ms);

    int m_fd = -1;
    uint64_t m_next_pkid = 0;
    std::string m_token;
    std::string m_key;
    std::unique_ptr<qzbaselib::CVCrypto> m_cipher;
    std::deque<Packet> m_pushes;
};

// Inflates a compressed push's body into out (header first); false when it
// does not inflate.
bool InflatePush(const Packet& push, Packet& out);

// EncodeText's inverse partner for the tests: the login items of QE0054.
Items LoginItems(const std::string& account, const std::string& password);

}  // namespace fronttest
