// Depot capsules over the loopback server through the capsule group: the fallbacks delta → xz →
// plain, patching and decompressing with the MAC check, the errors that end a depot's download,
// and unpack progress.

#include "transport/download/depot_download_job.h"

#include <sstream>

#include "downloader/download_test_support.h"
#include "standins/clock.h"
#include "testing/capsule_fixture/capsule_fixture.h"
#include "transport/download/capsule_download_group.h"
#include "transport/download/download_test_support.h"

namespace norv::pipeline::test {
namespace {

namespace fixture = testing_support::capsule_fixture;

// Builds the text from numbered lines of the seed and cuts it to exactly `size` bytes. The same
// arguments give the same bytes, so a MAC computed in one place holds in another, while different
// seeds give capsules with different MACs.
std::string pattern(std::size_t size, const std::string& seed) {
  std::string text;
  text.reserve(size + 64);
  // The last line may run past `size`; the resize below trims it, and the 64 spare bytes reserved
  // above take that overshoot for the short seeds used here.
  for (std::size_t line = 0; text.size() < size; ++line) text += seed + " line " + std::to_string(line) + "\n";
  text.resize(size);
  return text;
}

// Storage starts with build 101 and two depots in DOWNLOADING, the state from which the end of a
// job moves them on. group_ reports to the shared context_; tests that loop over cases build a
// context and a group of their own, so that the records of one case do not mix with those of the
// next.
class DepotJobTest : public TransportDownloadTest {
 protected:
  // The base set-up has to come first: storage_, downloader_ and context_, used below, are its
  // members.
  void SetUp() override {
    TransportDownloadTest::SetUp();
    updates::Depository next;
    next.set_build_id("101");
    for (const char* name : {"D1", "D2"}) {
      auto* depot = next.add_depots();
      depot->set_name(name);
      depot->set_state(updates::Depot::DOWNLOADING);
    }
    storage_->store_next_depository(next);
    group_ = std::make_shared<capsule_download_group>(downloader_, context_);
  }
  void TearDown() override { group_->cancel(); }

  // The MAC and the size describe the plain capsule whichever form is served, because they are
  // compared with the result of decompressing or patching. The URL is the plain one too; the ".xz"
  // and ".delta-" endings seen in the tests are added to it by the code under test. `base`
  // replaces host_ when the depot should point to another address.
  updates::Depot_DownloadContext depot(const std::string& capsule, const std::string& name = "D1",
                                       const std::string& base = {}) const {
    updates::Depot_DownloadContext context;
    context.set_build_id("101");
    context.set_depot_name(name);
    context.set_url((base.empty() ? host_ : base) + "/depots/" + name);
    context.set_mac(fixture::sha256_hex(capsule));
    context.set_size(capsule.size());
    return context;
  }

  // The MAC of the old capsule is more than a record here: it ends the path of the delta, so a
  // test has to serve the delta under "/depots/D1.delta-" plus this digest.
  std::unique_ptr<cached_depot> cached(const std::string& old_capsule) const {
    auto cached = std::make_unique<cached_depot>();
    cached->stream = std::make_unique<std::istringstream>(old_capsule);
    cached->depot.set_name("D1");
    cached->depot.set_mac(fixture::sha256_hex(old_capsule));
    return cached;
  }

  // Waits until the depot is handed over or an error is set.
  void wait_for_the_end() {
    // Waiting for either outcome lets an unexpected error show up in the expectations that follow
    // instead of as a timeout. The ASSERT leaves this helper only; after a timeout the calling
    // test goes on.
    ASSERT_TRUE(WaitUntil([&] { return !context_->downloaded().empty() || !context_->errors().empty(); }));
  }
  std::vector<std::string> requested_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : server_.requests()) paths.push_back(request.path);
    return paths;
  }
  // The digest stands for the capsule's bytes, which keeps a mismatch readable. With nothing
  // handed over the result is empty, which cannot equal a digest.
  std::string handed_over() const {
    const auto downloaded = context_->downloaded_bytes();
    return downloaded.empty() ? std::string() : fixture::sha256_hex(downloaded[0]);
  }
  updates::Depot_State state(const std::string& name = "D1") const { return storage_->get_depot_state("101", name); }

