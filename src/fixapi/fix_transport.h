// FixTransport: the byte stream of one client connection. Owns the socket
// (CAComm, reopened on every connect and reconnect), the cipher of the body
// in both directions, and the read path: exact reads through a read-ahead
// buffer on the receive thread, or by polling the non-blocking socket in
// synchronous mode (no receive thread; callers read their own answers, one
// at a time).
//
// Threads and locks:
// - Open and the mode switches run on the thread that connects or
//   reconnects, before other threads use the new socket.
// - Close may come from any thread (caller, receive, watchdog,
//   re-authentication); closes are serialised on the close lock, and the
//   socket layer wakes a blocked reader or writer.
// - Write may come from any thread (the socket layer serialises writers).
// - ReadExactly and HasReadAhead are the reader's: the receive thread, or in
//   synchronous mode the thread holding the reader slot (EnterReader).
// - The cipher: writers switch under the socket's write lock, the reader
//   deciphers under the cipher lock, so a replaced cipher is freed only once
//   neither uses it.
// No lock of the transport is held while another of it is taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qzcom/net/a_comm.h"
#include "qzcom/net/read_ahead.h"

namespace qzbaselib {
class CVCrypto;
}

namespace fixapi {

class FixTransport {
public:
    FixTransport();
    ~FixTransport();
    FixTransport(const FixTransport&) = delete;
    FixTransport& operator=(const FixTransport&) = delete;

    // ReadExactly: nothing at all arrived by the idle deadline.
    static constexpr int kReadIdle = -100;

    // The socket layer (opening, blocking mode, TLS session, descriptions).
    qzbaselib::CAComm& Socket() { return m_comm; }
    const qzbaselib::CAComm& Socket() const { return m_comm; }
    bool Open(const std::string& host, int port, int type) { return m_comm.Open(host, port, type); }
    int GetSocket() const { return m_comm.GetSocket(); }
    std::string GetSocketDesc() const { return m_comm.GetSocketDesc(); }
    // Switches keep-alive on for the open socket.
    void SetKeepAlive();
    // Closes the socket (serialised with other closes).
    void Close();

    // Synchronous mode: reads poll the non-blocking socket.
    void SetSyncMode(bool on) { m_sync_mode = on; }
    bool IsSyncMode() const { return m_sync_mode; }

    // Writes a finished packet (a copy, enciphered on the way while the
    // cipher is on). The packet's own length when it went whole, a shorter
    // count or a code otherwise; -1 without writing when there is nothing
    // to write or no buffer for the copy.
    int Write(const char* data, int length);

    // Reads exactly `length` bytes; in synchronous mode by polling the
    // non-blocking socket (10 ms sleeps, -2 after the read limit, -3 on
    // other errors). With an idle deadline (monotonic microseconds, 0 for
    // none), gives up with kReadIdle when nothing at all arrived by then.
    // Otherwise through the read-ahead buffer, filled by single receives.
    int ReadExactly(char* dst, int length, int64_t idle_deadline_us = 0);
    // Bytes read ahead from the current socket and not yet taken.
    bool HasReadAhead();
    // Receives from the socket so far (the reader's count): unchanged over
    // a ReadExactly when it was served from bytes read before.
    uint64_t GetSocketReads() const { return m_socket_reads; }
    // Synchronous mode: one reader of the socket at a time (re-entered by a
    // callback on the reading thread). False when the slot stayed taken for
    // `wait_us`.
    bool EnterReader(int64_t wait_us);
    void LeaveReader();

    // Installs a cipher for both directions; the one it replaces is freed,
    // so a transport keeps at most one.
    void InstallCipher(std::unique_ptr<qzbaselib::CVCrypto> cipher, bool on);
    void DiscardCipher();
    size_t GetRetainedCipherCount();
    // Deciphers a received packet in place; false when no cipher is on or
    // the packet does not decipher.
    bool Decrypt(qzbaselib::CIOBuffer* packet);

private:
    qzbaselib::CAComm m_comm{"fixconn"};
    std::mutex m_close_lock;

    bool m_sync_mode = false;
    int64_t m_sync_read_limit_us = 30LL * 1000000;
    std::mutex m_reader_lock;
    std::condition_variable m_reader_cv;
    std::thread::id m_reader_owner;
    int m_reader_depth = 0;
    // Receive thread only (made on its first read): bytes received and not
    // yet sliced into packets, and the socket generation they came from.
    std::unique_ptr<qzbaselib::ReadAhead> m_read_ahead;
    uint64_t m_read_ahead_gen = 0;
    uint64_t m_socket_reads = 0;

    std::mutex m_cipher_lock;
    std::unique_ptr<qzbaselib::CVCrypto> m_cipher;
    bool m_decrypt_on = false;
};

}  // namespace fixapi
