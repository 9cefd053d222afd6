#include "fix_auth.h"

#include <memory>

#include "fix_conn.h"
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

void CommLog(int type, const void* obj, const std::string& text) {
    if (GData* g = GData::Get()) g->CommLog(type, 0, obj, text);
}

}  // namespace

std::string CFixAuth::JoinLoginList(const std::vector<std::string>& items) {
    std::string out;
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

bool CFixAuth::Authenticate(CFixConn& conn) {
    bool ok;
    if (conn.IsSslOn()) {
        ok = TlsLogin(conn);
    } else if (!conn.GetCertFile().empty()) {
        ok = CertExchange(conn);
    } else {
        ok = RsaExchange(conn);
    }
    if (!ok) return false;
    conn.MarkReady();
    return true;
}

std::vector<std::string> CFixAuth::LoginItems(CFixConn& conn) {
    GData* g = GData::Get();
    const bool has_user = !conn.m_user.empty();
    std::vector<std::string> items(kLoginItems);
    items[0] = has_user ? conn.m_user : kNoUser;
    items[1] = has_user ? conn.m_password : kNoUser;
    items[5] = (g == nullptr || g->no_zip) ? std::string() : g->compress_name;
    items[6] = conn.m_app_name;
    items[7] = conn.m_app_version;
    items[8] = "fixapi";
    items[9] = "fixapi";
    items[10] = qzbaselib::GDataBase::GetInstanceId();
    items[11] = "fixapi";
    items[12] = "1";
    items[13] = "fixapi";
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

bool CFixAuth::RsaExchange(CFixConn& conn) {
    GData* g = GData::Get();
    if (g == nullptr) {
        conn.SetLastError("failed to auth, client globals not initialized");
        return false;
    }
    const std::string addr = conn.GetCurrentAddress();
    auto fail = [&](const std::string& text) {
        conn.SetLastError(text);
        CommLog(kCommError, &conn, text);
        return false;
    };

    // 1. Ask for the server's public key.
    SessRef key_req(conn.AllocateSession());
    if (!key_req) return fail("failed to req server public key(" + addr + ")");
    key_req->CreateReq("9");
    key_req->SetSystem(true);
    key_req->SetForceSend(true);
    key_req->SetItem(235, "RSA1024");
    key_req->SetItem(230, "1.0");
    key_req->Run();

    // 2. Result.
    if (key_req->GetLong(507, -1) <= 0 && key_req->GetLong(240, -1) <= 0) {
        return fail("failed to req server public key(" + addr + ")");
    }
    // 3. Head token and server version.
    const std::string token = key_req->GetItem(212, -1);
    if (!token.empty()) conn.SetHeadToken(token);
    const std::string digits = VersionDigits(key_req->GetItem(209, -1));
    if (qzbaselib::ParseInt64(digits.data(), digits.size()) <= 5000) {
        return fail("server side version small than needed 5001(" + addr + ")(" + digits + ")");
    }
    // 4. Public key and nonce.
    qzbaselib::CRsaStd rsa;
    if (!rsa.ImportPub(key_req->GetItem(242, -1))) {
        CommLog(kCommError, &conn, "failed to init RSA(" + addr + ")");
        conn.SetLastError("failed to init RSA(" + addr + ")");
        return false;
    }
    const std::string server_nonce = key_req->GetItem(389, -1);

    // 5. A fresh Blowfish key; encryption stays off for now.
    conn.DiscardCipher();
    auto cipher = std::make_unique<qzbaselib::CCryptoBF>();
    if (!cipher->GenerateKey()) return fail("failed to init RSA(" + addr + ")");
    const std::string key_text = cipher->GetKey();
    const bool no_crypt = g->no_crypt.load() != 0;
    const std::string cipher_name = no_crypt ? std::string() : cipher->GetName();
    const std::string zip_name = g->no_zip ? std::string() : g->compress_name;

    // 6. Login list, encrypted with the public key.
    std::vector<std::string> items = LoginItems(conn);
    items[2] = key_text;
    items[4] = cipher_name;
    items[5] = zip_name;
    items[14] = std::to_string(rsa.GetKeyTime());
    std::string encrypted;
    if (!rsa.Encrypt(JoinLoginList(items), encrypted)) {
        return fail("failed to fixapi key auth. msg:rsa encrypt failed, addr:" + addr + ".");
    }
    SessRef login(conn.AllocateSession());
    if (!login) return fail("failed to fixapi key auth. msg:, addr:" + addr + ".");
    login->CreateReq("16");
    login->SetSystem(true);
    login->SetForceSend(true);
    login->SetItem(245, encrypted.c_str());
    if (!server_nonce.empty()) login->SetItem(390, qzbaselib::NonceDigest(server_nonce).c_str());
    conn.SetKeyText(key_text);
    login->Run();

    // 7. Success: token, server value, key, charset, then Blowfish on.
    if (login->GetLong(507, -1) > 0 || login->GetLong(240, -1) > 0) {
        conn.SetHeadToken(login->GetItem(212, -1));
        conn.SetServerValue(login->GetInt(264, -1));
        const std::string server_key = login->GetItem(244, -1);
        conn.SetKeyText(no_crypt ? std::string() : server_key);
        conn.SetServerCharset(login->GetItem(263, -1));
        if (!no_crypt && !server_key.empty()) {
            if (!cipher->SetKey(server_key)) {
                return fail("failed to fixapi key auth. msg:invalid key text, addr:" + addr + ".");
            }
            conn.InstallCipher(std::move(cipher), true);
        }
        return true;
    }
    // 8. Refused.
    return fail("failed to fixapi key auth. msg:" + login->GetErrMsg() + ", addr:" + addr + ".");
}

}  // namespace fixapi
