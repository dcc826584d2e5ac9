// The recognition pipeline for Python callers: the system's own detector, reader and clients run
// natively without the GIL; a host script's own objects are called through small adapters that
// take the GIL only for the call into Python.

#include <pybind11/numpy.h>

#include <span>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "convert.hpp"
#include "enrichment/cloud_client.hpp"
#include "pyjson.hpp"
#include "recognition/pipeline.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace vantoria::bindings {
namespace {

using nlohmann::ordered_json;
using recognition::Reading;

// A cv::Mat over the pixels of an 8-bit image array: H x W (grey) or H x W x C with C from 1 to
// 4, in the caller's channel order. `array` is the caller's own array, `owner` the contiguous
// pixels the Mat reads.
struct Frame {
  py::array array;
  py::object owner;
  cv::Mat mat;
  bool present = false;
};

Frame frame_of(py::handle image) {
  Frame f;
  if (image.is_none()) return f;
  // Only an array is taken: an image object read as an array would have its RGB taken as BGR.
  if (!py::isinstance<py::array>(image))
    throw TypeError("the image must be a numpy array, not '" + type_name(image) + "'");
  auto array = py::reinterpret_borrow<py::array>(image);
  if (array.dtype().kind() != 'u' || array.dtype().itemsize() != 1)
    throw TypeError("the image must hold 8-bit unsigned values, not " + std::string(py::str(array.dtype())));
  const bool grey = array.ndim() == 2;
  if (!grey && !(array.ndim() == 3 && array.shape(2) >= 1 && array.shape(2) <= 4))
    throw ValueError("the image must be an H x W or H x W x C array (C from 1 to 4), got shape " +
                     std::string(py::str(array.attr("shape"))));
  auto pixels = Pixels::ensure(array);
  if (!pixels) throw py::error_already_set();
  f.array = array;
  f.owner = pixels;
  f.mat = mat_over(pixels);
  f.present = true;
  return f;
}

// The image of one call. The system's detector takes only 8-bit H x W x 3 arrays and refuses
// anything else with its own error, as it does when called directly.
Frame frame_for(py::handle detector, py::handle image) {
  if (!native_detector(detector) || image.is_none()) return frame_of(image);
  Frame frame;
  std::exception_ptr refused;
  try {
    frame = frame_of(image);
    if (frame.mat.channels() == 3 && frame.array.ndim() == 3) return frame;
  } catch (const std::exception&) {
    refused = std::current_exception();
  }
  detector.attr("detector")(image);
  if (refused) std::rethrow_exception(refused);
  throw ValueError("the image must be an 8-bit array of height x width x 3");
}

// int() of a number: truncation toward zero, with Python's refusals of NaN and infinity.
long long to_int(const ordered_json& v, const char* what) {
  if (v.is_number_integer()) return v.get<long long>();
  if (auto f = json::as_foreign(v); f && f->integer) return *f->integer;
  return pycompat::int_of_float(json::number_of(v, what));
}

const ordered_json& box_of(const ordered_json& detection) {
  if (!detection.is_object()) throw TypeError("a detection must be a mapping");
  if (auto it = detection.find("bbox"); it != detection.end()) return *it;
  if (auto it = detection.find("box"); it != detection.end()) return *it;
  throw KeyError("box");
}

// A host detector's answer, checked in the order the host's own code would meet each fault.
std::vector<recognition::Detection> detections_of(const ordered_json& answer, const cv::Mat* image) {
  if (!answer.is_array()) throw TypeError("the detector must answer a list");
  std::vector<recognition::Detection> out;
  for (const auto& detection : answer) {
    const ordered_json& box = box_of(detection);
    if (!box.is_array() || box.size() != 4) throw ValueError("a box must hold exactly 4 values (x1, y1, x2, y2)");
    recognition::Detection d;
    for (std::size_t i = 0; i < 4; ++i) d.ltrb[i] = to_int(box[i], "box");
    if (!image) throw TypeError("'NoneType' object is not subscriptable");
    // An empty crop is skipped before its score is read: a detection without pixels needs none.
    if (recognition::crop_rect(d.ltrb, image->size()).empty()) continue;
    auto score_it = detection.find("score");
    if (score_it == detection.end()) throw KeyError("score");
    d.score = json::number_of(*score_it, "score");
    // The pipeline takes int() of the scaled score; a refusal must come before later detections'.
    pycompat::int_of_float(d.score * 100.0);
    out.push_back(d);
  }
  return out;
}

// A value the typed reading cannot hold, as the host gets it back: its own object when the
// conversion had to carry it, else the value the conversion made of it.
recognition::HostValue host_value(const ordered_json& value, Carrier& carrier) {
  if (auto f = json::as_foreign(value)) return *f;
  return *json::as_foreign(carrier.carry(to_python(value, &carrier)));
}

// A host reader's (text, confidence): a text and a whole number or a fraction are taken as such,
// anything else is carried back to the host untouched.
Reading reading_of(py::handle answer, Carrier& carrier) {
  py::gil_scoped_acquire gil;
  py::object seq = py::reinterpret_borrow<py::object>(answer);
  const ordered_json text = from_python(seq[py::int_(0)], &carrier);
  const ordered_json confidence = from_python(seq[py::int_(1)], &carrier);
  Reading reading{"", 0LL};
  if (text.is_string()) {
    reading.text = text.get<std::string>();
  } else {
    reading.text = host_value(text, carrier);
  }
  if (confidence.is_number_integer() && !confidence.is_number_unsigned()) {
    reading.confidence = confidence.get<long long>();
  } else if (confidence.is_number_float()) {
    reading.confidence = confidence.get<double>();
  } else {
    reading.confidence = host_value(confidence, carrier);
  }
  return reading;
}

class PyDetector : public recognition::DetectorRole {
 public:
  PyDetector(py::handle obj, py::handle image, Carrier& carrier) : obj_(obj), image_(image), carrier_(carrier) {}
  std::vector<recognition::Detection> detect(const cv::Mat* image) override {
    ordered_json answer;
    {
      py::gil_scoped_acquire gil;
      answer = from_python(obj_.attr("detector")(image_), &carrier_);
    }
    return detections_of(answer, image);
  }

