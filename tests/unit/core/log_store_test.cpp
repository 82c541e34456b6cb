/*
 * Exercises a bounded log through the text it reads back: how entries are terminated and joined,
 * how the oldest give way, and how long text is divided. Other tests look beneath that text,
 * comparing addresses and held bytes to show that places are reused, large buffers released and
 * unchanged snapshots shared. Batch and concurrent appends are held to the same results as single
 * ones. Most tests use stores of their own; the last goes through the process-wide one, whose
 * earlier content it must tolerate.
 */
#include "core/log_store.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::hub {
namespace {

std::string numbered_body(int first, int last) {
  std::string body;
  for (int i = first; i <= last; ++i) {
    if (i != first) body += '\n';
    body += "line " + std::to_string(i) + "\n";
  }
  return body;
}

TEST(LogStore, EmptyStoreReadsAsEmptyText) {
  const LogStore store;
  EXPECT_EQ(*store.read(), "");
}

TEST(LogStore, EntriesEndInLineFeedAndAreJoinedByOne) {
  LogStore store;
  store.append("alpha");
  store.append("");
  store.append("beta\r");
  // Four line feeds follow alpha: its own, a separator, the empty entry's own and another
  // separator. The carriage return is kept as content.
  EXPECT_EQ(*store.read(), "alpha\n\n\n\nbeta\r\n");
}

TEST(LogStore, TheHundredAndFirstEntryEvictsTheFirst) {
  LogStore store;
  for (int i = 1; i <= 100; ++i) store.append("line " + std::to_string(i));
  EXPECT_EQ(*store.read(), numbered_body(1, 100));
  store.append("line 101");
  EXPECT_EQ(*store.read(), numbered_body(2, 101));
}

TEST(LogStore, AFullStoreNeverReallocatesItsPlaces) {
  LogStore store;
  const std::string* places = store.places();
  for (int i = 1; i <= 100; ++i) store.append(std::string(64, 'x'));
  EXPECT_EQ(store.places(), places) << "the 100 places must be reserved up front";
  // Many times round the ring, with entries that fit in the evicted ones' buffers.
  for (int i = 1; i <= 1000; ++i) store.append("line " + std::to_string(i));
  EXPECT_EQ(store.places(), places);
  EXPECT_EQ(*store.read(), numbered_body(901, 1000));
}

TEST(LogStore, LongTextBecomesConsecutiveEntriesOfAtMostTheLimit) {
  LogStore store;
  // The cut after LOG_ENTRY_MAX - 1 bytes would split the euro sign; it moves before it.
  const std::string text = std::string(LOG_ENTRY_MAX - 1, 'a') + "\xE2\x82\xAC" + std::string(LOG_ENTRY_MAX, 'b');
  store.append(text);
  store.append("after");
  // The second entry is the three-byte euro sign plus LOG_ENTRY_MAX - 3 of the b's, exactly the
  // limit, which leaves three b's for the third.
  EXPECT_EQ(*store.read(), std::string(LOG_ENTRY_MAX - 1, 'a') + "\n\n\xE2\x82\xAC" +
                               std::string(LOG_ENTRY_MAX - 3, 'b') + "\n\nbbb\n\nafter\n");

  // At the limit only the newest LOG_CAPACITY parts stay.
  LogStore full;
  // Five parts more than fit. As all parts are alike, this checks their number and size, not which
  // ones were dropped.
  full.append(std::string((LOG_CAPACITY + 5) * LOG_ENTRY_MAX, 'c'));
  const std::string part = std::string(LOG_ENTRY_MAX, 'c') + "\n";
  std::string expected;
  for (std::size_t i = 0; i < LOG_CAPACITY; ++i) expected += (i == 0 ? "" : "\n") + part;
  EXPECT_EQ(*full.read(), expected);
}

TEST(LogStore, EvictedLongEntriesGiveTheirStorageBack) {
  LogStore store;
  for (std::size_t i = 0; i < LOG_CAPACITY; ++i) store.append(std::string(LOG_ENTRY_MAX, 'x'));
  EXPECT_GE(store.held_bytes(), LOG_CAPACITY * LOG_ENTRY_MAX);
  // The upper bound leaves room for a string buffer grown to twice the entry's size, plus 64 bytes
  // of overhead for each place.
  EXPECT_LE(store.held_bytes(), LOG_CAPACITY * (2 * LOG_ENTRY_MAX + 64));
  for (std::size_t i = 0; i < LOG_CAPACITY; ++i) store.append("short line " + std::to_string(i));
  // Small strings live inside the places; the long buffers must all have gone.
  EXPECT_LT(store.held_bytes(), LOG_CAPACITY * 100);
}

TEST(LogStore, ReadersShareOneTextUntilTheStoreChanges) {
  LogStore store;
  store.append("one");
  const LogText first = store.read();
  EXPECT_EQ(store.read().get(), first.get()) << "an unchanged store must not be copied again";
  store.append("two");
  const LogText second = store.read();
  // Holding the first text keeps its memory from being reused, so a different address really means
  // a new text.
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(*first, "one\n") << "a text already handed out never changes";
  EXPECT_EQ(*second, "one\n\ntwo\n");
}

TEST(LogStore, AppendAllEndsAsOneByOneAppendsWould) {
  std::vector<std::string> texts;
  for (int i = 1; i <= 250; ++i) texts.push_back("line " + std::to_string(i));
  // The splits cover an empty first batch, a partly filled store followed by a large batch, a
  // first batch that alone overflows the 100 places, and an empty second batch.
  for (const std::size_t split : {std::size_t{0}, std::size_t{3}, std::size_t{120}, std::size_t{250}}) {
    SCOPED_TRACE(split);
    LogStore one_by_one;
    LogStore together;
    for (const std::string& t : texts) one_by_one.append(t);
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    together.append_all(std::span(views).first(split));
    together.append_all(std::span(views).subspan(split));
    EXPECT_EQ(*together.read(), *one_by_one.read());
  }
}

// Several writers and a reader at once: every read is a whole snapshot of whole entries. Run under
// the tsan preset this also checks the locking.
TEST(LogStore, ConcurrentAppendsAndReadsSeeWholeEntries) {
  LogStore store;
  constexpr int WRITERS = 4;
  constexpr int PER_WRITER = 2000;
  const std::string entry(50, 'e');
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < PER_WRITER; ++i) store.append(entry);
    });
  }
  for (int r = 0; r < 200; ++r) {
    const std::string text = *store.read();
    // An empty store has no separator to count, and its size of 0 would fail the check below.
    // Otherwise n entries take 52n - 1 bytes: two give 103, and 104 is divisible by 52.
    if (text.empty()) continue;
    // n entries of 51 bytes plus n-1 separators.
    ASSERT_EQ((text.size() + 1) % 52, 0u) << "torn snapshot of " << text.size() << " bytes";
  }
  for (auto& t : writers) t.join();
  // The 8000 appends far exceed the capacity, so whatever the interleaving, exactly 100 entries
  // remain once the writers are joined.
  EXPECT_EQ(store.read()->size(), 100u * 52u - 1u);
}

TEST(LogStore, ProcessWideStoreIsOneObject) {
  EXPECT_EQ(&log_store(), &log_store());
  const std::string marker = "process-wide store marker";
  append_log(marker);
  const std::string text = *read_logs();
  // Only the tail is compared, since other tests in the same process may have logged before; the
  // extra 1 is the final line feed.
  EXPECT_EQ(text.substr(text.size() - marker.size() - 1), marker + "\n");
}

}  // namespace
}  // namespace norvale::hub
