// The condition texts of subscriptions, in the server's condition language
// (tag 220), and the small texts and records around them. Tag 898 is the instrument ID (exchange
// prefix and code), tag 599 the exchange, tag 719 the number that tells stocks (below 1000000) from
// options (above 9999999).
#pragma once

#include <cstddef>
#include <string>

#include "VelmorMdApi/meriq_md_records.h"
#include "md/instrument_kind.h"
#include "md/md_layer.h"

namespace velmor {

// The longest list text sent; a longer one becomes the everything
// subscription.
constexpr size_t kMaxSubListText = 15744;

// False for an instrument ID or exchange holding a control byte (the item
// separator among them) or a quote: such a text would change the request or
// the condition it goes into, so it never reaches the wire.
bool IsCleanId(const char* id);
// The text with every control byte shown as '?', for logs and answers.
std::string Printable(const char* text);

// "*" (stock) or "#" (option).
const char* EverythingMarker(InstrumentKind kind);
// True when id is the kind's everything marker alone.
bool IsEverythingMarker(InstrumentKind kind, const char* id);
// "getlong(719) < 1000000" or "getlong(719) > 9999999".
const char* KindFilter(InstrumentKind kind);
// "getstring(898).in('" + list + "') && " + kind filter.
std::string ListCondition(InstrumentKind kind, const std::string& list);
// The condition a list subscription is re-sent with after a reconnect: the
// list condition, or the kind filter alone when the list is empty.
std::string ResubscribeListCondition(InstrumentKind kind, const std::string& list);
// "((getstring(599) == '%s') && (" + kind filter + "))" formatted into 128
// bytes (a longer text is cut to 127 characters).
std::string ExchangeCondition(InstrumentKind kind, const char* exchange);
// The condition of the list left after an unsubscribe:
// "getstring(898).in('" + list + "') " (with its trailing space and without
// the kind filter).
std::string RemainingListCondition(const std::string& list);

// The list of the quote-information query before a subscription: for each
// non-empty ID of more than two characters, code "." exchange, joined with
// ";" (600000.SH;000001.SZ). A first ID that is the everything marker stops
// the scan and sets everything (the list is then empty). Null ids or a count
// of 0 or less give an empty list.
std::string QueryQuoteList(InstrumentKind kind, char* const ids[], int count, bool* everything);

// Records are filled into out after zeroing it.
// The answer record of one subscribed or unsubscribed instrument ID:
// exchangeID = the first two characters, securityID = the rest (at most 10
// characters; empty for an ID of two characters or less).
void SpecificInstrument(int request_id, const std::string& id,
                        MERIQSECSpecificInstrumentField* out);
// The answer record of an everything (un)subscription: securityID "*" / "#".
void EverythingInstrument(InstrumentKind kind, int request_id,
                          MERIQSECSpecificInstrumentField* out);
// The answer record of an exchange: exchangeID = its first two characters.
void ExchangeInstrument(int request_id, const char* exchange, MERIQSECSpecificInstrumentField* out);
// An error answer: request ID, errorID and text (at most 1023 characters).
void SubError(int request_id, int error_id, const std::string& text, MERIQSECRspInfoField* out);

// GBK texts of the error answers.
// "无效证券代码:%s" / "无效合约代码:%s" filled with id.
std::string InvalidIdText(InstrumentKind kind, const std::string& id);
// "无已订阅的证券代码"
extern const char* const kNothingSubscribedText;
// "当前已订阅全部行情，不允许通过小批量行情退订。"
extern const char* const kEverythingSubscribedText;
// "该交易所未订阅"
extern const char* const kExchangeNotSubscribedText;
// "退订失败:%s" filled with the client's text.
std::string UnsubscribeFailedText(const std::string& error);

}  // namespace velmor