 private:
  py::handle obj_, image_;
  Carrier& carrier_;
};

class PyReader : public recognition::ReaderRole {
 public:
  PyReader(py::handle obj, const Frame& frame, Carrier& carrier) : obj_(obj), frame_(frame), carrier_(carrier) {
    std::string name = py::str(py::type::handle_of(obj).attr("__name__"));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    batch_ = name.find("v14") != std::string::npos;
  }
  bool is_batch() const override { return batch_; }
  Reading predict(const cv::Mat& image) override {
    py::gil_scoped_acquire gil;
    // The crop keeps the frame's channel order; the image object only carries it.
    py::object pil = py::module_::import("PIL.Image").attr("fromarray")(array_of(image));
    if (pil.attr("mode").cast<std::string>() != "RGB") pil = pil.attr("convert")("RGB");
    py::object answer = obj_.attr("predict")(pil);
    return reading_of(answer, carrier_);
  }
  // Batch readers get views of the caller's own array, as it slices them.
  std::vector<Reading> predict_batch(const std::vector<cv::Mat>& crops) override {
    py::gil_scoped_acquire gil;
    py::list list;
    const cv::Mat& whole = frame_.mat;
    for (const auto& c : crops) {
      const auto offset = static_cast<std::size_t>(c.data - whole.data);
      const auto r0 = static_cast<py::ssize_t>(offset / whole.step[0]);
      const auto c0 = static_cast<py::ssize_t>(offset % whole.step[0] / whole.elemSize());
      list.append(frame_.array[py::make_tuple(py::slice(r0, r0 + c.rows, 1), py::slice(c0, c0 + c.cols, 1))]);
    }
    py::object answers = obj_.attr("predict")(list);
    std::vector<Reading> out;
    for (auto a : answers) out.push_back(reading_of(a, carrier_));
    return out;
  }

