#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "recognition/pipeline.hpp"

using namespace vantoria;
using namespace vantoria::recognition;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Returns the prepared boxes whatever the image, so the test alone decides the detections.
struct FakeDetector : DetectorRole {
  std::vector<Detection> answer;
  int calls = 0;
  bool saw_null = false;
  std::vector<Detection> detect(const cv::Mat* image) override {
    ++calls;
    saw_null = image == nullptr;
    return answer;
  }
};

// In single mode the text carries the crop width, so a crop 2 pixels wide reads "AB2" and shows
// which pixels were handed over. In batch mode the prepared answers come back regardless of the
// number of crops, which lets a test make the counts disagree.
struct FakeReader : ReaderRole {
  bool batch = false;
  std::vector<cv::Size> seen;
  std::vector<Reading> batch_answers;
  bool is_batch() const override { return batch; }
  Reading predict(const cv::Mat& image) override {
    seen.push_back(image.size());
    return {"AB" + std::to_string(image.cols), 91};
  }
  std::vector<Reading> predict_batch(const std::vector<cv::Mat>& crops) override {
    for (auto& c : crops) seen.push_back(c.size());
    return batch_answers;
  }
};

// Keeps the plates as the JSON a service would see, then passes the scripted reply through the
// real read_reply. A test must set reply before enrich is reached, as an empty std::function
// throws when called; a reply that throws plays a failing service.
struct FakeClient : enrichment::EnrichmentClient {
  std::function<ordered_json(const ordered_json&)> reply;
  ordered_json last_items;
  int calls = 0;
  enrichment::EnrichmentReply enrich(const cv::Mat&, const std::vector<enrichment::PlateQuery>& plates) override {
    ++calls;
    last_items = enrichment::to_json(plates);
    return enrichment::read_reply(reply(last_items));
  }
};

Detection det(std::array<long long, 4> box, double score) { return {box, score}; }

// ordered_json keeps insertion order, so comparing this list checks the order of the keys as well
// as their presence.
std::vector<std::string> keys(const ordered_json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

TEST(Pipeline, DetectorAndReaderGiveRecordsInOrder) {
  cv::Mat img(200, 300, CV_8UC3, cv::Scalar(1, 2, 3));
  FakeDetector d;
  d.answer = {det({10, 20, 110, 60}, 0.29), det({-50, 0, 300, 10}, 0.87)};
  FakeReader r;
  auto out = vantoria_anpr_from_cv2(&d, &r, img).to_json();
  EXPECT_EQ(keys(out), (std::vector<std::string>{"results", "ltrb_proc_sec", "ocr_proc_sec"}));
  ASSERT_EQ(out["results"].size(), 2u);
  const auto& p = out["results"][0];
  EXPECT_EQ(keys(p), (std::vector<std::string>{"ocr", "ocr_conf", "ltrb", "ltrb_conf"}));
  EXPECT_EQ(p["ltrb"], ordered_json::array({10, 20, 110, 60}));
  EXPECT_TRUE(p["ltrb"][0].is_number_integer());
  EXPECT_EQ(p["ltrb_conf"], 28);  // 0.29 * 100 truncates to 28
  EXPECT_EQ(p["ocr_conf"], 91);
  // crop rows 20..59, columns 10..109; a negative start counts from the far edge once
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[0], cv::Size(100, 40));
  // -50 + 300 = 250, which leaves columns 250 to 299, 50 wide.
  EXPECT_EQ(r.seen[1], cv::Size(50, 10));
  EXPECT_EQ(out["results"][1]["ltrb_conf"], 87);
}

TEST(Pipeline, EmptyDetectionsAndEmptyCropsCallNothingElse) {
  cv::Mat img(100, 100, CV_8UC3);
  // The second list has a box of zero width and one that starts at column 120 of a 100-wide frame.
  // Both crops are empty, so their records are dropped and neither reader nor client has anything
  // to do.
  for (auto dets :
       {std::vector<Detection>{}, std::vector<Detection>{det({50, 50, 50, 60}, 0.9), det({120, 0, 130, 10}, 0.9)}}) {
    FakeDetector d;
    d.answer = dets;
    FakeReader r;
    FakeClient c;
    c.reply = [](const ordered_json&) { return ordered_json::object(); };
    auto out = vantoria_anpr_from_cv2(&d, &r, img, &c).to_json();
    EXPECT_EQ(keys(out), (std::vector<std::string>{"results", "ltrb_proc_sec", "ocr_proc_sec"}));
    EXPECT_TRUE(out["results"].empty());
    EXPECT_EQ(out["ocr_proc_sec"], 0.0);
    EXPECT_TRUE(r.seen.empty());
    EXPECT_EQ(c.calls, 0);
  }
}

