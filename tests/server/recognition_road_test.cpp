// The recognition road with stand-in engines: what it stores, saves, counts, logs and alerts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "common/image.hpp"
#include "enrichment/cloud_client.hpp"
#include "records/database.hpp"
#include "server/lifecycle.hpp"
#include "server/process_image.hpp"
#include "server/recognition_response.hpp"
#include "server/recognition_routes.hpp"
#include "server/result_images.hpp"
#include "server/state.hpp"

namespace vs = vantoria::server;
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// Runs the recognition road with scripted engines but a real database file and real image files in
// a temporary folder. RoadTest builds the server context; its run() passes a generated JPEG and
// fresh fakes to process_image_with(), and the tests hold the answer against the stored rows, the
// image folder and the log queue. Other tests call the neighbouring steps directly: placing and
// withdrawing image files, clearing orphans at start-up, switching the enrichment client under
// load, shaping the response and refusing internal URLs.
class FakeDetector : public vantoria::recognition::DetectorRole {
 public:
  explicit FakeDetector(ordered_json boxes) : boxes_(std::move(boxes)) {}
  std::vector<vantoria::recognition::Detection> detect(const cv::Mat*) override {
    std::vector<vantoria::recognition::Detection> out;
    for (const auto& b : boxes_) out.push_back({b["bbox"].get<std::array<long long, 4>>(), b["score"].get<double>()});
    return out;
  }

 private:
  ordered_json boxes_;
};

