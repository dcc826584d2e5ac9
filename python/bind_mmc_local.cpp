// The local vehicle-attribute engine and its provisioning functions for Python callers. Heavy
// work (downloads, the child's start and stop, the chat requests) runs without the GIL; the
// pipeline reaches the engine natively through the client registry.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "convert.hpp"
#include "enrichment/local_constants.hpp"
#include "enrichment/local_engine.hpp"
#include "enrichment/local_models.hpp"
#include "enrichment/local_server_bin.hpp"
#include "pyjson.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace vantoria::bindings {
namespace {

using enrichment::LocalEngineOptions;
using enrichment::vt_anpr_mmc_local;
namespace local = enrichment::local;

// Conversions go through Python's own int and float, so callers get the familiar results and
// errors: "12" gives 12, 1.9 gives 1, and "x" raises ValueError.
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }
std::int64_t py_int(const py::object& v) { return builtin("int")(v).cast<std::int64_t>(); }
double py_float(const py::object& v) { return builtin("float")(v).cast<double>(); }

// None, a text or a path-like object.
std::optional<std::string> path_or_none(const py::object& v) {
  if (v.is_none()) return std::nullopt;
  return path_argument(v);
}

std::optional<std::string> text_or_none(const py::object& v, const char* name) {
  if (v.is_none()) return std::nullopt;
  // Unlike path_or_none, this does not take path-like objects.
  if (!py::isinstance<py::str>(v)) throw TypeError(std::string(name) + " must be a text");
  return v.cast<std::string>();
}

// An image object, or an RGB array, as blue-green-red pixels.
cv::Mat picture_of(const py::object& pil_img) {
  // Whatever has a convert method is treated as an image object; anything else is read as an array
  // in red-green-blue order, unlike the cloud client's arrays, which are blue-green-red.
  return py::hasattr(pil_img, "convert") ? bgr_from_image_object(pil_img) : bgr_from_rgb(pil_img);
}

// A host's plate item: only its box is read (none, or a false one: the whole frame), each fault
// refused with the host language's own kind.
std::optional<local::Box> box_of_item(const nlohmann::ordered_json& item) {
  // The same error Python gives for calling item.get on something that is not a dict.
  if (!item.is_object()) throw AttributeError("'" + json::python_type_name(item) + "' object has no attribute 'get'");
  const auto it = item.find("ltrb");
  if (it == item.end() || !json::truthy(*it)) return std::nullopt;
  if (!it->is_array()) throw TypeError("ltrb must be a list of four numbers");
  // Entries beyond the box's own are ignored, so [10, 20, 110, 50, 0.9] gives the box 10, 20, 110,
  // 50.
  if (it->size() < 4) throw IndexError("list index out of range");
  local::Box box{};
  for (std::size_t i = 0; i < box.size(); ++i) {
    const auto& v = (*it)[i];
    // JSON booleans are not numbers to the library, so they need their own branch to count as 1
    // and 0 the way they do in Python.
    if (v.is_boolean()) {
      box[i] = v.get<bool>() ? 1.0 : 0.0;
    } else if (v.is_number()) {
      box[i] = v.get<double>();
    } else {
      throw TypeError("ltrb values must be numbers");
    }
  }
  return box;
}

// A folder under the home folder, or None when the home folder is unknown.
py::object folder_or_none(const std::filesystem::path& folder) {
  // An empty path marks the unknown home folder and must not reach Python as a text that looks
  // like a folder.
  if (folder.empty()) return py::none();
  return py::str(folder.string());
}

