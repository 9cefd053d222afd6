// Subscription conditions byte for byte, and the stock/option subscription
// state through its operations against a recording server.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "md/md_test_util.h"
#include "md/subscription_manager.h"

namespace velmor {
namespace {

// Each condition and answer text is compared whole, so any change to spacing, quotes or the filter
// part of a condition fails here. The message texts are converted from GBK before they are
// compared with the UTF-8 literals.
TEST(SubConditions, TextsByteForByte) {
    // QueryQuoteList skips the empty entry, the null entry and the two-character "SZ". From these
    // five entries only SH600000 and SZ000001 remain, each written as code, dot, exchange and
    // joined by ';'.
    char* ids[] = {const_cast<char*>("SH600000"), const_cast<char*>(""), nullptr,
                   const_cast<char*>("SZ"), const_cast<char*>("SZ000001")};
    char* star_first[] = {const_cast<char*>("*"), const_cast<char*>("SH600000")};
    char* star_later[] = {const_cast<char*>("SH600000"), const_cast<char*>("*")};
    // Starts true so the test can see QueryQuoteList clear the flag when no "*" is given.
    bool all = true;
    const std::string q1 = QueryQuoteList(InstrumentKind::kStock, ids, 5, &all);
    EXPECT_FALSE(all);
    // Starts false. A leading "*" sets it, and the returned list is empty even though SH600000
    // follows.
    bool all_star = false;
    const std::string q2 = QueryQuoteList(InstrumentKind::kStock, star_first, 2, &all_star);
    EXPECT_TRUE(all_star);
    // A "*" after the first entry does not empty the list: q3 still holds the ID before it.
    const std::string q3 = QueryQuoteList(InstrumentKind::kStock, star_later, 2, &all);
    const std::string q4 = QueryQuoteList(InstrumentKind::kOption, star_first, 2,
                                          &all);  // no option marker; "*" too short

    const struct {
        std::string got;
        std::string want;
    } cases[] = {
        {KindFilter(InstrumentKind::kStock), "getlong(719) < 1000000"},
        {KindFilter(InstrumentKind::kOption), "getlong(719) > 9999999"},
        {ListCondition(InstrumentKind::kStock, "SH600000,SZ000001"),
         "getstring(898).in('SH600000,SZ000001') && getlong(719) < 1000000"},
        {ListCondition(InstrumentKind::kOption, "SH10004321"),
         "getstring(898).in('SH10004321') && getlong(719) > 9999999"},
        {ResubscribeListCondition(InstrumentKind::kStock, ""), "getlong(719) < 1000000"},
        {ResubscribeListCondition(InstrumentKind::kOption, "SH1"),
         "getstring(898).in('SH1') && getlong(719) > 9999999"},
        {ExchangeCondition(InstrumentKind::kStock, "SH"),
         "((getstring(599) == 'SH') && (getlong(719) < 1000000))"},
        {ExchangeCondition(InstrumentKind::kOption, "SZ"),
         "((getstring(599) == 'SZ') && (getlong(719) > 9999999))"},
        {ExchangeCondition(InstrumentKind::kStock, std::string(200, 'X').c_str()).substr(60),
         std::string(127 - 60, 'X')},  // the 128-byte buffer cuts it
        {RemainingListCondition("SH600000,SZ000001"), "getstring(898).in('SH600000,SZ000001') "},
        {q1, "600000.SH;000001.SZ"},
        {q2, ""},
        {q3, "600000.SH"},
        {q4, "600000.SH"},
        {mdtest::Utf8FromGbk(InvalidIdText(InstrumentKind::kStock, "SH999999")),
         "无效证券代码:SH999999"},
        {mdtest::Utf8FromGbk(InvalidIdText(InstrumentKind::kOption, "SH1")), "无效合约代码:SH1"},
        {mdtest::Utf8FromGbk(kNothingSubscribedText), "无已订阅的证券代码"},
        {mdtest::Utf8FromGbk(kEverythingSubscribedText),
         "当前已订阅全部行情，不允许通过小批量行情退订。"},
        {mdtest::Utf8FromGbk(kExchangeNotSubscribedText), "该交易所未订阅"},
        {mdtest::Utf8FromGbk(UnsubscribeFailedText("gone")), "退订失败:gone"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    // 200 'X' characters overflow the 128-byte buffer, so the result stops at 127 characters. The
    // substr(60) case shows that the tail is all 'X', so neither the closing quote nor the kind
    // filter survives.
    EXPECT_EQ(ExchangeCondition(InstrumentKind::kStock, std::string(200, 'X').c_str()).size(),
              127u);
}

// SpecificInstrument splits an ID after its first two characters. The exchange comes from the
// front and the security from the rest, cut to 10 characters when longer: a 40-digit tail keeps
// 10.
TEST(SubConditions, AnswerRecordsSplitTheID) {
    MERIQSECSpecificInstrumentField r;
    SpecificInstrument(4, "SH600000", &r);
    EXPECT_EQ(r.requestID, 4);
    EXPECT_STREQ(r.exchangeID, "SH");
    EXPECT_STREQ(r.securityID, "600000");
    // With only the exchange given, the security field is emptied and not left over from the
    // previous call.
    SpecificInstrument(4, "SZ", &r);
    EXPECT_STREQ(r.exchangeID, "SZ");
    EXPECT_STREQ(r.securityID, "");
    SpecificInstrument(4, "SH" + std::string(40, '1'), &r);
    EXPECT_EQ(std::string(r.securityID), std::string(10, '1'));
    // The everything answer for options carries "#" as security and no exchange; for stocks the
    // manager tests below see "*".
    EverythingInstrument(InstrumentKind::kOption, 5, &r);
    EXPECT_STREQ(r.securityID, "#");
    EXPECT_STREQ(r.exchangeID, "");
    // An exchange longer than two characters is cut to two.
    ExchangeInstrument(6, "SHX", &r);
    EXPECT_STREQ(r.exchangeID, "SH");
    EXPECT_STREQ(r.securityID, "");
    MERIQSECRspInfoField info;
    // A 2000-character message keeps only its first 1023 characters in errorMsg.
    SubError(7, -38, std::string(2000, 'e'), &info);
    EXPECT_EQ(info.errorID, -38);
    EXPECT_EQ(std::string(info.errorMsg).size(), 1023u);
}

// Records what the manager sends; refuses on request.
class RecordingServer : public SubscriptionServer {
public:
    // Logs each request as "sub" or "subx" (by exchange), then the kind number (0 for stocks, 1
    // for options in these tests) and the condition. A refused request leaves last_handle
    // unchanged, so handles count successful subscriptions only, starting at 1.
    bool Subscribe(InstrumentKind kind, bool by_exchange, const std::string& cond, int64_t* handle,
                   std::string* error) override {
        calls.push_back(std::string(by_exchange ? "subx " : "sub ") +
                        std::to_string(KindNumber(kind)) + " " + cond);
        if (refuse_subscribe) {
            *error = "sub refused";
            return false;
        }
        *handle = ++last_handle;
        return true;
    }
    // Logged even when refused, so tests can see that a cancel was tried.
    bool Unsubscribe(int64_t handle, std::string* error) override {
        calls.push_back("unsub " + std::to_string(handle));
        if (refuse_unsubscribe) {
            *error = "unsub refused";
            return false;
        }
        return true;
    }
    // Hands back the log and clears it, so each check sees only the calls made since the previous
    // Take.
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    std::vector<std::string> calls;
    // One counter serves both managers of a Fixture, so handle numbers run across stock and option
    // subscriptions.
    int64_t last_handle = 0;
    bool refuse_subscribe = false;
    bool refuse_unsubscribe = false;
};

// "ok SH/600000" or "err -38 <utf-8 text>" per answer.
struct Answers {
    std::vector<std::string> items;
    // The callback captures this, so the Answers object must outlive every callback handed to a
    // manager. A non-null record becomes "ok exchange/security #request". Otherwise the error
    // record is read, and its GBK message is converted to UTF-8.
    SubAnswerFn fn() {
        return [this](std::unique_ptr<MERIQSECSpecificInstrumentField> r,
                      std::unique_ptr<MERIQSECRspInfoField> e) {
            if (r) {
                items.push_back(std::string("ok ") + r->exchangeID + "/" + r->securityID + " #" +
                                std::to_string(r->requestID));
            } else {
                items.push_back("err " + std::to_string(e->errorID) + " " +
                                mdtest::Utf8FromGbk(e->errorMsg));
            }
        };
    }
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        out.swap(items);
        return out;
    }
};

using Strings = std::vector<std::string>;

// Both managers share one quote cache and one log capture, and every subscription goes to the same
// recording server and answer list.
struct Fixture {
    QuoteCache cache;
    mdtest::LogCapture log;
    SubscriptionManager stock{InstrumentKind::kStock, cache, log.logger(), nullptr};
    SubscriptionManager option{InstrumentKind::kOption, cache, log.logger(), nullptr};
    RecordingServer server;
    Answers answers;

    Fixture() {
        // Only these four IDs are in the cache; IDs missing from it, such as SH999999, are
        // answered as invalid. The first two characters become the exchange and the rest the code.
        for (const char* id : {"SH600000", "SZ000001", "SH600001", "SH10004321"}) {
            cache.UpdateQuoteInfo({std::string(id, 2), id + 2, "NAME", ""});
        }
    }
    // Always passes true for the connection flag. The const_cast only fits the manager's char*
    // const* parameter, and ids stays alive through the call.
    int Sub(SubscriptionManager& m, std::vector<const char*> ids, int req) {
        return m.Subscribe(true, server, const_cast<char* const*>(ids.data()),
                           static_cast<int>(ids.size()), req, answers.fn());
    }
    int Unsub(SubscriptionManager& m, std::vector<const char*> ids, int req) {
        return m.Unsubscribe(true, server, const_cast<char* const*>(ids.data()),
                             static_cast<int>(ids.size()), req, answers.fn());
    }
};

TEST(SubscriptionManager, ListGrowsReplacesAndAnswersNewIDsOnly) {
    Fixture f;
    // The first list subscription gets handle 1 and answers its one ID.
    EXPECT_EQ(f.Sub(f.stock, {"SH600000"}, 1), 0);
    EXPECT_EQ(f.server.Take(),
              Strings({"sub 0 getstring(898).in('SH600000') && getlong(719) < 1000000"}));
    EXPECT_EQ(f.answers.Take(), Strings({"ok SH/600000 #1"}));

    // The new list is subscribed before the old handle 1 is cancelled. SH600000 is already held
    // and SH999999 is not in the cache, so it gets error -38. The null and empty entries are
    // skipped without an answer, and the second SZ000001 is logged as a repeat, so only one ok
    // answer follows.
    EXPECT_EQ(f.Sub(f.stock, {"SH600000", "SH999999", nullptr, "", "SZ000001", "SZ000001"}, 2), 0);
    EXPECT_EQ(f.server.Take(),
              Strings({"sub 0 getstring(898).in('SH600000,SZ000001') && getlong(719) < 1000000",
                       "unsub 1"}));
    EXPECT_EQ(f.answers.Take(), Strings({"err -38 无效证券代码:SH999999", "ok SZ/000001 #2"}));
    // The replacement list is held under handle 2, and its text keeps the IDs in the order they
    // were first subscribed.
    EXPECT_EQ(f.stock.ListHandle(), 2);
    EXPECT_EQ(f.stock.ListText(), "SH600000,SZ000001");

    // Nothing new: no server call, no answer.
    EXPECT_EQ(f.Sub(f.stock, {"SZ000001"}, 3), 0);
    EXPECT_TRUE(f.server.Take().empty());
    EXPECT_TRUE(f.answers.Take().empty());
    const std::string text = f.log.Text();
    EXPECT_NE(text.find("SubscribeMarketData sub already type:stock index:0 requestid:3 "
                        "pInstrumentID:SZ000001"),
              std::string::npos)
        << text;
    // A repeat within one call is logged with its index in the array (5 here) and that call's
    // request ID.
    EXPECT_NE(text.find("SubscribeMarketData sub already type:stock index:5 requestid:2"),
              std::string::npos)
        << "a repeat within one call";
    EXPECT_NE(text.find("SubscribeMarketData: no new sec to be subs, cur subid:2"),
              std::string::npos);

    // An option ID is valid for options only through the option manager.
    EXPECT_EQ(f.Sub(f.option, {"SH10004321"}, 4), 0);
    // Option conditions use kind number 1 and the option filter.
    EXPECT_EQ(f.server.Take(),
              Strings({"sub 1 getstring(898).in('SH10004321') && getlong(719) > 9999999"}));
    EXPECT_EQ(f.answers.Take(), Strings({"ok SH/10004321 #4"}));
}

TEST(SubscriptionManager, EverythingMarkerAndUnsubscribe) {
    Fixture f;
    f.Sub(f.stock, {"SH600000"}, 1);
    f.server.Take();
    f.answers.Take();
    // A "*" entry replaces the list subscription with the bare stock filter. One answer covers the
    // whole call, so SZ000001 gets no answer of its own.
    EXPECT_EQ(f.Sub(f.stock, {"*", "SZ000001"}, 2), 0);
    EXPECT_EQ(f.server.Take(), Strings({"sub 0 getlong(719) < 1000000", "unsub 1"}));
    EXPECT_EQ(f.answers.Take(), Strings({"ok /* #2"}));
    EXPECT_TRUE(f.stock.SubscribedEverything());
    EXPECT_EQ(f.stock.ListText(), "");
    // A reconnect re-sends the filter alone: the stored list is empty.
    std::string cond;
    EXPECT_TRUE(f.stock.CheckListPush(2, nullptr, &cond));
    EXPECT_EQ(cond, "getlong(719) < 1000000");

    // While everything is subscribed, a list subscription adds nothing: no server call and no
    // answer.
    EXPECT_EQ(f.Sub(f.stock, {"SZ000001"}, 3), 0);
    EXPECT_TRUE(f.server.Take().empty());
    EXPECT_TRUE(f.answers.Take().empty());

    // Unsubscribing single IDs is refused with -40, yet the call still returns 0 and nothing
    // reaches the server.
    EXPECT_EQ(f.Unsub(f.stock, {"SH600000"}, 4), 0);
    EXPECT_TRUE(f.server.Take().empty());
    EXPECT_EQ(f.answers.Take(),
              Strings({"err -40 当前已订阅全部行情，不允许通过小批量行情退订。"}));

    // Here "*" cancels the everything subscription, and afterwards no handle, flag or ID remains.
    EXPECT_EQ(f.Unsub(f.stock, {"*"}, 5), 0);
    EXPECT_EQ(f.server.Take(), Strings({"unsub 2"}));
    EXPECT_EQ(f.answers.Take(), Strings({"ok /* #5"}));
    EXPECT_EQ(f.stock.ListHandle(), 0);
    EXPECT_FALSE(f.stock.SubscribedEverything());
    EXPECT_TRUE(f.stock.SubscribedIDs().empty());
}

TEST(SubscriptionManager, UnsubscribeByID) {
    Fixture f;
    f.Sub(f.stock, {"SH600000", "SZ000001", "SH600001"}, 1);
    f.server.Take();
    f.answers.Take();

    // No requested ID is held, so the call returns -1 with the nothing-subscribed answer and sends
    // nothing to the server.
    EXPECT_EQ(f.Unsub(f.stock, {"SH999999"}, 2), -1);
    EXPECT_EQ(f.answers.Take(), Strings({"err -40 无已订阅的证券代码"}));

    // A refused re-subscription leaves everything as it was.
    f.server.refuse_subscribe = true;
    EXPECT_EQ(f.Unsub(f.stock, {"SZ000001"}, 3), -1);
    f.server.refuse_subscribe = false;
    EXPECT_EQ(f.server.Take(), Strings({"sub 0 getstring(898).in('SH600000,SH600001') "}));
    EXPECT_EQ(f.answers.Take(), Strings({"err -37 sub refused"}));
    EXPECT_EQ(f.stock.SubscribedIDs(), Strings({"SH600000", "SZ000001", "SH600001"}));
    EXPECT_EQ(f.stock.ListHandle(), 1);

    // Once one ID matches, the duplicate SZ000001 and the unknown SH999999 get no answer of their
    // own. The rest is re-subscribed as handle 2 before handle 1 is cancelled.
    EXPECT_EQ(f.Unsub(f.stock, {"SZ000001", "SH999999", "SZ000001"}, 4), 0);
    EXPECT_EQ(f.server.Take(),
              Strings({"sub 0 getstring(898).in('SH600000,SH600001') ", "unsub 1"}));
    EXPECT_EQ(f.answers.Take(), Strings({"ok SZ/000001 #4"}));
    EXPECT_EQ(f.stock.ListText(), "SH600000,SH600001");
    // After a reconnect the remaining list is sent again with the filter.
    std::string cond;
    // A push on the current handle 2 yields the condition to re-send. Unlike the condition sent
    // when the ID was removed, this one includes the stock filter.
    EXPECT_TRUE(f.stock.CheckListPush(2, nullptr, &cond));
    EXPECT_EQ(cond, "getstring(898).in('SH600000,SH600001') && getlong(719) < 1000000");
    int64_t expected = 0;
    // A push on a stale handle returns false and reports the current handle through expected.
    EXPECT_FALSE(f.stock.CheckListPush(1, &expected, &cond));
    EXPECT_EQ(expected, 2);

    // Removing every remaining ID cancels the list without a new subscription and answers each ID.
    EXPECT_EQ(f.Unsub(f.stock, {"SH600000", "SH600001"}, 5), 0);
    EXPECT_EQ(f.server.Take(), Strings({"unsub 2"}));
    EXPECT_EQ(f.answers.Take(), Strings({"ok SH/600000 #5", "ok SH/600001 #5"}));
    EXPECT_EQ(f.stock.ListHandle(), 0);
    EXPECT_FALSE(f.stock.CheckListPush(0, nullptr, &cond)) << "no subscription, no push";
}

TEST(SubscriptionManager, LongListSwitchesToEverything) {
    Fixture f;
    // 1749 IDs of 8 characters and one of 3: exactly 15744 characters.
    std::vector<std::string> ids;
    for (int i = 0; i < 1749; ++i) {
        char id[16];
        // snprintf gives SH000000 to SH001748, all eight characters long.
        std::snprintf(id, sizeof(id), "SH%06d", i);
        ids.push_back(id);
    }
    ids.push_back("SH1");
    ids.push_back("SZ2");
    // Every generated ID goes into the cache, so none is answered as invalid.
    for (const std::string& id : ids)
        f.cache.UpdateQuoteInfo({id.substr(0, 2), id.substr(2), "N", ""});
    std::vector<const char*> first;
    // Everything except SZ2. The list text then fills exactly kMaxSubListText characters: 1749 × 8
    // + 3 + 1749 commas = 15744.
    for (size_t i = 0; i + 1 < ids.size(); ++i) first.push_back(ids[i].c_str());

    EXPECT_EQ(f.Sub(f.stock, first, 1), 0);
    EXPECT_EQ(f.stock.ListText().size(), kMaxSubListText);
    EXPECT_FALSE(f.stock.SubscribedEverything());
    // One ok answer per new ID: 1749 + 1 = 1750.
    EXPECT_EQ(f.answers.Take().size(), 1750u);
    f.server.Take();

    // Adding ",SZ2" would make 15748 characters, over the 15744 limit, so the manager switches to
    // the everything subscription and cancels handle 1.
    EXPECT_EQ(f.Sub(f.stock, {"SZ2"}, 2), 0);
    EXPECT_EQ(f.server.Take(), Strings({"sub 0 getlong(719) < 1000000", "unsub 1"}));
    EXPECT_EQ(f.answers.Take(), Strings({"ok /* #2"}));
    EXPECT_TRUE(f.stock.SubscribedEverything());
    EXPECT_EQ(f.stock.ListText(), "");
    EXPECT_NE(f.log.Text().find("SubscribeMarketData: sub cond is too long, so we change it to sub "
                                "all sec, max:15744 sub_cond_len:15748"),
              std::string::npos);
}

TEST(SubscriptionManager, RefusalsAndNotConnected) {
    Fixture f;
    f.Sub(f.stock, {"SH600000"}, 1);
    f.server.Take();
    f.answers.Take();
    f.server.refuse_subscribe = true;
    // A refused list subscription returns -1 and keeps handle 1 and its text.
    EXPECT_EQ(f.Sub(f.stock, {"SZ000001"}, 2), -1);
    EXPECT_EQ(f.answers.Take(), Strings({"err -37 sub refused"}));
    EXPECT_EQ(f.stock.ListHandle(), 1);
    EXPECT_EQ(f.stock.ListText(), "SH600000");
    f.server.Take();
    f.server.refuse_subscribe = false;

    char* id[] = {const_cast<char*>("SZ000001")};
    // With the connection flag false, each call returns -1, logs "no login" with its request ID
    // and sends neither an answer nor a server call.
    EXPECT_EQ(f.option.Subscribe(false, f.server, id, 1, 3, f.answers.fn()), -1);
    EXPECT_EQ(f.stock.Unsubscribe(false, f.server, id, 1, 4, f.answers.fn()), -1);
    // A null exchange also returns -1 without an answer.
    EXPECT_EQ(f.stock.SubscribeByExchange(true, f.server, nullptr, 5, f.answers.fn()), -1);
    EXPECT_EQ(f.option.UnsubscribeByExchange(false, f.server, "SH", 6, f.answers.fn()), -1);
    // Null arrays and counts of 0 or below find nothing new.
    EXPECT_EQ(f.stock.Subscribe(true, f.server, nullptr, 3, 7, f.answers.fn()), 0);
    EXPECT_EQ(f.stock.Subscribe(true, f.server, id, -2, 8, f.answers.fn()), 0);
    EXPECT_TRUE(f.server.Take().empty());
    EXPECT_TRUE(f.answers.Take().empty());
    const std::string text = f.log.Text();
    // Each refusal leaves its own log line, found by substring.
    for (const char* line : {"SubscribeMarketData: fix sub error. errmsg:sub refused",
                             "SubscribeMarketDataSop: no login, requestID:3.",
                             "UnSubscribeStockMarketData: no login, requestID:4.",
                             "SubscribeMarketDataByExchange: no login, requestID:5.",
                             "UnSubscribeMarketDataByExchangeSop: no login, requestID:6."}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST(SubscriptionManager, Exchanges) {
    Fixture f;
    EXPECT_EQ(f.stock.SubscribeByExchange(true, f.server, "SH", 1, f.answers.fn()), 0);
    // A second request for an exchange already held sends nothing and answers nothing.
    EXPECT_EQ(f.stock.SubscribeByExchange(true, f.server, "SH", 2, f.answers.fn()), 0);
    // The option manager keeps its own exchanges and gets handle 2 from the shared server counter.
    EXPECT_EQ(f.option.SubscribeByExchange(true, f.server, "SZ", 3, f.answers.fn()), 0);
    EXPECT_EQ(f.server.Take(),
              Strings({"subx 0 ((getstring(599) == 'SH') && (getlong(719) < 1000000))",
                       "subx 1 ((getstring(599) == 'SZ') && (getlong(719) > 9999999))"}));
    EXPECT_EQ(f.answers.Take(), Strings({"ok SH/ #1", "ok SZ/ #3"}));
    std::string cond;
    // Handle 1 is the stock SH subscription, so a push on it returns its condition. Handle 2
    // belongs to the option manager and is refused here.
    EXPECT_TRUE(f.stock.CheckExchangePush(1, &cond));
    EXPECT_EQ(cond, "((getstring(599) == 'SH') && (getlong(719) < 1000000))");
    EXPECT_FALSE(f.stock.CheckExchangePush(2, &cond));

    // SZ is held only by the option manager, so the stock manager answers -40 with the
    // not-subscribed text and sends nothing.
    EXPECT_EQ(f.stock.UnsubscribeByExchange(true, f.server, "SZ", 4, f.answers.fn()), -1);
    f.server.refuse_unsubscribe = true;
    // A refused cancel returns -1, answers -40 with the failure text and keeps the handle, so a
    // later call can cancel it again.
    EXPECT_EQ(f.stock.UnsubscribeByExchange(true, f.server, "SH", 5, f.answers.fn()), -1);
    f.server.refuse_unsubscribe = false;
    EXPECT_EQ(f.stock.ExchangeHandle("SH"), 1);
    EXPECT_EQ(f.stock.UnsubscribeByExchange(true, f.server, "SH", 6, f.answers.fn()), 0);
    EXPECT_EQ(f.stock.ExchangeHandle("SH"), 0);
    EXPECT_EQ(f.server.Take(), Strings({"unsub 1", "unsub 1"}));
    EXPECT_EQ(f.answers.Take(),
              Strings({"err -40 该交易所未订阅", "err -40 退订失败:unsub refused", "ok SH/ #6"}));
    const std::string text = f.log.Text();
    EXPECT_NE(text.find("UnSubscribeMarketDataByExchange failure:unsubscribe exchange:SZ, "
                        "requestID:4."),
              std::string::npos);
    EXPECT_NE(text.find("UnSubscribeMarketData: Fix_Unsubscribe error:(unsub refused), sub_id(1)"),
              std::string::npos);
}

TEST(SubscriptionManager, LogoutCancelsListAndExchanges) {
    Fixture f;
    f.stock.SubscribeByExchange(true, f.server, "SH", 1, f.answers.fn());
    f.stock.CancelAll(true, f.server);  // no list subscription: the exchange still goes
    EXPECT_EQ(f.server.Take(), Strings({"subx 0 ((getstring(599) == 'SH') && (getlong(719) < "
                                        "1000000))",
                                        "unsub 1"}));
    // The exchange handle is cleared after the cancel.
    EXPECT_EQ(f.stock.ExchangeHandle("SH"), 0);

    f.Sub(f.stock, {"SH600000"}, 2);
    f.server.Take();
    f.answers.Take();
    // CancelAll drops the list state even when the server refuses the cancel; the refusal is only
    // logged.
    f.server.refuse_unsubscribe = true;
    f.stock.CancelAll(true, f.server);
    f.server.refuse_unsubscribe = false;
    EXPECT_EQ(f.server.Take(), Strings({"unsub 2"}));
    EXPECT_EQ(f.stock.ListHandle(), 0);
    EXPECT_TRUE(f.stock.SubscribedIDs().empty());
    EXPECT_NE(f.log.Text().find("MERIQSECMdApiImp::Release: Fix_Unsubscribe error:(unsub "
                                "refused), sub_id(2)"),
              std::string::npos);
    // Subscribed anew after the logout, not "already".
    EXPECT_EQ(f.Sub(f.stock, {"SH600000"}, 4), 0);
    EXPECT_EQ(f.answers.Take(), Strings({"ok SH/600000 #4"}));
}

// A subscription the messaging client gave up is answered as refused and
// forgotten: only a current handle counts, the next subscription holds only
// what is asked anew, and an unsubscribe of it answers "not subscribed".
TEST(SubscriptionManager, LostSubscriptionsAreReportedAndForgotten) {
    Fixture f;
    ASSERT_EQ(f.Sub(f.stock, {"SH600000"}, 1), 0);
    ASSERT_EQ(f.Sub(f.stock, {"SZ000001"}, 2), 0);  // handle 2 replaced handle 1
    ASSERT_EQ(f.stock.SubscribeByExchange(true, f.server, "SH", 3, f.answers.fn()), 0);
    f.server.Take();
    f.answers.Take();

    // An old handle, a handle of no subscription: nothing changes.
    EXPECT_FALSE(f.stock.DropLost(1, "late", f.answers.fn()));
    EXPECT_FALSE(f.stock.DropLost(0, "none", f.answers.fn()));
    EXPECT_FALSE(f.option.DropLost(2, "other kind", f.answers.fn()));
    EXPECT_TRUE(f.answers.Take().empty());
    EXPECT_EQ(f.stock.ListHandle(), 2);

    // The current list handle is dropped once, answered with -37 and the given text. A second drop
    // of the same handle returns false.
    EXPECT_TRUE(f.stock.DropLost(2, "refused", f.answers.fn()));
    EXPECT_FALSE(f.stock.DropLost(2, "twice", f.answers.fn()));
    // Handle 3 is the SH exchange subscription, dropped the same way.
    EXPECT_TRUE(f.stock.DropLost(3, "removed", f.answers.fn()));
    EXPECT_EQ(f.answers.Take(), Strings({"err -37 refused", "err -37 removed"}));
    EXPECT_FALSE(f.stock.CheckListPush(2, nullptr, nullptr));
    EXPECT_FALSE(f.stock.CheckExchangePush(3, nullptr));
    EXPECT_NE(f.log.Text().find("SubscribeMarketData: subscription given up by the client, "
                                "sub_id(2), errmsg:refused"),
              std::string::npos);

    // Both IDs were forgotten, so one nothing-subscribed answer covers the call.
    EXPECT_EQ(f.Unsub(f.stock, {"SH600000", "SZ000001"}, 4), -1);
    EXPECT_EQ(f.stock.UnsubscribeByExchange(true, f.server, "SH", 5, f.answers.fn()), -1);
    EXPECT_EQ(f.answers.Take(), Strings({"err -40 无已订阅的证券代码", "err -40 该交易所未订阅"}));
    EXPECT_TRUE(f.server.Take().empty());  // nothing cancelled: the client holds nothing

    // Only the newly asked ID is subscribed, and no cancel precedes it, since no live handle
    // remains.
    EXPECT_EQ(f.Sub(f.stock, {"SZ000001"}, 6), 0);
    EXPECT_EQ(f.stock.SubscribeByExchange(true, f.server, "SH", 7, f.answers.fn()), 0);
    EXPECT_EQ(f.server.Take(),
              Strings({"sub 0 getstring(898).in('SZ000001') && getlong(719) < 1000000",
                       "subx 0 ((getstring(599) == 'SH') && (getlong(719) < 1000000))"}));
    EXPECT_EQ(f.answers.Take(), Strings({"ok SZ/000001 #6", "ok SH/ #7"}));
    EXPECT_EQ(f.stock.SubscribedIDs(), Strings({"SZ000001"}));
}

}  // namespace
}  // namespace velmor
