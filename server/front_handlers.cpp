// The request handlers of a quote front connection: the RSA key exchange,
// login and the quote-information query.
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "front_conn.h"
#include "front_log.h"
#include "password_codec.h"
#include "qzcom/crypto/crypto_bf.h"
#include "qzcom/crypto/nonce_digest.h"
#include "qzcom/packet/packet_in.h"
#include "qzcom/runtime/random.h"
#include "qzcom/runtime/split.h"

namespace quotefront {

using qzbaselib::PacketIn;

namespace {

// Login list items the server reads.
constexpr size_t kItemUser = 0;
constexpr size_t kItemCipher = 4;
constexpr size_t kItemAppName = 6;
constexpr size_t kItemAppVersion = 7;
constexpr size_t kItemLibVersion = 22;

// An index past the end gives an empty string. A short list therefore yields an empty user, an
// empty cipher name (no encryption) and empty log fields rather than a failure. For example, a
// 5-item list gives "" for index 22.
std::string Item(const std::vector<std::string>& items, size_t i) {
    return i < items.size() ? items[i] : std::string();
}

// Lengths are compared first. Equal-length contents are compared with CRYPTO_memcmp, whose time
// does not depend on where the bytes differ.
bool EqualsSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Only the scheme text RSA1024 in item 235 is accepted. On acceptance, both ciphers and
// authentication are reset. A fresh nonce from RandomString(16) and a token of QF plus
// RandomString(14) are drawn, and the token, server version, public key text and nonce are
// answered. m_key_sent opens the exchange for OnKeyLogin.
void FrontConn::OnKeyRequest(const RequestInfo& req, PacketIn& in) {
    AnswerWriter w(req, m_writer_packet);
    std::vector<std::string> packets;
    const std::string scheme(in.GetItem(235));
    if (scheme != "RSA1024") {
        QFLOG(qzbaselib::QZLOG_WARN, "key exchange refused. peer:{1}, scheme:{2}.", m_peer, scheme);
        w.CodeAnswer(-1, "unsupported key exchange:" + scheme, packets);
        SendAnswer(req, packets);
        return;
    }
    // A new exchange on this connection starts from scratch.
    m_rx_cipher.reset();
    {
        // The transmit cipher is used where packets are queued, so it changes only under
        // m_out_lock; the receive cipher is used only on this thread.
        std::lock_guard<std::mutex> guard(m_out_lock);
        m_tx_cipher.reset();
    }
    // An earlier successful exchange does not carry over: the connection is unauthenticated until
    // the matching OnKeyLogin completes.
    m_authenticated = false;
    m_nonce = qzbaselib::RandomString(16);
    m_token = "QF" + qzbaselib::RandomString(14);
    m_key_sent = true;

    qzbaselib::PacketOut& out = w.Begin(true);
    out.SetItem(507, static_cast<int64_t>(1));
    out.SetItem(240, static_cast<int32_t>(1));
    out.SetItem(212, m_token.c_str());
    out.SetItem(209, m_shared.options.server_version.c_str());
    out.SetItem(242, m_shared.public_key_text.c_str());
    out.SetItem(389, m_nonce.c_str());
    w.Finish(true, packets);
    SendAnswer(req, packets);
}

// Refused unless OnKeyRequest opened an exchange. It decrypts item 245 with the shared RSA key,
// checks item 390 against NonceDigest of the stored nonce, splits the plaintext at commas and
// reads the user and cipher name. A refusal answers -1 and leaves m_key_sent, the nonce and the
// ciphers untouched, so a later login attempt is still accepted.
void FrontConn::OnKeyLogin(const RequestInfo& req, PacketIn& in) {
    AnswerWriter w(req, m_writer_packet);
    std::vector<std::string> packets;
    auto refuse = [&](const std::string& text) {
        QFLOG(qzbaselib::QZLOG_WARN, "key exchange refused. peer:{1}, reason:{2}.", m_peer, text);
        w.CodeAnswer(-1, text, packets);
        SendAnswer(req, packets);
    };
    if (!m_key_sent) return refuse("key exchange not started");

    std::string plain;
    bool decrypted;
    {
        // One RSA object serves every connection, so decryption is serialized across connections
        // by rsa_lock.
        std::lock_guard<std::mutex> guard(m_shared.rsa_lock);
        decrypted = m_shared.rsa.Decrypt(std::string(in.GetItem(245)), plain);
    }
    if (!decrypted || plain.empty()) return refuse("failed to decrypt login info");
    // A digest that does not match refuses the login; the check is skipped only when the stored
    // nonce is empty.
    if (!m_nonce.empty() && std::string(in.GetItem(390)) != qzbaselib::NonceDigest(m_nonce)) {
        return refuse("nonce digest mismatch");
    }
    std::vector<std::string> items;
    qzbaselib::Split(plain.c_str(), ',', items, static_cast<int>(plain.size()));
    // The plaintext is wiped as soon as it is split; the copies in items are wiped later, after
    // the log fields are taken.
    OPENSSL_cleanse(plain.data(), plain.size());
    m_user = Item(items, kItemUser);
    const std::string cipher_name = Item(items, kItemCipher);

    // The server picks the session key; the client installs it for Blowfish
    // in both directions. An empty cipher name asks for no encryption.
    // Requests are deciphered on this thread and packets enciphered where
    // they are queued, so each direction has its own cipher object.
    std::string key;
    std::unique_ptr<qzbaselib::CVCrypto> cipher;
    std::unique_ptr<qzbaselib::CVCrypto> tx_cipher;
    // One Blowfish object generates the key, and a second is loaded with the same key. If either
    // step fails, the login is refused before anything is installed.
    if (!cipher_name.empty()) {
        cipher = std::make_unique<qzbaselib::CCryptoBF>();
        if (!cipher->GenerateKey()) return refuse("failed to make a session key");
        key = cipher->GetKey();
        tx_cipher = std::make_unique<qzbaselib::CCryptoBF>();
        if (!tx_cipher->SetKey(key)) return refuse("failed to make a session key");
    }
    qzbaselib::PacketOut& out = w.Begin(true);
    out.SetItem(507, static_cast<int64_t>(1));
    out.SetItem(240, static_cast<int32_t>(1));
    out.SetItem(212, m_token.c_str());
    out.SetItem(264, static_cast<int32_t>(1));
    // Item 244 carries the generated key, or an empty string when no cipher was asked for.
    out.SetItem(244, key.c_str());
    out.SetItem(263, m_shared.options.charset.c_str());
    out.SetItem(508, "ok");
    w.Finish(true, packets);
    // The log line's fields are taken before the exchange's items are wiped.
    const std::string app = Item(items, kItemAppName) + " " + Item(items, kItemAppVersion);
    const std::string lib = Item(items, kItemLibVersion);
    for (std::string& item : items) OPENSSL_cleanse(item.data(), item.size());
    // The last answer of the exchange travels in clear; the cipher starts
    // with the next packet either way.
    const bool sent = SendAnswer(req, packets);
    m_rx_cipher = std::move(cipher);
    {
        std::lock_guard<std::mutex> guard(m_out_lock);
        m_tx_cipher = std::move(tx_cipher);
    }
    // The exchange closes whether or not the answer went out; a further OnKeyLogin is refused
    // until a new key request.
    m_key_sent = false;
    m_nonce.clear();
    // When sending failed, the ciphers stay installed, but the connection stays unauthenticated
    // and nothing is counted or logged.
    if (!sent) return;
    m_authenticated = true;
    m_shared.counters.authenticated++;
    QFLOG(qzbaselib::QZLOG_INFO,
          "client authenticated. peer:{1}, user:{2}, app:{3}, lib:{4}, cipher:{5}.", m_peer, m_user,
          app, lib, m_rx_cipher ? "bf" : "none");
}

// Looks up the account from item 3390 in the configured accounts, decodes item 631 with DecodeText
// keyed by that account, and compares the result with the stored password. An empty or unknown
// account, a decode failure and a wrong password all give the same refusal text.
void FrontConn::OnLogin(const RequestInfo& req, PacketIn& in) {
    AnswerWriter w(req, m_writer_packet);
    std::vector<std::string> packets;
    const std::string account(in.GetItem(3390));
    const std::string encoded(in.GetItem(631));
    bool ok = false;
    auto it = m_shared.options.accounts.find(account);
    if (!account.empty() && it != m_shared.options.accounts.end()) {
        std::string password;
        if (DecodeText(account, encoded, password)) {
            // The client encodes a zero-padded buffer; the text ends at its
            // first zero byte.
            password.resize(std::min(password.size(), password.find('\0')));
            ok = EqualsSecret(password, it->second);
        }
        OPENSSL_cleanse(password.data(), password.size());
    }
    if (ok) {
        // Only a successful login sets m_account; a refused one leaves any earlier account in
        // place.
        m_account = account;
        m_shared.counters.logins_ok++;
        qzbaselib::PacketOut& out = w.Begin(true);
        out.SetItem(507, static_cast<int64_t>(0));
        out.SetItem(508, "ok");
        out.SetItem(4211, static_cast<int32_t>(m_shared.trading_date));
        w.Finish(true, packets);
    } else {
        m_shared.counters.logins_refused++;
        w.CodeAnswer(-1, "invalid account or password", packets);
    }
    QFLOG(qzbaselib::QZLOG_INFO, "login {1}. peer:{2}, account:{3}.", ok ? "ok" : "refused", m_peer,
          account);
    SendAnswer(req, packets);
}

// Kind is set only when item 1332 is present and non-empty. A code list is used whenever item 1185
// is present, even when empty. Each selected instrument becomes one non-final packet, and a final
// packet with the ok result follows. One SendAnswer sends them all.
void FrontConn::OnQuery(const RequestInfo& req, PacketIn& in) {
    QueryFilter filter;
    std::string_view text;
    if (in.GetItemEx(1332, text) && !text.empty()) filter.kind = in.GetInt(1332);
    filter.exchange = std::string(in.GetItem(599));
    if (in.GetItemEx(1185, text)) {
        filter.has_list = true;
        filter.list = ParseCodeList(std::string(text));
    }
    // Only the exact text "0" leaves out the quote records; any other value includes them.
    const bool with_quotes = in.GetItem(9020) != "0";
    const std::vector<Instrument> rows = m_shared.universe.Select(filter);

    AnswerWriter w(req, m_writer_packet);
    std::vector<std::string> packets;
    packets.reserve(rows.size() + 1);
    for (const Instrument& inst : rows) {
        qzbaselib::PacketOut& out = w.Begin(true);
        out.SetItem(599, inst.exchange.c_str());
        // Each row is code, name and contract, each followed by |, and the row ends in CRLF.
        const std::string line = inst.code + "|" + inst.name + "|" + inst.contract + "|\r\n";
        out.SetItem(3046, line.c_str());
        if (with_quotes) {
            const std::string record = EncodeQuoteRecord(inst);
            out.SetItemBuf(record.data(), static_cast<int64_t>(record.size()));
        }
        // A row that fails to build is logged and the loop goes on; the final ok packet is still
        // built and sent.
        if (!w.Finish(false, packets)) {
            QFLOG(qzbaselib::QZLOG_ERROR, "query row could not be built. peer:{1}, code:{2}.",
                  m_peer, inst.code);
        }
    }
    qzbaselib::PacketOut& out = w.Begin(true);
    out.SetItem(507, static_cast<int64_t>(0));
    out.SetItem(508, "ok");
    w.Finish(true, packets);
    m_shared.counters.queries++;
    if (!with_quotes) m_shared.counters.queries_without_quotes++;
    if (m_shared.options.log_requests) {
        QFLOG(qzbaselib::QZLOG_INFO, "query answered. peer:{1}, kind:{2}, exchange:{3}, rows:{4}.",
              m_peer, filter.kind, filter.exchange, static_cast<unsigned long long>(rows.size()));
    }
    SendAnswer(req, packets);
}

}  // namespace quotefront