  // The new capsule has 200004 bytes, four more than the old one, so output of the old length
  // cannot pass for it.
  const std::string old_ = pattern(200000, "old capsule");
  const std::string new_ = pattern(200000, "new capsule") + "tail";
  std::shared_ptr<capsule_download_group> group_;
};

TEST_F(DepotJobTest, DeltaThenXzThenPlain) {
  // With an answer set for the plain path alone, the delta and the xz request both fail, and the
  // depot has to walk the whole chain in this order.
  server_.set("/depots/D1", Answer{.body = new_});
  const std::string m1 = fixture::sha256_hex(old_);
  group_->download_differential_depot_async(depot(new_), cached(old_));
  group_->start_capsule_download();
  wait_for_the_end();
  EXPECT_EQ(requested_paths(),
            (std::vector<std::string>{"/depots/D1.delta-" + m1, "/depots/D1.xz", "/depots/D1"}));
  EXPECT_EQ(handed_over(), fixture::sha256_hex(new_));
  EXPECT_TRUE(context_->errors().empty());
  EXPECT_EQ(state(), updates::Depot::DOWNLOADED);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to download 'D1' with code 8"));
}

TEST_F(DepotJobTest, ADeltaIsPatchedIntoThePrivateFolderAndChecked) {
  std::string delta;
  // The "-S none" option leaves out secondary compression, which the patch step does not accept,
  // as the "-S djw" case further down shows.
  ASSERT_TRUE(fixture::make_delta(old_, new_, "-S none", delta));
  server_.set("/depots/D1.delta-" + fixture::sha256_hex(old_), Answer{.body = delta});
  group_->download_differential_depot_async(depot(new_), cached(old_));
  group_->start_capsule_download();
  wait_for_the_end();
  EXPECT_EQ(handed_over(), fixture::sha256_hex(new_));
  const auto path = context_->downloaded().at(0).downloaded_temp_file_path();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), data_folder_ / "tmp");
  // The patched capsule is open to its owner alone (0600), and so is the folder around it (0700,
  // checked below).
  EXPECT_EQ(context_->downloaded_modes().at(0), 0600u);
  struct stat info {};
  ASSERT_EQ(::stat((data_folder_ / "tmp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A single request proves that the patch succeeded at the first attempt, since a fallback would
  // have asked for the xz capsule as well.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(context_->errors().empty());
  // The delta itself is gone from the job folder.
  EXPECT_TRUE(std::filesystem::is_empty(data_folder_ / "jobs"));
}

TEST_F(DepotJobTest, PatchesThatFailFallBackToXz) {
  const std::string other = pattern(200000, "something else");
  struct Case {
    std::string name, target, options;
    bool mac_mismatch;
  };
  // The two cases fail at different points. The first delta is valid but yields 200000 bytes of
  // other text; that is below the declared 200004, so the size limit lets it through and the MAC
  // check has to catch it. The second would yield the right capsule, but its encoding makes the
  // patching itself fail.
  const Case cases[] = {
      {"output misses the MAC", other, "-S none", true},
      {"secondary compression", new_, "-S djw", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string delta;
    ASSERT_TRUE(fixture::make_delta(old_, c.target, c.options, delta));
    server_.set("/depots/D1.delta-" + fixture::sha256_hex(old_), Answer{.body = delta});
    server_.set("/depots/D1.xz", Answer{.body = fixture::xz_compress(new_, 0)});
    // A new context per case makes the indexes into the state changes and the list of removed
    // cache entries below count from this case on.
    auto context = std::make_shared<testing_support::pipeline::RecordingDownloadContext>(storage_, configuration_);
    // The previous case left the depot in another state, so the current one is read and passed as
    // the state to change from.
    storage_->change_depot_state("101", "D1", state(), updates::Depot::DOWNLOADING);
    auto group = std::make_shared<capsule_download_group>(downloader_, context);
    group->download_differential_depot_async(depot(new_), cached(old_));
    group->start_capsule_download();
    ASSERT_TRUE(WaitUntil([&] { return !context->downloaded().empty(); }));
    EXPECT_EQ(fixture::sha256_hex(context->downloaded_bytes().at(0)), fixture::sha256_hex(new_));
    // The failed patch put the depot back to REQUESTED and dropped its cache entry.
    const auto changes = context->state_changes();
    // The second recorded change is the one of interest: the finished delta download had already
    // brought the depot to DOWNLOADED when its patch failed.
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[1].from, updates::Depot::DOWNLOADED);
    EXPECT_EQ(changes[1].to, updates::Depot::REQUESTED);
    // The dropped entry is named by the MAC of the new capsule, not by that of the cached base.
    EXPECT_EQ(context->removed_cache_entries(), std::vector<std::string>{fixture::sha256_hex(new_)});
    EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "Depot onComplete: Depot D1 ("));
    EXPECT_TRUE(context->errors().empty());
    // The server's record runs on across the cases, so the xz capsule was asked for once after the
    // first case and twice after the second.
    EXPECT_EQ(server_.requests_for("/depots/D1.xz").size(), c.mac_mismatch ? 1u : 2u);
  }
  // Nothing of the failed patches stays in the private folder once their jobs have ended.
  ASSERT_TRUE(std::filesystem::exists(data_folder_ / "tmp"));
  // The folder is polled because a job may end later than the hand-over the loop waited for. The
  // existence check above comes first since is_empty throws for a missing path.
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::is_empty(data_folder_ / "tmp"); }));
}

