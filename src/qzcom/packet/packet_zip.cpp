#include "packet_zip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

#include "../runtime/qz_log.h"
#include "gdata_base.h"

namespace qzbaselib {
namespace {

constexpr int kAnswerAttempts = 10;
constexpr uint64_t kPushHeadRoom = 120;

// Bytes the zlib stream inflates to, counting until its end, an error, or
// more than `limit`; the output is thrown away.
uint64_t MeasureInflate(const char* zip, uint64_t zip_len, uint64_t limit) {
    z_stream s;
    std::memset(&s, 0, sizeof s);
    if (inflateInit(&s) != Z_OK) return 0;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip));
    s.avail_in = static_cast<uInt>(zip_len);
    unsigned char scratch[16384];
    uint64_t total = 0;
    for (;;) {
        s.next_out = scratch;
        s.avail_out = sizeof scratch;
        const int rc = inflate(&s, Z_NO_FLUSH);
        total += sizeof scratch - s.avail_out;
        if (rc != Z_OK || total > limit) break;
    }
    inflateEnd(&s);
    return total;
}

int Uncompress(char* dst, uint64_t& dst_len, const char* src, uint64_t src_len) {
    return InflateZlib(dst, dst_len, src, src_len);
}

// The calling thread's decompressor, freed when the thread ends.
struct ThreadDecompressor {
    libdeflate_decompressor* d = nullptr;
    ~ThreadDecompressor() {
        if (d != nullptr) libdeflate_free_decompressor(d);
    }
};

}  // namespace

static_assert(kInflateOk == Z_OK && kInflateNoRoom == Z_BUF_ERROR &&
                  kInflateBadData == Z_DATA_ERROR && kInflateNoMemory == Z_MEM_ERROR,
              "inflate codes are zlib's");

int InflateZlib(char* dst, uint64_t& dst_len, const char* src, uint64_t src_len) {
    thread_local ThreadDecompressor local;
    if (local.d == nullptr) local.d = libdeflate_alloc_decompressor();
    if (src == nullptr) src_len = 0;
    if (local.d != nullptr) {
        size_t in_used = 0;
        size_t out_made = 0;
        if (libdeflate_zlib_decompress_ex(local.d, src, static_cast<size_t>(src_len), dst,
                                          static_cast<size_t>(dst_len), &in_used,
                                          &out_made) == LIBDEFLATE_SUCCESS) {
            dst_len = out_made;
            return kInflateOk;
        }
    }
    // Refused (or no decompressor): zlib has the last word. The fast decoder
    // can report "no room" for data that is corrupt further on, or "bad
    // data" where zlib stops first at a full output; refusals are rare, and
    // this keeps every code (and what the callers do with it) zlib's.
    uLongf n = static_cast<uLongf>(dst_len);
    const int rc = uncompress(reinterpret_cast<Bytef*>(dst), &n,
                              reinterpret_cast<const Bytef*>(src), static_cast<uLong>(src_len));
    dst_len = n;
    return rc;
}

