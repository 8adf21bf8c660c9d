// The collector's store from the inside: durations and times as the options read them, and the
// live view's history read back from a real SQLite file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "durations.h"
#include "message_store.h"
#include "store_reader.h"
#include "store_schema.h"
#include "value_list.h"

namespace quorlin_tools {
namespace {

// The refused rows mark the limits: zero and negative counts, a missing number or unit, a space or
// anything after the unit, and a fraction. 99999999999999w fails on its size alone, since about
// 6e19 seconds is beyond what an int64_t holds even before the step to microseconds.
TEST(Durations, ReadsAWholeNumberAndOneUnit) {
    struct Case {
        const char* text;
        bool valid;
        int64_t seconds;
    };
    for (const Case& c : std::vector<Case>{{"90s", true, 90},
                                           {"15m", true, 900},
                                           {"12h", true, 43200},
                                           {"7d", true, 604800},
                                           {"2w", true, 1209600},
                                           {"0d", false, 0},
                                           {"-1d", false, 0},
                                           {"7", false, 0},
                                           {"d", false, 0},
                                           {"7 d", false, 0},
                                           {"7dd", false, 0},
                                           {"1.5h", false, 0},
                                           {"99999999999999w", false, 0},
                                           {"", false, 0}}) {
        int64_t micros = 0;
        EXPECT_EQ(parseDuration(c.text, &micros), c.valid) << c.text;
        // The seconds of a refused row are only a filler, so the result is compared just for the
        // valid ones.
        if (c.valid) {
            EXPECT_EQ(micros, c.seconds * 1000000) << c.text;
        }
    }
}

TEST(Durations, ReadsTimesBackFromNowLocalTimesAndSeconds) {
    // Dates without a zone are read as local time, so the zone is pinned to make the expected
    // numbers hold on every machine; tzset makes the C library take up the new value. The setting
    // stays for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    const int64_t now = 1750000000LL * 1000000;
    struct Case {
        const char* text;
        bool valid;
        int64_t micros;
    };
    // A bare duration counts back from the fixed now, so 10m is 600 seconds before it. 1748736000
    // is midnight UTC on 2025-06-01, and 12:30 adds 12 * 3600 + 30 * 60 = 45000 seconds.
    for (const Case& c :
         std::vector<Case>{{"10m", true, now - 600LL * 1000000},
                           {"@1700000000", true, 1700000000LL * 1000000},
                           {"2025-06-01", true, 1748736000LL * 1000000},
                           {"2025-06-01 12:30", true, (1748736000LL + 45000) * 1000000},
                           {"2025-06-01T12:30:15", true, (1748736000LL + 45015) * 1000000},
                           {"2025-13-01", false, 0},
                           {"2025-06-01 25:00", false, 0},
                           {"2025-06-01 12", false, 0},
                           {"2025-06-01x12:00", false, 0},
                           {"2025-06-01 12:00:00 extra", false, 0},
                           {"yesterday", false, 0},
                           {"@", false, 0},
                           {"@-5", false, 0}}) {
        int64_t micros = 0;
        EXPECT_EQ(parseTimePoint(c.text, now, &micros), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(micros, c.micros) << c.text;
        }
    }
}

TEST(ValueList, GivesBackAnyBytesAndRefusesWhatIsCut) {
    // The strings with a zero byte are built with their length, as a plain literal would end at
    // that byte. 70000 bytes is more than a 16-bit length could express.
    const std::vector<std::vector<std::string>> lists = {
        {}, {""}, {std::string("\0\xff\n", 3), ""}, {std::string(70000, 'x'), "y"}};
    for (const auto& values : lists) {
        std::string list;
        appendValueList(values, &list);
        std::vector<std::string> back;
        EXPECT_TRUE(readValueList(list.data(), list.size(), &back));
        EXPECT_EQ(back, values);
        // A list without values takes no bytes, so there is nothing to cut from it.
        if (list.empty()) continue;
        back.clear();
        EXPECT_FALSE(readValueList(list.data(), list.size() - 1, &back));  // the last value cut
    }
    std::vector<std::string> back;
    EXPECT_FALSE(readValueList("\0\0\0", 3, &back));  // a length cut
}

// Each test gets a new fixture and so its own directory and database, with ids that start at 1.
// Messages go in through store_ and are read back through history_, which opens the same file
// separately.
class History : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/quorlin-store-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        StoreOptions options;
        options.path = directory_ + "/store.db";
        std::string error;
        store_ = MessageStore::open(options, &error);
        ASSERT_NE(store_, nullptr) << error;
        // Comes after the store's open, which creates the file and its tables in the new
        // directory.
        ASSERT_TRUE(history_.open(options.path, &error)) << error;
    }
    void TearDown() override {
        // The store is let go first, so that it no longer writes to the directory while that is
        // removed.
        store_.reset();
        std::string command = "rm -rf '" + directory_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    // A failed assertion here leaves only this helper; the test that called it runs on.
    void add(int64_t micros, const std::string& name, std::vector<std::string> values) {
        ReceivedMessage message;
        message.receivedMicros = micros;
        message.name = name;
        message.values = std::move(values);
        ASSERT_TRUE(store_->deliver(message));
    }
    // Names in the order the history gives them, newest first; an empty name or text filters
    // nothing.
    std::vector<std::string> names(int64_t before, size_t limit, const std::string& name,
                                   const std::string& text) {
        std::vector<std::string> out;
        for (const ReceivedMessage& m : history_.before(before, limit, name, text)) {
            out.push_back(m.name);
        }
        return out;
    }

    std::string directory_;
    std::unique_ptr<MessageStore> store_;
    StoreHistory history_;
};

TEST_F(History, GivesTheNewestBeforeATimeWithItsFilters) {
    add(100, "app.start", {"pid=1"});
    add(200, "job.step", {std::string("bin\0ary", 7), ""});
    add(300, "job.step", {"disk 100% full"});
    add(400, "app.stop", {});
    using Names = std::vector<std::string>;
    EXPECT_EQ(names(1000, 10, "", ""), (Names{"app.stop", "job.step", "job.step", "app.start"}));
    // The bound itself is excluded: the message at 400 is not before 400.
    EXPECT_EQ(names(400, 10, "", ""), (Names{"job.step", "job.step", "app.start"}));
    EXPECT_EQ(names(1000, 2, "", ""), (Names{"app.stop", "job.step"}));
    EXPECT_EQ(names(1000, 0, "", ""), Names{});
    EXPECT_EQ(names(1000, 10, "app", ""), (Names{"app.stop", "app.start"}));
    EXPECT_EQ(names(1000, 10, "", "100%"), Names{"job.step"});  // no wildcard
    // As a LIKE wildcard the underscore would match every message; as plain text it occurs in
    // none.
    EXPECT_EQ(names(1000, 10, "", "_"), Names{});
    EXPECT_EQ(names(1000, 10, "", std::string("\0a", 2)), Names{"job.step"});  // any bytes
    EXPECT_EQ(names(1000, 10, "", "stop"), Names{"app.stop"});                 // the name too
    // Both filters must hold for the same message: pid occurs only in app.start, which the name
    // filter drops.
    EXPECT_EQ(names(1000, 10, "job", "pid"), Names{});
    // The quote is matched as part of the name. Pasted into the SQL text, it would end the string
    // and let OR 1=1 select every row.
    EXPECT_EQ(names(1000, 10, "' OR 1=1 --", ""), Names{});

    std::vector<ReceivedMessage> got = history_.before(250, 1, "", "");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].receivedMicros, 200);
    EXPECT_EQ(got[0].peer, "");
    EXPECT_EQ(got[0].values, (std::vector<std::string>{std::string("bin\0ary", 7), ""}));
}