TEST_F(DepotJobTest, AnXzCapsuleLongerThanTheDepotStopsAtItsSizeAndFallsBackToPlain) {
  // The extra 4 MiB of one repeated letter compress to very little, so the transfer stays within
  // its own limit and it is the decompressor that meets the limit: 4394308 bytes of content
  // against a declared 200004.
  server_.set("/depots/D1.xz", Answer{.body = fixture::xz_compress(new_ + std::string(4 << 20, 'x'), 0)});
  server_.set("/depots/D1", Answer{.body = new_});
  group_->download_compressed_depot_async(depot(new_), 1);
  group_->start_capsule_download();
  wait_for_the_end();
  EXPECT_EQ(handed_over(), fixture::sha256_hex(new_));
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "Exception during XZ decompression: "));
  EXPECT_EQ(requested_paths(), (std::vector<std::string>{"/depots/D1.xz", "/depots/D1"}));
  EXPECT_TRUE(context_->errors().empty());
}

// A capsule transfer may bring no more than the depot's declared size (with some room for its
// xz form): past that it stops, and the depot goes on as after a cut transfer, an xz download
// with the plain capsule, a plain one back to REQUESTED with the error.
TEST_F(DepotJobTest, ATransferPastTheDeclaredSizeStopsAndFallsBack) {
  struct Case {
    std::uint32_t compression;
    std::vector<std::string> paths;
    bool handed_over;
  };
  // An xz download still has the plain capsule to turn to, so the first case ends with a
  // hand-over; a plain one has nothing left, so the second ends with the error.
  const Case cases[] = {
      {1, {"/depots/D1.xz", "/depots/D1"}, true},
      {0, {"/depots/D1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compression);
    // The server keeps the requests of earlier cases; this count marks where the current case
    // begins, and the paths are compared from there.
    const std::size_t before = server_.requests().size();
    server_.set("/depots/D1.xz", Answer{.generated_size = 16u << 20});
    // The 16 MiB answer is about 84 times the declared size. In the xz case the plain path has to
    // serve the real capsule, or the fallback would be stopped too.
    server_.set("/depots/D1",
                c.compression == 1 ? Answer{.body = new_} : Answer{.generated_size = 16u << 20});
    auto context =
        std::make_shared<testing_support::pipeline::RecordingDownloadContext>(storage_, configuration_);
    storage_->change_depot_state("101", "D1", state(), updates::Depot::DOWNLOADING);
    auto group = std::make_shared<capsule_download_group>(downloader_, context);
    group->download_compressed_depot_async(depot(new_), c.compression);
    group->start_capsule_download();
    ASSERT_TRUE(WaitUntil([&] { return !context->downloaded().empty() || !context->errors().empty(); }));
    std::vector<std::string> paths;
    for (const auto& request : server_.requests()) paths.push_back(request.path);
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
              c.paths);
    EXPECT_TRUE(
        log_.contains_prefix(spdlog::level::err, "Downloader: the response passed the output limit of "));
    if (c.handed_over) {
      EXPECT_EQ(fixture::sha256_hex(context->downloaded_bytes().at(0)), fixture::sha256_hex(new_));
      EXPECT_TRUE(context->errors().empty());
    } else {
      EXPECT_TRUE(context->downloaded().empty());
      EXPECT_EQ(context->errors(),
                (std::vector<std::pair<std::int32_t, std::string>>{{4, "Unexpected file size received"}}));
      EXPECT_EQ(state(), updates::Depot::REQUESTED);
    }
  }
}

// Whatever the depot declares, a plain capsule's transfer may bring at least 64 KiB: an error page
// longer than a tiny capsule gets its status's retries like any other, and ends with them spent,
// not as a cut transfer; so does one for a size that is not known (none declared, or a negative
// one, which arrives read as unsigned).
TEST_F(DepotJobTest, AnErrorPageLongerThanATinyOrUnknownSizeIsRetriedLikeAnyOther) {
  const auto clock = standins::clock::use_virtual();  // the back-off of 10, 20 and 60 s passes at once
  // The page is longer than the five declared bytes, yet far below the 64 KiB floor, so it can be
  // read to its end and judged by its status.
  const std::string error_page(2048, 'e');
  struct Case {
    const char* name;
    std::uint64_t declared;
  };
  // Read as unsigned, -5 becomes 18446744073709551611, so the third case also covers a limit
  // computed from a number near the top of the 64-bit range.
  const Case cases[] = {
      {"a few bytes", 5},
      {"none declared", 0},
      {"negative", static_cast<std::uint64_t>(std::int64_t{-5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set("/depots/D1", Answer{.status = 500, .body = error_page});
    const std::size_t before = server_.requests_for("/depots/D1").size();
    auto context =
        std::make_shared<testing_support::pipeline::RecordingDownloadContext>(storage_, configuration_);
    storage_->change_depot_state("101", "D1", state(), updates::Depot::DOWNLOADING);
    auto group = std::make_shared<capsule_download_group>(downloader_, context);
    auto declared = depot(new_);
    // Only the size is replaced. The MAC does not matter here, as no answer of this test is a
    // capsule.
    declared.set_size(c.declared);
    group->download_compressed_depot_async(declared, 0);
    group->start_capsule_download();
    ASSERT_TRUE(WaitUntil([&] { return !context->errors().empty(); }));
    EXPECT_EQ(context->errors(), (std::vector<std::pair<std::int32_t, std::string>>{{7, ""}}));
    // Requests add up over the cases, hence the difference: one first request plus one after each
    // of the waits of 10, 20 and 60 s makes four.
    EXPECT_EQ(server_.requests_for("/depots/D1").size() - before, 4u)
        << "the first request and three retries";
    EXPECT_EQ(state(), updates::Depot::REQUESTED);
  }
  // Checked once after the loop, this covers the three cases together: none of them may have been
  // taken for an overlong transfer.
  EXPECT_FALSE(
      log_.contains_prefix(spdlog::level::err, "Downloader: the response passed the output limit of "));
}

TEST_F(DepotJobTest, DownloadsThatCannotBeMendedEndInRequestedWithTheError) {
  const auto clock = standins::clock::use_virtual();  // the back-off of 10, 20 and 60 s passes at once
  const std::string closed = "https://127.0.0.1:" + std::to_string(norv::downloader::test::closed_port());
  // Both forms end alike: code 7 is not among the codes worth a fallback, so the xz download does
  // not go on to the plain capsule.
  for (const std::uint32_t compression : {1u, 0u}) {
    SCOPED_TRACE(compression);
    auto context = std::make_shared<testing_support::pipeline::RecordingDownloadContext>(storage_, configuration_);
    storage_->change_depot_state("101", "D1", state(), updates::Depot::DOWNLOADING);
    auto group = std::make_shared<capsule_download_group>(downloader_, context);
    group->download_compressed_depot_async(depot(new_, "D1", closed), compression);
    group->start_capsule_download();
    ASSERT_TRUE(WaitUntil([&] { return !context->errors().empty(); }));
    EXPECT_EQ(context->errors(), (std::vector<std::pair<std::int32_t, std::string>>{{7, ""}}));
    EXPECT_EQ(state(), updates::Depot::REQUESTED);
    EXPECT_TRUE(context->downloaded().empty());
    // Every back-off tick reached the pipeline: 10..1, 20..1, 60..1, each wait ending with (0, 0).
    const auto countdowns = context->countdowns();
    // The waits give 10 + 20 + 60 = 90 ticks with code 3, and each wait adds its closing (0, 0),
    // so 93 entries are expected. Comparing the whole list also catches a tick that is doubled,
    // missing or out of order.
    std::vector<std::pair<std::int32_t, std::uint32_t>> expected;
    for (const std::uint32_t wait : {10u, 20u, 60u}) {
      for (std::uint32_t left = wait; left > 0; --left) expected.emplace_back(3, left);
      expected.emplace_back(0, 0);
    }
    EXPECT_EQ(countdowns, expected);
  }
}

TEST_F(DepotJobTest, PlainFailuresCarryTheirMessage) {
  // Status 403 arrives as code 9. That code would send a delta or xz download to its next form,
  // but a plain capsule has none, so the error and its text reach the pipeline.
  server_.set("/depots/D1", Answer{.status = 403});
  group_->download_compressed_depot_async(depot(new_), 0);
  group_->start_capsule_download();
  wait_for_the_end();
  EXPECT_EQ(context_->errors(),
            (std::vector<std::pair<std::int32_t, std::string>>{{9, "Remote server reported file not found"}}));
  EXPECT_EQ(state(), updates::Depot::REQUESTED);
}

TEST_F(DepotJobTest, UnpackProgressOnceAtTwoMebibytesAndOnlyAfterEveryDownload) {
  // The size is chosen for the reporting step of more than 1 MiB: after the report at 2 MiB the
  // remaining move to 3 MiB is exactly 1 MiB, which is not enough for a second one.
  const std::string big = pattern(3 * 1024 * 1024, "big capsule");
  server_.set("/depots/D1.xz", Answer{.body = fixture::xz_compress(big, 0)});
  group_->download_compressed_depot_async(depot(big), 1);
  group_->start_capsule_download();
  wait_for_the_end();
  ASSERT_TRUE(context_->errors().empty());
  EXPECT_EQ(handed_over(), fixture::sha256_hex(big));
  std::vector<testing_support::pipeline::RecordedProgress> unpack;
  // Download progress is recorded in the same list, so the unpack entries are picked out by their
  // type.
  for (const auto& p : context_->progress())
    if (p.type == updates::Status::UNCOMPRESS) unpack.push_back(p);
  ASSERT_EQ(unpack.size(), 1u);
  EXPECT_EQ(unpack[0].done, 2u * 1024 * 1024);
  EXPECT_EQ(unpack[0].total, 3u * 1024 * 1024);
  EXPECT_EQ(context_->unpack_started(), 1);
  EXPECT_FLOAT_EQ(unpack[0].percent, 200.0f / 3.0f);
  // The compressed download is gone; the decompressed file is the job's until it ends.
  EXPECT_FALSE(std::filesystem::exists(
      std::filesystem::path(context_->downloaded()[0].downloaded_temp_file_path()).replace_extension("")));

  // The same capsule while another one still downloads: no unpack progress is published.
  auto context = std::make_shared<testing_support::pipeline::RecordingDownloadContext>(storage_, configuration_);
  auto group = std::make_shared<capsule_download_group>(downloader_, context);
  // D2 gets no answer, so its download stays among the running ones while the big capsule is
  // unpacked.
  server_.set("/depots/D2", Answer{.silent = true});
  group->download_compressed_depot_async(depot("x", "D2"), 0);
  group->download_compressed_depot_async(depot(big), 1);
  group->start_capsule_download();
  ASSERT_TRUE(WaitUntil([&] { return !context->downloaded().empty(); }));
  for (const auto& p : context->progress()) EXPECT_NE(p.type, updates::Status::UNCOMPRESS);
  EXPECT_EQ(context->unpack_started(), 0);
  // TearDown cancels group_ alone; this local group still has the silent download running and must
  // be cancelled here.
  group->cancel();
}

}  // namespace
}  // namespace norv::pipeline::test