TEST(Pipeline, FormsWithoutReaderWithoutDetectorAndBatch) {
  cv::Mat img(80, 120, CV_8UC3);
  FakeDetector d;
  d.answer = {det({1, 2, 30, 40}, 1.0)};
  auto only_det = run_pipeline(&d, nullptr, &img, nullptr).to_json();
  auto p = only_det["results"][0];
  EXPECT_EQ(p["ocr"], "");
  // The kind of number matters as well as its value, since 0.0 and 0 are written differently in
  // the JSON.
  EXPECT_TRUE(p["ocr_conf"].is_number_float());
  EXPECT_EQ(p["ltrb_conf"], 100);

  FakeReader r;
  // With no detector the whole frame becomes a single plate, with its corners at 0,0 and 120,80
  // and full confidence.
  auto only_reader = run_pipeline(nullptr, &r, &img, nullptr).to_json();
  EXPECT_EQ(only_reader["results"][0]["ltrb"], ordered_json::array({0, 0, 120, 80}));
  EXPECT_EQ(only_reader["results"][0]["ltrb_conf"], 100);
  EXPECT_EQ(only_reader["ltrb_proc_sec"], 0.0);

  FakeReader batch;
  batch.batch = true;
  batch.batch_answers = {{"X", 50}};
  d.answer.push_back(det({5, 5, 20, 20}, 0.5));
  // Two crops but one answer: the plate without an answer is dropped.
  auto fewer = run_pipeline(&d, &batch, &img, nullptr).to_json();
  EXPECT_EQ(fewer["results"].size(), 1u);
  // Three answers for two crops have no box to belong to, so this is an error rather than a silent
  // cut.
  batch.batch_answers = {{"X", 50}, {"Y", 60}, {"Z", 70}};
  EXPECT_THROW(run_pipeline(&d, &batch, &img, nullptr), IndexError);
}

TEST(Pipeline, ScoreOfAKeptPlateMustBeFinite) {
  cv::Mat img(10, 10, CV_8UC3);
  for (double score : {kNaN, std::numeric_limits<double>::infinity()}) {
    FakeDetector d;
    // The first box has an empty crop and is dropped; the second is kept, and NaN or infinity
    // cannot be turned into a whole percentage.
    d.answer = {det({5, 5, 5, 5}, 0.5), det({1, 2, 3, 4}, score)};
    EXPECT_THROW(run_pipeline(&d, nullptr, &img, nullptr), Error) << score;
  }
}

TEST(Pipeline, CropRectCutsAsASliceDoes) {
  struct Case {
    std::array<long long, 4> ltrb;
    cv::Rect want;
  };
  const cv::Size size(100, 50);
  // A negative edge has the frame size added once, then edges are clamped to the frame. On a width
  // of 100, -50 becomes 50, -1 becomes 99, and -500 becomes -400 and then 0. Columns 120 to 130
  // both clamp to 100, so nothing is left and the rectangle is empty.
  for (const Case& c : std::vector<Case>{{{10, 20, 30, 40}, {10, 20, 20, 20}},
                                         {{-50, 0, 300, 10}, {50, 0, 50, 10}},
                                         {{-500, -500, 500, 500}, {0, 0, 100, 50}},
                                         {{0, 0, -1, 50}, {0, 0, 99, 50}},
                                         {{5, 5, 5, 9}, {}},
                                         {{120, 0, 130, 10}, {}}}) {
    EXPECT_EQ(crop_rect(c.ltrb, size), c.want) << c.ltrb[0] << "," << c.ltrb[1] << "," << c.ltrb[2] << "," << c.ltrb[3];
  }
}

