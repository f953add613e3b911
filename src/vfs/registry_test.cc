/*
 * Exercises the process-wide map of VFS names, then the boolean reader and the Filename objects.
 * The map outlives each test and entries are never removed, so each test adds names of its own and
 * makes no claim about the map's whole content. The filename tests need a live connection instead:
 * they build name records in its engine's memory and read them back through Filename.
 */
#include "vfs/registry.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/conn_state.h"
#include "orvak/conn.h"
#include "orvak/vfs/vfs.h"
#include "vfs/memfs_testing.h"

namespace orvak::vfs {
namespace {

using orvak::internal::ConnAccess;
using orvak::internal::Ptr_t;

// Register returns before it touches the map for these two names, so the memFS objects are simply
// dropped and Find keeps answering from the installed pointer.
TEST(RegistryTest, ReservedNamesAlwaysMeanTheOperatingSystemVFS) {
  const std::shared_ptr<VFS> os = OS();
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(Find("os"), os);
  EXPECT_EQ(Find(""), os);
  Register("os", std::make_shared<testing::memFS>());
  Register("", std::make_shared<testing::memFS>());
  EXPECT_EQ(Find("os"), os);
  EXPECT_EQ(Find(""), os);
}

// Keys compare byte by byte, so a capital letter or a trailing space makes another name.
// Registering a name again replaces the pointer in its entry.
TEST(RegistryTest, NamesAreExactAndTheLastRegistrationWins) {
  EXPECT_EQ(Find("registry-never"), nullptr);
  auto first = std::make_shared<testing::memFS>();
  auto second = std::make_shared<testing::memFS>();
  Register("registry-twice", first);
  EXPECT_EQ(Find("registry-twice"), first);
  Register("registry-twice", second);
  EXPECT_EQ(Find("registry-twice"), second);
  EXPECT_EQ(Find("Registry-twice"), nullptr);
  EXPECT_EQ(Find("registry-twice "), nullptr);
}

// "b" goes in before "a", and twice, so the sorted order must come from the map and the count of 1
// from replacement. Names from other tests may be listed too, hence counts rather than a
// comparison of the whole list.
TEST(RegistryTest, NamesListsEachRegistrationOnceSortedWithoutReservedNames) {
  Register("registry-names-b", std::make_shared<testing::memFS>());
  Register("registry-names-a", std::make_shared<testing::memFS>());
  Register("registry-names-b", std::make_shared<testing::memFS>());
  Register("os", std::make_shared<testing::memFS>());
  const std::vector<std::string> names = Names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "registry-names-a"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "registry-names-b"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "os"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), ""), 0);
}

// The connection holds on to the name, not to the object: Register raises the registry version,
// which tells the bridge that a cached lookup may be stale.
TEST(RegistryTest, ARegistrationReachesOpenConnectionsAtTheirNextCallback) {
  auto first = std::make_shared<testing::memFS>();
  auto second = std::make_shared<testing::memFS>();
  Register("registry-swap", first);
  auto c = Conn::Open("file:/swap.db?vfs=registry-swap");
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_FALSE((*c)->Exec("CREATE TABLE t(x); SELECT * FROM t; SELECT * FROM t;"));
  // Each transaction asks the VFS whether a hot journal exists.
  const int asked = first->st->Calls("access");
  EXPECT_GE(asked, 2);
  Register("registry-swap", second);
  EXPECT_FALSE((*c)->Exec("SELECT * FROM t"));
  // An unchanged count shows that the old VFS was not asked again after the swap.
  EXPECT_EQ(first->st->Calls("access"), asked);
  EXPECT_GE(second->st->Calls("access"), 1);
}

// One thread writes while all four read. The writer cycles through 50 names, so 2000 rounds
// register each 40 times, and the last round, 1999 % 50 = 49, leaves the name checked after the
// joins.
TEST(RegistryTest, ConcurrentLookupsAndRegistrations) {
  auto vfs = std::make_shared<testing::memFS>();
  Register("registry-shared", vfs);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t == 0) Register("registry-churn-" + std::to_string(i % 50), vfs);
        EXPECT_EQ(Find("registry-shared"), vfs);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Find("registry-churn-49"), vfs);
}

