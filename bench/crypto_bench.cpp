// Packet body ciphers against OpenSSL's EVP ciphers on the same bytes.
//
// For "BF" and "rc4", and bodies of 256 bytes and 4 KB: one cycle enciphers
// and deciphers one packet in place (CCryptoBF / CCryptoRC4); the yardstick
// cycle does the same with a prepared EVP context (Blowfish-CBC from the same
// vector, RC4 from the same key, fresh for each packet as the wire format
// requires). "Std" (8-byte XOR) is measured against memcpy of the body twice.
// Prints MB/s of body bytes through both directions, the speed ratio, and the
// heap allocations per cycle counted by the replaced malloc family (support/heap_counter).
//
// Command-line arguments are accepted and ignored.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "qzcom/crypto/crypto_bf.h"
#include "qzcom/crypto/crypto_rc4.h"
#include "qzcom/crypto/crypto_std.h"
#include "qzcom/crypto/ssl_error.h"
#include "qzcom/packet/io_buffer.h"
#include "qzcom/packet/packet_head.h"
#include "support/heap_counter.h"

namespace {

using qzbaselib::CIOBuffer;
using qzbaselib::kPacketHeadSize;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
const std::string kKey16 = "0123456789abcdef";

struct Figure {
    double mb_per_s;
    double allocs_per_cycle;
};

// Median of kRuns runs; `bytes` body bytes pass per cycle.
template <class Cycle>
Figure Measure(size_t bytes, int64_t cycles, Cycle cycle) {
    for (int i = 0; i < 200; ++i) cycle();  // warm up
    std::vector<double> rates;
    const uint64_t allocs_before = benchsupport::ThreadHeapAllocs();
    for (int run = 0; run < kRuns; ++run) {
        const auto begin = Clock::now();
        for (int64_t i = 0; i < cycles; ++i) cycle();
        const double s = std::chrono::duration<double>(Clock::now() - begin).count();
        rates.push_back(static_cast<double>(bytes) * static_cast<double>(cycles) / s / 1e6);
    }
    const uint64_t allocs = benchsupport::ThreadHeapAllocs() - allocs_before;
    std::sort(rates.begin(), rates.end());
    return {rates[kRuns / 2], static_cast<double>(allocs) / (double(kRuns) * double(cycles))};
}

void PrintRow(const char* name, const Figure& f) {
    if (benchsupport::HeapCounting()) {
        std::printf("  %-44s %9.1f MB/s   %6.3f heap allocs/cycle\n", name, f.mb_per_s,
                    f.allocs_per_cycle);
    } else {
        std::printf("  %-44s %9.1f MB/s   (allocs not counted in sanitizer builds)\n", name,
                    f.mb_per_s);
    }
}

void Compare(const std::string& title, const char* ours_name, const Figure& ours,
             const char* yard_name, const Figure& yard) {
    std::printf("%s\n", title.c_str());
    PrintRow(ours_name, ours);
    PrintRow(yard_name, yard);
    std::printf("  ratio ours / yardstick: %.2fx\n\n", ours.mb_per_s / yard.mb_per_s);
}

struct Release {
    void operator()(CIOBuffer* b) const { b->Release(); }
};
using Packet = std::unique_ptr<CIOBuffer, Release>;

Packet MakePacket(CIOBuffer::Alloc& pool, size_t body) {
    Packet p(pool.AllocateInSize(kPacketHeadSize + body + 64));
    std::vector<char> bytes(kPacketHeadSize + body);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    qzbaselib::HeadSetEnc(bytes.data(), 0);
    qzbaselib::HeadSetLen(bytes.data(), static_cast<uint32_t>(bytes.size()));
    p->AddData(bytes.data(), bytes.size());
    return p;
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

void BlowfishCase(CIOBuffer::Alloc& pool, size_t body, int64_t cycles) {
    qzbaselib::CCryptoBF bf;
    bf.SetKey(kKey16);
    Packet p = MakePacket(pool, body);
    bool ok = true;
    const Figure ours = Measure(2 * body, cycles, [&] {
        ok &= bf.Encrypt(p.get());
        ok &= bf.Decrypt(p.get());
    });

    const auto* key = reinterpret_cast<const unsigned char*>(kKey16.data());
    CtxPtr enc(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    CtxPtr dec(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    for (auto* ctx : {enc.get(), dec.get()}) {
        const int encrypt = ctx == enc.get() ? 1 : 0;
        EVP_CipherInit_ex(ctx, EVP_bf_cbc(), nullptr, nullptr, nullptr, encrypt);
        EVP_CIPHER_CTX_set_key_length(ctx, 8);
        EVP_CipherInit_ex(ctx, nullptr, nullptr, key, key + 8, encrypt);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
    }
    const size_t padded = (body + 7) / 8 * 8;
    std::vector<unsigned char> data(padded, 0x5A);
    const Figure yard = Measure(2 * body, cycles, [&] {
        int len = 0;
        // A fresh vector for every packet, as on the wire.
        ok &= EVP_CipherInit_ex(enc.get(), nullptr, nullptr, nullptr, key + 8, 1) == 1;
        ok &= EVP_CipherUpdate(enc.get(), data.data(), &len, data.data(),
                               static_cast<int>(padded)) == 1;
        ok &= EVP_CipherInit_ex(dec.get(), nullptr, nullptr, nullptr, key + 8, 0) == 1;
        ok &= EVP_CipherUpdate(dec.get(), data.data(), &len, data.data(),
                               static_cast<int>(padded)) == 1;
    });
    if (!ok) std::printf("  (a cycle failed)\n");
    Compare("Blowfish-CBC, " + std::to_string(body) + "-byte body, encrypt + decrypt",
            "CCryptoBF Encrypt + Decrypt (in place)", ours, "EVP bf-cbc, prepared contexts", yard);
}

void Rc4Case(CIOBuffer::Alloc& pool, size_t body, int64_t cycles) {
    qzbaselib::CCryptoRC4 rc4;
    rc4.SetKey(kKey16);
    Packet p = MakePacket(pool, body);
    bool ok = true;
    const Figure ours = Measure(2 * body, cycles, [&] {
        ok &= rc4.Encrypt(p.get());
        ok &= rc4.Decrypt(p.get());
    });

    const auto* key = reinterpret_cast<const unsigned char*>(kKey16.data());
    CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), EVP_rc4(), nullptr, key, nullptr);
    std::vector<unsigned char> data(body, 0x5A);
    const Figure yard = Measure(2 * body, cycles, [&] {
        int len = 0;
        // Each packet starts from the key's initial state.
        for (int dir = 0; dir < 2; ++dir) {
            ok &= EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nullptr) == 1;
            ok &= EVP_EncryptUpdate(ctx.get(), data.data(), &len, data.data(),
                                    static_cast<int>(body)) == 1;
        }
    });
    if (!ok) std::printf("  (a cycle failed)\n");
    Compare("RC4, " + std::to_string(body) + "-byte body, encrypt + decrypt",
            "CCryptoRC4 Encrypt + Decrypt (in place)", ours, "EVP rc4, re-keyed per packet", yard);
}

void StdCase(CIOBuffer::Alloc& pool, size_t body, int64_t cycles) {
    qzbaselib::CCryptoStd xor_cipher;
    xor_cipher.SetKey("Kq7/x.Z3");
    Packet p = MakePacket(pool, body);
    bool ok = true;
    const Figure ours = Measure(2 * body, cycles, [&] {
        ok &= xor_cipher.Encrypt(p.get());
        ok &= xor_cipher.Decrypt(p.get());
    });
    std::vector<char> a(body, 1);
    std::vector<char> b(body, 2);
    const Figure yard = Measure(2 * body, cycles, [&] {
        std::memcpy(b.data(), a.data(), body);
        benchmark::ClobberMemory();
        std::memcpy(a.data(), b.data(), body);
        benchmark::ClobberMemory();
    });
    if (!ok) std::printf("  (a cycle failed)\n");
    Compare("Std XOR, " + std::to_string(body) + "-byte body, encrypt + decrypt",
            "CCryptoStd Encrypt + Decrypt (in place)", ours, "memcpy of the body, twice", yard);
}

}  // namespace

int main(int, char**) {
    // A second thread, so that the heap yardstick is the one a threaded
    // process meets.
    std::thread([] {}).join();
    if (!qzbaselib::QzLoadCryptoProviders()) {
        std::printf("OpenSSL's legacy provider is missing: no EVP Blowfish/RC4 yardstick.\n");
        return 1;
    }
    // The EVP yardsticks take Blowfish and RC4 from the library's context.
    qzbaselib::QzCryptoScope library_context;
    CIOBuffer::Alloc pool("crypto_bench", 8192, 0);
    std::printf(
        "Packet ciphers vs OpenSSL EVP on the same bytes; MB/s of body through both "
        "directions, median of %d runs.\n\n",
        kRuns);
    for (size_t body : {size_t{256}, size_t{4096}}) {
        const int64_t cycles = static_cast<int64_t>(8000000 / body);
        BlowfishCase(pool, body, cycles);
        Rc4Case(pool, body, cycles);
        StdCase(pool, body, cycles);
    }
    return 0;
}