TEST(EnrichmentMerge, ItemsAndMergeRules) {
  cv::Mat img(1080, 1920, CV_8UC3);
  FakeDetector d;
  d.answer = {det({960, 540, 1152, 594}, 0.9), det({0, 0, 10, 10}, 0.9), det({20, 20, 40, 40}, 0.9)};
  FakeClient c;
  c.reply = [](const ordered_json&) {
    ordered_json rec1 = {{"mmc_make", "Audi"}, {"mmc_plate", "PLATE1"}, {"mmc_plate_conf", 0.87}};
    ordered_json rec2 = {{"mmc_make", "BMW"}, {"mmc_plate", "P2"}};
    return ordered_json{{"results", {rec1, rec2}}, {"mmc_request_id", "r1"}, {"extra", 1}, {"mmc_model_sec", 0.5}};
  };
  auto out = run_pipeline(&d, nullptr, &img, &c).to_json();
  // Pixels become fractions of the frame: 960/1920 = 0.5, 540/1080 = 0.5, 1152/1920 = 0.6 and
  // 594/1080 = 0.55.
  EXPECT_EQ(c.last_items[0]["ltrb"], ordered_json::array({0.5, 0.5, 0.6, 0.55}));
  EXPECT_EQ(c.last_items[0]["ocr"], "");
  const auto& r = out["results"];
  // Without a reader the text is empty, so the enrichment's plate fills it, and its confidence of
  // 0.87 becomes 87.0.
  EXPECT_EQ(r[0]["ocr"], "PLATE1");
  EXPECT_EQ(r[0]["ocr_conf"], 87.0);
  EXPECT_EQ(keys(r[0]), (std::vector<std::string>{"ocr", "ocr_conf", "ltrb", "ltrb_conf", "mmc_make", "mmc_plate",
                                                  "mmc_plate_conf"}));
  EXPECT_EQ(r[1]["ocr_conf"], 0);  // no confidence: integer zero
  EXPECT_TRUE(r[1]["ocr_conf"].is_number_integer());
  EXPECT_EQ(r[2].size(), 4u);  // fewer records than plates: the rest keep their own keys
  // The unknown key "extra" is left out, and the two mmc keys follow the result's own order, not
  // that of the reply.
  EXPECT_EQ(keys(out),
            (std::vector<std::string>{"results", "ltrb_proc_sec", "ocr_proc_sec", "mmc_model_sec", "mmc_request_id"}));
}

TEST(EnrichmentMerge, SmallFrameFractionsAndErrors) {
  cv::Mat img(480, 640, CV_8UC3);
  FakeDetector d;
  d.answer = {det({1, 1, 3, 3}, 0.9)};
  FakeReader r;
  FakeClient c;
  c.reply = [](const ordered_json&) -> ordered_json { throw ValueError("Invalid image"); };
  auto out = run_pipeline(&d, &r, &img, &c).to_json();
  // Fractions are rounded to four decimals: 1/640 = 0.0015625 gives 0.0016, 1/480 gives 0.0021,
  // 3/640 gives 0.0047 and 3/480 = 0.00625 gives 0.0063.
  EXPECT_EQ(c.last_items[0]["ltrb"], ordered_json::array({0.0016, 0.0021, 0.0047, 0.0063}));
  // A ValueError is reported with its type name in front, whereas the RuntimeError below appears
  // as its bare message.
  EXPECT_EQ(out["mmc_error"], "ValueError: Invalid image");
  EXPECT_EQ(out["results"][0]["ocr"], "AB2");  // reader text kept

  c.reply = [](const ordered_json&) -> ordered_json { throw RuntimeError("MMC timeout"); };
  EXPECT_EQ(run_pipeline(&d, &r, &img, &c).to_json()["mmc_error"], "MMC timeout");

  // A reply can be well formed and still report an error of its own, which is passed through
  // unchanged.
  c.reply = [](const ordered_json&) {
    return ordered_json{{"results", ordered_json::array()}, {"mmc_error", "quota"}};
  };
  EXPECT_EQ(run_pipeline(&d, &r, &img, &c).to_json()["mmc_error"], "quota");

  // An array where an object is expected is reported like a failed call; the run itself still
  // returns a result.
  c.reply = [](const ordered_json&) { return ordered_json::array(); };
  auto bad = run_pipeline(&d, &r, &img, &c).to_json();
  EXPECT_EQ(bad["mmc_error"].get<std::string>().rfind("AttributeError: ", 0), 0u);
}

TEST(Pipeline, EmptyCropNeedsNoScoreAndOtherChannelCountsReachTheReaderAsThree) {
  for (int channels : {1, 2, 3, 4}) {
    cv::Mat img(100, 100, CV_8UC(channels), cv::Scalar::all(7));
    FakeDetector d;
    // The NaN belongs to a box with an empty crop, which is dropped before its score is converted,
    // so nothing throws here.
    d.answer = {det({5, 5, 5, 5}, kNaN), det({10, 20, 30, 60}, 0.5)};
    struct ChannelReader : ReaderRole {
      std::vector<int> channels;
      Reading predict(const cv::Mat& image) override {
        channels.push_back(image.channels());
        // at<cv::Vec3b> is valid only on three-channel 8-bit images, so it relies on the pipeline
        // having converted the crop. The frame is filled with 7 in every channel, so the third
        // value should still be 7.
        return {"X", image.at<cv::Vec3b>(0, 0)[2]};
      }
    } r;
    auto out = run_pipeline(&d, &r, &img, nullptr).to_json();
    ASSERT_EQ(out["results"].size(), 1u) << channels;
    EXPECT_EQ(out["results"][0]["ltrb"], ordered_json::array({10, 20, 30, 60}));
    EXPECT_EQ(out["results"][0]["ocr_conf"], 7);
    run_pipeline(nullptr, &r, &img, nullptr);  // reader only
    // One entry comes from the run with a detector and one from the run without, so both paths
    // must convert the image.
    EXPECT_EQ(r.channels, (std::vector<int>{3, 3}));
  }
}