bool UnZipBuffer(CIOBuffer* zipped, std::vector<CIOBuffer*>& out, size_t keep) {
    if (zipped == nullptr || zipped->GetUsed() < kPacketHeadSize) {
        QZLOG(QZLOG_ERROR, 0, "uncompress buffer fail. packet too small. size:{1}.",
              static_cast<unsigned long long>(zipped != nullptr ? zipped->GetUsed() : 0));
        return false;
    }
    const uint64_t pkid = HeadGetPacketId(zipped->GetData());
    const char* zip = zipped->GetBody();
    const uint64_t zip_len = zipped->GetUsed() - kPacketHeadSize;
    const uint64_t base = GDataBase::GetIOBufferUnit();
    const uint64_t max = GDataBase::GetMaxSize();
    CIOBuffer::Allocator* alloc = GDataBase::GetAllocator("qzcom_zip");
    if (alloc == nullptr) {
        QZLOG(QZLOG_ERROR, 0, "uncompress buffer fail. no allocator. zip_size:{1}.",
              static_cast<unsigned long long>(zip_len));
        return false;
    }

    // Each attempt inflates from scratch. The rule "previous capacity plus
    // the base size" would take one attempt per base size for a large
    // output; once an attempt is too small the output is measured (up to the
    // limit) and the sizes that cannot hold it are skipped. The size finally
    // used is the one the stepwise rule reaches. Output beyond the limit is
    // refused without being made.
    const uint64_t limit = std::min(max, kMaxUnzipOutput);
    uint64_t ask = GDataBase::GetUnzipSize();
    bool measured = false;
    CIOBuffer* output = nullptr;
    uint64_t out_len = 0;
    for (;;) {
        output = alloc->Allocate(static_cast<int64_t>(ask));
        if (output == nullptr) {
            QZLOG(QZLOG_ERROR, 0,
                  "uncompress buffer fail. alloc buffer null. zip_size:{1}, unzip_size:{2}.",
                  static_cast<unsigned long long>(zip_len), static_cast<unsigned long long>(ask));
            return false;
        }
        // Not zeroed: only the inflated bytes are used.
        const uint64_t cap = output->GetCapacity();
        out_len = cap;
        const int rc = Uncompress(output->GetData(), out_len, zip, zip_len);
        if (rc == Z_OK) break;
        output->Release();
        output = nullptr;
        if (rc != Z_BUF_ERROR) {
            QZLOG(QZLOG_ERROR, 1059,
                  "uncompress buffer fail. unzip buffer error. rc:{1}, zip_size:{2}, "
                  "unzip_size:{3}.",
                  rc, static_cast<unsigned long long>(zip_len),
                  static_cast<unsigned long long>(ask));
            return false;
        }
        uint64_t next = cap + base;
        if (!measured) {
            measured = true;
            uint64_t need = MeasureInflate(zip, zip_len, limit);
            if (need > limit) need = limit + 1;
            if (need > next) next += (need - next + base - 1) / base * base;
        }
        if (next > limit) {
            QZLOG(QZLOG_ERROR, 1057,
                  "uncompress buffer fail. size too large. rc:{1}, zip_size:{2}, unzip_size:{3}.",
                  rc, static_cast<unsigned long long>(zip_len),
                  static_cast<unsigned long long>(next));
            return false;
        }
        ask = next;
    }
    output->SetUsed(out_len);

    // Split into the inner packets. Copies are cut by offset rather than by
    // shifting the rest of the output down after every packet.
    const size_t first = out.size();
    const char* data = output->GetData();
    CIOBuffer::Alloc* pool = output->GetOwner();
    uint64_t pos = 0;
    bool ok = true;
    do {
        uint32_t len = 0;
        const InnerPacketCheck check = CheckInnerPacket(data, out_len, pos, len);
        if (check == InnerPacketCheck::kShortHead) {
            QZLOG(QZLOG_WARN, 557, "parse uncompress buffer fail. head size invalid. size:{1}.",
                  static_cast<unsigned long long>(out_len - pos));
            ok = false;
            break;
        }
        if (check == InnerPacketCheck::kBadLen) {
            // A packet shorter than its own header would never advance.
            QZLOG(QZLOG_WARN, 557, "parse uncompress buffer fail. head size invalid. size:{1}.",
                  len);
            ok = false;
            break;
        }
        if (check == InnerPacketCheck::kShortBody) {
            QZLOG(QZLOG_WARN, 558, "parse uncompress buffer fail. size invalid. len:{1}, size:{2}.",
                  len, static_cast<unsigned long long>(out_len - pos));
            ok = false;
            break;
        }
        if (pos == 0 && len == out_len && keep > 0) {
            // One packet filling the whole output: handed on as it is.
            HeadSetPacketId(output->GetData(), pkid);
            out.push_back(output);
            return true;
        }
        if (out.size() - first < keep) {
            CIOBuffer* packet = pool != nullptr ? pool->AllocateInSize(len) : nullptr;
            if (packet == nullptr) {
                QZLOG(QZLOG_WARN, 559, "parse uncompress  bufferfail. split buffer error. len:{1}.",
                      len);
                ok = false;
                break;
            }
            std::memcpy(packet->GetData(), data + pos, len);
            packet->SetUsed(len);
            HeadSetPacketId(packet->GetData(), pkid);
            out.push_back(packet);
        }
        pos += len;
    } while (pos < out_len);
    output->Release();

    if (!ok) {
        for (size_t i = first; i < out.size(); ++i) out[i]->Release();
        out.resize(first);
    }
    return ok;
}

CIOBuffer* UnzipPacketBody(const CIOBuffer* zipped, CIOBuffer::Allocator* alloc) {
    if (zipped == nullptr || alloc == nullptr || zipped->GetUsed() < kPacketHeadSize) {
        return nullptr;
    }
    const uint64_t unzip = GDataBase::GetUnzipSize();
    CIOBuffer* packet = alloc->Allocate(static_cast<int64_t>(unzip + kPushHeadRoom));
    if (packet == nullptr) return nullptr;
    uint64_t body_len = unzip;
    const int rc = Uncompress(packet->GetBody(), body_len, zipped->GetBody(),
                              zipped->GetUsed() - kPacketHeadSize);
    if (rc != Z_OK) {
        packet->Release();
        return nullptr;
    }
    std::memcpy(packet->GetData(), zipped->GetData(), kPacketHeadSize);
    const uint64_t len = kPacketHeadSize + body_len;
    packet->SetUsed(len);
    HeadSetLen(packet->GetData(), static_cast<uint32_t>(len));
    HeadSetEnc(packet->GetData(),
               static_cast<uint8_t>(HeadGetEnc(packet->GetData()) & ~kEncCompressed));
    return packet;
}

CIOBuffer* InflateAnswerBody(const char* zip, uint64_t zip_len, CIOBuffer::Allocator* alloc) {
    if (zip == nullptr || alloc == nullptr) return nullptr;
    uint64_t room = std::min(GDataBase::GetUnzipSize(), kMaxUnzipOutput);
    for (int attempt = 0; attempt < kAnswerAttempts && room <= kMaxUnzipOutput;
         ++attempt, room *= 2) {
        CIOBuffer* output = alloc->Allocate(static_cast<int64_t>(room));
        if (output == nullptr) return nullptr;
        uint64_t out_len = room;
        const int rc = Uncompress(output->GetData(), out_len, zip, zip_len);
        if (rc == Z_OK) {
            output->SetUsed(out_len);
            return output;
        }
        output->Release();
        // Only "output too small" can be cured by a larger buffer.
        if (rc != Z_BUF_ERROR) return nullptr;
    }
    return nullptr;
}

}  // namespace qzbaselib
