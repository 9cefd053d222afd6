// The flat call interface of the messaging client: plain functions over
// opaque connection and session handles. None of them throws; a missing
// handle gives false, 0 or null.
//
// Text output convention (Fix_GetErrMsg, Fix_GetItem, Fix_GetLastError): the
// caller passes a buffer and a pointer to its size in bytes. Without a buffer
// the size becomes the text length plus 1. With a size below the text length
// the buffer becomes the empty text and the size the text length plus 1.
// Otherwise the text is copied, with a terminating zero when room remains,
// and the size becomes the number of characters written, or -1 when the text
// exactly filled the buffer.
//
// Threads: any thread may call; one session handle is used by one thread at a
// time. Callbacks run on the connection's receive thread, or on the caller's
// thread inside Fix_Run in synchronous mode; the reply callbacks of requests
// that a Fix_Close fails (-505) run on the thread calling Fix_Close, those of
// requests the watchdog times out (-507) on the watchdog thread. Connection
// event 1 (loss) arrives on the receive thread; event 0 after a reconnect on
// the connection's re-authentication thread ("fixapi_reauth").
//
// Callbacks may call back: any operation, Fix_Close of the callback's own
// connection included, is legal inside any callback. Only waiting is not:
// inside a callback on a connection's own receive thread (which reads the
// answers) Fix_Run and Fix_Subscribe of that connection fail at once with
// -516 instead of waiting, and Fix_Unsubscribe sends without waiting. A connection closed from
// its own receive thread is freed once that thread's loop has ended. No lock
// of the client is held while a callback runs, and an exception a callback
// throws is caught, written to the comm log and goes no further.
#pragma once

#include <cstdint>

struct FixConnHandle;
struct FixSessionHandle;
using HANDLE_CONN = FixConnHandle*;
using HANDLE_SESSION = FixSessionHandle*;

// Connection events: 0 connected and authenticated, 1 connection down.
typedef void (*FixConnEventCallback)(HANDLE_CONN conn, int64_t event, void* user);
// An asynchronous answer is complete (end 1), or an unmatched answer arrived
// (default callback only). The session is valid for the duration of the call.
typedef void (*FixReplyCallback)(HANDLE_CONN conn, HANDLE_SESSION sess, int64_t end);
// A push or a subscription event; Fix_GetPubType tells which. Data pushes
// and server removals arrive on the receive thread; the re-subscription
// events (types 1 to 3) on the connection's re-authentication thread.
typedef bool (*FixPushCallback)(HANDLE_CONN conn, HANDLE_SESSION sess, int64_t subs, void* user);

// Push types.
constexpr int FIX_PUB_TYPE_DATA = 0;           // a data push; the record is row 0
constexpr int FIX_PUB_TYPE_RESUBS_BEFORE = 1;  // about to re-subscribe; the session is the request
constexpr int FIX_PUB_TYPE_RESUBS_OK = 2;      // re-subscribed after a reconnect
constexpr int FIX_PUB_TYPE_RESUBS_FAIL = 3;    // re-subscription failed
constexpr int FIX_PUB_TYPE_SERVER_REMOVE = 4;  // the server dropped the subscription

// --- globals ---
// Counts one more user; the first call creates and starts the globals and
// returns the start-up result, later calls return false.
bool Fix_Initialize();
// Counts one user less; the last one closes every connection and destroys
// the globals. Always true.
bool Fix_Uninitialize();
// Options: "fixapi-sync", "fixapi-nozip", "fixapi-nocrypt", "fixapi-nocheck",
// "fixapi-nokeepalive" (switches, on only for exactly "on"), "checklan",
// "checklan-timeout" (at least 5), "fixapi-bindcpu", "fixapi-checker-bindcpu".
// Unknown names are ignored; null counts as empty.
void Fix_SetOption(const char* name, const char* value);
// The comm log's directory; the base library's log goes to its "fixapi"
// subdirectory. Until a directory is set the client writes no base log file.
bool Fix_SetLogPath(const char* dir);
// The comm log's level on its one scale (comm_log.h): 0 errors and info,
// 1 also packet dumps, 2 also debug lines; below 0 counts as 0. Also
// switches the log on.
bool Fix_SetLogLevel(int level);
bool Fix_SetWriteLog(bool on);
bool Fix_SetAppInfo(const char* name, const char* version);
bool Fix_SetSslInfo(const char* cert_file, const char* cert_password, const char* ca_file,
                    const char* ssl_protocol, int verify);