// Only digits are judged by their first byte, so "0x" is false while "-1" has no value. Spaces are
// not trimmed.
TEST(ParseBoolTest, Texts) {
  const struct {
    const char* text;
    std::optional<bool> want;
  } cases[] = {
      {"0", false},
      {"no", false},
      {"OFF", false},
      {"False", false},
      {"0x", false},
      {"1", true},
      {"9", true},
      {"10", true},
      {"1x", true},
      {"Yes", true},
      {"ON", true},
      {"true", true},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {" true", std::nullopt},
      {"maybe", std::nullopt},
      {"yes ", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(ParseBool(tc.text), tc.want) << '"' << tc.text << '"';
}

// Names laid out by the engine itself, in a connection's memory.
class FilenameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Conn::Open(":memory:");
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = std::move(*c);
  }
  // Runs before conn_ is destroyed, while the engine memory that holds the names still exists.
  void TearDown() override {
    for (Ptr_t p : names_) ENGINE(sqlite3_free_filename)(w().Module(), p);
  }
  orvak::internal::Wrapper& w() { return *ConnAccess::State(*conn_).wrp; }
  // params alternates keys and values, so its size must be even. The engine receives an array of
  // 32-bit pointers and the number of pairs: six strings take 24 bytes and count as 3. The extra 4
  // bytes keep the request above zero when there are no parameters.
  Ptr_t Name(const std::vector<std::string>& params) {
    const Ptr_t arr = w().New(4 * params.size() + 4);
    for (size_t i = 0; i < params.size(); ++i) {
      w().memory().Write32(arr + 4 * i, w().NewString(params[i]));
    }
    const Ptr_t p = ENGINE(sqlite3_create_filename)(
        w().Module(), w().NewString("/dir/a.db"), w().NewString("/dir/a.db-journal"),
        w().NewString("/dir/a.db-wal"), static_cast<uint32_t>(params.size() / 2), arr);
    names_.push_back(p);
    return p;
  }
  Filename Make(Ptr_t p, OpenFlag flags = OpenFlag::MAIN_DB) {
    return internal::NewFilename(&w(), p, flags);
  }

  std::unique_ptr<Conn> conn_;
  std::vector<Ptr_t> names_;
};

// The first of two equal keys wins, keys are case-sensitive, and a missing key reads the same as
// an empty value.
TEST_F(FilenameTest, URIParameter) {
  const struct {
    std::vector<std::string> params;
    const char* key;
    const char* want;
  } cases[] = {
      {{"psow", "0", "psow", "1"}, "psow", "0"},
      {{"PSOW", "1"}, "psow", ""},
      {{}, "psow", ""},
      {{"a", "", "b", "x"}, "a", ""},
      {{"a", "", "b", "x"}, "b", "x"},
      {{"mode", "ro", "cache", "private", "psow", "on"}, "psow", "on"},
  };
  for (const auto& tc : cases) {
    const Ptr_t p = Name(tc.params);
    EXPECT_EQ(Make(p).URIParameter(tc.key), tc.want) << tc.key;
    // The journal's and the WAL's names read the database's parameters.
    const Ptr_t journal = ENGINE(sqlite3_filename_journal)(w().Module(), p);
    EXPECT_EQ(Make(journal, OpenFlag::MAIN_JOURNAL).URIParameter(tc.key), tc.want) << tc.key;
  }
}

TEST_F(FilenameTest, NamesAndTheNullFilename) {
  const Ptr_t p = Name({"k", "v"});
  const Filename db = Make(p);
  EXPECT_TRUE(db);
  EXPECT_EQ(db.String(), "/dir/a.db");
  EXPECT_EQ(db.Database(), "/dir/a.db");
  EXPECT_EQ(db.Journal(), "/dir/a.db-journal");
  EXPECT_EQ(db.WAL(), "/dir/a.db-wal");
  const Filename wal = Make(ENGINE(sqlite3_filename_wal)(w().Module(), p), OpenFlag::WAL);
  EXPECT_EQ(wal.String(), "/dir/a.db-wal");
  EXPECT_EQ(wal.Database(), "/dir/a.db");

  // A default Filename and one made from pointer 0 must behave alike: false, with empty text from
  // every accessor tried here.
  for (const Filename& none : {Filename(), Make(0)}) {
    EXPECT_FALSE(none);
    EXPECT_EQ(none.String(), "");
    EXPECT_EQ(none.URIParameter("k"), "");
    EXPECT_EQ(none.Database(), "");
  }
  // Other files have no parameter record to derive names from.
  EXPECT_EQ(Make(p, OpenFlag::TEMP_DB).Journal(), "");
}

}  // namespace
}  // namespace orvak::vfs