TEST(EnrichmentMerge, ConfidenceKindsAndForeignValues) {
  cv::Mat img(100, 100, CV_8UC3);
  // The Decimal carries the number 0.87 and can serve as a confidence. The date carries none and
  // is just handed through to the output.
  const ordered_json decimal = json::foreign({1, true, 0.87, 0, "Decimal"});
  const ordered_json date = json::foreign({2, true, std::nullopt, std::nullopt, "date"});
  struct Case {
    ordered_json conf;
    ordered_json want;
  };
  // A confidence is multiplied by 100: whole 1 and true give the integer 100, while 0.9549 gives
  // 95.49, rounded to 95.5.
  for (const Case& c : std::vector<Case>{{1, 100}, {true, 100}, {0.9549, 95.5}, {decimal, 87.0}}) {
    FakeDetector d;
    d.answer = {det({0, 0, 10, 10}, 0.9)};
    FakeClient client;
    client.reply = [&](const ordered_json&) {
      return ordered_json{{"results", {{{"mmc_plate", "AB1"}, {"mmc_plate_conf", c.conf}, {"mmc_seen", date}}}},
                          {"mmc_request_id", date}};
    };
    auto out = run_pipeline(&d, nullptr, &img, &client).to_json();
    const auto& plate = out["results"][0];
    EXPECT_EQ(plate["ocr_conf"], c.want) << c.conf.dump();
    // JSON equality treats 100 and 100.0 as the same, so the kind of number is compared
    // separately.
    EXPECT_EQ(plate["ocr_conf"].is_number_integer(), c.want.is_number_integer()) << c.conf.dump();
    EXPECT_EQ(plate["mmc_seen"], date);
    EXPECT_EQ(out["mmc_request_id"], date);
    EXPECT_FALSE(out.contains("mmc_error"));
  }
}

TEST(RecognitionResult, EnrichmentKeysFollowAndReplaceInPlace) {
  RecognitionResult result;
  PlateRecord plate;
  plate.text = std::string("AB1");
  plate.confidence = 91LL;
  plate.ltrb = {1, 2, 3, 4};
  plate.ltrb_conf = 87;
  // ltrb_conf is already a key of the record, so 5 replaces 87 in its old position, while the new
  // mmc_make goes to the end.
  plate.enrichment = {{"mmc_make", "Audi"}, {"ltrb_conf", 5}};
  result.plates.push_back(plate);
  // No box is set here, so the output shows the defaults: four zeros and a box confidence of 0.
  PlateRecord bare;
  bare.text = std::string();
  bare.confidence = 0.0;
  result.plates.push_back(bare);
  result.detector_sec = 0.126;
  result.reader_sec = 0.004;
  result.usage.request_id = "r1";
  const ordered_json out = result.to_json();
  // Comparing the written text pins key order, number kinds and rounding together: 0.126 s becomes
  // 0.13 and 0.004 s becomes 0.0.
  EXPECT_EQ(json::dumps(out),
            R"({"results": [{"ocr": "AB1", "ocr_conf": 91, "ltrb": [1, 2, 3, 4], "ltrb_conf": 5, "mmc_make": "Audi"}, )"
            R"({"ocr": "", "ocr_conf": 0.0, "ltrb": [0, 0, 0, 0], "ltrb_conf": 0}], "ltrb_proc_sec": 0.13, )"
            R"("ocr_proc_sec": 0.0, "mmc_request_id": "r1"})");
}