bool Fix_SetDefaultInfo(const char* op, const char* channel, const char* branch,
                        const char* dest_branch);
// With a null session: the globals' default reply callback; otherwise the
// session's own.
bool Fix_SetReplyCallback(HANDLE_SESSION sess, FixReplyCallback callback);
// The calling thread's last error text (text output convention).
char* Fix_GetLastError(char* buffer, int* size);

// --- connections ---
// "HOST@PORT/TCP", "HOST,PORT/TCP", "HOST@PORT/TCP6" (suffix in any case).
// The timeout is accepted and not used. Null on failure, with the reason as
// the calling thread's last error text.
HANDLE_CONN Fix_Connect(const char* address, const char* user, const char* password, int timeout);
// Event 1 reports a loss of a ready connection, once per loss; a close on
// purpose (Fix_Close) reports nothing.
bool Fix_SetConnEvent(HANDLE_CONN conn, FixConnEventCallback callback, void* user);
// Closes the connection for good: a Fix_Run waiting on it returns (complete,
// code -505) and every pending asynchronous request is failed with -505 and
// called back. Legal from any thread, callbacks of the connection included.
bool Fix_Close(HANDLE_CONN conn);

// --- sessions ---
HANDLE_SESSION Fix_AllocateSession(HANDLE_CONN conn);
bool Fix_ReleaseSession(HANDLE_SESSION sess);
bool Fix_CreateReq(HANDLE_SESSION sess, const char* func);
bool Fix_SetItem(HANDLE_SESSION sess, int tag, const char* value);
bool Fix_SetLong(HANDLE_SESSION sess, int tag, int value);
// Sends (first call), waits for the answer, or steps to the next row; the
// result is the session's complete flag after a wait, or whether a next row
// exists when stepping.
bool Fix_Run(HANDLE_SESSION sess);
bool Fix_AsyncRun(HANDLE_SESSION sess);
int64_t Fix_GetCode(HANDLE_SESSION sess);
char* Fix_GetErrMsg(HANDLE_SESSION sess, char* buffer, int* size);
int64_t Fix_GetCount(HANDLE_SESSION sess);
// row below 0: the current row.
char* Fix_GetItem(HANDLE_SESSION sess, int tag, char* buffer, int* size, int row);
int64_t Fix_GetLong(HANDLE_SESSION sess, int tag, int row);
bool Fix_GetItemBuf(HANDLE_SESSION sess, char* buffer, int* size, int row);
// The row's raw data in place, without a copy: *data points into the
// session's row and *size is its length. Valid while the row stays: for a
// push, until the push callback returns; for a complete answer, until the
// session's next request or its release. False (null, 0) when the row has
// no raw data.
bool Fix_PeekItemBuf(HANDLE_SESSION sess, const char** data, int* size, int row);
bool Fix_SetSessData(HANDLE_SESSION sess, void* data);
void* Fix_GetSessData(HANDLE_SESSION sess);
bool Fix_SetSessText(HANDLE_SESSION sess, const char* text);
bool Fix_GetSessText(HANDLE_SESSION sess, char* buffer, int* size);

// --- subscriptions ---
// Subscribes with the session's created request (function code and tags
// set): the handle comes from a process-wide counter (first 1) and is
// written out, or 0 on failure. Blocks for the answer like Fix_Run.
bool Fix_Subscribe(HANDLE_SESSION sess, int64_t* handle, FixPushCallback callback, void* user);
// Cancels the subscription with the handle (any session of the same
// connection). Once it returns no push callback of the handle runs any more,
// unless it is called from inside that callback.
bool Fix_Unsubscribe(HANDLE_SESSION sess, int64_t handle);
// The push type of the push callback in progress on the session.
int Fix_GetPubType(HANDLE_SESSION sess);

// --- utility ---
// Keyed password encoding of buffer[0, length) (length 0 or less: up to the
// terminating zero) written back into buffer when it fits.
char* Fix_Encode(const char* key, char* buffer, int* size, int length);
