/*
 * Implements the connection's byte stream. Writes go out as copies that the socket layer
 * enciphers. Reads come from a read-ahead buffer tied to the socket generation, or from a polling
 * loop in synchronous mode, where a re-entrant reader slot admits one thread at a time. A cipher
 * is swapped in two steps: first in the socket layer for writers, then under the cipher lock for
 * the reader.
 */
#include "fix_transport.h"

#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "gdata.h"
#include "qzcom/crypto/v_crypto.h"
#include "qzcom/runtime/clock.h"

namespace fixapi {

using qzbaselib::CIOBuffer;

FixTransport::FixTransport() = default;

// Detaches the cipher from the socket layer before freeing it, so no writer still enciphers with
// it.
FixTransport::~FixTransport() {
    m_comm.SetCrypto(nullptr, false);
    std::lock_guard<std::mutex> guard(m_cipher_lock);
    m_cipher.reset();
    m_decrypt_on = false;
}

void FixTransport::SetKeepAlive() {
    int on = 1;
    setsockopt(m_comm.GetSocket(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

void FixTransport::Close() {
    std::lock_guard<std::mutex> guard(m_close_lock);
    m_comm.Close();
}

int FixTransport::Write(const char* data, int length) {
    if (data == nullptr || length <= 0) return -1;
    GData* g = GData::Get();
    if (g == nullptr || g->GetFixBuffer() == nullptr) return -1;
    // The copy is enciphered in place: room for the cipher's padding and
    // trailer beyond the packet.
    CIOBuffer* copy = g->GetFixBuffer()->Allocate(static_cast<int64_t>(length) + 64);
    if (copy == nullptr) return -1;
    std::memcpy(copy->GetData(), data, static_cast<size_t>(length));
    copy->SetUsed(static_cast<uint64_t>(length));
    const int written = m_comm.BlockWrite(copy);
    // The count on the wire includes what the cipher added; the caller
    // compares with its own length.
    const bool whole = written > 0 && static_cast<uint64_t>(written) == copy->GetUsed();
    copy->Release();
    if (whole) return length;
    // A partial write never reports the caller's full length. For a 100-byte packet enciphered to
    // 112 bytes, 112 written returns 100, while 105 written returns min(105, 99) = 99. Zero or a
    // negative code passes through unchanged.
    return written > 0 ? std::min(written, length - 1) : written;
}

bool FixTransport::HasReadAhead() {
    // False in synchronous mode, and when the buffered bytes came from a socket that has been
    // closed since, so stale bytes never count.
    return !m_sync_mode && m_read_ahead != nullptr && m_read_ahead->Buffered() > 0 &&
           m_read_ahead_gen == m_comm.GetGeneration();
}

int FixTransport::ReadExactly(char* dst, int length, int64_t idle_deadline_us) {
    if (!m_sync_mode) {
        if (!m_read_ahead) m_read_ahead = std::make_unique<qzbaselib::ReadAhead>();
        // Bytes of a socket closed since are not part of this stream.
        const uint64_t gen = m_comm.GetGeneration();
        if (m_read_ahead_gen != gen) {
            m_read_ahead->Clear();
            m_read_ahead_gen = gen;
        }
        // Each fill that reaches the socket bumps m_socket_reads; a read served wholly from bytes
        // buffered earlier leaves the count unchanged.
        return m_read_ahead->Read(dst, length, [this, gen](char* at, int room, int had) {
            // A close between the fills: what follows is not this stream.
            if (m_comm.GetGeneration() != gen) {
                return static_cast<int>(qzbaselib::kACommReadClosed);
            }
            ++m_socket_reads;
            return m_comm.ReadSome(at, room, had);
        });
    }
    // Synchronous path: the read limit (30 s by default) counts from the start of this call, so
    // partial progress does not extend it.
    const int64_t start = qzbaselib::GetMonoTimeUs();
    int got = 0;
    while (got < length) {
        ++m_socket_reads;
        const int r = m_comm.Read(dst + got, length - got);
        if (r < 0) return -3;
        if (r == 0) {
            const int64_t now = qzbaselib::GetMonoTimeUs();
            // The idle deadline applies only before the first byte. Once part of the data has
            // arrived, only the read limit can end the wait, so an idle give-up never cuts a read
            // in two.
            if (got == 0 && idle_deadline_us > 0 && now >= idle_deadline_us) return kReadIdle;
            if (now - start > m_sync_read_limit_us) return -2;
            // A zero read is treated as no data yet; the 10 ms sleep keeps the loop from spinning
            // on the non-blocking socket.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        got += r;
    }
    return got;
}

bool FixTransport::EnterReader(int64_t wait_us) {
    std::unique_lock<std::mutex> lock(m_reader_lock);
    const std::thread::id me = std::this_thread::get_id();
    // A callback on the owning thread re-enters without waiting. The depth counts nested entries,
    // so only the outermost LeaveReader frees the slot.
    if (m_reader_owner == me) {
        ++m_reader_depth;
        return true;
    }
    // Waits at most wait_us for the depth to reach zero; the predicate also covers spurious
    // wake-ups.
    const bool free = m_reader_cv.wait_for(lock, std::chrono::microseconds(wait_us),
                                           [&] { return m_reader_depth == 0; });
    if (!free) return false;
    m_reader_owner = me;
    m_reader_depth = 1;
    return true;
}

void FixTransport::LeaveReader() {
    std::lock_guard<std::mutex> lock(m_reader_lock);
    // Clears the owner before waking one waiter, which then claims the slot with depth 1.
    if (--m_reader_depth == 0) {
        m_reader_owner = std::thread::id();
        m_reader_cv.notify_one();
    }
}

void FixTransport::InstallCipher(std::unique_ptr<qzbaselib::CVCrypto> cipher, bool on) {
    qzbaselib::CVCrypto* raw = cipher.get();
    // Writers switch under the socket's write lock; the reader deciphers
    // under the cipher lock, so the cipher replaced here is no longer in use
    // once both have switched.
    m_comm.SetCrypto(raw, on);
    // `old` is declared before the guard, so the replaced cipher is destroyed only after the
    // cipher lock is released, once the reader cannot be inside Decrypt with it.
    std::unique_ptr<qzbaselib::CVCrypto> old;
    std::lock_guard<std::mutex> guard(m_cipher_lock);
    old = std::move(m_cipher);
    m_cipher = std::move(cipher);
    // Deciphering is on only for a real cipher: installing null with on set still leaves Decrypt
    // returning false.
    m_decrypt_on = on && raw != nullptr;
}

void FixTransport::DiscardCipher() {
    m_comm.SetCrypto(nullptr, false);
    // As in InstallCipher, the socket layer lets go first, and the cipher is freed after the lock
    // is let go.
    std::unique_ptr<qzbaselib::CVCrypto> old;
    std::lock_guard<std::mutex> guard(m_cipher_lock);
    old = std::move(m_cipher);
    m_decrypt_on = false;
}

size_t FixTransport::GetRetainedCipherCount() {
    std::lock_guard<std::mutex> guard(m_cipher_lock);
    return m_cipher ? 1 : 0;
}

bool FixTransport::Decrypt(CIOBuffer* packet) {
    std::lock_guard<std::mutex> guard(m_cipher_lock);
    // Holds the cipher lock across the decipher, so a concurrent InstallCipher or DiscardCipher
    // cannot free the cipher in the middle of a packet.
    return m_cipher && m_decrypt_on && m_cipher->Decrypt(packet);
}

}  // namespace fixapi