TEST(EnrichmentMerge, AFailureKeepsWhatWasMergedBeforeIt) {
  cv::Mat img(100, 100, CV_8UC3);
  FakeDetector d;
  d.answer = {det({0, 0, 10, 10}, 0.9), det({20, 20, 40, 40}, 0.9)};
  FakeClient client;
  // The first record's plate text is usable but its confidence is a word, so the merge breaks off
  // halfway through that record.
  client.reply = [](const ordered_json&) {
    return ordered_json{
        {"results", {{{"mmc_make", "Audi"}, {"mmc_plate", "AB1"}, {"mmc_plate_conf", "high"}}, {{"mmc_make", "BMW"}}}},
        {"mmc_request_id", "r1"}};
  };
  const ordered_json out = run_pipeline(&d, nullptr, &img, &client).to_json();
  // The text and the mmc keys were already merged when the confidence failed, and they stay.
  // ocr_conf keeps the 0.0 it had without a reader.
  EXPECT_EQ(json::dumps(out["results"][0]),
            R"({"ocr": "AB1", "ocr_conf": 0.0, "ltrb": [0, 0, 10, 10], "ltrb_conf": 90, "mmc_make": "Audi", )"
            R"("mmc_plate": "AB1", "mmc_plate_conf": "high"})");
  // The second record was not reached, so this plate has just its own four keys. The request id is
  // missing too, because it is taken over after the plates.
  EXPECT_EQ(out["results"][1].size(), 4u);
  EXPECT_EQ(out["mmc_error"], "TypeError: mmc_plate_conf must be a number, not 'str'");
  EXPECT_FALSE(out.contains("mmc_request_id"));
}

TEST(EnrichmentMerge, AMalformedRecordFailsOnlyAPlateThatReachesIt) {
  cv::Mat img(100, 100, CV_8UC3);
  struct Case {
    std::size_t plates;
    bool fails;
  };
  // Records are paired with plates by position and examined when their turn comes. With one plate
  // the number 5 in second place is not looked at; with two or three plates the merge stops there,
  // and the valid third record goes unused.
  for (const Case& c : std::vector<Case>{{1, false}, {2, true}, {3, true}}) {
    FakeDetector d;
    for (std::size_t i = 0; i < c.plates; ++i) d.answer.push_back(det({0, 0, 10, 10}, 0.9));
    FakeClient client;
    client.reply = [](const ordered_json&) {
      return ordered_json{{"results", {{{"mmc_make", "Audi"}}, 5, {{"mmc_make", "BMW"}}}}, {"mmc_request_id", "r1"}};
    };
    const ordered_json out = run_pipeline(&d, nullptr, &img, &client).to_json();
    EXPECT_EQ(out["results"][0]["mmc_make"], "Audi") << c.plates;
    if (c.plates > 1) {
      EXPECT_EQ(out["results"][1].size(), 4u);
    }
    EXPECT_EQ(out.contains("mmc_error"), c.fails) << c.plates;
    EXPECT_EQ(out.contains("mmc_request_id"), !c.fails) << c.plates;
    if (c.fails) {
      EXPECT_EQ(out["mmc_error"], "AttributeError: an enrichment record has no attribute 'items'");
    }
  }
}

TEST(EnrichmentMerge, HostTextsAnswerForTheirOwnTruth) {
  cv::Mat img(100, 100, CV_8UC3);
  // Hands out its answers in order, one per crop; at() throws if more crops arrive than the test
  // prepared.
  struct HostReader : ReaderRole {
    std::vector<Reading> answers;
    std::size_t next = 0;
    Reading predict(const cv::Mat&) override { return answers.at(next++); }
  };
  HostReader r;
  // The first text counts as false and the second as true, as given by the second field. That
  // truth, not the type name, decides whether the enrichment's plate replaces the text.
  r.answers = {{HostValue{7, false, std::nullopt, std::nullopt, "NoneType"}, 0.5},
               {HostValue{8, true, std::nullopt, std::nullopt, "bytes"}, HostValue{9, true, 0.9, 0, "Decimal"}}};
  FakeDetector d;
  d.answer = {det({0, 0, 10, 10}, 0.9), det({20, 20, 40, 40}, 0.9)};
  FakeClient client;
  client.reply = [](const ordered_json&) {
    ordered_json rec = {{"mmc_plate", "XY9"}, {"mmc_plate_conf", 1}};
    return ordered_json{{"results", ordered_json::array({rec, rec})}};
  };
  const ordered_json out = run_pipeline(&d, &r, &img, &client).to_json();
  // The false host text gives way to the enrichment's; the true one stays the host's own.
  EXPECT_EQ(out["results"][0]["ocr"], "XY9");
  // The confidence is replaced along with the text: 1 becomes 100 in place of the reader's 0.5.
  // The second plate below keeps both of its host values.
  EXPECT_EQ(out["results"][0]["ocr_conf"], 100);
  EXPECT_EQ(json::as_foreign(out["results"][1]["ocr"])->handle, 8u);
  EXPECT_EQ(json::as_foreign(out["results"][1]["ocr_conf"])->handle, 9u);
  // The client was sent the host's text as the reader gave it, before the merge replaced it in the
  // result.
  EXPECT_EQ(json::as_foreign(client.last_items[0]["ocr"])->handle, 7u);
}