// Reads the i-th crop as texts[i].
class FakeReader : public vantoria::recognition::ReaderRole {
 public:
  explicit FakeReader(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  // The counter runs on over the reader's whole life and wraps round, so a reader shared by
  // several runs continues with the next text. The list must not be empty, as its size is the
  // divisor. The confidence is 87 for every crop, which the watchlist test expects back.
  vantoria::recognition::Reading predict(const cv::Mat&) override { return {texts_.at(next_++ % texts_.size()), 87}; }

 private:
  std::vector<std::string> texts_;
  std::size_t next_ = 0;
};

class FakeEnrichment : public vantoria::enrichment::EnrichmentClient {
 public:
  // Must be set before enrich() is called, since an empty std::function throws. It may throw
  // itself to play a failed call.
  std::function<ordered_json(const ordered_json&)> answer;
  vantoria::enrichment::EnrichmentReply enrich(const cv::Mat&,
                                               const std::vector<vantoria::enrichment::PlateQuery>& plates) override {
    // The scripted JSON passes through the real read_reply(), so the tests cover the parsing of a
    // reply as well.
    return vantoria::enrichment::read_reply(answer(vantoria::enrichment::to_json(plates)));
  }
};

std::string jpeg_of(int width, int height) {
  // cv::Mat takes rows before columns, hence height first.
  cv::Mat img(height, width, CV_8UC3, cv::Scalar(40, 120, 200));
  const auto bytes = vantoria::image::encode_jpeg(img, 90);
  return {bytes.begin(), bytes.end()};
}

// Corners in pixels, left, top, right, bottom, and not a width and height: box(100, 200, 300, 260)
// is 200 wide and 60 high.
ordered_json box(int l, int t, int r, int b) { return {{"bbox", {l, t, r, b}}, {"score", 0.93}}; }

std::vector<std::string> log_messages(const vs::ServerState& state) {
  std::vector<std::string> out;
  for (const auto& r : state.log_queue.snapshot()) out.push_back((*r)["message"].get<std::string>());
  return out;
}

// Messages logged after the record mark (all of them for none).
std::vector<std::string> messages_since(const vs::ServerState& state, const vs::Event& mark) {
  const auto all = state.log_queue.snapshot();
  auto it = all.begin();
  for (auto j = all.begin(); j != all.end(); ++j) {
    // Compares the record itself and not its text, so an equal message logged earlier is not taken
    // for the mark. A mark no longer in the queue leaves the start at the first record.
    if (*j == mark) it = j + 1;
  }
  std::vector<std::string> out;
  for (; it != all.end(); ++it) out.push_back((**it)["message"].get<std::string>());
  return out;
}

bool logged(const vs::ServerState& state, const std::string& prefix) {
  for (const auto& m : log_messages(state)) {
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test. Callers stop their prefix before the part of the line that varies.
    if (m.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class RoadTest : public ::testing::Test {
 protected:
  std::shared_ptr<vs::ServerContext> ctx = std::make_shared<vs::ServerContext>();
  // Refers into *ctx, so it has to stay declared after ctx: members are initialised in order of
  // declaration.
  vs::ServerState& state = ctx->state;

  void SetUp() override {
    // The random number keeps test runs going on at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("vt_road_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "results");
    state.results_dir.store(std::make_shared<const fs::path>(dir_ / "results"));
    db_ = std::make_shared<vantoria::records::ANPRDatabase>(dir_ / "server_history.db");
    state.db.store(db_);
  }
  void TearDown() override {
    // The state and the fixture each hold the database; both let go before the folder with its
    // file is deleted.
    state.db.store(nullptr);
    db_.reset();
    fs::remove_all(dir_);
  }
  ordered_json run(ordered_json boxes, std::vector<std::string> texts, int use_mmc = 0,
                   const std::string& ip = "unknown") {
    // New engines for each run, so the reader starts again at the first text. The picture is 1280
    // x 720, and the boxes passed in are meant for that size.
    vs::RoadEngines engines{std::make_shared<FakeDetector>(std::move(boxes)),
                            std::make_shared<FakeReader>(std::move(texts))};
    return vs::process_image_with(*ctx, engines, jpeg_of(1280, 720), ip, use_mmc);
  }
  fs::path images() const { return dir_ / "results" / "images"; }

  fs::path dir_;
  std::shared_ptr<vantoria::records::ANPRDatabase> db_;
};

TEST_F(RoadTest, StoresSavesLogsAndAlertsInOrder) {
  // Written with a hyphen and a space, while the reader returns VT482KX: the match has to ignore
  // both, and the hit must report each spelling under its own key.
  db_->add_watchlist("VT-482 KX", "stolen");
  auto queue = std::make_shared<vs::EventQueue>();
  // Subscribed before the run, so that the queue receives the events the run sends out.
  ctx->sse_subscribers.add(queue);
  const auto before = state.request_count.load();

  const ordered_json resp = run(ordered_json::array({box(100, 200, 300, 260), box(500, 300, 700, 360)}),
                                {"VT482KX", "AB12CD"}, 0, "10.1.2.3");
  ctx->sse_subscribers.remove(queue);

  std::vector<std::string> keys;
  for (const auto& [k, v] : resp.items()) keys.push_back(k);
  // ordered_json keeps insertion order, so this fixes the order of the keys as well as their
  // presence. There is no enrichment key because the run did not ask for it.
  EXPECT_EQ(keys, (std::vector<std::string>{"detection_id", "results", "processing_sec", "detector_sec", "ocr_sec",
                                            "watchlist_hits", "image_paths"}));
  const auto id = resp["detection_id"].get<std::int64_t>();
  const std::string sid = std::to_string(id);
  EXPECT_EQ(resp["image_paths"],
            (ordered_json{{"full", sid + "_full.jpg"},
                          {"thumbnail", sid + "_thumb.jpg"},
                          {"crops", ordered_json::array({sid + "_crop_0.jpg", sid + "_crop_1.jpg"})}}));
  const cv::Mat thumb = cv::imread((images() / (sid + "_thumb.jpg")).string());
  // The longer side shrinks to 480: 480 / 1280 = 0.375, and 720 * 0.375 = 270.
  EXPECT_EQ(thumb.size(), cv::Size(480, 270));
  const cv::Mat crop = cv::imread((images() / (sid + "_crop_0.jpg")).string());
  EXPECT_EQ(crop.size(), cv::Size(240, 100));  // pad 20 around 200 x 60

  const auto row = db_->get_detection(id);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["plates"], ordered_json::array({"VT482KX", "AB12CD"}));
  EXPECT_EQ((*row)["image_path"], sid + "_full.jpg");
  EXPECT_EQ((*row)["thumbnail_path"], sid + "_thumb.jpg");
  // The count goes up once per picture, although this one holds two plates.
  EXPECT_EQ(state.request_count.load(), before + 1);

  ASSERT_EQ(resp["watchlist_hits"].size(), 1u);
  const ordered_json& hit = resp["watchlist_hits"][0];
  EXPECT_EQ(hit["plate"], "VT482KX");
  EXPECT_EQ(hit["watchlist_plate"], "VT-482 KX");
  EXPECT_EQ(hit["label"], "stolen");
  EXPECT_EQ(hit["confidence"], 87);
  EXPECT_EQ(db_->get_alerts().size(), 1u);
  EXPECT_TRUE(logged(state, "10.1.2.3 - Detected: VT482KX, AB12CD ("));

  // The warning record, then the alert event right after it.
  std::vector<vs::Event> events;
  while (auto e = queue->pop(std::chrono::milliseconds(0))) events.push_back(*e);
  // Starts one past the end to mean "not found". The check that at + 1 lies inside the list then
  // fails both for a missing warning and for a warning with no event after it.
  std::size_t at = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if ((*events[i])["message"] == "WATCHLIST ALERT: 'VT482KX' matches 'VT-482 KX' [stolen]") at = i;
  }
  ASSERT_LT(at + 1, events.size());
  const ordered_json& alert = *events[at + 1];
  EXPECT_EQ(alert["level"], "alert");
  EXPECT_EQ(alert["message"], "WATCHLIST ALERT: VT482KX [stolen]");
  // The event carries the same hit object as the answer, so a subscriber and the caller see equal
  // data.
  EXPECT_EQ(alert["alert"], hit);
  EXPECT_EQ(alert["detection_id"], id);
}

TEST_F(RoadTest, NoPlatesAndNoDatabase) {
  state.db.store(nullptr);
  const ordered_json resp = run(ordered_json::array(), {"X"});
  EXPECT_TRUE(resp["detection_id"].is_null());
  EXPECT_EQ(resp["results"], ordered_json::array());
  // File names are built from the detection id; with no database there is no id, so nothing is
  // named and the images folder is not even made.
  EXPECT_EQ(resp["image_paths"], ordered_json::object());
  EXPECT_FALSE(fs::exists(images()));
  EXPECT_TRUE(logged(state, "unknown - No plates ("));
}

TEST_F(RoadTest, DetectionIsStoredWholeOrNotAtAll) {
  db_->add_watchlist("VT482KX", "stolen");
  // Counts history rows and alerts together: 0 means nothing was left behind, and one stored
  // detection with its watchlist hit gives 2.
  const auto stored = [&] { return db_->get_history().size() + db_->get_alerts().size(); };
  const auto image_files = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(images(), ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    // A directory listing has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  };
  // These engines serve all three calls below; with a single text the reader returns the same
  // plate each time.
  vs::RoadEngines engines{std::make_shared<FakeDetector>(ordered_json::array({box(1, 1, 50, 20)})),
                          std::make_shared<FakeReader>(std::vector<std::string>{"VT482KX"})};

  // Wider than a JPEG may be: refused before the work, nothing stored.
  std::vector<std::uint8_t> wide;
  // Sent as PNG because a JPEG cannot hold it: one column more than the limit, and just 2 rows to
  // keep it small.
  cv::imencode(".png", cv::Mat(2, vs::kMaxJpegSide + 1, CV_8UC3, cv::Scalar(1, 2, 3)), wide);
  // Caught by hand and not with EXPECT_THROW, because the exact message is part of what is
  // checked.
  try {
    vs::process_image_with(*ctx, engines, std::string(wide.begin(), wide.end()), "unknown", 0);
    ADD_FAILURE() << "stored";
  } catch (const vantoria::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Image is 65501 x 2 pixels: a side longer than 65500 pixels cannot be stored as JPEG");
  }
  EXPECT_EQ(stored(), 0u);

  // An image file that cannot take its name (a folder is in the way) undoes the row, its alert
  // and the files already named.
  fs::create_directories(images() / "1_crop_0.jpg");
  // The blocking folder is named for id 1, so this relies on the refused picture before it having
  // used up no id.
  EXPECT_THROW(vs::process_image_with(*ctx, engines, jpeg_of(640, 360), "unknown", 0), vantoria::OSError);
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(image_files(), std::vector<std::string>{"1_crop_0.jpg"});

  fs::remove(images() / "1_crop_0.jpg");
  const ordered_json resp = vs::process_image_with(*ctx, engines, jpeg_of(640, 360), "unknown", 0);
  // Still id 1: undoing the failed detection gave its number back.
  EXPECT_EQ(resp["detection_id"], 1);
  EXPECT_EQ(stored(), 2u);
  EXPECT_EQ(image_files(), (std::vector<std::string>{"1_crop_0.jpg", "1_full.jpg", "1_thumb.jpg"}));
}

// Waits (bounded) in detect() until the full image and the thumbnail exist under temporary
// names, and notes whether they came.
class WaitingDetector : public FakeDetector {
 public:
  WaitingDetector(ordered_json boxes, fs::path dir) : FakeDetector(std::move(boxes)), dir_(std::move(dir)) {}
  std::vector<vantoria::recognition::Detection> detect(const cv::Mat* img) override {
    // The time limit turns a road that writes images only after the detection into a failed check,
    // where an endless wait would hang the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!written_beside && std::chrono::steady_clock::now() < until) {
      int found = 0;
      // The folder may not exist yet on the first rounds. The error then just ends the scan, and
      // the next round looks again.
      std::error_code ec;
      for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Searches anywhere in the name, since temporary names may carry more text around these
        // endings. The whole "or" is evaluated before it is added, so one file counts at most
        // once.
        found += name.find("_full.jpg") != std::string::npos || name.find("_thumb.jpg") != std::string::npos;
      }
      written_beside = found == 2;
      if (!written_beside) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return FakeDetector::detect(img);
  }
  // Atomic because detect() sets it on the pool's worker while the test reads it from its own
  // thread.
  std::atomic<bool> written_beside{false};

 private:
  fs::path dir_;
};

// On the worker pool the full image and the thumbnail are written while the recognition runs;
// the answer's files are whole and named once it arrives.
TEST_F(RoadTest, FullImageAndThumbnailAreWrittenBesideTheRecognition) {
  auto detector = std::make_shared<WaitingDetector>(ordered_json::array({box(100, 200, 300, 260)}), images());
  vs::RoadEngines engines{detector, std::make_shared<FakeReader>(std::vector<std::string>{"VT482KX"})};
  // The only worker sits in detect() until both files show up, so writing them must not depend on
  // a second worker being free.
  vs::WorkerPool pool(1);
  // The task captures locals by reference; the get() in the same statement keeps them alive until
  // it has finished.
  const ordered_json resp =
      pool.submit([&] { return vs::process_image_with(*ctx, engines, jpeg_of(1280, 720), "unknown", 0); }).get();
  EXPECT_TRUE(detector->written_beside.load());
  const std::string sid = std::to_string(resp["detection_id"].get<std::int64_t>());
  EXPECT_EQ(resp["image_paths"]["crops"], ordered_json::array({sid + "_crop_0.jpg"}));
  EXPECT_EQ(cv::imread((images() / (sid + "_full.jpg")).string()).size(), cv::Size(1280, 720));
  EXPECT_EQ(cv::imread((images() / (sid + "_thumb.jpg")).string()).size(), cv::Size(480, 270));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(images())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Exactly these three names: a leftover temporary file would show up as a fourth.
  EXPECT_EQ(names, (std::vector<std::string>{sid + "_crop_0.jpg", sid + "_full.jpg", sid + "_thumb.jpg"}));
}

TEST_F(RoadTest, StartUpRemovesImagesOfVanishedDetections) {
  // Gives the ids 1, 2 and 3, of which 2 is deleted next.
  for (int i = 0; i < 3; ++i) db_->add_detection({});
  db_->delete_detection(2);  // a delete stopped before its files went
  fs::create_directories(images());
  // 4: a recognition stopped before its commit; 9: never handed out by this file.
  for (const char* name : {"1_full.jpg", "2_full.jpg", "2_thumb.jpg", "2_crop_0.jpg", "3_crop_0.jpg", "4_full.jpg",
                           "9_full.jpg", "notes.txt"}) {
    std::ofstream(images() / name) << "x";
  }
  // The four are the three files of id 2 and 4_full.jpg, whose id is the next one due after 3.
  // Files of the living rows stay, and so does notes.txt, which carries no id.
  EXPECT_EQ(vs::remove_orphaned_images(images(), *db_), 4u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(images())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"1_full.jpg", "3_crop_0.jpg", "9_full.jpg", "notes.txt"}));
}