std::shared_ptr<vt_anpr_mmc_local> construct(const py::object& model_path, const py::object& mmproj_path,
                                             const py::object& server_url, const py::object& server_bin,
                                             const py::object& n_gpu_layers, const py::object& ctx,
                                             const py::object& host, const py::object& port,
                                             const py::object& startup_timeout, const py::object& mmc_expand,
                                             const py::object& target_long, const py::object& max_new_tokens,
                                             const py::object& jpeg_quality, const py::object& sha256_llm,
                                             const py::object& sha256_mmproj, const py::object& hf_endpoint,
                                             const py::object& allow_download) {
  LocalEngineOptions o;
  // These settings and the host are read in both modes, so a bad value raises whether or not a
  // server URL is given.
  o.mmc_expand = py_float(mmc_expand);
  o.target_long = py_int(target_long);
  o.max_new_tokens = py_int(max_new_tokens);
  o.jpeg_quality = py_int(jpeg_quality);
  o.host = py::str(host).cast<std::string>();
  // A given URL selects a server that is already running. The model, download, port and startup
  // arguments are then not even converted, so a wrong value in them goes unreported.
  if (!server_url.is_none()) {
    // Raises what Python would raise for calling rstrip on a value that is not text.
    if (!py::isinstance<py::str>(server_url))
      throw AttributeError("'" + py::str(py::type::handle_of(server_url).attr("__name__")).cast<std::string>() +
                           "' object has no attribute 'rstrip'");
    o.server_url = server_url.cast<std::string>();
  } else {
    o.model_path = path_or_none(model_path);
    o.mmproj_path = path_or_none(mmproj_path);
    o.sha256_llm = text_or_none(sha256_llm, "sha256_llm");
    o.sha256_mmproj = text_or_none(sha256_mmproj, "sha256_mmproj");
    o.hf_endpoint = text_or_none(hf_endpoint, "hf_endpoint");
    o.allow_download = py::bool_(allow_download);
    // None and every value Python counts as false leave server_bin unset. Any other value must be
    // text; a path object is refused.
    if (!server_bin.is_none() && py::bool_(server_bin)) {
      if (!py::isinstance<py::str>(server_bin)) throw TypeError("server_bin must be a text");
      o.server_bin = path_argument(server_bin);
    }
    // A port of None, 0 or an empty text leaves o.port unset. The text "0" is not empty, so it is
    // kept as a port.
    const bool choose = port.is_none() || (py::isinstance<py::str>(port) && port.cast<std::string>().empty()) ||
                        (!py::isinstance<py::str>(port) && !py::bool_(port));
    if (!choose) {
      // int() runs for texts too, purely as a check: "80a" raises ValueError here. The text itself
      // is then kept as written, so "08080" stays "08080", while the number 8080.0 becomes "8080".
      const std::int64_t number = py_int(port);
      o.port = py::isinstance<py::str>(port) ? port.cast<std::string>() : std::to_string(number);
    }
    o.n_gpu_layers = py_int(n_gpu_layers);
    o.ctx = py_int(ctx);
    o.startup_timeout = py_float(startup_timeout);
  }
  // The options now hold only C++ values, so building the engine, which may take long, does not
  // block other Python threads.
  py::gil_scoped_release nogil;
  return std::make_shared<vt_anpr_mmc_local>(o);
}

// Runs f without the GIL and converts its result once the GIL is back. f must therefore not touch
// Python objects; an exception from it leaves the block first, so it too reaches Python with the
// GIL held.
py::object json_call(const std::function<nlohmann::ordered_json()>& f) {
  nlohmann::ordered_json out;
  {
    py::gil_scoped_release nogil;
    out = f();
  }
  return to_python(out);
}