TEST_F(History, ArrivalTimesNeverGoBackInTheOrderOfTheIds) {
    add(300, "first", {});
    add(200, "reached the store later", {});  // its time is that of the one before it
    add(400, "last", {});
    std::vector<ReceivedMessage> got = history_.before(1000, 10, "", "");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].receivedMicros, 400);
    EXPECT_EQ(got[1].receivedMicros, 300);
    EXPECT_EQ(got[2].receivedMicros, 300);
    // Both earlier messages now stand at 300, so nothing lies before it. Had the second kept its
    // own 200, it would be found here.
    EXPECT_EQ(names(300, 10, "", ""), std::vector<std::string>{});
}

TEST_F(History, TimesAreFoundAcrossRemovedMessages) {
    // Message i has id i and time i * 10, so the expected ids below can be read off the times.
    for (int i = 1; i <= 60; ++i) add(i * 10, "m" + std::to_string(i), {});
    {
        Database db;
        std::string error;
        ASSERT_TRUE(db.open(directory_ + "/store.db", SQLITE_OPEN_READWRITE, &error)) << error;
        db.waitWhenBusy();
        // Leaves 5, 7, 8, 10, 11 and so on up to 53 and 55: gaps at both ends and at every third
        // id, so a search by time keeps meeting ids that have no row.
        ASSERT_TRUE(db.exec("DELETE FROM messages WHERE id % 3 = 0 OR id < 5 OR id > 55", &error))
            << error;
    }
    Database db;
    std::string error;
    ASSERT_TRUE(openStoreForReading(&db, directory_ + "/store.db", &error)) << error;
    struct Case {
        int64_t since, until;
        std::vector<int64_t> ids;
    };
    // The start is included and the end is not: 530 still finds id 53, while an end of 50 leaves
    // out id 5. From 60 to 90 the rows at both bounds, 6 and 9, are gone, which leaves 7 and 8.
    for (const Case& c : std::vector<Case>{{0, 75, {5, 7}},
                                           {60, 90, {7, 8}},
                                           {61, 81, {7, 8}},
                                           {530, 2000, {53, 55}},
                                           {551, 2000, {}},
                                           {0, 50, {}},
                                           {90, 90, {}}}) {
        MessageFilter filter;
        filter.sinceMicros = c.since;
        filter.untilMicros = c.until;
        std::vector<int64_t> ids;
        ASSERT_TRUE(readMessages(
            &db, filter,
            [&](const StoredMessage& row) {
                ids.push_back(row.id);
                // True asks for the next row.
                return true;
            },
            &error))
            << error;
        EXPECT_EQ(ids, c.ids) << c.since << " to " << c.until;
    }
    // The limit counts rows that exist, not ids: after m7 the search passes the removed m6 and
    // still gives a second message.
    EXPECT_EQ(names(71, 2, "", ""), (std::vector<std::string>{"m7", "m5"}));
}

TEST_F(History, AFinishedStoreAnswersNoMore) {
    add(100, "kept", {});
    // Ends the writing side only: a later deliver reports failure, while what was stored before
    // stays readable through history_.
    store_->finish();
    ReceivedMessage late;
    late.name = "late";
    EXPECT_FALSE(store_->deliver(late));
    EXPECT_EQ(names(1000, 10, "", ""), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace quorlin_tools