 private:
  py::handle obj_;
  const Frame& frame_;
  Carrier& carrier_;
  bool batch_ = false;
};

class PyClient : public enrichment::EnrichmentClient {
 public:
  PyClient(py::handle obj, py::handle image, Carrier& carrier) : obj_(obj), image_(image), carrier_(carrier) {}
  enrichment::EnrichmentReply enrich(const cv::Mat&, const std::vector<enrichment::PlateQuery>& plates) override {
    ordered_json reply;
    {
      py::gil_scoped_acquire gil;
      try {
        reply = from_python(obj_.attr("enrich")(image_, to_python(enrichment::to_json(plates), &carrier_)), &carrier_);
      } catch (py::error_already_set& e) {
        std::string name = py::str(e.type().attr("__name__"));
        std::string message = py::str(e.value());
        throw Error(ErrorKind::Runtime, message, name);
      }
    }
    return enrichment::read_reply(reply);
  }

 private:
  py::handle obj_, image_;
  Carrier& carrier_;
};

// The system's cloud client serving host texts: a plate text carried for the host goes to the
// service as the value it was made of, as the host's own text would.
class HostTextsCloud : public enrichment::EnrichmentClient {
 public:
  HostTextsCloud(enrichment::vt_anpr_mmc& inner, Carrier& carrier) : inner_(inner), carrier_(carrier) {}
  enrichment::EnrichmentReply enrich(const cv::Mat& frame, const std::vector<enrichment::PlateQuery>& plates) override {
    ordered_json items = enrichment::to_json(plates);
    for (auto& item : items) {
      auto& ocr = item["ocr"];
      if (auto f = json::as_foreign(ocr)) {
        py::gil_scoped_acquire gil;
        ocr = from_python(carrier_.object(f->handle), &carrier_);
      }
    }
    return enrichment::read_reply(inner_.enrich(enrichment::CloudImage(frame), items));
  }