TEST_F(RoadTest, UsageLinesAndQuotaFlag) {
  struct Case {
    const char* name;
    ordered_json reply;               // the enrichment reply's usage keys, or null: the call throws
    bool quota_refusal;               // thrown as the cloud client's quota refusal
    std::optional<std::string> line;  // the expected usage or quota line
    bool flag;
    // This field and the next have defaults, so a row may leave them out.
    const char* error = "Rate limit reached";  // thrown when the reply is null and no quota refusal
    const char* backend = "cloud";
  };
  // The usage rows sit on the thresholds: 95 of 100 is critical, 90 is a warning and 89 is silent.
  // 1899 of 2000 is 94.95 percent, which prints as 95 but stays a warning because the unrounded
  // value is compared.
  const std::vector<Case> cases = {
      {"critical",
       {{"mmc_calls_today", 95}, {"mmc_daily_limit", 100}},
       false,
       "MMC quota critical: 95/100 (95%) -- 5 remaining",
       false},
      {"warning",
       {{"mmc_calls_today", 90}, {"mmc_daily_limit", 100}},
       false,
       "MMC quota warning: 90/100 (90%) -- 10 remaining",
       false},
      {"rounded shown, unrounded tested",
       {{"mmc_calls_today", 1899}, {"mmc_daily_limit", 2000}},
       false,
       "MMC quota warning: 1899/2000 (95%) -- 101 remaining",
       false},
      {"below", {{"mmc_calls_today", 89}, {"mmc_daily_limit", 100}}, false, std::nullopt, false},
      {"quota refusal", nullptr, true, "MMC quota exhausted: Daily quota exceeded. /api/anpr/mmc", true},
      // Any cloud error text naming a quota or a limit, in any case, under any cloud backend word.
      {"cloud failure naming a limit", nullptr, false, "MMC quota exhausted: ", true},
      {"cloud failure naming a quota", nullptr, false, "MMC quota exhausted: ", true, "QUOTA exceeded for account"},
      {"odd cloud backend word", nullptr, true, "MMC quota exhausted: Daily quota", true, "", "Cloudy"},
      {"other cloud failure", nullptr, false, std::nullopt, false, "connection reset"},
      {"local engine naming a limit", nullptr, false, std::nullopt, false, "context limit", "local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row: a flag left set by the row before would keep the client from being
    // asked at all.
    state.mmc_quota_exhausted = false;
    state.mmc_backend.set(c.backend);
    auto client = std::make_shared<FakeEnrichment>();
    client->answer = [&](const ordered_json& items) -> ordered_json {
      // Tested first, because rows with a quota refusal also have a null reply and would otherwise
      // throw the general error.
      if (c.quota_refusal) throw vantoria::enrichment::QuotaExceededError("Daily quota exceeded");
      if (c.reply.is_null()) throw vantoria::RuntimeError(c.error);
      ordered_json r = c.reply;
      r["results"] = ordered_json::array();
      // One entry for each plate asked about, so the reply lines up with the query.
      for (std::size_t i = 0; i < items.size(); ++i) r["results"].push_back({{"mmc_make", "Skoda"}});
      return r;
    };
    state.mmc.store(client);
    // Marks the newest record before the run, so that quota lines from earlier rows are not
    // counted for this one. An empty queue gives no mark, and then every message counts.
    const auto mark = state.log_queue.newest(1);
    const ordered_json resp = run(ordered_json::array({box(100, 200, 300, 260)}), {"VT482KX"}, 1);
    const std::vector<std::string> fresh = messages_since(state, mark.empty() ? nullptr : mark.front());
    bool seen = false;
    for (const auto& m : fresh) {
      if (m.starts_with("MMC quota")) {
        // Fails on a quota line in a row that expects none; the check after the loop catches an
        // expected line that never came. The expected text is only a prefix, so the tail of an
        // error message is free.
        EXPECT_TRUE(c.line && m.starts_with(*c.line)) << m;
        seen = true;
      }
    }
    EXPECT_EQ(seen, c.line.has_value());
    EXPECT_EQ(state.mmc_quota_exhausted.load(), c.flag);
    // Put back so that the runs after the table do not inherit the last row's "local".
    state.mmc_backend.set("cloud");
    if (c.reply.is_object()) {
      EXPECT_EQ(resp["results"][0]["mmc_make"], "Skoda");
    }
  }

  // With the flag set the client is not asked; without a client the other warning.
  auto untouched = std::make_shared<FakeEnrichment>();
  untouched->answer = [](const ordered_json&) -> ordered_json {
    // Records a failure without throwing; an exception here might be taken for a failed cloud call
    // and go unnoticed.
    ADD_FAILURE() << "client asked";
    return {};
  };
  state.mmc.store(untouched);
  state.mmc_quota_exhausted = true;
  EXPECT_EQ(run(ordered_json::array({box(1, 1, 50, 20)}), {"A1"}, 1)["mmc_error"], vs::kQuotaWarning);
  // The flag is still set, but a run that does not ask for enrichment gets no warning.
  EXPECT_EQ(run(ordered_json::array({box(1, 1, 50, 20)}), {"A1"}, 0).count("mmc_error"), 0u);
  state.mmc_quota_exhausted = false;
  state.mmc.store(nullptr);
  EXPECT_EQ(run(ordered_json::array({box(1, 1, 50, 20)}), {"A1"}, 1)["mmc_error"], vs::kClientWarning);
  // A missing client is reported to the caller but must not count as a used-up quota.
  EXPECT_FALSE(state.mmc_quota_exhausted.load());
}

TEST_F(RoadTest, SaveImagesNamesCropsAndFailures) {
  const cv::Mat img(1080, 1920, CV_8UC3, cv::Scalar(10, 20, 30));
  const fs::path results = dir_ / "results";
  struct Case {
    ordered_json boxes;
    std::vector<cv::Rect> crops;  // expected crop rectangles
  };
  // The margin in these rows is a tenth of the box width. The first box is 200 wide, so 20 is
  // added on each side. The second, 100 wide, gets 10 but is cut at 0 to the left and top, giving
  // 115 x 55. The third starts at 1800 after truncation, gets 12, and is cut at 1920 and 1080,
  // giving 132 x 92.
  const std::vector<Case> cases = {
      {ordered_json::parse("[[100, 200, 300, 260]]"), {cv::Rect(80, 180, 240, 100)}},
      {ordered_json::parse("[[5, 5, 105, 45]]"), {cv::Rect(0, 0, 115, 55)}},
      {ordered_json::parse("[[1800.7, 1000.2, 1920, 1080]]"),
       {cv::Rect(1788, 988, 132, 92)}},  // truncated, clipped at the edges
  };
  for (const auto& c : cases) {
    // The temporary object is gone after this statement, yet its files are read below: once
    // placed, they outlive it. Each row reuses id 42 and so replaces the files of the row before.
    const ordered_json paths = vs::DetectionImages(results, img, c.boxes).place(42);
    ASSERT_EQ(paths["crops"].size(), c.crops.size());
    for (std::size_t i = 0; i < c.crops.size(); ++i) {
      EXPECT_EQ(cv::imread((images() / paths["crops"][i].get<std::string>()).string()).size(), c.crops[i].size());
    }
  }
  EXPECT_EQ(vs::thumbnail_size(1920, 1080), cv::Size(480, 270));
  EXPECT_EQ(vs::thumbnail_size(400, 300), cv::Size(400, 300));
  // The taller side decides here: 480 / 1000 = 0.48, and 300 * 0.48 = 144. The 400 x 300 picture
  // above already fits and is not enlarged.
  EXPECT_EQ(vs::thumbnail_size(300, 1000), cv::Size(144, 480));

  // A later detection with the same id and fewer boxes leaves no stale crop behind.
  vs::DetectionImages(results, img, ordered_json{{1, 1, 50, 20}, {60, 1, 120, 20}, {130, 1, 180, 20}}).place(7);
  // The detection before this under id 7 had three boxes and this one has none, so all its crops
  // have to go.
  EXPECT_EQ(vs::DetectionImages(results, img, ordered_json::array()).place(7)["crops"], ordered_json::array());
  EXPECT_FALSE(fs::exists(images() / "7_crop_0.jpg"));

  // A bad box fails the whole set before any file gets a detection's name; nothing is left.
  EXPECT_THROW(vs::DetectionImages(results, img, ordered_json{{1, 1, 50, 20}, {1, 2, 3}}), vantoria::ValueError);
  // Files that were placed and then withdrawn (the row was not stored) are gone too.
  {
    vs::DetectionImages withdrawn(results, img, ordered_json{{1, 1, 50, 20}});
    withdrawn.place(8);
    EXPECT_TRUE(fs::exists(images() / "8_crop_0.jpg"));
    // Called after place(), so it has to remove files that already bear their final names.
    withdrawn.withdraw();
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(images())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Id 42 keeps the files of the last table row, id 7 has no crops, and nothing remains of id 8 or
  // of the set with the three-number box.
  EXPECT_EQ(names,
            (std::vector<std::string>{"42_crop_0.jpg", "42_full.jpg", "42_thumb.jpg", "7_full.jpg", "7_thumb.jpg"}));

  vs::remove_detection_images(state.results_dir.load(), 7);
  for (const char* name : {"7_full.jpg", "7_thumb.jpg"}) EXPECT_FALSE(fs::exists(images() / name));
  EXPECT_TRUE(fs::exists(images() / "42_full.jpg"));
}

// One closable client among those switched in: a request that loaded it before the switch
// finishes with it, and a closed one refuses instead of answering.
class ClosableEnrichment : public vantoria::enrichment::EnrichmentClient {
 public:
  vantoria::enrichment::EnrichmentReply enrich(const cv::Mat&,
                                               const std::vector<vantoria::enrichment::PlateQuery>& plates) override {
    // Checked on entry only, so a call already past this point still returns its answer when
    // close() comes in between.
    if (closed_) throw vantoria::RuntimeError("closed");
    vantoria::enrichment::EnrichmentReply r;
    r.plates.assign(plates.size(), {{{"mmc_make", "Skoda"}}});
    return r;
  }
  bool has_close() const override { return true; }
  void close() override { closed_ = true; }

 private:
  // Atomic because the switching thread may close the client while a request thread is in
  // enrich().
  std::atomic<bool> closed_{false};
};

// Four threads make six requests each while the main thread keeps changing the client underneath
// them. No request may throw or return half an answer, whichever client it happened to load.
TEST_F(RoadTest, EnrichmentSwitchDuringRequests) {
  setenv("VANTORIA_ANPR_MMC_URL", "https://127.0.0.1:9/api/v1/mmc/anpr", 1);  // refused at once
  const ordered_json login = ordered_json::parse(R"({"username": "u", "signature": "s"})");
  const ordered_json cloud = ordered_json::parse(R"({"mmc": {"backend": "cloud"}})");
  const ordered_json off = ordered_json::parse(R"({"mmc": {"enabled": false}})");
  constexpr int kThreads = 4;
  constexpr int kEach = 6;
  std::atomic<int> running{kThreads};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        try {
          const ordered_json r = run(ordered_json::array({box(100, 200, 300, 260)}), {"VT482KX"}, 1);
          // Either outcome is right, a make from a working client or an error text from a failed
          // or absent one, but the plate itself must be there in both cases.
          const bool whole = r["results"].size() == 1 && r["results"][0]["ocr"] == "VT482KX" &&
                             (r["results"][0].contains("mmc_make") || r.contains("mmc_error"));
          if (!whole) ++bad;
        } catch (const std::exception&) {
          // An exception that left the thread function would end the whole process, so it is
          // counted here and checked after the join.
          ++bad;
        }
      }
      --running;
    });
  }
  // Switches until the last request thread has finished, and for 10000 steps at most.
  for (int step = 0; running > 0 && step < 10000; ++step) {
    // The four steps repeat in this order: cloud client, closable client put in directly, release
    // of whatever is set, enrichment switched off.
    switch (step % 4) {
      case 0: vs::_init_mmc(*ctx, cloud, login); break;
      case 1: state.mmc.store(std::make_shared<ClosableEnrichment>()); break;
      case 2: vs::_release_mmc(*ctx); break;
      default: vs::_init_mmc(*ctx, off, login); break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Joined before the counter is read and before the shared client and the environment are put
  // back.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
  vs::_release_mmc(*ctx);
  unsetenv("VANTORIA_ANPR_MMC_URL");
  state.mmc_backend.set("cloud");
}

TEST(RecognitionResponse, BuildsBothFormsAndLeavesNullsOutOfSingleAnswers) {
  // The extra pair of braces around the plate makes "results" an array with one object in it.
  const ordered_json result = {{"detection_id", 5},
                               {"results",
                                {{{"ocr", "AB1"},
                                  {"ocr_conf", 87},
                                  {"ltrb", {1, 2, 3, 4}},
                                  {"ltrb_conf", 93},
                                  {"mmc_make", "Skoda"},
                                  {"mmc_make_conf", 0.91},
                                  {"extra", 1}}}},
                               {"processing_sec", 0.12345},
                               {"detector_sec", 2.71828},
                               {"ocr_sec", 0},
                               {"watchlist_hits", ordered_json::array()},
                               {"image_paths", ordered_json::object()},
                               {"mmc_error", "x"}};
  const ordered_json full = vs::_build_response(result);
  // Times are rounded to three decimals: 0.12345 becomes 0.123 and 2.71828 becomes 2.718.
  EXPECT_EQ(full["processing_sec"], 0.123);
  EXPECT_EQ(full["detector_sec"], 2.718);
  // The full form keeps absent optional values as explicit nulls, inside each plate too;
  // without_nulls() then drops them at both levels.
  EXPECT_TRUE(full["mmc_model_sec"].is_null());
  EXPECT_TRUE(full["results"][0]["mmc_color"].is_null());
  EXPECT_FALSE(full.contains("image_paths"));
  const ordered_json single = vs::without_nulls(full);
  // Compared as a whole object, which also shows that the unknown key "extra" was not carried over
  // and that the raw names were replaced, such as "ocr" by "plate_text".
  EXPECT_EQ(single["results"][0], (ordered_json{{"plate_text", "AB1"},
                                                {"confidence", 87},
                                                {"bbox", {1, 2, 3, 4}},
                                                {"detection_confidence", 93},
                                                {"mmc_make", "Skoda"},
                                                {"mmc_make_conf", 0.91}}));
  EXPECT_FALSE(single.contains("error"));
  EXPECT_EQ(single["mmc_error"], "x");

  const ordered_json failed = vs::without_nulls(vs::_error_response("boom"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : failed.items()) keys.push_back(k);
  // Results and timings hold values even in a failed answer, so they survive the removal of nulls;
  // the enrichment and detection id keys do not appear.
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "timestamp", "results", "processing_sec", "detector_sec",
                                            "ocr_sec", "error"}));
  EXPECT_EQ(failed["error"], "boom");

  // Works on a copy. A plate field that every result must have raises KeyError when it is absent,
  // unlike the optional make and colour fields, which may be missing.
  ordered_json missing = result;
  missing["results"][0].erase("ltrb_conf");
  EXPECT_THROW(vs::_build_response(missing), vantoria::KeyError);
}

TEST(RejectInternalUrl, RefusesInternalHostsBeforeAnyLookup) {
  // Several rows hide the host's usual spelling: a shortened loopback form, the same address as
  // one decimal number (127 * 2^24 + 1 = 2130706433), bracketed IPv6 with a port, capital letters,
  // and a user name before the host.
  for (const char* url :
       {"http://127.0.0.1/a.jpg", "http://127.1/", "http://2130706433/", "http://[::1]:80/", "http://LOCALHOST:8000/",
        "http://169.254.169.254/latest", "http://user@10.0.0.5/", "http://0.0.0.0/"}) {
    SCOPED_TRACE(url);
    try {
      vs::_reject_internal_url(url);
      ADD_FAILURE() << "accepted";
    } catch (const vs::http::HttpError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.detail(), "URLs pointing to private/internal networks are not allowed");
    }
  }
  // The first host lies in the range that carriers share among customers, which this check does
  // not count as private.
  for (const char* url : {"http://100.64.0.1/a.jpg", "https://example.org/a.jpg"}) {
    EXPECT_NO_THROW(vs::_reject_internal_url(url)) << url;
  }
}

}  // namespace
