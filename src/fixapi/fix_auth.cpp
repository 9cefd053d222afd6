/*
 * Runs the connection login handshake. Authenticate picks TLS, certificate or RSA from the
 * connection's settings and marks the connection ready only when the chosen variant succeeds. The
 * RSA variant here runs two sessions in order. Function 9 fetches the server's public key, head
 * token, version and nonce. Function 16 then sends the login list from LoginItems, joined by
 * JoinLoginList and RSA-encrypted, together with a fresh Blowfish key. Nearly every failure goes
 * through one helper that sets the connection's last error and writes an error entry to the comm
 * log. The cipher is installed only after the login answer accepts.
 */
#include "fix_auth.h"

#include <memory>

#include "fix_handshake_peer.h"
#include "fix_session.h"
#include "gdata.h"
#include "qzcom/crypto/crypto_bf.h"
#include "qzcom/crypto/nonce_digest.h"
#include "qzcom/crypto/rsa_std.h"
#include "qzcom/net/socket_addr.h"
#include "qzcom/packet/gdata_base.h"
#include "qzcom/packet/packet_text.h"
#include "qzcom/runtime/clock.h"
#include "qzcom/runtime/random.h"

namespace fixapi {

namespace {

constexpr const char* kNoUser = "tarvo5";

// The entry is dropped when the client globals are not set up; the packet id is always 0 here.
void CommLog(int type, const void* obj, const std::string& text) {
    if (GData* g = GData::Get()) g->CommLog(type, 0, obj, text);
}

}  // namespace

std::string CFixAuth::JoinLoginList(const std::vector<std::string>& items) {
    std::string out;
    // Always emits exactly kLoginItems fields, each ended by ','; items past 25 are ignored and
    // missing ones stay empty. Example: {"a,b", "x=1"} gives "a#b,x#1," followed by 23 more
    // commas.
    for (int i = 0; i < kLoginItems; ++i) {
        if (static_cast<size_t>(i) < items.size()) {
            for (char c : items[static_cast<size_t>(i)]) {
                if (c == '\x01') continue;
                out += (c == ',' || c == '=') ? '#' : c;
            }
        }
        out += ',';
    }
    return out;
}

std::string CFixAuth::VersionDigits(const std::string& version) {
    std::string digits;
    for (char c : version) {
        if (c != '.') digits += c;
    }
    while (digits.size() < 4) digits += '0';
    return digits;
}

bool CFixAuth::Authenticate(FixHandshakePeer& conn) {
    bool ok;
    // SSL wins over a certificate file when both are set; with neither, the RSA exchange runs.
    if (conn.GetHandshakeSettings().ssl_on) {
        ok = TlsLogin(conn);
    } else if (!conn.GetHandshakeSettings().cert_file.empty()) {
        ok = CertExchange(conn);
    } else {
        ok = RsaExchange(conn);
    }
    if (!ok) return false;
    // MarkReady is reached only on success, so a failed variant leaves the connection unmarked.
    conn.MarkReady();
    return true;
}

std::vector<std::string> CFixAuth::LoginItems(FixHandshakePeer& conn) {
    const FixHandshakeSettings& settings = conn.GetHandshakeSettings();
    GData* g = GData::Get();
    const bool has_user = !settings.user.empty();
    std::vector<std::string> items(kLoginItems);
    // Without a user name, both the name item and the password item take kNoUser.
    items[0] = has_user ? settings.user : kNoUser;
    items[1] = has_user ? settings.password : kNoUser;
    // Items 2, 3, 4, 20 and 21 are left empty here, and items 19 and 22 to 24 are also empty when
    // the globals are missing.
    items[5] = (g == nullptr || g->no_zip) ? std::string() : g->compress_name;
    items[6] = settings.app_name;
    items[7] = settings.app_version;
    items[8] = "fixapi";
    items[9] = "fixapi";
    items[10] = qzbaselib::GDataBase::GetInstanceId();
    items[11] = "fixapi";
    items[12] = "1";
    items[13] = "fixapi";
    // Items 14 and 16 both carry the wall time in microseconds; a variant may replace item 14.
    items[14] = std::to_string(qzbaselib::GetWallTimeUs());
    items[15] = qzbaselib::RandomString(16);
    items[16] = std::to_string(qzbaselib::GetWallTimeUs());
    items[17] = qzbaselib::GetLocalMacBySocket(conn.GetSocket());
    items[18] = qzbaselib::QzGetLocalIpAddrBySocket(conn.GetSocket(), false);
    if (g != nullptr) {
        items[19] = g->def_channel;
        items[22] = g->lib_version;
        items[23] = g->terminal_info;
        items[24] = g->module_info;
    }
    return items;
}

bool CFixAuth::RsaExchange(FixHandshakePeer& conn) {
    GData* g = GData::Get();
    if (g == nullptr) {
        conn.SetLastError("failed to auth, client globals not initialized");
        return false;
    }
    const std::string addr = conn.GetCurrentAddress();
    // Sets the last error, logs it as an error entry and returns false, so each failure is a
    // single return statement.
    auto fail = [&](const std::string& text) {
        conn.SetLastError(text);
        CommLog(kCommError, conn.GetLogObject(), text);
        return false;
    };

    // The server hands out its RSA public key (function 9).
    SessRef key_req = conn.NewSession();
    if (!key_req) return fail("failed to req server public key(" + addr + ")");
    key_req->CreateReq("9");
    key_req->SetSystem(true);
    key_req->SetForceSend(true);
    key_req->SetItem(235, "RSA1024");
    key_req->SetItem(230, "1.0");
    key_req->Run();

    // The answer counts as good when either field 507 or field 240 is positive; both read as -1
    // when absent.
    if (key_req->GetLong(507, -1) <= 0 && key_req->GetLong(240, -1) <= 0) {
        return fail("failed to req server public key(" + addr + ")");
    }
    // The head token; servers older than 5.0.0.1 cannot take the login below.
    const std::string token = key_req->GetItem(212, -1);
    if (!token.empty()) conn.SetHeadToken(token);
    const std::string digits = VersionDigits(key_req->GetItem(209, -1));
    if (qzbaselib::ParseInt64(digits.data(), digits.size()) <= 5000) {
        return fail("server side version small than needed 5001(" + addr + ")(" + digits + ")");
    }
    qzbaselib::CRsaStd rsa;
    if (!rsa.ImportPub(key_req->GetItem(242, -1))) {
        CommLog(kCommError, conn.GetLogObject(), "failed to init RSA(" + addr + ")");
        conn.SetLastError("failed to init RSA(" + addr + ")");
        return false;
    }
    const std::string server_nonce = key_req->GetItem(389, -1);

    // A fresh Blowfish key; encryption stays off until the server has
    // answered the login (its answer still comes in clear).
    conn.DiscardCipher();
    auto cipher = std::make_unique<qzbaselib::CCryptoBF>();
    if (!cipher->GenerateKey()) return fail("failed to init RSA(" + addr + ")");
    const std::string key_text = cipher->GetKey();
    const bool no_crypt = g->no_crypt.load() != 0;
    // With no_crypt set, the cipher name item is sent empty.
    const std::string cipher_name = no_crypt ? std::string() : cipher->GetName();
    const std::string zip_name = g->no_zip ? std::string() : g->compress_name;

    // The login list, encrypted with the public key (function 16).
    std::vector<std::string> items = LoginItems(conn);
    items[2] = key_text;
    items[4] = cipher_name;
    items[5] = zip_name;
    // Item 14 is replaced by the RSA key's time in place of the wall time from LoginItems.
    items[14] = std::to_string(rsa.GetKeyTime());
    std::string encrypted;
    if (!rsa.Encrypt(JoinLoginList(items), encrypted)) {
        return fail("failed to fixapi key auth. msg:rsa encrypt failed, addr:" + addr + ".");
    }
    SessRef login = conn.NewSession();
    if (!login) return fail("failed to fixapi key auth. msg:, addr:" + addr + ".");
    login->CreateReq("16");
    login->SetSystem(true);
    login->SetForceSend(true);
    login->SetItem(245, encrypted.c_str());
    // The nonce digest is sent only when the key answer carried a nonce.
    if (!server_nonce.empty()) login->SetItem(390, qzbaselib::NonceDigest(server_nonce).c_str());
    conn.SetKeyText(key_text);
    login->Run();

    // Accepted: the negotiated values, then Blowfish on for both
    // directions with the key the server confirmed.
    if (login->GetLong(507, -1) > 0 || login->GetLong(240, -1) > 0) {
        conn.SetHeadToken(login->GetItem(212, -1));
        conn.SetServerValue(login->GetInt(264, -1));
        const std::string server_key = login->GetItem(244, -1);
        // With no_crypt set, the stored key text is cleared even when the server sent one.
        conn.SetKeyText(no_crypt ? std::string() : server_key);
        conn.SetServerCharset(login->GetItem(263, -1));
        // The cipher goes on only when encryption is wanted and the server returned a key.
        // Otherwise the generated cipher is freed on return and the connection stays without one.
        if (!no_crypt && !server_key.empty()) {
            if (!cipher->SetKey(server_key)) {
                return fail("failed to fixapi key auth. msg:invalid key text, addr:" + addr + ".");
            }
            conn.InstallCipher(std::move(cipher), true);
        }
        return true;
    }
    // A refusal carries the session's error message into the last error.
    return fail("failed to fixapi key auth. msg:" + login->GetErrMsg() + ", addr:" + addr + ".");
}

}  // namespace fixapi