void bind(py::module_& native) {
  auto m = native.def_submodule("vantoria_anpr_mmc_local", "Local vehicle-attribute engine");
  const auto c = local::constants();  // fixed when the module loads

  // The shared_ptr holder matches what construct returns, and dynamic_attr lets Python code set
  // attributes of its own on an engine.
  py::class_<vt_anpr_mmc_local, std::shared_ptr<vt_anpr_mmc_local>>(m, "vt_anpr_mmc_local", py::dynamic_attr())
      .def(py::init(&construct), py::arg("model_path") = py::none(), py::arg("mmproj_path") = py::none(),
           py::arg("server_url") = py::none(), py::arg("server_bin") = py::none(), py::arg("n_gpu_layers") = 99,
           py::arg("ctx") = 4096, py::arg("host") = "127.0.0.1", py::arg("port") = py::none(),
           py::arg("startup_timeout") = 180.0, py::arg("mmc_expand") = 12.0, py::arg("target_long") = 1280,
           py::arg("max_new_tokens") = 160, py::arg("jpeg_quality") = 90, py::arg("sha256_llm") = py::none(),
           py::arg("sha256_mmproj") = py::none(), py::arg("hf_endpoint") = py::none(), py::arg("allow_download") = true)
      .def(
          "enrich",
          [](vt_anpr_mmc_local& self, const py::object& img, const py::object& anpr_results) {
            // Both arguments are converted while the GIL is still held. The lambda below may
            // capture them by reference because json_call runs it before returning.
            cv::Mat frame = frame_of(img);
            nlohmann::ordered_json items = from_python(anpr_results);
            return json_call([&] {
              // The frame is checked before the items, so when both are wrong the frame's error is
              // the one raised.
              vt_anpr_mmc_local::check_frame(frame);
              if (!items.is_array()) throw TypeError("the plate items must be a list");
              // Boxes are read by index when describe asks for them, so a faulty item raises only
              // at that moment. box_of_item works on the JSON copy alone and so can run without
              // the GIL.
              return self.describe(frame, items.size(), [&items](std::size_t i) { return box_of_item(items[i]); })
                  .to_json();
            });
          },
          py::arg("img"), py::arg("anpr_results"))
      .def(
          "_generate",
          [](vt_anpr_mmc_local& self, const py::object& pil_img) {
            cv::Mat picture = picture_of(pil_img);
            std::pair<nlohmann::ordered_json, double> answer;
            {
              py::gil_scoped_release nogil;
              answer = self.generate(picture);
            }
            // The pair becomes a Python tuple: the answer converted from JSON, then the number as
            // a float.
            return py::make_tuple(to_python(answer.first), answer.second);
          },
          py::arg("pil_img"))
      .def("close",
           [](vt_anpr_mmc_local& self) {
             // Stopping the engine can wait on the child, and other Python threads keep running
             // meanwhile.
             py::gil_scoped_release nogil;
             self.close();
           })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](vt_anpr_mmc_local& self, const py::args&) {
             {
               py::gil_scoped_release nogil;
               self.close();
             }
             // None counts as false, so an exception raised in the with block is not suppressed.
             return py::none();
           })
      .def_property_readonly("server_url", &vt_anpr_mmc_local::server_url)
      .def_property_readonly("port",
                             [](const vt_anpr_mmc_local& self) -> py::object {
                               // Without a port the attribute is reported as missing, so
                               // hasattr(engine, "port") is False instead of the value being None.
                               if (!self.port())
                                 throw py::attribute_error("'vt_anpr_mmc_local' object has no attribute 'port'");
                               const std::string& text = *self.port();
                               // A port made only of digits reads as an int, so "8080" gives 8080.
                               // Other accepted spellings, such as " 8080", come back as the text
                               // construct kept.
                               if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
                                 return py::int_(std::stoll(text));
                               return py::str(text);
                             })
      .def_property_readonly("_proc",
                             [](const vt_anpr_mmc_local& self) -> py::object {
                               auto pid = self.child_pid();
                               if (!pid) return py::none();
                               // Only the pid is offered; this is a plain namespace, not a process
                               // object that could be polled or stopped.
                               return py::module_::import("types").attr("SimpleNamespace")(py::arg("pid") = *pid);
                             })
      .def_property_readonly("_owns", &vt_anpr_mmc_local::owns)
      .def_property_readonly("_prompt", &vt_anpr_mmc_local::prompt)
      .def_property_readonly("_expand10", &vt_anpr_mmc_local::expand10)
      .def_property_readonly("_target_long", &vt_anpr_mmc_local::target_long)
      .def_property_readonly("_max_tok", &vt_anpr_mmc_local::max_tokens)
      .def_property_readonly("_jpeg_q", &vt_anpr_mmc_local::jpeg_quality);

  register_native_client([](py::handle object) -> enrichment::EnrichmentClient* {
    // Python subclasses are accepted as well, in contrast to the cloud client's exact type test.
    // The pointer is borrowed from the Python object, which has to stay alive while it is used.
    if (!py::isinstance<vt_anpr_mmc_local>(object)) return nullptr;
    return object.cast<vt_anpr_mmc_local*>();
  });

  m.def(
      "ensure_models",
      [](const py::object& hf_endpoint, const py::object& allow_download) {
        // The arguments are checked and copied here, while the GIL is held, since json_call runs
        // the download without it.
        auto endpoint = text_or_none(hf_endpoint, "hf_endpoint");
        bool allow = py::bool_(allow_download);
        return json_call([&] { return local::ensure_models(endpoint, allow); });
      },
      py::arg("hf_endpoint") = py::none(), py::arg("allow_download") = true);
  m.def("remove_models", [] { return json_call([] { return local::remove_models(); }); });
  m.def(
      "_dir_size",
      [](const py::object& path) {
        auto p = path_or_none(path).value_or("");
        // The guard ends when the lambda returns, so pybind11 converts the result with the GIL
        // held again.
        py::gil_scoped_release nogil;
        return local::dir_size(p);
      },
      py::arg("path"));
  m.def(
      "_rm_path",
      [](const py::object& path) {
        auto p = path_or_none(path).value_or("");
        py::gil_scoped_release nogil;
        return local::rm_path(p);
      },
      py::arg("path"));
  m.def(
      "find_server_bin",
      [](const py::object& override_path) {
        std::optional<std::string> o;
        // A false value, such as an empty text, counts as no override.
        if (!override_path.is_none() && py::bool_(override_path)) o = path_or_none(override_path);
        return local::find_server_bin(o);
      },
      py::arg("override") = py::none());
  m.def("_server_bin_runs", [](const py::object& path) {
    auto p = path_or_none(path).value_or("");
    py::gil_scoped_release nogil;
    return local::server_bin_runs(p);
  });
  m.def(
      "download_server_bin",
      [](const py::object& variant, const py::object& tag, const py::object& force) {
        // The variant may be any object and is taken as its str(), while the tag must be a text or
        // None.
        std::string v = py::str(variant);
        auto t = text_or_none(tag, "tag");
        bool f = py::bool_(force);
        return json_call([&] { return local::download_server_bin(v, t, f); });
      },
      py::arg("variant") = "auto", py::arg("tag") = py::none(), py::arg("force") = false);
  m.def("remove_server_bin", [] { return json_call([] { return local::remove_server_bin(); }); });
  m.def("_os_arch", [] { return py::make_tuple(local::os_arch().first, local::os_arch().second); });
  m.def("_gpu_present", &local::gpu_present);
  m.def(
      "_llama_asset",
      [](const std::string& tag, const std::string& s, const std::string& arch, const std::string& variant) {
        auto [asset, note] = local::llama_asset(tag, s, arch, variant);
        // Python gets None when there is no matching asset, and the note in either case. Both
        // branches are wrapped as py::object because the conditional needs one common type.
        return py::make_tuple(asset ? py::object(py::str(*asset)) : py::object(py::none()), note);
      },
      py::arg("tag"), py::arg("s"), py::arg("arch"), py::arg("variant"));
  m.def("_resolve_latest_llama_tag", [] {
    py::gil_scoped_release nogil;
    return local::resolve_latest_llama_tag();
  });
  m.def(
      "_download_extract",
      [](const py::object& url, const py::object& dest_dir, const std::string& sha256) {
        // The URL goes through str(), the folder through path_argument, and both become C++
        // strings before the GIL is released.
        std::string u = py::str(url), d = path_argument(dest_dir);
        py::gil_scoped_release nogil;
        local::download_extract(u, d, sha256);
      },
      py::arg("url"), py::arg("dest_dir"), py::arg("sha256"));
  m.def(
      "_find_in_tree",
      [](const py::object& root, const std::string& name) -> py::object {
        // This search keeps the GIL, unlike the size and removal functions above. A name that is
        // not found gives None.
        auto found = local::find_in_tree(path_or_none(root).value_or(""), name);
        return found ? py::object(py::str(*found)) : py::object(py::none());
      },
      py::arg("root"), py::arg("name"));

  // The constants are copied into module attributes once, at binding time; assigning to them in
  // Python leaves the native values as they are.
  m.attr("_MODEL_DIR") = folder_or_none(c->model_dir);
  m.attr("_DEV_DIR") = c->dev_dir;
  m.attr("_LLM_FILE") = std::string(local::kLlmFile);
  m.attr("_MMPROJ_FILE") = std::string(local::kMmprojFile);
  m.attr("_HF_REPO") = std::string(local::kHfRepo);
  m.attr("_HF_REV") = std::string(local::kHfRev);
  m.attr("_HF_MIRROR") = c->hf_mirror;
  m.attr("_S3_BASE") = c->s3_base;
  py::tuple fields(local::kFields.size());
  // The tuple is created at its full size and filled by index, which keeps the order of kFields.
  for (std::size_t i = 0; i < local::kFields.size(); ++i) fields[i] = py::str(std::string(local::kFields[i]));
  m.attr("_FIELDS") = fields;
  m.attr("_BIN_DIR") = folder_or_none(c->bin_dir);
  m.attr("_BIN_MARKER") = folder_or_none(c->bin_marker);
  m.attr("_LLAMA_API_LATEST") = c->llama_api_latest;
  m.attr("_LLAMA_DL_BASE") = c->llama_dl_base;
}

// Constructed as a namespace-scope object, so bind is handed to the registry when the binary is
// loaded, without an explicit call here.
const Registration reg("40_mmc_local", &bind);

}  // namespace
}  // namespace vantoria::bindings
