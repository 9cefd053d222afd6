// Free functions of the base library: clocks, time texts, identifiers,
// random texts, the keyed password encoding, codecs, splitting, charset
// conversion, directories, socket addresses and the IO buffer dump. All are safe to call from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qzbaselib {

class CIOBuffer;

// --- clocks (microseconds since 1970 UTC) ---
// Reads like wall time but never jumps with clock changes; steps of 1000.
int64_t GetMonoTimeUs();
int64_t GetWallTimeUs();

// --- time texts (local time; 0 or less means now) ---
std::string DateTimeMs(int64_t us);  // "%Y%m%d %H:%M:%S.mmm"
std::string DateTimeUs(int64_t us);  // "%Y%m%d %H:%M:%S.uuuuuu"
std::string TimeMs(int64_t us);      // "%H:%M:%S.mmm"
std::string TimeUs(int64_t us);      // "%H:%M:%S.uuuuuu"
int DateInt(int64_t seconds);        // YYYYMMDD
std::string TimeText(int64_t seconds);
std::string DateTimeText(int64_t seconds);

// --- identifiers ---
std::string NewUuid();

// --- random texts (alphabet "./a-z0-9A-Z") ---
// Every random value of the library (nonces, keys, identifiers) comes from
// OpenSSL's secure generator. Should it ever fail, the kernel's generator
// (getrandom) is asked instead; when both fail CQzException is thrown rather
// than handing out predictable bytes.
extern const char kRandomAlphabet[65];
void SecureRandomBytes(void* out, size_t length);
// count characters of the alphabet; empty for count 0 or less.
std::string RandomString(int count);
// Fills length bytes with characters of the alphabet (no terminating zero);
// nothing for a null buffer or a length of 0 or less.
void RandomBytes(char* buffer, int length);

// --- keyed password encoding ---
// Base64 of (random 16-byte key XOR mask) followed by the AES-128-CBC cipher
// text of data under that key (key and IV alike). The key's bytes are 0..254
// with the first byte 0x41; the mask is the last up to 8 characters of
// key_text right-aligned in 8 blanks, then "kelvaron".
std::string EncodeText(const std::string& key_text, const std::string& data);

// --- codecs ---
// Base64 encode into out (capacity bytes incl. the terminating zero); the
// text length, or 0 when it does not fit.
int Base64Encode(const void* data, size_t length, char* out, size_t capacity);
std::string Base64Encode(const void* data, size_t length);
// Characters outside the alphabet are skipped; '=' and the end of the text
// count as padding; decoding stops after the first group of four that yields
// fewer than three bytes. Byte count, or -1 for a null text or an output that
// would not fit (bytes before the failure may have been written).
int Base64Decode(const char* text, size_t length, void* out, size_t capacity);
// Decodes pairs of characters; non-hex characters count as 0, an odd last
// character is ignored. Returns the byte count written (at most capacity).
size_t HexDecode(const char* text, size_t length, void* out, size_t capacity);
// Two upper-case hex digits per byte.
std::string HexEncode(const void* data, size_t length);

// --- splitting (length -1: up to the terminating zero) ---
// out is cleared, then gets every piece: empty pieces between separators are
// kept, an empty last piece is not. A null text gives no pieces.
void Split(const char* text, char separator, std::vector<std::string>& out, int length = -1);
void SplitAny(const char* text, const char* separators, std::vector<std::string>& out,
              int length = -1);

// --- charset conversion between "gbk", "utf-8" and "utf-16" (LE) ---
// Names compare without case; equal names copy. Returns the output length,
// or -1 with error set: "unsupport convert from <from> to <to>" for another
// pair, the system text (strerror) for an invalid or cut-off sequence or a
// character the target cannot express. output is left alone on failure.
int ConvertCharset(const std::string& input, std::string& output, const std::string& from,
                   const std::string& to, std::string& error);

// --- directories ("/" separated) ---
// Throws CQzException when the working directory cannot be read.
std::string GetCurrentDir();
// The working directory without its last component (unless that is the
// only one).
std::string GetBaseDir();
// GetBaseDir() plus the parts of path (split at "/" and "\\"); "log" becomes
// log/YYYYMMDD and "stack" log/YYYYMMDD_stack (today). With create every
// level is made; a level that cannot be made is logged at ERROR and the rest
// is still tried.
std::string GetPrivateDir(const std::string& path, bool create);

// --- socket addresses ---
// Numeric local address of the socket, printed in the socket's own family;
// empty (and an ERROR line) when it cannot be had.
std::string QzGetLocalIpAddrBySocket(int socket, bool ipv6);
// Hardware address (upper-case hex, no separators) of the adapter holding the
// socket's local address. "" for a socket of 0 or less; "000111222333" when
// the socket has no local address; the address text itself when no adapter
// holds it or the adapter has no hardware address.
std::string GetLocalMacBySocket(int socket);

// --- IO buffer dump (the log's text form of a buffer) ---
// One line: the header text, then the body (Base64 for a struct packet, else
// the bytes with every field separator 0x01 shown as '#').
std::string GetIOBufferString(const CIOBuffer* buffer);
// One-line text form of the 28 header bytes at head28 ("type:.., sysid:..,
// ..."); empty for null.
std::string PacketHeadText(const char* head28);

}  // namespace qzbaselib