 private:
  enrichment::vt_anpr_mmc& inner_;
  Carrier& carrier_;
};

struct Roles {
  std::unique_ptr<recognition::DetectorRole> own_detector;
  std::unique_ptr<recognition::ReaderRole> own_reader;
  std::unique_ptr<enrichment::EnrichmentClient> own_client;
  recognition::DetectorRole* detector = nullptr;
  recognition::ReaderRole* reader = nullptr;
  enrichment::EnrichmentClient* client = nullptr;
};

Roles roles_of(py::handle d, py::handle r, py::handle image, py::handle c, const Frame& frame, Carrier& carrier) {
  Roles roles;
  if (!d.is_none()) {
    roles.detector = native_detector(d);
    if (!roles.detector) roles.detector = (roles.own_detector = std::make_unique<PyDetector>(d, image, carrier)).get();
  }
  if (!r.is_none()) {
    roles.reader = native_reader(r);
    if (!roles.reader) roles.reader = (roles.own_reader = std::make_unique<PyReader>(r, frame, carrier)).get();
  }
  if (!c.is_none()) {
    roles.client = native_client(c);
    if (!roles.client) {
      roles.client = (roles.own_client = std::make_unique<PyClient>(c, image, carrier)).get();
    } else if (auto* cloud = dynamic_cast<enrichment::vt_anpr_mmc*>(roles.client)) {
      roles.client = (roles.own_client = std::make_unique<HostTextsCloud>(*cloud, carrier)).get();
    }
  }
  return roles;
}

py::object run(const py::object& d, const py::object& r, const py::object& image, const py::object& c) {
  Carrier carrier;
  Frame frame = frame_for(d, image);
  Roles roles = roles_of(d, r, image, c, frame, carrier);
  if (!roles.detector && roles.reader && !frame.present)
    throw AttributeError("'NoneType' object has no attribute 'shape'");
  recognition::RecognitionResult result;
  {
    py::gil_scoped_release nogil;
    result =
        recognition::run_pipeline(roles.detector, roles.reader, frame.present ? &frame.mat : nullptr, roles.client);
  }
  return to_python(result.to_json(), &carrier);
}

// A caller's plate text as the enrichment receives it: any value but a text is carried for the
// host, to reach its own client as the very value and the service as its JSON form.
enrichment::PlateText plate_text(const ordered_json& ocr, Carrier& carrier) {
  if (ocr.is_string()) return ocr.get<std::string>();
  if (auto f = json::as_foreign(ocr)) return *f;
  py::gil_scoped_acquire gil;
  return *json::as_foreign(carrier.carry(to_python(ocr, &carrier)));
}

// The enrichment of a Python caller's own result record (plates and keys as the caller holds
// them); a failure becomes output["mmc_error"] and never leaves.
void enrich_records(enrichment::EnrichmentClient& client, const cv::Mat& image, ordered_json& output,
                    Carrier& carrier) {
  namespace merge = recognition::merge;
  try {
    ordered_json& results = output["results"];
    const double H = image.rows, W = image.cols;
    std::vector<enrichment::PlateQuery> queries;
    for (const auto& rec : results) {
      auto ltrb_it = rec.find("ltrb");
      if (ltrb_it == rec.end()) throw KeyError("ltrb");
      const ordered_json& ltrb = *ltrb_it;
      if (!ltrb.is_array() || ltrb.size() < 4) throw ValueError("ltrb must hold four values");
      auto ocr_it = rec.find("ocr");
      enrichment::PlateQuery query{ocr_it == rec.end() ? enrichment::PlateText("") : plate_text(*ocr_it, carrier)};
      query.ltrb = {pycompat::round_to(json::number_of(ltrb[0], "ltrb") / W, 4),
                    pycompat::round_to(json::number_of(ltrb[1], "ltrb") / H, 4),
                    pycompat::round_to(json::number_of(ltrb[2], "ltrb") / W, 4),
                    pycompat::round_to(json::number_of(ltrb[3], "ltrb") / H, 4)};
      queries.push_back(std::move(query));
    }
    const enrichment::EnrichmentReply reply = client.enrich(image, queries);
    for (std::size_t i = 0; i < results.size() && i < reply.plates.size(); ++i)
      merge::merge_record(reply.plates[i], results[i], [] { return false; });
    merge::check_complete(reply, results.size());
    reply.usage.write_to(output);
  } catch (const std::exception& e) {
    output["mmc_error"] = merge::error_note(e);
  }
}

void bind(py::module_& native) {
  auto m = native.def_submodule("sdk", "Recognition pipeline");
  m.def("bgr_from_image_object", [](const py::object& image) { return array_of(bgr_from_image_object(image)); });
  m.def("run_pipeline", &run, py::arg("anpr_d"), py::arg("anpr_r"), py::arg("img"), py::arg("mmc"));
  m.def("enrich_mmc", [](const py::object& client, const py::object& image, const py::dict& output) {
    Carrier carrier;
    Frame frame = frame_of(image);
    if (!frame.present) throw TypeError("the frame must be an 8-bit image array");
    Roles roles = roles_of(py::none(), py::none(), image, client, frame, carrier);
    ordered_json record = from_python(output, &carrier);
    {
      py::gil_scoped_release nogil;
      enrich_records(*roles.client, frame.mat, record, carrier);
    }
    return to_python(record, &carrier);
  });
  // What the imaging library opens: a path (str, bytes or path-like) or an open binary file.
  m.def("load_image", [](const py::object& source) {
    cv::Mat bgr;
    if (py::hasattr(source, "read")) {
      std::string bytes;
      try {
        bytes = py::bytes(source.attr("read")());
      } catch (const py::error_already_set&) {
        throw ValueError("Failed to load image");
      } catch (const py::cast_error&) {
        throw ValueError("Failed to load image");
      }
      py::gil_scoped_release nogil;
      bgr = recognition::load_image_for_pipeline(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    } else {
      std::string path;
      try {
        path = py::bytes(py::module_::import("os").attr("fsencode")(source));
      } catch (const py::error_already_set&) {
        throw ValueError("Failed to load image");
      }
      py::gil_scoped_release nogil;
      bgr = recognition::load_image_for_pipeline(path);
    }
    return array_of(bgr);
  });
}

const Registration reg("50_sdk", &bind);

}  // namespace
}  // namespace vantoria::bindings
