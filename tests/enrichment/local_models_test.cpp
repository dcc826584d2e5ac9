/*
 * Exercises finding, downloading, verifying and removing model files, with a local HTTPS server in
 * place of the download sources and a temporary home folder. The fixture points the environment at
 * both before a test runs; some settings are held in reloadable constants, so a test that changes
 * one of those must call reload_constants. A lookup goes through the folders on disk first, then,
 * if downloads are allowed, through the sources in a fixed order. The server's log of requested
 * targets shows which sources were asked.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "enrichment/local_constants.hpp"
#include "enrichment/local_models.hpp"
#include "local_test_support.hpp"
#include "support/https_server.hpp"

namespace vantoria::enrichment::local {
namespace {

namespace fs = std::filesystem;
using local_test::TempDir;
using test_support::HttpsServer;
using test_support::ScriptedResponse;

const std::string kLlm(kLlmFile);
const std::string kProj(kMmprojFile);
// A body of 3004 bytes that begins with the GGUF marker, long enough to be cut off part-way in the
// transfer test.
const std::string kGguf = "GGUF" + std::string(3000, 'x');

// Builds the request path for the hub-style sources. The store has a flat layout of its own, so
// its paths are written out in the tests.
std::string repo_path(const std::string& prefix, const std::string& name) {
  return prefix + "/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/main/" + name;
}

class LocalModels : public ::testing::Test {
 protected:
  // Environment variables outlast a single test, so the ones the tests change are set or cleared
  // again here. The server is a fixture member and already has its address at this point.
  void SetUp() override {
    ::setenv("VANTORIA_VLM_HUB_URL", (server.base_url() + "/hub").c_str(), 1);
    ::setenv("VANTORIA_VLM_HUB_MIRROR_URL", (server.base_url() + "/mirror").c_str(), 1);
    ::setenv("VANTORIA_VLM_STORE_URL", (server.base_url() + "/store/").c_str(), 1);
    ::setenv("VANTORIA_ANPR_CA_BUNDLE", server.ca_bundle_path().c_str(), 1);
    ::unsetenv("HF_ENDPOINT");
    ::unsetenv("VANTORIA_VLM_DIR");
    local_test::use_home(home.path());
    model_dir = home.path() / ".vantoria" / "models" / "vlm";
  }
  std::vector<std::string> part_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing folder gives an empty list instead of an exception, which
    // suits tests where nothing was ever stored.
    for (auto& e : fs::directory_iterator(model_dir, ec))
      if (e.path().filename().string().find(".part") != std::string::npos) out.push_back(e.path().string());
    return out;
  }

  HttpsServer server;
  TempDir home;
  fs::path model_dir;
};

TEST_F(LocalModels, ConstantsLiveUnderTheHomeFolder) {
  const auto c = constants();
  EXPECT_EQ(c->model_dir, model_dir);
  EXPECT_EQ(c->bin_dir, home.path() / ".vantoria" / "bin");
  EXPECT_EQ(c->bin_marker, home.path() / ".vantoria" / "bin" / "llama_server_path.txt");
  EXPECT_EQ(c->s3_base, server.base_url() + "/store/data/vlm/");
  EXPECT_EQ(c->dev_dir, "");
  ::setenv("VANTORIA_VLM_STORE_URL", "http://plain.example", 1);  // only https counts
  // The constants keep their earlier values until they are reloaded. The plain http address is
  // then passed over for an https default, so only the scheme is compared.
  reload_constants();
  EXPECT_EQ(constants()->s3_base.rfind("https://", 0), 0u);
}

TEST_F(LocalModels, SourcesAreTriedInOrderWithoutTouchingTheEnvironment) {
  try {
    // No route is set up, so each source fails in turn and the server's log shows the full order:
    // hub, mirror, the given endpoint, then the store.
    resolve_file(kLlm, std::nullopt, server.base_url() + "/given", true);
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "could not obtain " + kLlm + "; place it in " + model_dir.string());
  }
  EXPECT_EQ(server.targets(), (std::vector<std::string>{repo_path("/hub", kLlm), repo_path("/mirror", kLlm),
                                                        repo_path("/given", kLlm), "/store/data/vlm/" + kLlm}));
  EXPECT_EQ(std::getenv("HF_ENDPOINT"), nullptr);

  // A configured HF_ENDPOINT replaces the hub's default and stays as it was.
  const std::string configured = server.base_url() + "/configured";
  ::setenv("HF_ENDPOINT", configured.c_str(), 1);
  server.route(repo_path("/configured", kLlm), {.body = kGguf});
  // There is no reload before this call, so HF_ENDPOINT has to be read at the time of the lookup.
  // The hub's hit count of 1 dates from the first call and must not grow.
  EXPECT_EQ(resolve_file(kLlm, std::nullopt, std::nullopt, true), (model_dir / kLlm).string());
  EXPECT_EQ(std::string(std::getenv("HF_ENDPOINT")), configured);
  EXPECT_EQ(server.hits(repo_path("/hub", kLlm)), 1);
}

// The model comes from the second source and the projector from the last, so each file goes
// through the sources separately. The extra "p" makes the two bodies differ, which would expose a
// mix-up.
TEST_F(LocalModels, LaterSourcesServeWhatEarlierOnesLackAndFilesOnDiskNeedNoNetwork) {
  server.route(repo_path("/mirror", kLlm), {.body = kGguf});
  server.route("/store/data/vlm/" + kProj, {.body = kGguf + "p"});
  auto answer = ensure_models();
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(answer.dump(), nlohmann::ordered_json({{"llm", (model_dir / kLlm).string()},
                                                   {"mmproj", (model_dir / kProj).string()},
                                                   {"dir", model_dir.string()},
                                                   {"llm_file", kLlm},
                                                   {"mmproj_file", kProj}})
                               .dump());
  EXPECT_EQ(local_test::read_file(model_dir / kProj), kGguf + "p");
  // The count is kept so that the second call, with downloads disabled, can be shown to add no
  // request.
  const auto requests = server.targets().size();
  EXPECT_EQ(ensure_models(std::nullopt, false)["llm"], (model_dir / kLlm).string());
  EXPECT_EQ(server.targets().size(), requests);
  EXPECT_TRUE(part_files().empty());
}

TEST_F(LocalModels, BrokenTransfersLeaveNothingALaterCallAccepts) {
  // Cut off part-way, an error page with status 200, and a redirect away from HTTPS.
  server.route(repo_path("/hub", kLlm), {.body = kGguf, .cut_after = 100});
  server.route(repo_path("/mirror", kLlm), {.body = "<html>not here</html>", .content_type = "text/html"});
  server.route("/store/data/vlm/" + kLlm, {.status = 302, .headers = {{"Location", "http://127.0.0.1:1/x.gguf"}}});
  EXPECT_THROW(resolve_file(kLlm, std::nullopt, std::nullopt, true), RuntimeError);
  EXPECT_FALSE(fs::exists(model_dir / kLlm));
  EXPECT_TRUE(part_files().empty());
  try {
    // With downloads disabled the same missing file gives NotFoundError, whereas failed downloads
    // give RuntimeError.
    resolve_file(kLlm, std::nullopt, std::nullopt, false);
    ADD_FAILURE();
  } catch (const NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), kLlm + " not found and downloads disabled");
  }
}

TEST_F(LocalModels, FoldersAreSearchedWithTheirDigests) {
  TempDir dev;
  ::setenv("VANTORIA_VLM_DIR", dev.path().c_str(), 1);
  reload_constants();
  // Downloads disabled and nothing anywhere: no folder is created.
  EXPECT_THROW(resolve_file(kLlm, std::nullopt, std::nullopt, false), NotFoundError);
  EXPECT_FALSE(fs::exists(model_dir));

  local_test::write_file(model_dir / kLlm, "GGUF wrong");
  local_test::write_file(dev.path() / kLlm, "GGUF right");
  const std::string right = sha256_of(dev.path() / kLlm);
  // Without a digest the model folder wins because it is searched first. With the digest of the
  // other file, the first copy is passed over and the search goes on to the developer folder.
  EXPECT_EQ(resolve_file(kLlm, std::nullopt, std::nullopt, false), (model_dir / kLlm).string());
  EXPECT_EQ(resolve_file(kLlm, right, std::nullopt, false), (dev.path() / kLlm).string());
  local_test::write_file(dev.path() / kProj, "GGUF projector");
  const auto answer = ensure_models(std::nullopt, false);
  EXPECT_EQ(answer["mmproj"], (dev.path() / kProj).string());
  // dir names the model folder even though the projector was found elsewhere.
  EXPECT_EQ(answer["dir"], model_dir.string());
}

TEST_F(LocalModels, DigestsAndEmptyFiles) {
  local_test::write_file(model_dir / kLlm, "");
  // An empty file is refused even without a digest, so a leftover of zero length does not count as
  // a model.
  EXPECT_FALSE(file_ok(model_dir / kLlm, std::nullopt));
  EXPECT_THROW(resolve_file(kLlm, std::nullopt, std::nullopt, false), NotFoundError);
  local_test::write_file(model_dir / kLlm, "GGUF abc");
  const std::string digest = sha256_of(model_dir / kLlm);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_TRUE(file_ok(model_dir / kLlm, digest));
  EXPECT_TRUE(file_ok(model_dir / kLlm, std::string()));
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Digests are compared as lower-case text, so the same value in upper case does not match.
  EXPECT_FALSE(file_ok(model_dir / kLlm, upper));
  // An upper-case digest never matches: every source is tried, then the runtime error.
  server.route(repo_path("/hub", kLlm), {.body = "GGUF abc"});
  EXPECT_THROW(resolve_file(kLlm, upper, std::nullopt, true), RuntimeError);
  // The hub delivers the right bytes but fails the digest check, so the mirror and the store are
  // asked too. No endpoint was given, which makes three requests instead of four.
  EXPECT_EQ(server.targets().size(), 3u);
}

TEST_F(LocalModels, RemovalReportsWhatItFreed) {
  local_test::write_file(model_dir / "a.gguf", std::string(300, 'a'));
  local_test::write_file(model_dir / "sub" / "b.gguf", std::string(200, 'b'));
  TempDir outside;
  local_test::write_file(outside.path() / "big", std::string(1000, 'c'));
  fs::create_directory_symlink(outside.path(), model_dir / "linked");
  fs::create_symlink(outside.path() / "big", model_dir / "file-link");
  fs::create_symlink(outside.path() / "missing", model_dir / "broken");
  // The two files give 300 + 200 and the linked file adds 1000, making 1500. The linked folder and
  // the broken link add nothing.
  EXPECT_EQ(dir_size(model_dir), 1500);  // links to files count their target, links to folders nothing
  EXPECT_EQ(dir_size(model_dir / "a.gguf"), 0);
  EXPECT_EQ(dir_size(home.path() / "missing"), 0);

  auto first = remove_models();
  EXPECT_EQ(first.dump(), nlohmann::ordered_json(
                              {{"removed", {model_dir.string()}}, {"freed_bytes", 1500}, {"dir", model_dir.string()}})
                              .dump());
  EXPECT_FALSE(fs::exists(model_dir));
  // Removal deletes the links themselves and must not follow them into the outside folder.
  EXPECT_TRUE(fs::exists(outside.path() / "big"));
  auto second = remove_models();
  EXPECT_EQ(second["removed"], nlohmann::ordered_json::array());
  EXPECT_EQ(second["freed_bytes"], 0);

  // A model folder that is a link: only the link goes, the size is the target's.
  fs::create_directories(model_dir.parent_path());
  fs::create_directory_symlink(outside.path(), model_dir);
  EXPECT_EQ(remove_models()["freed_bytes"], 1000);
  // symlink_status looks at the link itself, so this shows that the link is gone whatever has
  // become of its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(model_dir)));
  EXPECT_TRUE(fs::exists(outside.path() / "big"));
  // A path that no longer exists is reported as false, not as an error.
  EXPECT_FALSE(rm_path(model_dir));
}

}  // namespace
}  // namespace vantoria::enrichment::local
